# -*- coding: utf-8 -*-
"""corvanta: what importing it does: the imports in their order, where the
exception classes come from, and the namespace it leaves."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from suite import run_python  # noqa: E402

NAMES = ["CalendarSpider", "IntegrityError", "MySQLdb", "ProgrammingError", "URL",
         "WRITE_MYSQL_ARGS", "datetime", "json", "monthrange", "requests", "time", "timedelta"]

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
        self.assertEqual(sorted(k for k in vars(corvanta) if k.startswith("__")),
                         ["__doc__", "__file__", "__name__", "__package__"])
        self.assertIsNone(corvanta.__doc__)
        self.assertEqual(corvanta.__name__, "corvanta")
        self.assertEqual(corvanta.URL, "https://%s/apiv1/finance/macrodatas" % api.host)


if __name__ == "__main__":
    unittest.main()
