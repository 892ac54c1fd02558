# -*- coding: utf-8 -*-
"""corvanta under the debug interpreter: every path of CalendarSpider, with
the real MariaDB and the HTTPS stand-in, and the failing import leave the
total reference count where it was."""
import itertools
import json
import os
import socket
import StringIO
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "support")]
import harness  # noqa: E402
import refcheck  # noqa: E402
from refcheck import raises  # noqa: E402

MODULE_DIR = harness.use_module_dir()
# A fetch is a TLS round trip; a database step is a statement or two.
N_HTTP = 10
N = 20
EMPTY_DB = "refcount_empty"
DELETE = object()

db = api = corvanta = MySQLdb = requests = None
# Ids and years no other scenario of the process uses, so that an insert is
# always a new row.
fresh_ids = itertools.count(10 ** 9)
fresh_years = itertools.count(2019)


def setUpModule():
    global db, api, corvanta, MySQLdb, requests
    if not hasattr(sys, "gettotalrefcount"):
        raise unittest.SkipTest("needs the debug interpreter")
    db, api = harness.start_all()
    # A database without the table, for the statement the server refuses.
    db.query("CREATE DATABASE %s" % EMPTY_DB)
    db.query("GRANT ALL PRIVILEGES ON %s.* TO 'develop'@'localhost'" % EMPTY_DB)
    import MySQLdb
    import requests
    import corvanta


def item(item_id, **changes):
    it = {"id": item_id, "public_date": 1530400000, "title": u"CPI y/y \u7f8e\u56fd",
          "country": u"Euro Zone", "importance": 2}
    for key, value in changes.items():
        if value is DELETE:
            del it[key]
        else:
            it[key] = value
    return it


def fresh(**changes):
    return item(next(fresh_ids), **changes)


def envelope(items, **changes):
    doc = harness.envelope(items)
    for key, value in changes.items():
        if key == "data_items":
            doc["data"]["items"] = value
        elif value is DELETE:
            del doc[key]
        else:
            doc[key] = value
    return json.dumps(doc)


def closed_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


def patched(owner, name, value, scenario):
    """A scenario: scenario() with owner.name rebound (or deleted), restored after."""
    def run():
        saved = getattr(owner, name)
        if value is DELETE:
            delattr(owner, name)
        else:
            setattr(owner, name, value)
        try:
            scenario()
        finally:
            setattr(owner, name, saved)
    return run


def printing(check, scenario):
    """A scenario: scenario() with sys.stdout collected; check(text) must hold."""
    def run():
        saved, sys.stdout = sys.stdout, StringIO.StringIO()
        try:
            scenario()
            text = sys.stdout.getvalue()
        finally:
            sys.stdout = saved
        if not check(text):
            raise AssertionError("printed %r" % text)
    return run


def returns(value, func, *args, **kwargs):
    def run():
        got = func(*args, **kwargs)
        if got != value:
            raise AssertionError("%r, not %r" % (got, value))
    return run


def call(func, *args, **kwargs):
    return lambda: func(*args, **kwargs)


def prints_statement(text):
    return text.startswith("INSERT INTO finance_calendar_global (") and text.count("\n") == 1


class SpiderCase(unittest.TestCase):
    def setUp(self):
        api.reset()
        self.spider = corvanta.CalendarSpider()
        self.addCleanup(self.spider.close)
        self.addCleanup(api.reset)
        # A refused insert leaves the spider's transaction open with its locks.
        self.addCleanup(self.spider.con.rollback)


class WindowTest(SpiderCase):
    def test_create_time(self):
        create = corvanta.CalendarSpider.create_time
        scenarios = [
            ("create_time(7, 2018)", call(create, 7, 2018)),
            ("create_time by keyword", call(create, month=2, year=2020)),
            ("create_time default year", call(self.spider.create_time, 12)),
            ("create_time: month 13", raises(ValueError, create, 13)),
            ("create_time: str month", raises(TypeError, create, "7")),
            ("create_time: no argument", raises(TypeError, create)),
        ] + [
            ("create_time: %s deleted" % name,
             patched(corvanta, name, DELETE, raises(NameError, create, 7)))
            for name in ("datetime", "time", "timedelta", "monthrange")
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))


