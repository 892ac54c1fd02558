"""The launcher pymain, starting quillery as the main program."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE_DIR = (os.environ.get("SOURCE_DIR")
              or os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULE_DIR = os.path.abspath(os.environ.get("MODULE_DIR") or os.path.join(SOURCE_DIR, "build"))
PYMAIN = os.environ.get("PYMAIN") or os.path.join(MODULE_DIR, "pymain")
PYTHON = os.environ.get("PYTHON") or "/usr/bin/python2.7"
# A debug interpreter's build of the module carries the "_d" suffix.
LIB = os.path.join(MODULE_DIR,
                   "quillery_d.so" if hasattr(sys, "gettotalrefcount") else "quillery.so")

# Put on PYTHONPATH, it steers the launched interpreter through a hook on
# "import time" (the module's first import) and reports at exit.
SITECUSTOMIZE = textwrap.dedent("""\
    import atexit, os, sys, types

    MODE = os.environ.get('TIME_HOOK', '')

    class TimeHook(object):
        def find_module(self, name, path=None):
            if name != 'time':
                return None
            if MODE == 'report':
                print 'argv:', sys.argv
                print 'path0:', sys.path[0]
            elif MODE == 'exit3':
                raise SystemExit(3)
            elif MODE == 'fail':
                raise ValueError('no time here')
            elif MODE == 'broken-clock':
                return self
            return None

        def load_module(self, name):
            def broken():
                raise RuntimeError('clock broken')
            fake = sys.modules[name] = types.ModuleType(name)
            fake.time = broken
            return fake

    def report():
        q = sys.modules.get('quillery')
        if q is None:
            print 'at exit: forgotten'
        else:
            print 'at exit:', q.__name__, q.XpathBox.__module__, hasattr(q, 'start_t'), q.a['1']

    sys.meta_path.append(TimeHook())
    if MODE:
        atexit.register(report)
    """)

USE_TIME = re.compile(r"^use time: (\d+(\.\d+)?(e-?\d+)?)$")


class PymainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="test_pymain.")
        cls.site = os.path.join(cls.tmp, "site")
        os.mkdir(cls.site)
        with open(os.path.join(cls.site, "sitecustomize.py"), "w") as f:
            f.write(SITECUSTOMIZE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_pymain(self, args, hook=None, cwd=None):
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)
        if hook is not None:
            env.update(PYTHONPATH=self.site, TIME_HOOK=hook)
        proc = subprocess.Popen([PYMAIN] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, cwd=cwd)
        out, err = proc.communicate()
        return proc.returncode, out.splitlines(), err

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
        script = ("import sys; sys.path.insert(0, %r); import quillery as q; "
                  "print q.__name__, hasattr(q, 'start_t'), hasattr(q, 'a')" % MODULE_DIR)
        out = subprocess.check_output([PYTHON, "-c", script])
        self.assertEqual(out, "quillery False False\n")


if __name__ == "__main__":
    unittest.main()
