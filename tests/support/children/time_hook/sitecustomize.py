"""Put on PYTHONPATH, this steers an interpreter started by pymain through
a hook on "import time" (quillery's first import), chosen by $TIME_HOOK:
report (print argv and sys.path[0]), exit3, fail, broken-clock (a time
module whose time() raises). With any of them it reports at exit what
became of the module."""
import atexit
import os
import sys
import types

MODE = os.environ.get("TIME_HOOK", "")


class TimeHook(object):
    def find_module(self, name, path=None):  # Python 2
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
            return self
        return None

    def load_module(self, name):
        fake = sys.modules[name] = types.ModuleType(name)
        self.exec_module(fake)
        return fake

    def find_spec(self, name, path=None, target=None):  # Python 3
        if self.find_module(name, path) is None:
            return None
        import importlib.util
        return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        def broken():
            raise RuntimeError("clock broken")
        module.time = broken


def report():
    q = sys.modules.get("quillery")
    if q is None:
        print("at exit: forgotten")
    else:
        print("at exit: %s %s %s %s" % (q.__name__, q.XpathBox.__module__,
                                        hasattr(q, "start_t"), q.a["1"]))


if MODE:
    # Python 3 has imported time before any script runs.
    sys.modules.pop("time", None)
    sys.meta_path.insert(0, TimeHook())
    atexit.register(report)
