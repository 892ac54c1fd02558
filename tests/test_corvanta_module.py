# -*- coding: utf-8 -*-
"""corvanta: import sequence, settings, the class, the spider's lifecycle,
month windows and how run() chains its steps."""
import calendar
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402

MODULE_DIR = harness.use_module_dir()
UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/65.0.3325.181 Safari/537.36")
NAMES = ["CalendarSpider", "IntegrityError", "MySQLdb", "ProgrammingError", "URL",
         "WRITE_MYSQL_ARGS", "datetime", "json", "monthrange", "requests", "time", "timedelta"]

db = api = corvanta = MySQLdb = None


def setUpModule():
    global db, api, corvanta, MySQLdb
    db, api = harness.start_all()
    import MySQLdb
    import corvanta


def run_python(code, env=None, args=(), flags=()):
    """Runs code in a fresh interpreter; (exit code, stdout, stderr)."""
    full = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    proc = subprocess.Popen([sys.executable] + list(flags) + ["-c", code, MODULE_DIR] + list(args),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full)
    out, err = proc.communicate()
    return proc.returncode, out, err


def connections():
    """The server's count of connections so far (this query's included)."""
    return int(db.query("SHOW GLOBAL STATUS LIKE 'Connections'")[0][1])


class in_zone(object):
    """Runs a block with the process's local time zone set to zone."""

    def __init__(self, zone):
        self.zone = zone

    def __enter__(self):
        self.saved = os.environ.get("TZ")
        os.environ["TZ"] = self.zone
        time.tzset()

    def __exit__(self, *exc):
        if self.saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = self.saved
        time.tzset()


class rebound(object):
    """Rebinds (or with DELETE removes) module attributes for a block."""
    DELETE = object()

    def __init__(self, **names):
        self.names = names

    def __enter__(self):
        self.saved = dict((k, vars(corvanta)[k]) for k in self.names)
        for key, value in self.names.items():
            if value is self.DELETE:
                delattr(corvanta, key)
            else:
                setattr(corvanta, key, value)

    def __exit__(self, *exc):
        for key, value in self.saved.items():
            setattr(corvanta, key, value)


# Refuses the modules named on the command line one at a time and notes what
# corvanta had bound when it asked for each.
ORDER_CHILD = r'''
import json, sys
sys.path.insert(0, sys.argv[1])
import time, MySQLdb, MySQLdb._exceptions, datetime, calendar, requests

def public(mod):
    return sorted(k for k in vars(mod) if not k.startswith("__")) if mod else None

class Refuse(object):
    def __init__(self, name, refuse=True):
        self.name, self.refuse, self.seen = name, refuse, None
    def find_module(self, fullname, path=None):
        if fullname == self.name:
            self.seen = public(sys.modules.get("corvanta"))
            return self if self.refuse else None
        return None
    def load_module(self, fullname):
        raise ImportError("refused " + fullname)

report = {}
for name in sys.argv[2:]:
    saved = sys.modules.pop(name)
    hook = Refuse(name)
    sys.meta_path.insert(0, hook)
    errors = []
    for attempt in (1, 2):
        try:
            import corvanta
            errors.append(None)
        except ImportError as exc:
            errors.append(str(exc))
    sys.meta_path.remove(hook)
    sys.modules[name] = saved
    report[name] = [hook.seen, errors, "corvanta" in sys.modules]
hook = Refuse("_mysql_exceptions", refuse=False)
sys.meta_path.insert(0, hook)
import corvanta
report["_mysql_exceptions"] = hook.seen
report["final"] = public(corvanta)
report["from"] = [corvanta.IntegrityError is MySQLdb._exceptions.IntegrityError,
                  corvanta.ProgrammingError is MySQLdb._exceptions.ProgrammingError,
                  corvanta.datetime is datetime.datetime,
                  corvanta.timedelta is datetime.timedelta,
                  corvanta.monthrange is calendar.monthrange]
print(json.dumps(report))
'''

FAKE_EXCEPTIONS_CHILD = r'''
import sys, types
sys.path.insert(0, sys.argv[1])
fake = types.ModuleType("_mysql_exceptions")
class IntegrityError(Exception): pass
class ProgrammingError(Exception): pass
fake.IntegrityError = IntegrityError
sys.modules["_mysql_exceptions"] = fake
try:
    import corvanta
except ImportError as exc:
    print("%s %s" % (exc, "corvanta" in sys.modules))
fake.ProgrammingError = ProgrammingError
import corvanta
print("%s %s" % (corvanta.IntegrityError is IntegrityError,
                 corvanta.ProgrammingError is ProgrammingError))
'''

