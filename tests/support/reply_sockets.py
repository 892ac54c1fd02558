"""The socket under a streamed requests reply, and a stand-in for it that
takes no attribute: the fetch's per-read bound cannot be put on such a
socket, so its deadline holds between the pieces of the body only."""
from suite import PY3


def socket_holder(resp):
    """The object whose _sock is the socket under a streamed reply."""
    fp = resp.raw._original_response.fp
    return fp.raw if PY3 else fp


class RefusingSocket(object):
    """A reply socket that takes no attribute: assigning recv raises
    AttributeError. Everything else is the real socket's."""

    __slots__ = ("sock",)

    def __init__(self, sock):
        self.sock = sock

    def __getattr__(self, name):
        return getattr(self.sock, name)
