# -*- coding: utf-8 -*-
"""corvanta-collect's main() with one fault of a real part injected, for
the cases no real server shows:

    collect_faulty.py TOOLS FAULT [collect arguments...]

TOOLS is the source tree's tools folder (used unless MODULE_DIR holds an
installed corvanta_collect). FAULT is one of:

    close            the spider's close() raises the client's 2006
    multiline        every fetch raises ValueError("first line\\nsecond line")
    lost-after-insert[:N]
                     the first (or the Nth) INSERT is stored, then its
                     connection reports 2013 (Lost connection), once
    integrity-1586:ID
                     the insert of the item ID (one statement of its own)
                     raises the client's IntegrityError with 1586, the
                     duplicate key named by its key (the client raises an
                     OperationalError for a server's SIGNAL of 1586)
    adapted          requests' transport replaced by an adapter whose
                     reply's raw is a plain file (no socket under it)
    close-fails      the reply's close() raises, after its body was read
    kill-idle        the spider's connection killed (a real KILL on a
                     connection of its own) once its first store returned
                     (collect's, or the command's own): it is left dead
                     while idle between months
    kill-in-conflict the spider's connection killed when its store meets a
                     conflict (1213), before the command's wait
    kill-idle-hosts  kill-idle, and a line "spider at <host_index>" on
                     standard error for each spider the command opens
"""
import io
import os
import sys

tools, fault = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
sys.path[:0] = [os.environ["MODULE_DIR"], tools]

import MySQLdb  # noqa: E402
import MySQLdb.cursors  # noqa: E402
import requests  # noqa: E402
import requests.adapters  # noqa: E402
import corvanta  # noqa: E402
import corvanta_collect  # noqa: E402

Spider = corvanta.CalendarSpider
real_close = Spider.close


def close_fails(self):
    real_close(self)  # the connection closed all the same
    raise MySQLdb.OperationalError(2006, "closing refused for the test")


def fetch_fails(*args, **kwargs):
    raise ValueError("first line\nsecond line")


def lost_after_insert(nth):
    real = MySQLdb.cursors.Cursor.execute
    inserts = []

    def execute(self, query, args=None):
        result = real(self, query, args)
        text = query if isinstance(query, bytes) else query.encode("utf-8")
        if text.lstrip().upper().startswith(b"INSERT"):
            inserts.append(query)
            if len(inserts) == nth:
                raise MySQLdb.OperationalError(2013, "Lost connection to server during query")
        return result
    return execute


def integrity_1586(item_id):
    real = MySQLdb.cursors.Cursor.execute

    def execute(self, query, args=None):
        if args and args[0] == item_id:
            raise MySQLdb.IntegrityError(1586, "Duplicate entry '%d' for key 'PRIMARY'" % item_id)
        return real(self, query, args)
    return execute


class FileAdapter(requests.adapters.HTTPAdapter):
    """Sends through the real adapter, then hands over a reply whose raw is
    an in-memory file of the body: a transport with no socket path."""

    def send(self, request, **kwargs):
        resp = requests.adapters.HTTPAdapter.send(self, request, **kwargs)
        body = resp.raw.read()
        resp.raw.close()
        resp.raw = io.BytesIO(body)
        return resp


def adapted_get(session, *args, **kwargs):
    session.mount("https://", FileAdapter())
    return real_get(session, *args, **kwargs)


def close_fails_after_read(session, *args, **kwargs):
    resp = real_get(session, *args, **kwargs)
    real = resp.close

    def close():
        real()
        raise IOError("closing the reply refused for the test")
    resp.close = close
    return resp


def kill(con):
    """KILL con on a connection of its own, and wait until it is gone."""
    thread_id = con.thread_id()
    killer = MySQLdb.connect(**corvanta.WRITE_MYSQL_ARGS)
    try:
        cur = killer.cursor()
        cur.execute("KILL %d" % thread_id)
        while True:
            cur.execute("SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = %s",
                        (thread_id,))
            if not cur.fetchall():
                return
    finally:
        killer.close()


def killing(when):
    # store: collect stores through it, and so does the command's pipelined run.
    real = Spider.store

    def store(self, *args, **kwargs):
        try:
            result = real(self, *args, **kwargs)
        except MySQLdb.Error as exc:
            if when == "conflict" and exc.args and exc.args[0] == 1213:
                kill(self.con)
            raise
        if when == "idle" and not killed:
            killed.append(True)
            kill(self.con)
        return result
    killed = []
    return store


# The spider's collect fetches through its session's get.
real_get = requests.Session.get
if fault == "close":
    Spider.close = close_fails
elif fault == "multiline":
    requests.Session.get = fetch_fails
elif fault.split(":")[0] == "lost-after-insert":
    MySQLdb.cursors.Cursor.execute = lost_after_insert(int((fault.split(":") + ["1"])[1]))
elif fault.startswith("integrity-1586:"):
    MySQLdb.cursors.Cursor.execute = integrity_1586(int(fault.split(":", 1)[1]))
elif fault == "adapted":
    requests.Session.get = adapted_get
elif fault == "close-fails":
    requests.Session.get = close_fails_after_read
elif fault in ("kill-idle", "kill-idle-hosts"):
    Spider.store = killing("idle")
    if fault == "kill-idle-hosts":
        class Told(Spider):
            def __init__(self, *args, **kwargs):
                Spider.__init__(self, *args, **kwargs)
                sys.stderr.write("spider at %d\n" % self.host_index)
        corvanta.CalendarSpider = Told
elif fault == "kill-in-conflict":
    Spider.store = killing("conflict")
else:
    sys.exit("unknown fault %r" % fault)
sys.exit(corvanta_collect.main())