SETTINGS_CHILD = r'''
import json, sys
sys.path.insert(0, sys.argv[1])
import corvanta
print(json.dumps([type(corvanta.URL).__name__, corvanta.URL, corvanta.WRITE_MYSQL_ARGS]))
'''

TIMEOUT_CHILD = r'''
import json, os, sys
sys.path.insert(0, sys.argv[1])
failures = []
for value in sys.argv[2:]:
    os.environ["CORVANTA_HTTP_TIMEOUT"] = value
    try:
        import corvanta
        failures.append([value, None])
        break
    except ValueError as exc:
        failures.append([value, str(exc), "corvanta" in sys.modules])
print(json.dumps(failures))
'''


class ImportTest(unittest.TestCase):
    def test_each_import_in_order_and_a_refused_one_binds_nothing_later(self):
        steps = ["time", "json", "MySQLdb", "MySQLdb._exceptions", "datetime", "calendar",
                 "requests"]
        rc, out, err = run_python(ORDER_CHILD, args=steps)
        self.assertEqual(rc, 0, err)
        report = json.loads(out)
        bound = []
        for name, new in zip(steps, [["time"], ["json"], ["MySQLdb"],
                                     ["IntegrityError", "ProgrammingError"],
                                     ["datetime", "timedelta"], ["monthrange"], ["requests"]]):
            seen, errors, left = report[name]
            self.assertEqual(seen, sorted(bound), name)
            # Nothing stays behind, so the second import fails the same way.
            self.assertEqual(errors, ["refused " + name] * 2, (name, errors))
            self.assertFalse(left, name)
            bound += new
        self.assertEqual(report["_mysql_exceptions"], ["MySQLdb", "json", "time"])
        self.assertEqual(report["final"], NAMES)
        self.assertEqual(report["from"], [True] * 5)

    def test_top_level_mysql_exceptions_is_used_and_its_names_required(self):
        rc, out, err = run_python(FAKE_EXCEPTIONS_CHILD)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(),
                         ["cannot import name ProgrammingError False", "True True"])

    def test_ordinary_import_prints_connects_and_requests_nothing(self):
        api.reset()
        before = connections()
        rc, out, err = run_python("import sys; sys.path.insert(0, sys.argv[1]); import corvanta")
        self.assertEqual((rc, out, err), (0, "", ""))
        self.assertEqual(connections() - before, 1)
        self.assertEqual(api.requests(), [])

    def test_namespace(self):
        self.assertEqual(sorted(k for k in vars(corvanta) if not k.startswith("__")), NAMES)
        self.assertEqual(sorted(k for k in vars(corvanta) if k.startswith("__")),
                         ["__doc__", "__file__", "__name__", "__package__"])
        self.assertIsNone(corvanta.__doc__)
        self.assertEqual(corvanta.__name__, "corvanta")
        self.assertEqual(corvanta.URL, "https://%s/apiv1/finance/macrodatas" % api.host)

    def test_settings_come_from_the_environment(self):
        cases = [
            ({"CORVANTA_API_HOST": "calendar.test:8443", "CORVANTA_MYSQL_HOST": "db.test",
              "CORVANTA_MYSQL_PASSWORD": "pw0123456x"},
             "https://calendar.test:8443/apiv1/finance/macrodatas", "db.test", "pw0123456x"),
            ({"CORVANTA_API_HOST": None, "CORVANTA_MYSQL_HOST": None,
              "CORVANTA_MYSQL_PASSWORD": None},
             "https://localhost/apiv1/finance/macrodatas", "localhost", ""),
        ]
        for env, url, host, passwd in cases:
            rc, out, err = run_python(SETTINGS_CHILD, env=env)
            self.assertEqual(rc, 0, err)
            self.assertEqual(json.loads(out), [
                "str", url, {"host": host, "user": "develop", "passwd": passwd,
                             "db": "spider_data", "charset": "utf8mb4"}], env)

    def test_invalid_timeout_fails_the_import_without_secrets(self):
        bad = ["abc", "0", "-2", "nan", "inf", "1e999", " 5", "5s"]
        rc, out, err = run_python(TIMEOUT_CHILD, args=bad + ["0.25"],
                                  env={"CORVANTA_MYSQL_PASSWORD": "Secret9876"})
        self.assertEqual(rc, 0, err)
        report = json.loads(out)
        self.assertEqual([r[0] for r in report], bad + ["0.25"])
        for value, message, left in report[:-1]:
            self.assertIn("CORVANTA_HTTP_TIMEOUT", message, value)
            self.assertNotIn("Secret9876", message)
            self.assertFalse(left, value)
        self.assertEqual(report[-1], ["0.25", None])