class FetchTest(SpiderCase):
    def test_get_wall_calendar(self):
        spider = self.spider
        refused_url = "https://localhost:%d/apiv1/finance/macrodatas" % closed_port()
        headerless = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        served = [
            ("get_wall_calendar: 200", call(spider.get_wall_calendar, 1530374400, 1533052800)),
            ("get_wall_calendar: 200, defaults", call(spider.get_wall_calendar)),
            ("get_wall_calendar: refused connection",
             patched(corvanta, "URL", refused_url,
                     raises(requests.exceptions.ConnectionError, spider.get_wall_calendar))),
            ("get_wall_calendar: URL deleted",
             patched(corvanta, "URL", DELETE, raises(NameError, spider.get_wall_calendar))),
            ("get_wall_calendar: no header",
             raises(AttributeError, headerless.get_wall_calendar)),
            ("get_wall_calendar: bad call",
             raises(TypeError, spider.get_wall_calendar, 1, 2, 3)),
        ]
        results = refcheck.measure(served, N_HTTP)
        for status in (500, 404):
            api.set_reply(status=status)
            results += refcheck.measure([
                ("get_wall_calendar: %d" % status,
                 printing(lambda text: text == "<Response [%d]>\n" % status,
                          returns(None, spider.get_wall_calendar))),
            ], N_HTTP)
        refcheck.assert_flat(self, results)


class ValidationTest(SpiderCase):
    def test_parse_calendar(self):
        parse = self.spider.parse_calendar
        one = [item(1)]
        failing = [
            # (name, reply, exception)
            ("message not OK", envelope(one, message="ok"), AssertionError),
            ("code a string", envelope(one, code="20000"), AssertionError),
            ("no code", envelope(one, code=DELETE), KeyError),
            ("no message", envelope(one, message=DELETE), KeyError),
            ("no data", envelope(one, data=DELETE), KeyError),
            ("no data.items", envelope(one, data={}), KeyError),
            ("data a list", envelope(one, data=[1]), TypeError),
            ("data.items None", envelope(one, data_items=None), TypeError),
            ("a JSON list", "[20000, \"OK\"]", TypeError),
            ("empty body", "", ValueError),
            ("HTML body", "<html>maintenance</html>", ValueError),
            ("content None", None, TypeError),
        ]
        scenarios = [
            ("parse_calendar: good reply", lambda: parse(envelope([fresh(), fresh()]))),
            ("parse_calendar: no items", returns(None, parse, content=envelope([]))),
            ("parse_calendar: item failing mid-list",
             lambda: raises(KeyError, parse, envelope([fresh(), fresh(id=DELETE)]))()),
            ("parse_calendar: no parse_items",
             raises(AttributeError, vars(corvanta.CalendarSpider)["parse_calendar"], object(),
                    envelope([]))),
        ] + [("parse_calendar: " + name, raises(error, parse, reply))
             for name, reply, error in failing]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))

    def test_parse_calendar_optimised(self):
        # The checks are not made at all under -O: the failing envelopes
        # store their items, and only a missing data key still raises.
        source = refcheck.child_prelude(MODULE_DIR) + """
import itertools, json
import corvanta
ids = itertools.count(2 * 10 ** 9)
def reply(**top):
    doc = {"code": 20000, "message": "OK"}
    doc.update(top)
    return json.dumps(doc)
def items():
    return {"items": [{"id": next(ids), "public_date": 5, "title": u"t", "country": u"c"}]}
spider = corvanta.CalendarSpider()
parse = spider.parse_calendar
results = refcheck.measure([
    ("-O: good reply", lambda: parse(reply(data=items()))),
    ("-O: failing code stored", lambda: parse(reply(code=500, message="down", data=items()))),
    ("-O: no code nor message", lambda: parse(json.dumps({"data": items()}))),
    ("-O: no data", refcheck.raises(KeyError, parse, reply())),
], %d)
spider.close()
refcheck.report(results)
""" % N
        results = refcheck.run_child(self, source, flags=["-O"])
        refcheck.assert_flat(self, results)


class StorageTest(SpiderCase):
    def test_parse_items(self):
        spider = self.spider
        store = spider.parse_items
        # Stored once here, so that every later insert of it is refused.
        known = item(1)
        store([known])
        nowhere = self.spider_on(EMPTY_DB)
        self.addCleanup(nowhere.close)
        closed = corvanta.CalendarSpider()
        closed.close()
        scenarios = [
            ("parse_items: inserts", lambda: store([fresh(), fresh(), fresh()])),
            ("parse_items: generator", lambda: store(fresh() for _ in range(2))),
            ("parse_items: empty list", returns(None, store, [])),
            ("parse_items: duplicate",
             printing(lambda text: text == "duplicate: 1\n", call(store, [known]))),
            ("parse_items: duplicate within the list",
             printing(lambda text: text == "duplicate: 1\n" * 2,
                      lambda: store([fresh(), known, known, fresh()]))),
            ("parse_items: ProgrammingError",
             printing(prints_statement, call(nowhere.parse_items, [known]))),
            ("parse_items: refusal not matched",
             patched(corvanta, "IntegrityError", KeyError,
                     raises(MySQLdb.IntegrityError, store, [known]))),
            ("parse_items: IntegrityError name deleted",
             patched(corvanta, "IntegrityError", DELETE, raises(NameError, store, [known]))),
            ("parse_items: ProgrammingError name deleted",
             patched(corvanta, "ProgrammingError", DELETE,
                     raises(NameError, nowhere.parse_items, [known]))),
            ("parse_items: closed connection",
             raises(MySQLdb.OperationalError, closed.parse_items, [known])),
            ("parse_items: not iterable", raises(TypeError, store, None)),
            ("parse_items: not a mapping", raises(TypeError, store, [5])),
        ] + [
            ("parse_items: %s mid-list" % name,
             # A new good item first, then the failing one, then one never reached.
             lambda change=change, error=error:
                 raises(error, store, [fresh(), fresh(**change), fresh()])())
            for name, change, error in [
                ("missing id", {"id": DELETE}, KeyError),
                ("missing public_date", {"public_date": DELETE}, KeyError),
                ("missing title", {"title": DELETE}, KeyError),
                ("title None", {"title": None}, AttributeError),
                ("country an int", {"country": 7}, AttributeError),
            ]
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))

    def spider_on(self, database):
        saved = corvanta.WRITE_MYSQL_ARGS
        corvanta.WRITE_MYSQL_ARGS = dict(saved, db=database)
        try:
            return corvanta.CalendarSpider()
        finally:
            corvanta.WRITE_MYSQL_ARGS = saved


