# -*- coding: utf-8 -*-
"""corvanta: what importing it does: the imports in their order, where the
exception classes come from, and the namespace it leaves."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from suite import PY3, run_python  # noqa: E402

NAMES = ["CalendarSpider", "HostListError", "IntegrityError", "MYSQL_HOSTS", "MySQLdb",
         "ProgrammingError", "ReplyError", "StoreResult", "URL", "WRITE_MYSQL_ARGS", "datetime",
         "json", "monthrange", "requests", "time", "timedelta"]

db = api = corvanta = MySQLdb = None  # bound by setUpModule


def setUpModule():
    harness.start_corvanta(globals())


class ImportTest(unittest.TestCase):
    def test_each_import_in_order_and_a_refused_one_binds_nothing_later(self):
        steps = ["time", "json", "MySQLdb", "MySQLdb._exceptions", "datetime", "calendar",
                 "requests"]
        rc, out, err = run_python("import_order.py", steps)
        self.assertEqual(rc, 0, err)
        report = json.loads(out)
        bound = []
        for name, new in zip(steps, [["time"], ["json"], ["MySQLdb"],
                                     ["IntegrityError", "ProgrammingError"],
                                     ["datetime", "timedelta"], ["monthrange"], ["requests"]]):
            seen, errors, left = report[name]
            self.assertEqual(seen, sorted(bound), name)
            # Nothing stays behind, so the second import fails the same way.
            self.assertEqual(errors, ["refused " + name] * 2, (name, errors))
            self.assertFalse(left, name)
            bound += new
        self.assertEqual(report["_mysql_exceptions"], ["MySQLdb", "json", "time"])
        self.assertEqual(report["final"], NAMES)
        self.assertEqual(report["from"], [True] * 5)

    def test_top_level_mysql_exceptions_is_used_and_its_names_required(self):
        rc, out, err = run_python("fake_mysql_exceptions.py")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(),
                         ["cannot import name ProgrammingError False", "True True"])

    def test_ordinary_import_prints_connects_and_requests_nothing(self):
        api.reset()
        before = db.connections()
        rc, out, err = run_python("import_only.py", ["corvanta"])
        self.assertEqual((rc, out, err), (0, "", ""))
        self.assertEqual(db.connections() - before, 1)
        self.assertEqual(api.requests(), [])

    def test_namespace(self):
        self.assertEqual(sorted(k for k in vars(corvanta) if not k.startswith("__")), NAMES)
        # The import machinery's own names; Python 3 adds __loader__ and __spec__.
        dunders = ["__doc__", "__file__", "__name__", "__package__"]
        if PY3:
            dunders = sorted(dunders + ["__loader__", "__spec__"])
        self.assertEqual(sorted(k for k in vars(corvanta) if k.startswith("__")), dunders)
        self.assertTrue(corvanta.__doc__)
        # Every setting the module reads is explained where help() shows it.
        for name in ["CORVANTA_API_HOST", "CORVANTA_MYSQL_HOST", "CORVANTA_MYSQL_PASSWORD",
                     "CORVANTA_HTTP_TIMEOUT", "CORVANTA_MYSQL_USER", "CORVANTA_MYSQL_DATABASE",
                     "CORVANTA_MYSQL_PASSWORD_FILE", "CREDENTIALS_DIRECTORY"]:
            self.assertIn(name, corvanta.__doc__)
        self.assertIn("MYSQL_HOSTS", corvanta.__doc__)
        self.assertEqual(corvanta.__name__, "corvanta")
        self.assertEqual(corvanta.URL, api.url)


class ImportHookTest(unittest.TestCase):
    # What a replaced builtin __import__ sees of the start-up: [name,
    # fromlist, level], the level being the interpreter's default.
    LEVEL = 0 if PY3 else -1
    EXCEPTIONS = ["IntegrityError", "ProgrammingError"]
    STARTUP = [["time", [], LEVEL], ["json", [], LEVEL], ["MySQLdb", [], LEVEL],
               # No such module in this client: the next one takes its place.
               ["_mysql_exceptions", EXCEPTIONS, LEVEL],
               ["MySQLdb._exceptions", EXCEPTIONS, LEVEL],
               ["datetime", ["datetime", "timedelta"], LEVEL],
               ["calendar", ["monthrange"], LEVEL], ["requests", [], LEVEL]]

    def test_every_startup_import_goes_through_the_hook_which_can_fail_it(self):
        refused = [c[0] for c in self.STARTUP if c[0] != "_mysql_exceptions"]
        rc, out, err = run_python("import_hook.py", ["corvanta"] + refused)
        self.assertEqual(rc, 0, err)
        report = json.loads(out)
        self.assertEqual(report["calls"], self.STARTUP)
        # With the module's own namespace as globals.
        self.assertEqual(report["namespace"], [True] * len(self.STARTUP))
        names = [c[0] for c in self.STARTUP]
        for name in refused:
            calls, errors, left = report["refused"][name]
            self.assertEqual(calls, [self.STARTUP[:names.index(name) + 1]] * 2, name)
            # Nothing stays behind, so the second import fails the same way.
            self.assertEqual(errors, ["refused by the hook: " + name] * 2, name)
            self.assertFalse(left, name)


if __name__ == "__main__":
    unittest.main()
