# -*- coding: utf-8 -*-
"""corvanta: its settings, read from the environment at import and by
their module names at each construction."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH  # noqa: E402
from suite import rebound, run_python  # noqa: E402

db = api = corvanta = MySQLdb = None  # bound by setUpModule


def setUpModule():
    harness.start_corvanta(globals())


class SettingsTest(unittest.TestCase):
    def test_settings_come_from_the_environment(self):
        cases = [
            ({"CORVANTA_API_HOST": "calendar.test:8443", "CORVANTA_MYSQL_HOST": "db.test",
              "CORVANTA_MYSQL_PASSWORD": "pw0123456x"},
             "https://calendar.test:8443" + API_PATH, "db.test", "pw0123456x"),
            ({"CORVANTA_API_HOST": None, "CORVANTA_MYSQL_HOST": None,
              "CORVANTA_MYSQL_PASSWORD": None},
             "https://localhost" + API_PATH, "localhost", ""),
        ]
        for env, url, host, passwd in cases:
            rc, out, err = run_python("print_settings.py", env=env)
            self.assertEqual(rc, 0, err)
            self.assertEqual(json.loads(out), [
                "str", url, ["str"], {"host": host, "user": "develop", "passwd": passwd,
                                      "db": "spider_data", "charset": "utf8mb4"}], env)

    def test_invalid_timeout_fails_the_import_without_secrets(self):
        bad = ["abc", "0", "-2", "nan", "inf", "1e999", " 5", "5s"]
        rc, out, err = run_python("bad_timeouts.py", bad + ["0.25"],
                                  env={"CORVANTA_MYSQL_PASSWORD": "Secret9876"})
        self.assertEqual(rc, 0, err)
        report = json.loads(out)
        self.assertEqual([r[0] for r in report], bad + ["0.25"])
        for value, message, left in report[:-1]:
            self.assertIn("CORVANTA_HTTP_TIMEOUT", message, value)
            self.assertNotIn("Secret9876", message)
            self.assertFalse(left, value)
        self.assertEqual(report[-1], ["0.25", None])

    def test_settings_are_read_at_each_construction(self):
        settings = corvanta.WRITE_MYSQL_ARGS
        root = dict(settings, user="root", passwd="", db="mysql")
        pairs = sorted(root.items())
        for value in (root, pairs):
            with rebound(corvanta, WRITE_MYSQL_ARGS=value):
                spider = corvanta.CalendarSpider()
            self.addCleanup(lambda s=spider: s.con.open and s.con.close())
            cur = spider.con.cursor()
            cur.execute("SELECT CURRENT_USER(), DATABASE()")
            self.assertEqual(cur.fetchone(), ("root@localhost", "mysql"))
        self.assertEqual(root, dict(settings, user="root", passwd="", db="mysql"))
        self.assertEqual(pairs, sorted(root.items()))
        self.assertEqual(corvanta.WRITE_MYSQL_ARGS["user"], "develop")


if __name__ == "__main__":
    unittest.main()
