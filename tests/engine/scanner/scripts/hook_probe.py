import sys


def hooks_seen(callback=None):
    """The calling thread's trace function here, and what a callback reports, for library-code probes."""
    return sys.gettrace(), callback() if callback is not None else None
