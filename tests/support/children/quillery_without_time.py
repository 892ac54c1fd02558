"""Imports quillery twice while "import time" fails one of two ways (the
command line names it: "none" in sys.modules, or a "finder" raising
OSError), then once more with the cause gone; prints each outcome."""
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
PY3 = sys.version_info[0] >= 3


class NoTime(object):
    def find_module(self, name, path=None):  # Python 2
        if name == "time":
            raise OSError("no clock")

    def find_spec(self, name, path=None, target=None):  # Python 3
        return self.find_module(name, path)


saved_time = sys.modules.pop("time", None)  # Python 3 imports it at start-up
if sys.argv[1] == "none":
    sys.modules["time"] = None
else:
    sys.meta_path.insert(0, NoTime())
for attempt in range(2):
    try:
        import quillery
    except Exception as e:
        # Python 3 raises ImportError's subclass ModuleNotFoundError.
        kind = "ImportError" if isinstance(e, ImportError) else type(e).__name__
        print("%s %s" % (kind, "quillery" in sys.modules))
if sys.argv[1] == "none":
    del sys.modules["time"]
else:
    sys.meta_path.pop(0)
import quillery  # noqa: E402
print("mended %s" % sorted(n for n in vars(quillery) if n[0] != "_"))
