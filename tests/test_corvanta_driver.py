# -*- coding: utf-8 -*-
"""corvanta started as the main program through the launcher: September to
December 2017 with one spider, then the "use time: " line."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH, events, window, window_query  # noqa: E402
from spider_fixtures import UA, rows  # noqa: E402
from suite import module_file, run_pymain  # noqa: E402

# The driver's months in a process at UTC.
WINDOWS = [window(2017, m) for m in (9, 10, 11, 12)]
USE_TIME = re.compile(r"use time: [0-9]+\.[0-9]+\Z")

db = api = None


def setUpModule():
    # The driver runs in the launcher's process: no import of corvanta here.
    global db, api
    db, api = harness.start_all()


class DriverTest(unittest.TestCase):
    def setUp(self):
        db.truncate()
        api.reset()

    def start(self):
        return run_pymain([module_file("corvanta")], env={"TZ": "UTC"})

    def assert_requested(self, windows):
        log = api.requests()
        self.assertEqual([(r["method"], r["path"], r["query"]) for r in log],
                         [("GET", API_PATH, window_query(*w))
                          for w in windows])
        self.assertEqual(set(r["headers"]["user-agent"] for r in log), set([UA]))

    def test_four_months_then_the_time(self):
        rc, lines, err = self.start()
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], USE_TIME)
        self.assert_requested(WINDOWS)
        self.assertEqual(db.rows(), rows(events(WINDOWS)))

    def test_again_reports_every_event_before_the_time(self):
        self.start()
        api.reset()
        rc, lines, err = self.start()
        self.assertEqual(rc, 0, err)
        self.assertEqual(lines[:-1], ["duplicate: %d" % it["id"] for it in events(WINDOWS)])
        self.assertRegex(lines[-1], USE_TIME)
        self.assertEqual(len(db.rows()), 20)

    def test_failure_in_the_third_month_ends_the_job(self):
        # The server itself refuses November's events, an error no step catches.
        with db.refusing("NEW.`timestamp` >= %d AND NEW.`timestamp` < %d" % WINDOWS[2]):
            rc, lines, err = self.start()
        self.assertEqual(rc, 1)
        self.assertEqual(lines, [])
        self.assertIn("OperationalError", err)
        self.assertIn("refused for the test", err)
        self.assert_requested(WINDOWS[:3])
        self.assertEqual(db.rows(), rows(events(WINDOWS[:2])))

    def test_missing_table_fails_the_job(self):
        # Not a refusal of one item: no statement printed, no time, the
        # traceback and a failing exit status.
        with db.without_table():
            rc, lines, err = self.start()
        self.assertEqual(rc, 1)
        self.assertEqual(lines, [])
        self.assertIn("Traceback (most recent call last):", err)
        self.assertIn("ProgrammingError", err)
        self.assertIn("1146", err)
        self.assert_requested(WINDOWS[:1])
        self.assertEqual(db.rows(), [])


if __name__ == "__main__":
    unittest.main()
