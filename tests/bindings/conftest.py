"""Fixtures shared by the script module's tests."""
import pytest

import pyorvoiot as orvo


@pytest.fixture
def w():
    """A new wrapper, reset and ended after the test."""
    wrapper = orvo.OrvoWrapper()
    yield wrapper
    wrapper.doReset()
    wrapper.doEnd()
