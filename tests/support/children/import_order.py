"""Refuses the modules named on the command line one at a time, while
corvanta is imported twice, and notes what corvanta had bound when it asked
for each; prints a JSON report."""
import json
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
import time, MySQLdb, MySQLdb._exceptions, datetime, calendar, requests  # noqa: E401,E402
import refusing  # noqa: E402

PY3 = sys.version_info[0] >= 3
if PY3:
    import builtins

    # Python 3 puts a module into sys.modules only once its initialisation
    # is over; its namespace is seen as the globals of its imports.
    importing = {}
    real_import = builtins.__import__

    def noting_import(name, globals=None, locals=None, fromlist=(), level=0):
        if globals is not None and globals.get("__name__") == "corvanta":
            importing["namespace"] = globals
        return real_import(name, globals, locals, fromlist, level)

    builtins.__import__ = noting_import

    def corvanta_namespace():
        return importing.get("namespace")
else:
    def corvanta_namespace():
        module = sys.modules.get("corvanta")
        return vars(module) if module else None


def public(namespace):
    return sorted(k for k in namespace if not k.startswith("__")) if namespace else None


class Refuse(object):
    """First on sys.meta_path: notes what corvanta had bound when it asked
    for name, and (with refuse) fails that import."""

    def __init__(self, name, refuse=True):
        self.name, self.refuse, self.seen = name, refuse, None
        self.finder = refusing.first(self.asked)

    def asked(self, fullname):
        if fullname != self.name:
            return None
        self.seen = public(corvanta_namespace())
        return self.fail if self.refuse else None

    def fail(self, module):
        raise ImportError("refused " + module.__name__)


report = {}
for name in sys.argv[1:]:
    saved = sys.modules.pop(name)
    hook = Refuse(name)
    errors = []
    for attempt in (1, 2):
        try:
            import corvanta
            errors.append(None)
        except ImportError as exc:
            errors.append(str(exc))
    sys.meta_path.remove(hook.finder)
    sys.modules[name] = saved
    report[name] = [hook.seen, errors, "corvanta" in sys.modules]
hook = Refuse("_mysql_exceptions", refuse=False)
import corvanta  # noqa: E402
report["_mysql_exceptions"] = hook.seen
report["final"] = public(vars(corvanta))
report["from"] = [corvanta.IntegrityError is MySQLdb._exceptions.IntegrityError,
                  corvanta.ProgrammingError is MySQLdb._exceptions.ProgrammingError,
                  corvanta.datetime is datetime.datetime,
                  corvanta.timedelta is datetime.timedelta,
                  corvanta.monthrange is calendar.monthrange]
print(json.dumps(report))
