"""The launcher pymain, starting quillery as the main program."""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from suite import CHILDREN, MODULE_DIR, module_file, run_pymain, run_python  # noqa: E402

LIB = module_file("quillery")
# Put on PYTHONPATH, its sitecustomize steers the launched interpreter
# through a hook on "import time" (the module's first import), chosen by
# TIME_HOOK, and reports at exit.
TIME_HOOK_SITE = os.path.join(CHILDREN, "time_hook")

USE_TIME = re.compile(r"^use time: (\d+(\.\d+)?(e-?\d+)?)$")


class PymainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="test_pymain.")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_pymain(self, args, hook=None, cwd=None):
        env = {"PYTHONPATH": None}
        if hook is not None:
            env.update(PYTHONPATH=TIME_HOOK_SITE, TIME_HOOK=hook)
        return run_pymain(args, env=env, cwd=cwd)

    def assert_self_test(self, lines):
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], "87/text()")
        match = USE_TIME.match(lines[1])
        self.assertTrue(match, lines[1])
        self.assertGreaterEqual(float(match.group(1)), 0)

    def copy_lib(self, name):
        path = os.path.join(self.tmp, name)
        shutil.copy(LIB, path)
        return path

    def test_runs_the_self_test(self):
        runs = [
            ([LIB], None),
            ([os.path.basename(LIB)], MODULE_DIR),
            ([os.path.relpath(LIB, self.tmp)], self.tmp),
            ([self.copy_lib("quillery_d.so")], None),
            ([self.copy_lib("quillery.x86_64-linux-gnu.so"), "extra"], None),
        ]
        for args, cwd in runs:
            code, out, err = self.run_pymain(args, cwd=cwd)
            self.assertEqual((code, err), (0, ""), args)
            self.assert_self_test(out)

    def test_argv_path_and_main_name(self):
        code, out, err = self.run_pymain([LIB, "one", "--two"], hook="report")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out[:2], ["argv: %r" % [LIB, "one", "--two"],
                                   "path0: " + os.path.realpath(MODULE_DIR)])
        self.assert_self_test(out[2:4])
        self.assertEqual(out[4:], ["at exit: __main__ __main__ True 87/text()"])

    def test_main_name_is_compared_by_value(self):
        # An import hook during start-up rebinds __name__ to an equal str of
        # its own: the self-test still runs.
        code, out, err = self.run_pymain([LIB], hook="rename")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out[0], "renamed __name__: equal True, same object False")
        self.assert_self_test(out[1:3])
        self.assertEqual(out[3:], ["at exit: __main__ __main__ True 87/text()"])

    def test_usage(self):
        not_a_library = os.path.join(self.tmp, "quillery.txt.so")
        with open(not_a_library, "w") as f:
            f.write("not a library\n")
        for args in ([], [os.path.join(self.tmp, "absent.so")], [not_a_library],
                     [self.copy_lib("other.so")]):
            code, out, err = self.run_pymain(args)
            self.assertEqual((code, out), (2, []), args)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertTrue(err.startswith("usage: pymain "), err)

    def test_failed_initialisation(self):
        cases = [
            ("fail", 1, "ValueError: no time here"),
            ("broken-clock", 1, "RuntimeError: clock broken"),
            ("exit3", 3, None),
        ]
        for hook, expected_code, error in cases:
            code, out, err = self.run_pymain([LIB], hook=hook)
            self.assertEqual(code, expected_code, hook)
            self.assertEqual(out, ["at exit: forgotten"], hook)
            if error:
                self.assertIn("Traceback (most recent call last):", err)
                self.assertEqual(err.splitlines()[-1], error)
            else:
                self.assertEqual(err, "")


class OrdinaryImportTest(unittest.TestCase):
    def test_runs_no_self_test(self):
        code, out, err = run_python("quillery_plain.py")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "quillery False False\n")


if __name__ == "__main__":
    unittest.main()
