# -*- coding: utf-8 -*-
"""corvanta: CalendarSpider.get_wall_calendar against the local stand-in."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH as PATH, window_query  # noqa: E402
from spider_fixtures import DEFAULT_WINDOW, JULY_2018, UA, rows  # noqa: E402
from suite import SOFT_SPACE, captured, in_zone, rebound, run_python  # noqa: E402

# Seconds the whole fetch may take here; read once, when corvanta is imported.
HTTP_TIMEOUT = 2.0
# A sanity bound on a fetch cut off by the deadline, not a speed target:
# the trickles below would hold it several times as long.
CUT_OFF_WITHIN = 2 * HTTP_TIMEOUT

db = api = corvanta = MySQLdb = requests = None  # bound by setUpModule


def setUpModule():
    os.environ["CORVANTA_HTTP_TIMEOUT"] = str(HTTP_TIMEOUT)
    harness.start_corvanta(globals(), also=["requests"])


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
        return json.dumps(harness.envelope(harness.events_for(*self.window, count=count)),
                          ensure_ascii=False).encode("utf-8")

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


if __name__ == "__main__":
    unittest.main()
