"""failed_import.py MODULE WAY DEPENDENCY [N]: the reference totals of a
failing import of MODULE (corvanta or quillery), DEPENDENCY made to fail in
one of these WAYs:

    missing  sys.modules[DEPENDENCY] is None
    finder   a finder first on sys.meta_path raises ImportError for it
    oserror  that finder raises OSError instead
    hook     builtins.__import__ is replaced and raises ImportError for it
             when MODULE asks (its namespace is the globals of its imports)
    setting  DEPENDENCY is NAME=VALUE, an environment setting that MODULE
             refuses with ValueError after its imports

Only an import that never succeeded in the process runs a module's
initialisation, so each way gets a process. After the failing imports the
way is undone and MODULE must import and work.
"""
import os
import sys

sys.path[:0] = [os.environ["MODULE_DIR"], os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
import refcheck  # noqa: E402
import suite  # noqa: E402
sys.path.append(suite.CHILDREN)
import refusing  # noqa: E402

if suite.PY3:
    import builtins
else:
    import __builtin__ as builtins

module_name, way, dependency = sys.argv[1:4]
n = int(sys.argv[4]) if len(sys.argv) > 4 else 20
NOT_FOUND = "No module named " + dependency


real_import = builtins.__import__


def refusing_import(name, globals=None, *args, **kwargs):
    if name == dependency and (globals or {}).get("__name__") == module_name:
        raise ImportError(NOT_FOUND)
    return real_import(name, globals, *args, **kwargs)


saved = None if way == "setting" else sys.modules.pop(dependency, None)
if way == "setting":
    setting, value = dependency.split("=", 1)
    saved_setting = os.environ.get(setting)
    os.environ[setting] = value
    expected = ValueError
elif way == "missing":
    sys.modules[dependency] = None
    expected = ImportError
elif way in ("finder", "oserror"):
    # First in line: on 3 the built-in and path finders would answer first.
    expected = ImportError if way == "finder" else OSError

    def refuse(name):
        """Refuses DEPENDENCY; finds nothing else (the next finder does)."""
        if name == dependency:
            raise expected(NOT_FOUND)
        return None

    refusing.first(refuse)
elif way == "hook":
    expected = ImportError
    builtins.__import__ = refusing_import
else:
    raise SystemExit("unknown way %r" % way)


def attempt():
    try:
        __import__(module_name)
    except expected as exc:
        if way in ("finder", "oserror", "hook") and str(exc) != NOT_FOUND:
            raise AssertionError("the import failed with %r" % (exc,))
        if module_name in sys.modules:
            raise AssertionError("%s left in sys.modules" % module_name)
    else:
        raise AssertionError("imported")


results = refcheck.measure([("import: %s %s %s" % (way, dependency, module_name), attempt)], n)

if way == "setting":
    if saved_setting is None:
        del os.environ[setting]
    else:
        os.environ[setting] = saved_setting
elif way == "missing":
    del sys.modules[dependency]
elif way in ("finder", "oserror"):
    sys.meta_path.pop(0)
else:
    builtins.__import__ = real_import
if saved is not None:
    sys.modules[dependency] = saved

module = __import__(module_name)
refcheck.debug_builds(module)
if module_name == "quillery":
    assert module.XpathBox()[1] == "//div[@id='art_body']/p/text()"
else:
    import MySQLdb._mysql
    refcheck.debug_builds(MySQLdb._mysql)
    assert module.CalendarSpider.create_time(7, 2018)
refcheck.report(results)
