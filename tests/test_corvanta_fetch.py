# -*- coding: utf-8 -*-
"""corvanta: CalendarSpider.get_wall_calendar against the local stand-in."""
import errno
import json
import os
import socket
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH as PATH, window_query  # noqa: E402
from reply_sockets import RefusingSocket, socket_holder  # noqa: E402
from spider_fixtures import DEFAULT_WINDOW, JULY_2018, UA, rows  # noqa: E402
from suite import PY3, SOFT_SPACE, captured, in_zone, rebound, run_python  # noqa: E402

# Seconds the whole fetch may take here; read once, when corvanta is imported.
HTTP_TIMEOUT = 2.0
# A fetch cut off by the deadline ends past it by 40 % at most: room for a
# loaded machine, while a deadline a second late, or a cut-off at twice the
# limit, shows. Not a speed target: the replies below would take far longer.
CUT_OFF_WITHIN = 1.4 * HTTP_TIMEOUT
# How far a per-read timeout may exceed the time this test sees left: the
# module and the test read the clock a moment apart.
CLOCK_SLACK = 0.25
# The steady clock where there is one (the module's deadline runs on it).
clock = getattr(time, "monotonic", time.time)

db = api = corvanta = MySQLdb = requests = None  # bound by setUpModule


def setUpModule():
    os.environ["CORVANTA_HTTP_TIMEOUT"] = str(HTTP_TIMEOUT)
    harness.start_corvanta(globals(), also=["requests"])


def reply_body(window, count=5):
    """The body the stand-in generates for a window, as it sends it."""
    return json.dumps(harness.envelope(harness.events_for(*window, count=count)),
                      ensure_ascii=False).encode("utf-8")


def open_files():
    """The process's open file descriptors: sockets left open show here."""
    return len(os.listdir("/proc/self/fd"))


