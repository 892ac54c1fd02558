# -*- coding: utf-8 -*-
"""corvanta: CalendarSpider.get_wall_calendar against the local stand-in."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH as PATH, window_query  # noqa: E402
from spider_fixtures import DEFAULT_WINDOW, JULY_2018, UA  # noqa: E402
from suite import SOFT_SPACE, captured, in_zone, rebound, run_python  # noqa: E402

db = api = corvanta = MySQLdb = requests = None  # bound by setUpModule


def setUpModule():
    harness.start_corvanta(globals(), also=["requests"])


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
        cases = [({"delay": 4}, True, False), ({"stall_after": 10}, False, True)]
        for behaviour, timeout, connection in cases:
            api.set_reply(**behaviour)
            outcome, elapsed = self.fetch_in_child("0.5")
            self.assertEqual(outcome, [timeout, connection], behaviour)
            self.assertLess(elapsed, 3.5, behaviour)
        self.assertEqual(db.rows(), [])


if __name__ == "__main__":
    unittest.main()
