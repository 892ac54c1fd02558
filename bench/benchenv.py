"""What the benchmarks share: which build folder fits the interpreter running
them, and a header line saying what is measured.

The modules are imported from where the tests import them (tests/support/
suite.py): $MODULE_DIR when it is set, otherwise the folder that
scripts/test.sh builds for this interpreter: build/ for Python 2, build-py3/
for Python 3 (build-dbg/ and build-py3-dbg/ under a debug interpreter).
"""
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SUPPORT = os.path.join(REPO, "tests", "support")
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)
import suite  # noqa: E402

PY3 = suite.PY3


def module_dir():
    """The folder to import the modules from, first on sys.path and exported
    as MODULE_DIR, so that the test harness and its children agree."""
    os.environ["MODULE_DIR"] = suite.MODULE_DIR
    return suite.use_module_dir()


def use_harness():
    """The test harness (private MariaDB, stand-in), importable."""
    module_dir()
    import harness
    return harness


def header(*modules):
    """One line: interpreter, version and the module files measured."""
    files = ", ".join(os.path.relpath(m.__file__, REPO) if m.__file__.startswith(REPO + os.sep)
                      else m.__file__ for m in modules)
    return "%s %s (%s): %s" % (platform.python_implementation(), platform.python_version(),
                               sys.executable, files)