class FetchTest(harness.OneSpider):
    def setUp(self):
        api.reset()
        db.truncate()

    def only_request(self):
        log = api.requests()
        self.assertEqual(len(log), 1, log)
        return log[0]

    def test_default_window_and_header(self):
        with captured() as out:
            body = self.spider.get_wall_calendar()
        request = self.only_request()
        self.assertEqual((request["method"], request["path"], request["query"]),
                         ("GET", PATH, window_query(*DEFAULT_WINDOW)))
        self.assertEqual(request["headers"]["user-agent"], UA)
        self.assertIs(type(body), bytes)
        self.assertEqual(json.loads(body),
                         harness.envelope(harness.events_for(*DEFAULT_WINDOW)))
        self.assertEqual(out.text, "")

    def test_query_carries_the_window_unchanged(self):
        with in_zone("Asia/Shanghai"):
            window = self.spider.create_time(7, 2018)
        self.assertEqual(window, JULY_2018)
        august = (JULY_2018[1], 1535731200)
        # (arguments, keyword arguments, the window asked for)
        cases = [
            (window, {}, JULY_2018),
            ((), {"start": august[0], "end": august[1]}, august),
            ((JULY_2018[0],), {}, DEFAULT_WINDOW),
            ((), {"end": 7}, (DEFAULT_WINDOW[0], 7)),
            ((9, 3), {}, (9, 3)),  # no check that start comes first
        ]
        for args, kw, asked in cases:
            api.reset()
            self.spider.get_wall_calendar(*args, **kw)
            self.assertEqual(self.only_request()["query"], window_query(*asked), (args, kw))

    def test_body_of_200_returned_as_it_came(self):
        for body in (b"", b"<html><body>down for maintenance</body></html>", b'{"code": 1}',
                     b"\xff\xfe\x00raw"):
            api.set_reply(body=body)
            with captured() as out:
                result = self.spider.get_wall_calendar()
            self.assertEqual(result, body)
            self.assertIs(type(result), bytes)
            self.assertEqual(out.text, "")

    def test_any_other_status_prints_the_response_and_gives_none(self):
        for status in (404, 201, 204, 500):
            api.set_reply(status=status)
            with captured() as out:
                self.assertIsNone(self.spider.get_wall_calendar())
            self.assertEqual(out.text, "<Response [%d]>\n" % status)
        # A pending soft space from an earlier print is honoured (Python 2).
        with captured(softspace=1) as out:
            self.spider.get_wall_calendar()
        self.assertEqual(out.text, SOFT_SPACE + "<Response [500]>\n")

    def test_run_after_a_refused_fetch_fails_in_decoding(self):
        api.set_reply(status=404)
        with captured() as out:
            self.assertRaises(TypeError, self.spider.run, 7)
        self.assertEqual(out.text, "<Response [404]>\n")
        self.assertEqual(db.rows(), [])

    def test_header_and_url_are_read_at_each_fetch(self):
        spider = self.spider
        with rebound(spider, header={"user-agent": "calendar-test", "x-trace": "7"}):
            with rebound(corvanta, URL="https://%s/elsewhere" % api.host):
                with captured() as out:
                    self.assertIsNone(spider.get_wall_calendar())
        request = self.only_request()
        self.assertEqual(request["path"], "/elsewhere")
        self.assertEqual((request["headers"]["user-agent"], request["headers"]["x-trace"]),
                         ("calendar-test", "7"))
        self.assertEqual(out.text, "<Response [404]>\n")

    def test_request_failures_reach_the_caller_unprinted(self):
        bare = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        cases = [
            ("https://localhost:1%s" % PATH, self.spider, requests.exceptions.ConnectionError),
            # The certificate names localhost only.
            ("https://127.0.0.1:%d%s" % (api.port, PATH), self.spider,
             requests.exceptions.SSLError),
            ("localhost%s" % PATH, self.spider, requests.exceptions.MissingSchema),
            (corvanta.URL, bare, AttributeError),  # no header
        ]
        for url, spider, error in cases:
            with rebound(corvanta, URL=url):
                with captured() as out:
                    self.assertRaises(error, spider.get_wall_calendar)
            self.assertEqual(out.text, "", url)
        self.assertEqual([r["path"] for r in api.requests()], [])


class TimeoutTest(unittest.TestCase):
    def tearDown(self):
        api.reset()

    def fetch_in_child(self, timeout):
        code, out, err = run_python("fetch_timeout.py", env={"CORVANTA_HTTP_TIMEOUT": timeout})
        self.assertEqual(code, 0, err)
        return json.loads(out)  # anything printed besides would not parse

    def test_silent_service_and_stalled_body_end_the_wait(self):
        # (behaviour, is a Timeout, is a ConnectionError)
        cases = [({"delay": 4}, True, False), ({"stall_after": 10}, True, False)]
        for behaviour, timeout, connection in cases:
            api.set_reply(**behaviour)
            outcome, elapsed = self.fetch_in_child("0.5")
            self.assertEqual(outcome, [timeout, connection], behaviour)
            self.assertLess(elapsed, 3.5, behaviour)
        self.assertEqual(db.rows(), [])


