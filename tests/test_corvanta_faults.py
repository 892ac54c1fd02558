# -*- coding: utf-8 -*-
"""corvanta: whole months while the real servers fail under them: the
MariaDB server killed mid-month and started again, the calendar stand-in
closing the connection mid-body, never answering, or stalling in the body."""
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from spider_fixtures import rows  # noqa: E402
from suite import captured  # noqa: E402

HTTP_TIMEOUT = 1.0
# A liveness bound on a fetch that has to give up, not a speed target.
WATCHDOG = 10 * HTTP_TIMEOUT
COUNT = 6  # events per month

db = api = corvanta = MySQLdb = requests = None  # bound by setUpModule


def setUpModule():
    # Read once, when corvanta is imported.
    os.environ["CORVANTA_HTTP_TIMEOUT"] = str(HTTP_TIMEOUT)
    harness.start_corvanta(globals(), also=["requests"])


def month_events(month):
    spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
    return harness.events_for(*spider.create_time(month=month, year=2018), count=COUNT)


class FaultCase(unittest.TestCase):
    def setUp(self):
        if not db.running():
            db.restart()
        db.truncate()
        api.reset()
        api.set_reply(count=COUNT)
        self.addCleanup(api.reset)

    def collect(self, month, printed=""):
        """A month collected by a new spider, completely."""
        spider = corvanta.CalendarSpider()
        with captured() as out:
            self.assertIsNone(spider.run(month, 2018))
        spider.close()
        self.assertEqual(out.text, printed)


class ServerKilledTest(FaultCase):
    def killing_after(self, spider, kept):
        """parse_items for the spider: kills the server once `kept` items
        have been stored, before the next one is read."""
        def parse_items(items):
            def feed():
                for n, item in enumerate(items):
                    if n == kept:
                        db.kill()
                    yield item
            return corvanta.CalendarSpider.parse_items(spider, feed())
        return parse_items

    def test_killed_mid_month_then_collected_again(self):
        events = month_events(7)
        for kept in (0, 4):
            db.truncate()
            spider = corvanta.CalendarSpider()
            spider.parse_items = self.killing_after(spider, kept)
            with captured() as out:
                self.assertRaises(MySQLdb.OperationalError, spider.run, 7, 2018)
            self.assertEqual(out.text, "")
            db.restart()
            self.assertEqual(db.rows(), rows(events[:kept]), kept)
            self.assertIsNone(spider.close())
            self.collect(7, "".join("duplicate: %d\n" % e["id"] for e in events[:kept]))
            self.assertEqual(db.rows(), rows(events), kept)

    def test_spider_does_not_outlive_a_restart(self):
        # Its connection died with the server: the next month fails in its
        # first insert, stores nothing, and a new spider carries on.
        spider = corvanta.CalendarSpider()
        with captured():
            spider.run(7, 2018)
        db.kill()
        db.restart()
        with captured() as out:
            self.assertRaises(MySQLdb.OperationalError, spider.run, 8, 2018)
        self.assertEqual(out.text, "")
        self.assertEqual(db.rows(), rows(month_events(7)))
        spider.close()
        self.collect(8)
        self.assertEqual(db.rows(), rows(month_events(7) + month_events(8)))


class ReplyFaultTest(FaultCase, harness.OneSpider):
    def watched_run(self):
        """The exception that spider.run(7) ends with; fails if the call is
        still waiting at the watchdog's bound."""
        outcome = {}

        def target():
            try:
                self.spider.run(7, 2018)
            except Exception as exc:
                outcome["error"] = exc

        thread = threading.Thread(target=target)
        thread.daemon = True
        with captured() as out:
            thread.start()
            thread.join(WATCHDOG)
        self.assertFalse(thread.is_alive(), "run still waiting after %ss" % WATCHDOG)
        self.assertEqual(out.text, "")
        return outcome.get("error")

    def test_connection_closed_mid_body(self):
        body = json.dumps(harness.envelope(month_events(7)), ensure_ascii=False).encode("utf-8")
        for cut in (0, 1, len(body) // 2, len(body) - 1):
            api.set_reply(body=body, close_after=cut)
            with captured() as out:
                # The client hands back the short body; decoding it fails.
                self.assertRaises(ValueError, self.spider.run, 7, 2018)
            self.assertEqual(out.text, "")
            self.assertEqual(db.rows(), [], cut)
        api.set_reply(body=body)
        self.collect(7)
        self.assertEqual(db.rows(), rows(month_events(7)))

    def test_silent_or_stalled_service_ends_the_month(self):
        half = len(json.dumps(harness.envelope(month_events(7)))) // 2
        cases = [
            ({"delay": 600}, requests.exceptions.Timeout),  # not even the headers
            # The whole fetch is bounded, the body included.
            ({"stall_after": half}, requests.exceptions.ReadTimeout),
        ]
        for behaviour, error in cases:
            api.set_reply(**behaviour)
            self.assertIsInstance(self.watched_run(), error, behaviour)
            self.assertEqual(db.rows(), [], behaviour)
        api.set_reply(count=COUNT)
        self.assertIsNone(self.watched_run())  # the same spider goes on
        self.assertEqual(db.rows(), rows(month_events(7)))


if __name__ == "__main__":
    unittest.main()
