"""Put on PYTHONPATH, this steers an interpreter started by pymain through
a hook on "import time" (quillery's first import), chosen by $TIME_HOOK:
report (print argv and sys.path[0]), exit3, fail, broken-clock (a time
module whose time() raises), rename (the module's __name__ rebound to a
new str equal to "__main__"). With any of them it reports at exit what
became of the module."""
import atexit
import os
import sys
import types

CHILDREN = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, CHILDREN)
import refusing  # noqa: E402
sys.path.remove(CHILDREN)  # the launched program's own path is under test

MODE = os.environ.get("TIME_HOOK", "")


def broken_clock(module):
    def broken():
        raise RuntimeError("clock broken")
    module.time = broken


def take(name):
    if name != "time":
        return None
    if MODE == "report":
        print("argv: %r" % (sys.argv,))
        print("path0: " + sys.path[0])
    elif MODE == "exit3":
        raise SystemExit(3)
    elif MODE == "fail":
        raise ValueError("no time here")
    elif MODE == "broken-clock":
        return broken_clock
    return None


PY3 = sys.version_info[0] >= 3
seen = {}


def noting_import(name, globals=None, locals=None, fromlist=(), level=0):
    if name == "time" and globals is not None and globals.get("__name__") == "__main__":
        seen["namespace"] = globals
        if MODE == "rename":
            # Equal, but not the object the start-up bound.
            renamed = "".join(["__ma", "in__"])
            print("renamed __name__: equal %s, same object %s"
                  % (renamed == globals["__name__"], renamed is globals["__name__"]))
            globals["__name__"] = renamed
    return real_import(name, globals, locals, fromlist, level)


def module_left():
    """The module as it is at exit; None once it is forgotten."""
    if not PY3:
        return sys.modules.get("quillery")
    # pymain on 3 registers the module nowhere: its namespace is what its
    # import of time carried, and it is forgotten unless initialisation
    # ran to its end.
    namespace = seen.get("namespace")
    if namespace is None or "a" not in namespace:
        return None
    return types.SimpleNamespace(**namespace)


def report():
    q = module_left()
    if q is None:
        print("at exit: forgotten")
    else:
        print("at exit: %s %s %s %s" % (q.__name__, q.XpathBox.__module__,
                                        hasattr(q, "start_t"), q.a["1"]))


if MODE:
    if PY3:
        import builtins
    else:
        import __builtin__ as builtins
    if PY3 or MODE == "rename":
        real_import = builtins.__import__
        builtins.__import__ = noting_import
    if PY3:
        # Python 3 has imported time before any script runs.
        sys.modules.pop("time", None)
    refusing.first(take)
    atexit.register(report)
