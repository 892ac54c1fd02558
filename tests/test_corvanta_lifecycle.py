# -*- coding: utf-8 -*-
"""corvanta: the class CalendarSpider, its construction and close(), and
how run() chains its steps."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from spider_fixtures import JULY_2018, UA, ConnectionSpy  # noqa: E402
from suite import DELETE, PY3, in_zone, rebound  # noqa: E402

db = api = corvanta = MySQLdb = None  # bound by setUpModule


def setUpModule():
    harness.start_corvanta(globals())


class ClassTest(unittest.TestCase):
    METHODS = ["__init__", "get_wall_calendar", "create_time", "parse_calendar",
               "parse_items", "store", "fetch", "collect", "stored_of", "run", "close"]

    def test_shape(self):
        cls = corvanta.CalendarSpider
        self.assertIs(type(cls), type)
        self.assertEqual(cls.__bases__, (object,))
        self.assertEqual(cls.__module__, "corvanta")
        self.assertTrue(cls.__doc__.startswith("CalendarSpider()\n"))
        self.assertEqual(sorted(k for k in vars(cls) if not k.startswith("__") or k == "__init__"),
                         sorted(self.METHODS))
        self.assertIsInstance(vars(cls)["create_time"], staticmethod)
        spider = cls.__new__(cls)
        for name in self.METHODS:
            if name != "create_time":
                self.assertIs(getattr(spider, name).__self__, spider, name)
                if PY3:
                    # As in a Python 3 class: the class gives the function itself.
                    self.assertIs(getattr(cls, name), vars(cls)[name].__func__, name)
                else:
                    self.assertIsNone(getattr(cls, name).im_self, name)

    # How each method is called, as help() and inspect.signature show it.
    SIGNATURES = [
        ("__init__", "self, *, host_index=0"),
        ("get_wall_calendar", "self, start=1530374400, end=1533052799"),
        ("create_time", "month, year=2018"),
        ("parse_calendar", "self, content"),
        ("parse_items", "self, items"),
        ("store", "self, items, quiet=False"),
        ("fetch", "self, month, year, quiet=False"),
        ("collect", "self, month, year, quiet=False"),
        ("stored_of", "self, ids"),
        ("run", "self, month=8, year=2018"),
        ("close", "self"),
    ]

    def test_docstrings_and_signatures(self):
        cls = corvanta.CalendarSpider
        self.assertEqual([name for name, _ in self.SIGNATURES], self.METHODS)
        for name, params in self.SIGNATURES:
            method = getattr(cls, name)
            if PY3:
                import inspect
                self.assertEqual(str(inspect.signature(method)), "(%s)" % params, name)
                # The signature line is not part of the text help() shows.
                self.assertFalse(method.__doc__.startswith(name + "("), name)
            else:
                self.assertTrue(method.__doc__.startswith("%s(%s)\n\n" % (name, params)), name)
            self.assertNotIn("$", method.__doc__, name)
            self.assertNotIn("\n--\n", method.__doc__, name)
            self.assertGreater(len(method.__doc__.splitlines()), 1, name)

    def test_signature_defaults_are_the_ones_used(self):
        if not PY3:
            self.skipTest("inspect reads no signature of a C function on 2.7")
        import inspect

        def defaults(method):
            params = inspect.signature(method).parameters.values()
            return dict((p.name, p.default) for p in params if p.default is not p.empty)

        calls = []

        class Recording(corvanta.CalendarSpider):
            def create_time(self, **kwargs):
                calls.append(kwargs)
                return 1, 2

            def get_wall_calendar(self, **kwargs):
                return None

            def parse_calendar(self, **kwargs):
                pass

        Recording.__new__(Recording).run()
        self.assertEqual(calls, [defaults(corvanta.CalendarSpider.run)])
        create_time = corvanta.CalendarSpider.create_time
        self.assertEqual(create_time(7), create_time(7, **defaults(create_time)))

    def test_method_from_the_class_and_any_self(self):
        if PY3:
            # No unbound methods: the object is self, and has no create_time.
            self.assertRaisesRegex(AttributeError, "'object' object has no attribute "
                                   "'create_time'", corvanta.CalendarSpider.run, object())
        else:
            with self.assertRaises(TypeError):
                corvanta.CalendarSpider.run(object())

    def test_methods_called_from_the_class_dict(self):
        # The raw function in the class namespace takes its instance like a
        # Python function would: the call ends in the instance's own error,
        # with the interpreter intact.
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
            ("fetch(1)", lambda: spider.fetch(1)),
            ("fetch(1, 2, 3, 4)", lambda: spider.fetch(1, 2, 3, 4)),
            ("fetch(1, 2, loud=True)", lambda: spider.fetch(1, 2, loud=True)),
            ("close(1)", lambda: spider.close(1)),
            ("__init__(1)", lambda: spider.__init__(1)),
            ("__init__(host_index=None)", lambda: spider.__init__(host_index=None)),
            ("__init__(host_index=1.0)", lambda: spider.__init__(host_index=1.0)),
            ("__init__(host=0)", lambda: spider.__init__(host=0)),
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
        self.assertEqual(sorted(vars(spider)), ["con", "header", "host_index"])
        self.assertEqual(spider.host_index, 0)
        self.assertEqual(spider.header, {"user-agent": UA})
        self.assertIsInstance(spider.con, MySQLdb.connections.Connection)
        cur = spider.con.cursor()
        cur.execute("SELECT CURRENT_USER(), DATABASE(), @@character_set_connection")
        self.assertEqual(cur.fetchone(), ("develop@localhost", "spider_data", "utf8mb4"))

    def test_too_many_arguments_attempt_no_connection(self):
        before = db.connections()
        with self.assertRaises(TypeError):
            corvanta.CalendarSpider(1)
        self.assertEqual(db.connections() - before, 1)

    def test_two_spiders_share_nothing(self):
        first, second = self.spider(), self.spider()
        self.assertNotEqual(first.con.thread_id(), second.con.thread_id())
        self.assertIsNot(first.header, second.header)
        first.header["user-agent"] = "changed"
        self.assertEqual(second.header, {"user-agent": UA})

    def test_connect_failures_reach_the_caller(self):
        settings = corvanta.WRITE_MYSQL_ARGS
        cases = [
            (dict(settings, passwd="wrong"), MySQLdb.OperationalError, "Access denied"),
            (None, TypeError, "argument after ** must be a mapping, not NoneType"),
            (DELETE, NameError, "name 'WRITE_MYSQL_ARGS' is not defined"),
        ]
        for value, error, text in cases:
            spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
            with rebound(corvanta, WRITE_MYSQL_ARGS=value):
                with self.assertRaises(error) as caught:
                    spider.__init__()
            self.assertIn(text, str(caught.exception))
            # The header is set before the connection is attempted.
            self.assertEqual(vars(spider), {"header": {"user-agent": UA}})
        with rebound(corvanta, MySQLdb=DELETE):
            self.assertRaisesRegex(NameError, "^name 'MySQLdb' is not defined$",
                                   corvanta.CalendarSpider)

    def test_refused_autocommit_whose_close_fails_too_raises_the_refusal(self):
        refused = MySQLdb.OperationalError(2013, "autocommit refused")
        spies = []

        class ClosingFails(ConnectionSpy):
            def close(self):
                self.con.close()
                self.called("close")

        class Client(object):
            def connect(self, **kwargs):
                spies.append(ClosingFails(MySQLdb.connect(**kwargs), failing={
                    "autocommit": refused, "close": MySQLdb.OperationalError(2006, "")}))
                return spies[-1]

        spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        with rebound(corvanta, MySQLdb=Client()):
            with self.assertRaises(MySQLdb.OperationalError) as caught:
                spider.__init__()
        self.assertIs(caught.exception, refused)
        self.assertEqual(spies[0].count("close"), 1)
        self.assertFalse(spies[0].con.open)

    def test_close_twice(self):
        spider = self.spider()
        con = spider.con
        self.assertIsNone(spider.close())
        self.assertFalse(con.open)
        with self.assertRaises(MySQLdb.OperationalError):
            spider.close()
        self.assertIs(spider.con, con)
        self.assertEqual(spider.header, {"user-agent": UA})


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
        # The interpreter's own errors for "start, end = window".
        cases = [
            # (window, error, its message on Python 2, on Python 3)
            ((1, 2, 3), ValueError, "too many values to unpack",
             "too many values to unpack (expected 2)"),
            ([1], ValueError, "need more than 1 value to unpack",
             "not enough values to unpack (expected 2, got 1)"),
            ((), ValueError, "need more than 0 values to unpack",
             "not enough values to unpack (expected 2, got 0)"),
            (5, TypeError, "'int' object is not iterable",
             "cannot unpack non-iterable int object"),
            (None, TypeError, "'NoneType' object is not iterable",
             "cannot unpack non-iterable NoneType object"),
        ]
        for window, error, text2, text3 in cases:
            spider, calls = self.recorder(window=window)
            with self.assertRaises(error) as caught:
                spider.run()
            self.assertEqual(str(caught.exception), text3 if PY3 else text2)
            self.assertEqual([c[0] for c in calls], ["create_time"], window)
        for window in ([5, 6], iter((5, 6)), (x for x in (5, 6)), range(5, 7)):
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
        self.assertEqual(seen, [{"start": JULY_2018[0], "end": JULY_2018[1]}, {"content": "body"}])

    def test_errors_of_a_step_end_the_run(self):
        spider, calls = self.recorder()
        spider.get_wall_calendar = lambda **kw: 1 // 0
        self.assertRaises(ZeroDivisionError, spider.run)
        self.assertEqual([c[0] for c in calls], ["create_time"])

    def test_missing_module_name_is_a_name_error(self):
        spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        spider.header = {}
        api.reset()
        for name, call in (("requests", spider.get_wall_calendar),
                           ("json", lambda: spider.parse_calendar("{}"))):
            with rebound(corvanta, **{name: DELETE}):
                self.assertRaisesRegex(NameError, "^name '%s' is not defined$" % name, call)
        self.assertEqual(api.requests(), [])


if __name__ == "__main__":
    unittest.main()
