"""fetch_deadline.py N: the reference totals of fetches that the stand-in,
set up by the parent, keeps past a short deadline: each raises requests'
ReadTimeout, whatever the reply's socket or its close() do. The deadline is
set here, before corvanta reads it."""
import os
import sys

sys.path[:0] = [os.environ["MODULE_DIR"], os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
os.environ["CORVANTA_HTTP_TIMEOUT"] = "0.3"
import refcheck  # noqa: E402
from refcheck import patched, raises  # noqa: E402
from reply_sockets import RefusingSocket, socket_holder  # noqa: E402
from suite import PY3  # noqa: E402

import corvanta  # noqa: E402
import MySQLdb._mysql  # noqa: E402
import requests  # noqa: E402

refcheck.debug_builds(corvanta, MySQLdb._mysql)
n = int(sys.argv[1]) if len(sys.argv) > 1 else 4
# The socket method the reply's file reads through.
READ = "recv_into" if PY3 else "recv"


def own_read(sock):
    """The socket with its read already an entry of its __dict__: the entry
    the shadow has to put back."""
    setattr(sock, READ, getattr(sock, READ))
    return sock


class CloseFailed(Exception):
    pass


def changed_reply(socket=None, close_fails=False):
    """A stand-in for requests.get: the real one, the reply's socket put
    inside socket(<it>), its close() failing once it has closed."""
    real = requests.get

    def get(*args, **kwargs):
        resp = real(*args, **kwargs)
        if socket is not None:
            holder = socket_holder(resp)
            holder._sock = socket(holder._sock)
        if close_fails:
            close = resp.close

            def failing():
                close()
                raise CloseFailed()
            resp.close = failing
        return resp
    return get


spider = corvanta.CalendarSpider()
past = raises(requests.exceptions.ReadTimeout, spider.get_wall_calendar)
results = refcheck.measure([
    ("get_wall_calendar: past the deadline", past),
    ("run: past the deadline", raises(requests.exceptions.ReadTimeout, spider.run, 7)),
    ("get_wall_calendar: socket refusing the shadow",
     patched(requests, past, get=changed_reply(socket=RefusingSocket))),
    ("get_wall_calendar: socket's own read entry",
     patched(requests, past, get=changed_reply(socket=own_read))),
    ("get_wall_calendar: close failing too",
     patched(requests, past, get=changed_reply(close_fails=True))),
], n, warmup=2)
spider.close()
refcheck.report(results)
