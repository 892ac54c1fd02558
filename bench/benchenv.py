"""What the benchmarks share: which build folder fits the interpreter running
them, and a header line saying what is measured.

The modules are imported from $MODULE_DIR when it is set; otherwise from the
folder that scripts/test.sh builds for this interpreter: build/ for Python 2,
build-py3/ for Python 3 (build-dbg/ and build-py3-dbg/ under a debug
interpreter).
"""
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SUPPORT = os.path.join(REPO, "tests", "support")

PY3 = sys.version_info[0] >= 3
DEBUG = hasattr(sys, "gettotalrefcount")


def default_build():
    return ("build-py3" if PY3 else "build") + ("-dbg" if DEBUG else "")


def module_dir():
    """The folder to import the modules from, first on sys.path and exported
    as MODULE_DIR, so that the test harness agrees."""
    path = os.path.abspath(os.environ.get("MODULE_DIR") or os.path.join(REPO, default_build()))
    os.environ["MODULE_DIR"] = path
    if path in sys.path:
        sys.path.remove(path)
    sys.path.insert(0, path)
    return path


def use_harness():
    """The test harness (private MariaDB, stand-in), importable."""
    if SUPPORT not in sys.path:
        sys.path.insert(0, SUPPORT)
    module_dir()
    import harness
    return harness


def header(*modules):
    """One line: interpreter, version and the module files measured."""
    files = ", ".join(os.path.relpath(m.__file__, REPO) if m.__file__.startswith(REPO + os.sep)
                      else m.__file__ for m in modules)
    return "%s %s (%s): %s" % (platform.python_implementation(), platform.python_version(),
                               sys.executable, files)