class ClassTest(unittest.TestCase):
    METHODS = ["__init__", "get_wall_calendar", "create_time", "parse_calendar",
               "parse_items", "run", "close"]

    def test_shape(self):
        cls = corvanta.CalendarSpider
        self.assertIs(type(cls), type)
        self.assertEqual(cls.__bases__, (object,))
        self.assertEqual(cls.__module__, "corvanta")
        self.assertIsNone(cls.__doc__)
        self.assertEqual(sorted(k for k in vars(cls) if not k.startswith("__") or k == "__init__"),
                         sorted(self.METHODS))
        self.assertIsInstance(vars(cls)["create_time"], staticmethod)
        spider = cls.__new__(cls)
        for name in self.METHODS:
            self.assertIsNone(getattr(cls, name).__doc__, name)
            if name != "create_time":
                self.assertIs(getattr(spider, name).im_self, spider, name)
                self.assertIsNone(getattr(cls, name).im_self, name)

    def test_unbound_method_wants_an_instance(self):
        with self.assertRaises(TypeError):
            corvanta.CalendarSpider.run(object())

    def test_methods_called_from_the_class_dict(self):
        # The raw function in the class namespace takes its instance like a
        # Python function would (this used to crash the interpreter).
        spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        spider.header = {}
        with self.assertRaises(AttributeError):
            vars(corvanta.CalendarSpider)["close"](spider)

    def test_bad_calls_are_type_errors(self):
        cls = corvanta.CalendarSpider
        spider = cls.__new__(cls)
        calls = [
            ("create_time()", lambda: cls.create_time()),
            ("create_time(1, 2, 3)", lambda: cls.create_time(1, 2, 3)),
            ("create_time(1, month=1)", lambda: cls.create_time(1, month=1)),
            ("create_time(mon=1)", lambda: cls.create_time(mon=1)),
            ("run(1, 2, 3)", lambda: spider.run(1, 2, 3)),
            ("run(day=1)", lambda: spider.run(day=1)),
            ("get_wall_calendar(1, 2, 3)", lambda: spider.get_wall_calendar(1, 2, 3)),
            ("parse_calendar()", lambda: spider.parse_calendar()),
            ("parse_calendar(body='')", lambda: spider.parse_calendar(body="")),
            ("parse_items([], [])", lambda: spider.parse_items([], [])),
            ("close(1)", lambda: spider.close(1)),
            ("__init__(1)", lambda: spider.__init__(1)),
        ]
        for text, call in calls:
            try:
                call()
            except TypeError:
                continue
            self.fail(text + " raised no TypeError")