class DeadlineTest(harness.OneSpider):
    """The setting bounds the whole fetch, from the connect to the last byte
    of the body; a reply in time is taken as it always was."""

    def setUp(self):
        api.reset()
        db.truncate()
        self.addCleanup(api.reset)
        self.window = self.spider.create_time(7, 2018)

    def body(self, count=5):
        return reply_body(self.window, count)

    def test_body_past_the_deadline_ends_the_month(self):
        size = len(self.body())
        cases = [
            # A few bytes at a time, every pause far inside the per-read
            # timeout: 20 s of body in all.
            {"trickle": [size // 60 + 1, 0.33]},
            {"trickle": [3, 0.05]},
            # Twenty pieces, each 1.5 s after the last, against the 2 s bound.
            {"trickle": [size // 20 + 1, 1.5]},
            {"stall_after": size // 2},
            {"status": 404, "trickle": [size // 60 + 1, 0.33]},
        ]
        for behaviour in cases:
            api.set_reply(**behaviour)
            fds = open_files()
            began = time.time()
            with captured() as out:
                with self.assertRaises(requests.exceptions.Timeout) as caught:
                    self.spider.run(7, 2018)
            elapsed = time.time() - began
            self.assertIs(type(caught.exception), requests.exceptions.ReadTimeout, behaviour)
            self.assertLess(elapsed, CUT_OFF_WITHIN, behaviour)
            self.assertEqual(out.text, "", behaviour)
            self.assertEqual(db.rows(), [], behaviour)
            self.assertEqual(open_files(), fds, behaviour)
        # The same spider goes on with the next month.
        api.reset()
        with captured() as out:
            self.assertIsNone(self.spider.run(7, 2018))
        self.assertEqual(out.text, "")
        self.assertEqual(db.rows(), rows(harness.events_for(*self.window)))

    def test_reply_in_time_is_taken_as_it_came(self):
        size = len(self.body())
        big = self.body(count=3000)
        self.assertGreater(len(big), 50 * 10 * 1024)  # many reads of the body
        cases = [
            # (behaviour, events in the reply)
            ({"delay": 0.4, "trickle": [size // 4 + 1, 0.2]}, 5),  # slow, but in time
            ({"count": 3000}, 3000),
            ({"body": big}, 3000),
        ]
        for behaviour, count in cases:
            db.truncate()
            api.set_reply(**behaviour)
            fds = open_files()
            with captured() as out:
                self.assertIsNone(self.spider.run(7, 2018))
            self.assertEqual(out.text, "", behaviour)
            self.assertEqual(db.rows(), rows(harness.events_for(*self.window, count=count)),
                             behaviour)
            self.assertEqual(open_files(), fds, behaviour)

    def test_same_bytes_as_requests_reads_them(self):
        start, end = self.window
        for behaviour in ({"count": 3000}, {"body": b""}, {"body": b"\xff\x00" * 40000}):
            api.set_reply(**behaviour)
            direct = requests.get(corvanta.URL, params={"start": start, "end": end},
                                  headers=self.spider.header).content
            got = self.spider.get_wall_calendar(start, end)
            self.assertIs(type(got), bytes)
            self.assertEqual(got, direct, behaviour)

    def test_other_status_printed_as_before(self):
        for behaviour in ({"status": 404}, {"status": 500, "count": 3000},
                          {"status": 503, "delay": 0.3, "trickle": [200, 0.1]}):
            api.set_reply(**behaviour)
            fds = open_files()
            with captured() as out:
                self.assertIsNone(self.spider.get_wall_calendar())
            self.assertEqual(out.text, "<Response [%d]>\n" % behaviour["status"])
            self.assertEqual(open_files(), fds, behaviour)

    def test_broken_body_in_time_fails_as_it_always_did(self):
        # A body cut short by the service: the client hands back what came,
        # and decoding it fails; the reply's connection is let go all the same.
        body = self.body()
        api.set_reply(body=body, close_after=len(body) // 2)
        fds = open_files()
        with captured() as out:
            self.assertEqual(self.spider.get_wall_calendar(), body[:len(body) // 2])
            self.assertRaises(ValueError, self.spider.run, 7, 2018)
        self.assertEqual(out.text, "")
        self.assertEqual(db.rows(), [])
        self.assertEqual(open_files(), fds)

# The socket methods a reply's file reads through: recv on 2, recv_into on 3.
READS = ("recv", "recv_into")
# What 2.7 puts in place of a closed socket's methods (one that fails), and
# how a read method so replaced is shown.
CLOSED_READ = None if PY3 else vars(socket._closedsocket)["_dummy"]
CLOSED = "closed"


class ResettingSocket(object):
    """A reply socket whose read, once a timeout cuts it off, fails as a
    connection reset by the service would (a fault no stand-in shows on cue)."""

    def __init__(self, sock):
        self.sock = sock

    def __getattr__(self, name):
        return getattr(self.sock, name)

    def _read(self, name, args):
        try:
            return getattr(self.sock, name)(*args)
        except (socket.timeout, ssl.SSLError):
            raise socket.error(errno.ECONNRESET, "reset as the deadline passed")

    def recv(self, *args):
        return self._read("recv", args)

    def recv_into(self, *args):
        return self._read("recv_into", args)


class CloseFailed(Exception):
    pass


class Watch(object):
    """Stands for requests.get in a block. Calls the real one, then keeps the
    reply (resp), the socket under it that the module sees (sock) and that
    socket's read methods (own, and reads as they are when the reply is
    closed), counts the reply's close() calls and records each value given
    to the socket's settimeout, with the time.

    socket: a class that the real socket is put inside before the body is
    read; read_timeout: the socket's own timeout, set first; close_error: a
    class whose instance close() raises once it has closed the reply.
    """

    def __init__(self, socket=None, read_timeout=None, close_error=None):
        self.wrap, self.read_timeout, self.close_error = socket, read_timeout, close_error
        self.resp = self.sock = None
        self.closes = 0
        self.timeouts = []

    def __enter__(self):
        self.real_get = requests.get
        self.rebinding = rebound(requests, get=self.get)
        self.rebinding.__enter__()
        return self

    def __exit__(self, *exc):
        self.rebinding.__exit__(*exc)
        # The stand-ins hold their objects; let them go with the block.
        for obj, name in ((self.resp, "close"), (self.sock, "settimeout")):
            getattr(obj, "__dict__", {}).pop(name, None)

    def get(self, *args, **kwargs):
        resp = self.resp = self.real_get(*args, **kwargs)
        holder = socket_holder(resp)
        if self.read_timeout is not None:
            holder._sock.settimeout(self.read_timeout)
        if self.wrap is not None:
            holder._sock = self.wrap(holder._sock)
        self.sock = holder._sock
        self.own = self.read_methods()
        self.watch_close(resp)
        try:
            self.watch_settimeout(self.sock)
        except AttributeError:
            pass  # a socket that takes no attribute is left alone
        return resp

    def read_methods(self):
        reads = {}
        for name in READS:
            method = getattr(self.sock, name, None)
            closed = CLOSED_READ is not None and getattr(method, "__func__", None) is CLOSED_READ
            reads[name] = CLOSED if closed else method
        return reads

    def watch_close(self, resp):
        real = resp.close

        def close():
            self.closes += 1
            self.reads = self.read_methods()
            real()
            if self.close_error is not None:
                raise self.close_error("close failed")
        resp.close = close

    def watch_settimeout(self, sock):
        real = sock.settimeout

        def settimeout(value):
            self.timeouts.append((clock(), value))
            real(value)
        sock.settimeout = settimeout


class ReplyTest(harness.OneSpider):
    """What the deadline does to the reply and its socket, seen through a
    stand-in for requests.get around the real one."""

    def setUp(self):
        api.reset()
        self.addCleanup(api.reset)

    def fetch(self, **watching):
        """get_wall_calendar() under a Watch: (watch, result or error,
        seconds taken, seconds at its start on clock)."""
        with Watch(**watching) as watch:
            with captured() as out:
                began = clock()
                try:
                    outcome = self.spider.get_wall_calendar()
                except Exception as exc:
                    outcome = exc
                elapsed = clock() - began
        self.printed = out.text
        return watch, outcome, elapsed, began

    def assert_reply_let_go(self, watch, what):
        # Closed once, its socket by then left with its own reads (or, on
        # 2.7, those of a closed socket: its file closes it at the end).
        self.assertEqual(watch.closes, 1, what)
        for name in READS:
            self.assertIn(watch.reads[name], (watch.own[name], CLOSED), (what, name))

    def test_deadline_over_the_reply_and_its_socket(self):
        body, big = reply_body(DEFAULT_WINDOW), reply_body(DEFAULT_WINDOW, count=3000)
        stalled = {"body": body, "stall_after": len(body) // 2}
        timeout, error = requests.exceptions.ReadTimeout, requests.exceptions.ConnectionError
        cases = [
            # (reply, watching, outcome: the body or the exception class,
            #  the class of a ReadTimeout's context on 3)
            ({"body": body}, {}, body, None),
            ({"body": big}, {}, big, None),
            (stalled, {}, timeout, error),
            ({"body": body, "trickle": [len(body) // 60 + 1, 0.33]}, {}, timeout, None),
            # The deadline then holds between the pieces of the body: 400 kB
            # at 80 kB/s against the 2 s limit.
            ({"body": b"x" * 400000, "trickle": [4096, 0.05]}, {"socket": RefusingSocket},
             timeout, None),
            ({"body": big}, {"socket": RefusingSocket}, big, None),
            # A read failing before the deadline is the client's own error.
            (stalled, {"socket": RefusingSocket, "read_timeout": 0.3}, error, None),
            # After it, a failure of another kind reaches the caller as it came.
            (stalled, {"socket": ResettingSocket}, requests.exceptions.ChunkedEncodingError,
             None),
            # A close that fails is the caller's error after a good read, and
            # gives way to the error that made the fetch close.
            ({"body": body}, {"close_error": CloseFailed}, CloseFailed, None),
            (stalled, {"close_error": CloseFailed}, timeout, error),
        ]
        for reply, watching, outcome, context in cases:
            what = (reply.get("trickle") or reply.get("stall_after"), watching)
            api.set_reply(**reply)
            watch, got, elapsed, began = self.fetch(**watching)
            self.assertEqual(self.printed, "", what)
            if isinstance(outcome, bytes):
                self.assertEqual(got, outcome, what)
            else:
                self.assertIs(type(got), outcome, (what, got))
            self.assert_reply_let_go(watch, what)
            if outcome is timeout:
                self.assertGreater(elapsed, HTTP_TIMEOUT - 0.05, what)
                self.assertLess(elapsed, CUT_OFF_WITHIN, what)
                self.assertIs(got.request, watch.resp.request, what)
                if PY3 and context is not None:
                    self.assertIs(type(got.__context__), context, what)
            elif outcome is error:
                self.assertLess(elapsed, HTTP_TIMEOUT, what)
            # Every read waits at most for the time left.
            if "socket" not in watching:
                self.assertTrue(watch.timeouts, what)
            for at, value in watch.timeouts:
                self.assertLessEqual(value, began + HTTP_TIMEOUT - at + CLOCK_SLACK, what)

    def test_plain_socket_keeps_its_reads(self):
        # The stand-in's control service speaks plain HTTP: its reply comes
        # over a plain socket, which takes no attribute. (The query makes the
        # control path unknown.)
        url = "http://127.0.0.1:%d/requests" % api.control_port
        with rebound(corvanta, URL=url):
            watch, got, _, _ = self.fetch()
        self.assertIsNone(got)
        self.assertEqual(self.printed, "<Response [404]>\n")
        self.assert_reply_let_go(watch, url)

    def test_socket_keeping_its_reads_in_slots_keeps_them(self):
        if PY3:
            self.skipTest("no socket of Python 3 keeps its reads in slots")
        # A 2.7 socket object (here around the reply's own socket) keeps its
        # reads in slots, where an assigned shadow would land, and deleting
        # it would leave none.
        body = reply_body(DEFAULT_WINDOW, count=3000)
        api.set_reply(body=body)
        watch, got, _, _ = self.fetch(socket=lambda sock: socket.socket(_sock=sock))
        self.assertEqual(got, body)
        self.assert_reply_let_go(watch, "2.7 socket object")


if __name__ == "__main__":
    unittest.main()
