"""Replaces the builtin __import__ with a hook that notes every import made
with the namespace of the module named first on the command line as its
globals, and refuses the names that follow, one per attempt (twice each).
Then imports the module with nothing refused. Prints a JSON report:

    {"refused": {name: [[calls, calls], [error, error], left in sys.modules]},
     "calls": calls of the successful import, "namespace": globals were its dict}

where calls are [name, fromlist, level] in order.
"""
import json
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
try:
    import builtins
except ImportError:  # Python 2
    import __builtin__ as builtins

MODULE = sys.argv[1]
real_import = builtins.__import__
state = {"calls": [], "globals": [], "refuse": None}


def hook(name, globals=None, locals=None, fromlist=None, level=-1 if str is bytes else 0):
    if globals is not None and globals.get("__name__") == MODULE:
        state["calls"].append([name, list(fromlist or ()), level])
        state["globals"].append(globals)
        if name == state["refuse"]:
            raise ImportError("refused by the hook: " + name)
    return real_import(name, globals, locals, fromlist, level)


builtins.__import__ = hook
report = {"refused": {}}
for name in sys.argv[2:]:
    seen, errors = [], []
    for attempt in (1, 2):
        state.update(calls=[], globals=[], refuse=name)
        try:
            __import__(MODULE)
            errors.append(None)
        except ImportError as exc:
            errors.append(str(exc))
        seen.append(state["calls"])
    report["refused"][name] = [seen, errors, MODULE in sys.modules]
state.update(calls=[], globals=[], refuse=None)
module = __import__(MODULE)
builtins.__import__ = real_import
report["calls"] = state["calls"]
report["namespace"] = [g is vars(module) for g in state["globals"]]
print(json.dumps(report))