class LifecycleTest(unittest.TestCase):
    def spider(self):
        spider = corvanta.CalendarSpider()
        self.addCleanup(lambda: spider.con.open and spider.con.close())
        return spider

    def test_construction_opens_one_connection_with_the_header(self):
        spider = self.spider()
        self.assertEqual(sorted(vars(spider)), ["con", "header"])
        self.assertEqual(spider.header, {"user-agent": UA})
        self.assertIsInstance(spider.con, MySQLdb.connections.Connection)
        cur = spider.con.cursor()
        cur.execute("SELECT CURRENT_USER(), DATABASE(), @@character_set_connection")
        self.assertEqual(cur.fetchone(), ("develop@localhost", "spider_data", "utf8mb4"))

    def test_too_many_arguments_attempt_no_connection(self):
        before = connections()
        with self.assertRaises(TypeError):
            corvanta.CalendarSpider(1)
        self.assertEqual(connections() - before, 1)

    def test_two_spiders_share_nothing(self):
        first, second = self.spider(), self.spider()
        self.assertNotEqual(first.con.thread_id(), second.con.thread_id())
        self.assertIsNot(first.header, second.header)
        first.header["user-agent"] = "changed"
        self.assertEqual(second.header, {"user-agent": UA})

    def test_settings_are_read_at_each_construction(self):
        settings = corvanta.WRITE_MYSQL_ARGS
        root = dict(settings, user="root", passwd="", db="mysql")
        pairs = sorted(root.items())
        for value in (root, pairs):
            with rebound(WRITE_MYSQL_ARGS=value):
                spider = self.spider()
            cur = spider.con.cursor()
            cur.execute("SELECT CURRENT_USER(), DATABASE()")
            self.assertEqual(cur.fetchone(), ("root@localhost", "mysql"))
        self.assertEqual(root, dict(settings, user="root", passwd="", db="mysql"))
        self.assertEqual(pairs, sorted(root.items()))
        self.assertEqual(corvanta.WRITE_MYSQL_ARGS["user"], "develop")

    def test_connect_failures_reach_the_caller(self):
        settings = corvanta.WRITE_MYSQL_ARGS
        cases = [
            (dict(settings, passwd="wrong"), MySQLdb.OperationalError, "Access denied"),
            (None, TypeError, "argument after ** must be a mapping, not NoneType"),
            (rebound.DELETE, NameError, "name 'WRITE_MYSQL_ARGS' is not defined"),
        ]
        for value, error, text in cases:
            spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
            with rebound(WRITE_MYSQL_ARGS=value):
                with self.assertRaises(error) as caught:
                    spider.__init__()
            self.assertIn(text, str(caught.exception))
            # The header is set before the connection is attempted.
            self.assertEqual(vars(spider), {"header": {"user-agent": UA}})
        with rebound(MySQLdb=rebound.DELETE):
            self.assertRaisesRegexp(NameError, "^name 'MySQLdb' is not defined$",
                                    corvanta.CalendarSpider)

    def test_close_twice(self):
        spider = self.spider()
        con = spider.con
        self.assertIsNone(spider.close())
        self.assertFalse(con.open)
        with self.assertRaises(MySQLdb.OperationalError):
            spider.close()
        self.assertIs(spider.con, con)
        self.assertEqual(spider.header, {"user-agent": UA})


def local(date, utc_offset_hours):
    return calendar.timegm(date + (0, 0, 0)) - utc_offset_hours * 3600


class WindowTest(unittest.TestCase):
    # (arguments, zone, first day and its UTC offset, next month's and its offset)
    WINDOWS = [
        ((7, 2018), "Asia/Shanghai", (2018, 7, 1), 8, (2018, 8, 1), 8),
        ((8,), "Asia/Shanghai", (2018, 8, 1), 8, (2018, 9, 1), 8),
        ((2, 2016), "Asia/Shanghai", (2016, 2, 1), 8, (2016, 3, 1), 8),
        ((2, 2017), "Asia/Shanghai", (2017, 2, 1), 8, (2017, 3, 1), 8),
        ((12, 2017), "Asia/Shanghai", (2017, 12, 1), 8, (2018, 1, 1), 8),
        ((7, 2018), "UTC", (2018, 7, 1), 0, (2018, 8, 1), 0),
        ((3, 2018), "America/New_York", (2018, 3, 1), -5, (2018, 4, 1), -4),
        ((11, 2018), "America/New_York", (2018, 11, 1), -4, (2018, 12, 1), -5),
    ]

    def test_worked_windows(self):
        create_time = corvanta.CalendarSpider.create_time
        for args, zone, first, first_off, nxt, nxt_off in self.WINDOWS:
            with in_zone(zone):
                window = create_time(*args)
            self.assertEqual(window, (local(first, first_off), local(nxt, nxt_off)), (args, zone))
            self.assertIs(type(window), tuple)
            self.assertEqual([type(v) for v in window], [int, int])
        self.assertEqual(local((2018, 7, 1), 8), 1530374400)

    def test_same_window_however_called(self):
        cls = corvanta.CalendarSpider
        spider = cls.__new__(cls)
        with in_zone("Asia/Shanghai"):
            calls = [cls.create_time(month=7), cls.create_time(7), cls.create_time(7, year=2018),
                     spider.create_time(7), spider.create_time(month=7, year=2018)]
            months = [cls.create_time(m, 2018) for m in range(1, 13)]
        self.assertEqual(calls, [(1530374400, 1533052800)] * 5)
        for (_, end), (start, _) in zip(months, months[1:]):
            self.assertEqual(end, start)

    def test_errors_pass_through(self):
        create_time = corvanta.CalendarSpider.create_time
        cases = [((13, 2018), ValueError), ((0, 2018), ValueError), ((-1,), ValueError),
                 ((1, 10000), ValueError), (("7",), TypeError), ((1, "2018"), TypeError),
                 ((1.5,), TypeError)]
        for args, error in cases:
            self.assertRaises(error, create_time, *args)
        for name in ("datetime", "time", "timedelta", "monthrange"):
            with rebound(**{name: rebound.DELETE}):
                self.assertRaisesRegexp(NameError, "^name '%s' is not defined$" % name,
                                        create_time, 7)

    def test_module_names_are_looked_up_at_each_call(self):
        with in_zone("UTC"):
            with rebound(monthrange=lambda year, month: (0, 10)):
                start, end = corvanta.CalendarSpider.create_time(7)
        self.assertEqual(end - start, 10 * 86400)


