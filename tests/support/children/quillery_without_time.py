"""Imports quillery twice while "import time" fails one of two ways (the
command line names it: "none" in sys.modules, or a "finder" raising
OSError), then once more with the cause gone; prints each outcome."""
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
import refusing  # noqa: E402


def no_clock(name):
    if name == "time":
        raise OSError("no clock")
    return None


saved_time = sys.modules.pop("time", None)  # Python 3 imports it at start-up
if sys.argv[1] == "none":
    sys.modules["time"] = None
else:
    refusing.first(no_clock)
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
