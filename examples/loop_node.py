"""The demo node without engine threads: the script's own loop drives the engine, one step
per pass, and events arrive on the script's thread inside that step.

    python3 loop_node.py SETUP_FILE NAME ROLE PEER_DIN PEER_ADDRESS
"""
import sys
import time

import pyorvoiot as orvo
from demo_node import DemoNode, Pump, main


def from_own_loop(node: DemoNode) -> Pump:
    def one_pass() -> None:
        # One engine step: accept connections, run timed steps, read the channels (raising
        # events here), send one queued message.
        node.wrapper.doPerform(orvo.PERFORM_CORE_NO_THREAD)
        time.sleep(0.001)

    return one_pass


if __name__ == "__main__":
    sys.exit(main(sys.argv, from_own_loop))
