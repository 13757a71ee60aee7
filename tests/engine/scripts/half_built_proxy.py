import pandas as pd


class JavaProxy:
    """Like a gateway proxy: every unknown attribute is looked up through a field set last."""

    def __init__(self, target_id):
        self.pending = pd.DataFrame({"a": [1, 2, 3]})
        self.target_id = target_id

    def __getattr__(self, name):
        return getattr(self.gateway, name)  # recurses until `gateway` is set


def make_proxy():
    proxy = JavaProxy("o1")
    proxy.gateway = object()
    return proxy


proxy = make_proxy()
frame = pd.DataFrame({"a": [1, 2, 3]})
picked = frame[frame["a"] > 1]