class LifecycleTest(SpiderCase):
    def test_construction_and_close(self):
        def open_and_close():
            corvanta.CalendarSpider().close()

        wrong_password = dict(corvanta.WRITE_MYSQL_ARGS, passwd="not-it-123")
        scenarios = [
            ("CalendarSpider() and close()", open_and_close),
            ("CalendarSpider(): refused login",
             patched(corvanta, "WRITE_MYSQL_ARGS", wrong_password,
                     raises(MySQLdb.OperationalError, corvanta.CalendarSpider))),
            ("CalendarSpider(): settings None",
             patched(corvanta, "WRITE_MYSQL_ARGS", None,
                     raises(TypeError, corvanta.CalendarSpider))),
            ("CalendarSpider(): settings pairs",
             patched(corvanta, "WRITE_MYSQL_ARGS", list(corvanta.WRITE_MYSQL_ARGS.items()),
                     open_and_close)),
            ("CalendarSpider(): settings deleted",
             patched(corvanta, "WRITE_MYSQL_ARGS", DELETE,
                     raises(NameError, corvanta.CalendarSpider))),
            ("CalendarSpider(): an argument", raises(TypeError, corvanta.CalendarSpider, 1)),
            ("close(): no con",
             raises(AttributeError, corvanta.CalendarSpider.close,
                    corvanta.CalendarSpider.__new__(corvanta.CalendarSpider))),
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))

    def test_run(self):
        spider = self.spider
        spider.run(7)  # July 2018 stored, refused from now on
        refused_url = "https://localhost:%d/apiv1/finance/macrodatas" % closed_port()
        results = refcheck.measure([
            ("run: new month", lambda: spider.run(7, next(fresh_years))),
            ("run: stored month",
             printing(lambda text: text.count("duplicate: ") == 5, call(spider.run, 7))),
            ("run: refused connection",
             patched(corvanta, "URL", refused_url,
                     raises(requests.exceptions.ConnectionError, spider.run, 7))),
            ("run: bad month", raises(ValueError, spider.run, 13)),
        ], N_HTTP)
        for name, reply, error in [("run: failing envelope", {"envelope": {"code": 1}},
                                    AssertionError),
                                   ("run: 503", {"status": 503}, TypeError)]:
            api.set_reply(**reply)
            results += refcheck.measure([(name, printing(lambda text: True,
                                                         raises(error, spider.run, 7)))],
                                        N_HTTP)
        refcheck.assert_flat(self, results)


class ImportTest(unittest.TestCase):
    def test_failed_import(self):
        # Only an import that never succeeded in the process runs the
        # module's initialisation, so each refused dependency gets a child.
        results = []
        for refused in ("requests", "MySQLdb"):
            source = refcheck.child_prelude(MODULE_DIR) + """
class Refuse(object):
    def find_module(self, name, path=None):
        if name == %(refused)r:
            raise ImportError(name)
def attempt():
    try:
        import corvanta
    except ImportError as exc:
        # The import statement reports a finder's ImportError as not found.
        assert str(exc) == 'No module named ' + %(refused)r, exc
        assert 'corvanta' not in sys.modules
    else:
        raise AssertionError('imported')
sys.meta_path.append(Refuse())
results = refcheck.measure([('import: %(refused)s refused', attempt)], %(n)d)
sys.meta_path.pop()
import corvanta
assert corvanta.CalendarSpider.create_time(7, 2018)
refcheck.report(results)
""" % dict(refused=refused, n=N)
            results += refcheck.run_child(self, source)
        refcheck.assert_flat(self, results)


if __name__ == "__main__":
    unittest.main()