class RunTest(unittest.TestCase):
    """run() on a spider without a connection, its steps replaced."""

    def recorder(self, window=(1, 2), body="body"):
        calls = []

        class Steps(corvanta.CalendarSpider):
            def create_time(self, *args, **kw):
                calls.append(("create_time", args, kw))
                return window

            def get_wall_calendar(self, *args, **kw):
                calls.append(("get_wall_calendar", args, kw))
                return body

            def parse_calendar(self, *args, **kw):
                calls.append(("parse_calendar", args, kw))
                return "ignored"

        return Steps.__new__(Steps), calls

    def test_steps_called_by_keyword_on_the_instance(self):
        cases = [((), {}, 8, 2018), ((3,), {}, 3, 2018), ((), {"month": 3, "year": 2019}, 3, 2019),
                 ((), {"year": 2017}, 8, 2017)]
        for args, kw, month, year in cases:
            spider, calls = self.recorder()
            self.assertIsNone(spider.run(*args, **kw))
            self.assertEqual(calls, [
                ("create_time", (), {"month": month, "year": year}),
                ("get_wall_calendar", (), {"start": 1, "end": 2}),
                ("parse_calendar", (), {"content": "body"})], (args, kw))

    def test_result_of_the_fetch_is_passed_on_untested(self):
        for body in (None, "", "not json"):
            spider, calls = self.recorder(body=body)
            spider.run()
            self.assertEqual(calls[-1], ("parse_calendar", (), {"content": body}))

    def test_window_is_unpacked_before_any_fetch(self):
        cases = [
            ((1, 2, 3), ValueError, "too many values to unpack"),
            ([1], ValueError, "need more than 1 value to unpack"),
            ((), ValueError, "need more than 0 values to unpack"),
            (5, TypeError, "'int' object is not iterable"),
            (None, TypeError, "'NoneType' object is not iterable"),
        ]
        for window, error, text in cases:
            spider, calls = self.recorder(window=window)
            self.assertRaisesRegexp(error, "^%s$" % text, spider.run)
            self.assertEqual([c[0] for c in calls], ["create_time"], window)
        for window in ([5, 6], iter((5, 6)), (x for x in (5, 6)), xrange(5, 7)):
            spider, calls = self.recorder(window=window)
            spider.run()
            self.assertEqual(calls[1][2], {"start": 5, "end": 6}, window)

    def test_instance_attributes_take_the_place_of_methods(self):
        spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        seen = []
        spider.get_wall_calendar = lambda **kw: seen.append(kw) or "body"
        spider.parse_calendar = lambda **kw: seen.append(kw)
        with in_zone("Asia/Shanghai"):
            spider.run(7)
        self.assertEqual(seen, [{"start": 1530374400, "end": 1533052800}, {"content": "body"}])

    def test_errors_of_a_step_end_the_run(self):
        spider, calls = self.recorder()
        spider.get_wall_calendar = lambda **kw: 1 // 0
        self.assertRaises(ZeroDivisionError, spider.run)
        self.assertEqual([c[0] for c in calls], ["create_time"])

    def test_missing_module_name_is_a_name_error(self):
        spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        spider.header = {}
        api.reset()
        with rebound(requests=rebound.DELETE):
            self.assertRaisesRegexp(NameError, "^name 'requests' is not defined$",
                                    spider.get_wall_calendar)
        with rebound(json=rebound.DELETE):
            self.assertRaisesRegexp(NameError, "^name 'json' is not defined$",
                                    spider.parse_calendar, "{}")
        self.assertEqual(api.requests(), [])


if __name__ == "__main__":
    unittest.main()
