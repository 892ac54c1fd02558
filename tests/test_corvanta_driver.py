# -*- coding: utf-8 -*-
"""corvanta started as the main program through the launcher: September to
December 2017 with one spider, then the "use time: " line."""
import calendar
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402

MODULE_DIR = harness.use_module_dir()
PYMAIN = os.environ.get("PYMAIN") or os.path.join(MODULE_DIR, "pymain")
UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/65.0.3325.181 Safari/537.36")
TABLE = "spider_data.finance_calendar_global"
# The driver's months in a process at UTC.
WINDOWS = [(calendar.timegm((2017, m, 1, 0, 0, 0)),
            calendar.timegm((2017 + m // 12, m % 12 + 1, 1, 0, 0, 0))) for m in (9, 10, 11, 12)]
USE_TIME = re.compile(r"use time: [0-9]+\.[0-9]+\Z")

db = api = None


def setUpModule():
    global db, api
    db, api = harness.start_all()


def library():
    # A debug interpreter loads the debug build of the library.
    name = "corvanta_d.so" if hasattr(sys, "gettotalrefcount") else "corvanta.so"
    return os.path.join(MODULE_DIR, name)


def row(it):
    return (it["id"], it["public_date"], 0, it["title"].encode("utf-8"),
            it["country"].encode("utf-8"))


def events(windows):
    return [it for window in windows for it in harness.events_for(*window)]


class DriverTest(unittest.TestCase):
    def setUp(self):
        db.truncate()
        api.reset()

    def start(self):
        proc = subprocess.Popen([PYMAIN, library()], env=dict(os.environ, TZ="UTC"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        return proc.returncode, out.splitlines(), err

    def assert_requested(self, windows):
        log = api.requests()
        self.assertEqual([(r["method"], r["path"], r["query"]) for r in log],
                         [("GET", "/apiv1/finance/macrodatas", "start=%d&end=%d" % w)
                          for w in windows])
        self.assertEqual(set(r["headers"]["user-agent"] for r in log), set([UA]))

    def test_four_months_then_the_time(self):
        rc, lines, err = self.start()
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegexpMatches(lines[0], USE_TIME)
        self.assert_requested(WINDOWS)
        self.assertEqual(db.rows(), [row(it) for it in events(WINDOWS)])

    def test_again_reports_every_event_before_the_time(self):
        self.start()
        api.reset()
        rc, lines, err = self.start()
        self.assertEqual(rc, 0, err)
        self.assertEqual(lines[:-1], ["duplicate: %d" % it["id"] for it in events(WINDOWS)])
        self.assertRegexpMatches(lines[-1], USE_TIME)
        self.assertEqual(len(db.rows()), 20)

    def test_failure_in_the_third_month_ends_the_job(self):
        # The server itself refuses November's events, an error no step catches.
        db.query("CREATE TRIGGER spider_data.refuse_november BEFORE INSERT ON %s FOR EACH ROW"
                 " BEGIN IF NEW.`timestamp` >= %d AND NEW.`timestamp` < %d THEN"
                 " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test';"
                 " END IF; END" % ((TABLE,) + WINDOWS[2]))
        try:
            rc, lines, err = self.start()
        finally:
            db.query("DROP TRIGGER spider_data.refuse_november")
        self.assertEqual(rc, 1)
        self.assertEqual(lines, [])
        self.assertIn("OperationalError", err)
        self.assertIn("refused for the test", err)
        self.assert_requested(WINDOWS[:3])
        self.assertEqual(db.rows(), [row(it) for it in events(WINDOWS[:2])])


if __name__ == "__main__":
    unittest.main()
