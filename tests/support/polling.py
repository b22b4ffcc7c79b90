"""Waiting, bounded, for a condition that other processes bring about."""
import time


def wait_until(what, check, timeout, pause=0.05):
    """check()'s first true value, asked again every `pause` seconds; an AssertionError naming
    `what` once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(pause)
