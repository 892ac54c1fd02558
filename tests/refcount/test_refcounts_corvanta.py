# -*- coding: utf-8 -*-
"""corvanta under the debug interpreter: every path of CalendarSpider, with
the real MariaDB and the HTTPS stand-in, and the failing import leave the
total reference count where it was."""
import itertools
import json
import os
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "support")]
import harness  # noqa: E402
import refcheck  # noqa: E402
from calendar_events import API_PATH  # noqa: E402
from refcheck import patched, raises, returns  # noqa: E402
from spider_fixtures import (INSERT_HEAD, JULY_2018, ConnectionSpy,  # noqa: E402
                             envelope_json as envelope, item, unreadable_args)
from suite import DELETE, PY3, captured, rebound  # noqa: E402

# A fetch is a TLS round trip; a database step is a statement or two.
N_HTTP = 10
N = 20
EMPTY_DB = "refcount_empty"
# What json.loads raises for a body that is not JSON: ValueError on 2, its
# subclass on 3 (the scenarios want the exact class).
NOT_JSON = getattr(json, "JSONDecodeError", ValueError)

db = api = corvanta = MySQLdb = requests = None
# Ids and years no other scenario of the process uses, so that an insert is
# always a new row.
fresh_ids = itertools.count(10 ** 9)
fresh_years = itertools.count(2019)


def setUpModule():
    refcheck.skip_unless_debug()
    harness.start_corvanta(globals(), also=("requests",))
    refcheck.debug_builds(corvanta, sys.modules["MySQLdb._mysql"])
    # A database without the table: the server's "no such table".
    db.query("CREATE DATABASE %s" % EMPTY_DB)
    db.query("GRANT ALL PRIVILEGES ON %s.* TO 'develop'@'localhost'" % EMPTY_DB)


def fresh(**changes):
    return item(next(fresh_ids), **changes)


def closed_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


def printing(check, scenario):
    """A scenario: scenario() with sys.stdout collected; check(text) must hold."""
    def run():
        with captured() as out:
            scenario()
        if not check(out.text):
            raise AssertionError("printed %r" % out.text)
    return run


def call(func, *args, **kwargs):
    return lambda: func(*args, **kwargs)


def prints_statement(text):
    return text.startswith(INSERT_HEAD + "(") and text.count("\n") == 1


def prints_nothing(text):
    return text == ""


def refused_url():
    """The API's URL on a port where nothing listens."""
    return "https://localhost:%d%s" % (closed_port(), API_PATH)


def lost_connection():
    return MySQLdb.OperationalError(2013, "Lost connection to MySQL server during query")


def failing_inserts(spider, error):
    """A scenario: two new items stored on spider, every insert failing
    with error() before it reaches the server."""
    def run():
        real = spider.con
        spider.con = ConnectionSpy(real, failing={"cursor.insert": error})
        try:
            spider.parse_items([fresh(), fresh()])
        finally:
            spider.con = real
    return run


class RefusingAutocommit(object):
    """Stands for MySQLdb: its connections refuse autocommit. (Unlike
    SpyClient it keeps nothing between calls, which would count as a leak.)"""

    def connect(self, **kwargs):
        return ConnectionSpy(MySQLdb.connect(**kwargs), failing={"autocommit": lost_connection})


class SpiderCase(unittest.TestCase):
    def setUp(self):
        api.reset()
        self.spider = corvanta.CalendarSpider()
        self.addCleanup(self.spider.close)
        self.addCleanup(api.reset)

    def spider_on(self, database):
        with rebound(corvanta, WRITE_MYSQL_ARGS=dict(corvanta.WRITE_MYSQL_ARGS, db=database)):
            spider = corvanta.CalendarSpider()
        self.addCleanup(spider.close)
        return spider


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
             patched(corvanta, raises(NameError, create, 7), **{name: DELETE}))
            for name in ("datetime", "time", "timedelta", "monthrange")
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))


class FetchTest(SpiderCase):
    def test_get_wall_calendar(self):
        spider = self.spider
        refused = refused_url()
        headerless = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        served = [
            ("get_wall_calendar: 200", call(spider.get_wall_calendar, *JULY_2018)),
            ("get_wall_calendar: 200, defaults", call(spider.get_wall_calendar)),
            ("get_wall_calendar: refused connection",
             patched(corvanta, raises(requests.exceptions.ConnectionError,
                                      spider.get_wall_calendar), URL=refused)),
            ("get_wall_calendar: URL deleted",
             patched(corvanta, raises(NameError, spider.get_wall_calendar), URL=DELETE)),
            ("get_wall_calendar: no header",
             raises(AttributeError, headerless.get_wall_calendar)),
            ("get_wall_calendar: bad call",
             raises(TypeError, spider.get_wall_calendar, 1, 2, 3)),
            # The control service speaks plain HTTP: a socket without a
            # __dict__, left unshadowed (its path is unknown to it: a 404).
            ("get_wall_calendar: plain socket",
             patched(corvanta, printing(lambda text: text == "<Response [404]>\n",
                                        returns(None, spider.get_wall_calendar)),
                     URL="http://127.0.0.1:%d/requests" % api.control_port)),
        ]
        results = refcheck.measure(served, N_HTTP)
        for status in (500, 404):
            api.set_reply(status=status)
            results += refcheck.measure([
                ("get_wall_calendar: %d" % status,
                 printing(lambda text: text == "<Response [%d]>\n" % status,
                          returns(None, spider.get_wall_calendar))),
            ], N_HTTP)
        # A body of many reads, and one cut short (handed back as it came).
        for name, reply in (("200, many reads", {"count": 400}),
                            ("200, body cut short", {"body": b"x" * 3000, "close_after": 1000})):
            api.set_reply(**reply)
            results += refcheck.measure([
                ("get_wall_calendar: " + name, call(spider.get_wall_calendar)),
            ], N_HTTP)
        refcheck.assert_flat(self, results)

    def test_fetch_past_the_deadline(self):
        # In a process of its own, with a short deadline: a trickled body,
        # a stalled one, a silent service.
        results = []
        for reply in ({"trickle": [40, 0.05]}, {"stall_after": 100}, {"delay": 5}):
            api.set_reply(**reply)
            results += refcheck.run_child(self, "fetch_deadline.py", ["4"])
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
            ("empty body", "", NOT_JSON),
            ("HTML body", "<html>maintenance</html>", NOT_JSON),
            ("content None", None, TypeError),
        ]
        scenarios = [
            ("parse_calendar: good reply", lambda: parse(envelope([fresh(), fresh()]))),
            # What a fetch hands over: bytes on 3 (and the native str on 2).
            ("parse_calendar: good reply as bytes",
             lambda: parse(envelope([fresh(), fresh()]).encode("utf-8"))),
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
        results = refcheck.run_child(self, "parse_calendar_optimised.py", [str(N)], flags=["-O"])
        refcheck.assert_flat(self, results)


class StorageTest(SpiderCase):
    def test_parse_items(self):
        spider = self.spider
        store = spider.parse_items
        # Stored once here, so that every later insert of it is refused.
        known = item(1)
        with captured():
            store([known])
        nowhere = self.spider_on(EMPTY_DB)
        closed = corvanta.CalendarSpider()
        closed.close()
        scenarios = [
            ("parse_items: inserts", lambda: store([fresh(), fresh(), fresh()])),
            ("parse_items: CJK and 4-byte text",
             lambda: store([fresh(title=u"\u7f8e\u56fd \U0001F4C8", country=u"\u65e5\u672c")])),
            ("parse_items: generator", lambda: store(fresh() for _ in range(2))),
            ("parse_items: empty list", returns(None, store, [])),
            ("parse_items: duplicate",
             printing(lambda text: text == "duplicate: 1\n", call(store, [known]))),
            ("parse_items: duplicate within the list",
             printing(lambda text: text == "duplicate: 1\n" * 2,
                      lambda: store([fresh(), known, known, fresh()]))),
            # The server's own ProgrammingError for one item: an empty
            # sequence renders as "()", which is bad SQL.
            ("parse_items: statement refused",
             printing(prints_statement, lambda: store([fresh(id=[])]))),
            ("parse_items: no such table",
             printing(prints_nothing,
                      raises(MySQLdb.ProgrammingError, nowhere.parse_items, [fresh()]))),
            ("parse_items: refusal not matched",
             patched(corvanta, raises(MySQLdb.IntegrityError, store, [known]),
                     IntegrityError=KeyError)),
            ("parse_items: IntegrityError name deleted",
             patched(corvanta, raises(NameError, store, [known]), IntegrityError=DELETE)),
            ("parse_items: ProgrammingError name deleted",
             patched(corvanta, raises(NameError, store, [fresh(id=[])]),
                     ProgrammingError=DELETE)),
            ("parse_items: closed connection",
             raises(MySQLdb.OperationalError, closed.parse_items, [known])),
            ("parse_items: not iterable", raises(TypeError, store, None)),
            ("parse_items: not a mapping", raises(TypeError, store, [5])),
        ] + [
            # Reported and skipped before the server sees them; the item
            # after them is stored.
            ("parse_items: %s %s" % (field, value),
             printing(lambda text, value=value: prints_statement(text) and str(value) in text,
                      lambda field=field, value=value:
                          store([fresh(**{field: float(value)}), fresh()])))
            for field in ("id", "public_date") for value in ("nan", "inf", "-inf")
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
            ] + ([
                # Python 3's codec refuses it; 2.7's encodes it and the row is stored.
                ("title a lone surrogate", {"title": u"\ud800"}, UnicodeEncodeError),
            ] if PY3 else [])
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))

    def test_integrity_refusals(self):
        store = self.spider.parse_items
        # The server's own foreign key refusal, then the numbers it does not
        # raise as IntegrityError through this client, injected.
        with db.countries_only([u"Euro Zone"]):
            results = refcheck.measure([
                ("parse_items: foreign key refused",
                 printing(lambda text: prints_statement(text) and "nowhere" in text,
                          lambda: store([fresh(country=u"nowhere"), fresh()]))),
            ], N)
        results += refcheck.measure([
            ("parse_items: IntegrityError %r" % (args,),
             printing(check, failing_inserts(self.spider, lambda args=args:
                                             MySQLdb.IntegrityError(*args))))
            for args, check in [
                ((1586, "Duplicate entry"), lambda text: text.count("duplicate: ") == 2),
                ((1048, "cannot be null"), lambda text: text.count(INSERT_HEAD) == 2),
                ((2 ** 70,), lambda text: text.count(INSERT_HEAD) == 2),
                ((), lambda text: text.count("duplicate: ") == 2),
                (("1062",), lambda text: text.count("duplicate: ") == 2),
            ]
        ] + [
            ("parse_items: IntegrityError args unreadable",
             raises(RuntimeError, failing_inserts(self.spider,
                                                  unreadable_args(MySQLdb.IntegrityError)))),
            ("parse_items: IntegrityError 1452, ProgrammingError name deleted",
             patched(corvanta, raises(NameError, failing_inserts(
                 self.spider, lambda: MySQLdb.IntegrityError(1452, "x"))),
                 ProgrammingError=DELETE)),
        ], N)
        refcheck.assert_flat(self, results)

    def test_transaction_steps(self):
        # The server commits each statement: a commit or a rollback that
        # would fail is never reached, after an insert or a refusal. The
        # cursor's close after the last item failing ends the method with
        # the client's error.
        results = []
        for failing, items in (("commit", lambda: [fresh()]), ("rollback", lambda: [item(1)]),
                               ("cursor.close", lambda: [])):
            spider = corvanta.CalendarSpider()
            self.addCleanup(spider.close)
            with captured():
                spider.parse_items([item(1)] if failing == "rollback" else [])
            spider.con = ConnectionSpy(spider.con, failing={failing: lost_connection})
            if failing == "cursor.close":
                call = (lambda items=items: raises(MySQLdb.OperationalError,
                                                   spider.parse_items, items())())
            else:
                call = lambda items=items: spider.parse_items(items())
            results += refcheck.measure([
                ("parse_items: %s fails" % failing, printing(lambda text: True, call)),
            ], N)
        refcheck.assert_flat(self, results)


class StoreTest(SpiderCase):
    def test_store(self):
        spider = self.spider
        store = spider.store
        known = [item(1), item(2)]
        with captured():
            spider.parse_items(known)
        nowhere = self.spider_on(EMPTY_DB)
        duplicates = "duplicate: 1\nduplicate: 2\n"
        scenarios = [
            ("store: new rows", lambda: store([fresh(), fresh(), fresh()])),
            ("store: new rows, quiet",
             printing(prints_nothing, lambda: store([fresh(), fresh()], quiet=True))),
            ("store: re-run", printing(lambda text: text == duplicates, call(store, known))),
            ("store: re-run, quiet", printing(prints_nothing, call(store, known, quiet=True))),
            ("store: new and stored, the same id twice",
             printing(lambda text: text == "duplicate: 1\n" * 2,
                      lambda: store([fresh(), known[0], fresh(), known[0]]))),
            ("store: generator", lambda: store(fresh() for _ in range(3))),
            ("store: empty list", call(store, [])),
            # Items that go alone: an id the client renders as bad SQL (the
            # server's ProgrammingError), a NaN, a None.
            ("store: refused item",
             printing(prints_statement, lambda: store([fresh(id=[]), fresh()]))),
            ("store: refused item, quiet",
             printing(prints_nothing, lambda: store([fresh(id=[]), fresh()], quiet=True))),
            ("store: NaN public_date",
             printing(lambda text: prints_statement(text) and "nan" in text,
                      lambda: store([fresh(public_date=float("nan")), fresh()]))),
            ("store: id a string", lambda: store([fresh(), item(str(next(fresh_ids)))])),
            ("store: no such table",
             printing(prints_nothing,
                      raises(MySQLdb.ProgrammingError, nowhere.store, [fresh()]))),
            ("store: item failing mid-list",
             lambda: raises(KeyError, store, [fresh(), fresh(id=DELETE), fresh()])()),
            ("store: not iterable", raises(TypeError, store, None)),
            ("store: bad call", raises(TypeError, store)),
        ]
        results = refcheck.measure(scenarios, N)
        # A batch the server refuses (a foreign key's 1452 on its second
        # row), replayed: the rows before it, the refused one alone, the rest.
        with db.countries_only([u"Euro Zone"]):
            results += refcheck.measure([
                ("store: refused batch replayed",
                 printing(lambda text: prints_statement(text) and "nowhere" in text,
                          lambda: store([fresh(), fresh(country=u"nowhere"), fresh()]))),
                ("store: refused batch replayed, quiet",
                 printing(prints_nothing,
                          lambda: store([fresh(), fresh(country=u"nowhere"), fresh()],
                                        quiet=True))),
            ], N)
        refcheck.assert_flat(self, results)

    def test_collect(self):
        spider = self.spider
        spider.collect(7, 2018, quiet=True)
        results = refcheck.measure([
            ("collect: 200, new month", lambda: spider.collect(7, next(fresh_years))),
            ("collect: 200, stored month",
             printing(lambda text: text.count("duplicate: ") == 5, call(spider.collect, 7, 2018))),
            ("collect: 200, quiet",
             printing(prints_nothing, call(spider.collect, 7, 2018, quiet=True))),
            ("collect: bad month", raises(ValueError, spider.collect, 13, 2018)),
        ], N_HTTP)
        for name, reply, error, printed in [
                ("collect: 503", {"status": 503}, corvanta.ReplyError, "<Response [503]>\n"),
                ("collect: 503 with Retry-After",
                 {"status": 503, "headers": {"Retry-After": "7"}}, corvanta.ReplyError,
                 "<Response [503]>\n"),
                ("collect: failing envelope", {"envelope": {"code": 1}}, AssertionError, "")]:
            api.set_reply(**reply)
            results += refcheck.measure([
                (name, printing(lambda text, printed=printed: text == printed,
                                raises(error, spider.collect, 7, 2018))),
                (name + ", quiet",
                 printing(prints_nothing, raises(error, spider.collect, 7, 2018, quiet=True))),
            ], N_HTTP)
        refcheck.assert_flat(self, results)


class KeptConnectionTest(SpiderCase):
    def test_fetch(self):
        spider = self.spider

        def replaced_then_refused():
            # A kept connection that takes the next request unanswered, and
            # a replacement met by a certificate that is not trusted.
            api.reset()
            api.set_reply(kept_then="drop")
            spider.fetch(7, 2018)
            api.present_untrusted_certificate()
            raises(requests.exceptions.SSLError, spider.fetch, 7, 2018)()

        def fetch_and_close():
            other = corvanta.CalendarSpider()
            other.fetch(7, 2018)
            other.close()

        spider.collect(7, 2018, quiet=True)  # stored: duplicates from now on

        results = refcheck.measure([
            ("fetch: Connection: close", returns(5, lambda: len(spider.fetch(7, 2018)))),
            ("fetch: bad month", raises(ValueError, spider.fetch, 13, 2018)),
        ], N_HTTP)
        for name, reply, scenario in [
                ("fetch: kept connection", {"keep_alive": True},
                 returns(5, lambda: len(spider.fetch(7, 2018)))),
                ("fetch: kept connection closed at once", {"kept_then": "close"},
                 returns(5, lambda: len(spider.fetch(7, 2018)))),
                ("fetch: kept connection dropped, replaced", {"kept_then": "drop"},
                 returns(5, lambda: len(spider.fetch(7, 2018)))),
                ("fetch: kept connection reset, replaced", {"kept_then": "reset"},
                 returns(5, lambda: len(spider.fetch(7, 2018)))),
                ("fetch: 503 on a kept connection", {"keep_alive": True, "status": 503},
                 printing(lambda text: text == "<Response [503]>\n",
                          raises(corvanta.ReplyError, spider.fetch, 7, 2018))),
                ("fetch: failing envelope, quiet", {"keep_alive": True, "envelope": {"code": 1}},
                 printing(prints_nothing,
                          raises(AssertionError, spider.fetch, 7, 2018, quiet=True))),
                ("collect: kept connection", {"keep_alive": True},
                 printing(lambda text: text.count("duplicate: ") == 5,
                          call(spider.collect, 7, 2018))),
                ("CalendarSpider(), fetch, close()", {"keep_alive": True}, fetch_and_close)]:
            api.set_reply(**reply)
            results += refcheck.measure([(name, scenario)], N_HTTP)
        results += refcheck.measure([("fetch: replaced, then refused", replaced_then_refused)],
                                    N_HTTP)
        refcheck.assert_flat(self, results)


class StoredOfTest(SpiderCase):
    def test_stored_of(self):
        spider = self.spider
        with captured():
            spider.parse_items([item(1), item(2)])
        stored_of = spider.stored_of
        refused = ("127.0.0.1", closed_port())
        gone = MySQLdb.connect(**corvanta.WRITE_MYSQL_ARGS)
        gone_id = gone.thread_id()
        gone.close()
        root = db.connect()
        self.addCleanup(root.close)

        def in_doubt_of(thread_id):
            made = corvanta.StoreResult()
            made.in_doubt, made.thread_id = [1], thread_id
            return made

        def ending_a_live_session():
            con = MySQLdb.connect(**corvanta.WRITE_MYSQL_ARGS)
            try:
                spider.last_store = in_doubt_of(con.thread_id())
                returns([1], stored_of, [1, 3])()
            finally:
                del spider.last_store
                try:
                    con.close()
                except MySQLdb.Error:
                    pass  # ended by the KILL

        def with_last_store(last, scenario):
            def run():
                spider.last_store = last
                try:
                    scenario()
                finally:
                    del spider.last_store
            return run

        scenarios = [
            ("stored_of: found and not", returns([2, 1, 1], stored_of, [2, 5, 1, 1])),
            ("stored_of: a bool, floats, texts, out of range",
             returns([True, 1.0, 2.5], stored_of, [True, 1.0, 2.5, "1", 2 ** 64, None])),
            ("stored_of: generator", lambda: returns([1], stored_of, (i for i in (1, 7)))()),
            ("stored_of: nothing to look up", returns([], stored_of, ["1", u"2"])),
            ("stored_of: empty", returns([], stored_of, [])),
            ("stored_of: not iterable", raises(TypeError, stored_of, None)),
            ("stored_of: bad call", raises(TypeError, stored_of)),
            ("stored_of: host down",
             patched(corvanta, raises(MySQLdb.OperationalError, stored_of, [1]),
                     MYSQL_HOSTS=[refused, ("localhost", None)])),
            ("stored_of: no such table",
             patched(corvanta, raises(MySQLdb.ProgrammingError, stored_of, [1]),
                     WRITE_MYSQL_ARGS=dict(corvanta.WRITE_MYSQL_ARGS, db=EMPTY_DB))),
            ("stored_of: old session gone",
             with_last_store(in_doubt_of(gone_id), returns([1], stored_of, [1]))),
            ("stored_of: old session not ours",
             with_last_store(in_doubt_of(root.thread_id()),
                             raises(MySQLdb.OperationalError, stored_of, [1]))),
            ("stored_of: old session ended", ending_a_live_session),
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))


class LifecycleTest(SpiderCase):
    def test_construction_and_close(self):
        def open_and_close():
            corvanta.CalendarSpider().close()

        wrong_password = dict(corvanta.WRITE_MYSQL_ARGS, passwd="not-it-123")
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        closed.bind(("127.0.0.1", 0))
        refused = ("127.0.0.1", closed.getsockname()[1])
        closed.close()
        server = ("localhost", None)

        def past_a_refusal(**kwargs):
            corvanta.CalendarSpider(**kwargs).close()

        scenarios = [
            ("CalendarSpider(): past a host down",
             patched(corvanta, past_a_refusal, MYSQL_HOSTS=[refused, server])),
            ("CalendarSpider(host_index=3): round the list",
             patched(corvanta, lambda: past_a_refusal(host_index=3),
                     MYSQL_HOSTS=[server, refused])),
            ("CalendarSpider(): every host down",
             patched(corvanta, raises(MySQLdb.OperationalError, corvanta.CalendarSpider),
                     MYSQL_HOSTS=[refused, refused])),
            ("CalendarSpider(): refused login on a list",
             patched(corvanta, raises(MySQLdb.OperationalError, corvanta.CalendarSpider),
                     MYSQL_HOSTS=[server, server], WRITE_MYSQL_ARGS=wrong_password)),
            ("CalendarSpider(): an entry not a pair",
             patched(corvanta, raises(TypeError, corvanta.CalendarSpider),
                     MYSQL_HOSTS=[refused, "localhost"])),
            ("CalendarSpider(host_index=None)",
             raises(TypeError, corvanta.CalendarSpider, host_index=None)),
            ("CalendarSpider() and close()", open_and_close),
            ("CalendarSpider(): refused login",
             patched(corvanta, raises(MySQLdb.OperationalError, corvanta.CalendarSpider),
                     WRITE_MYSQL_ARGS=wrong_password)),
            ("CalendarSpider(): settings None",
             patched(corvanta, raises(TypeError, corvanta.CalendarSpider),
                     WRITE_MYSQL_ARGS=None)),
            ("CalendarSpider(): settings pairs",
             patched(corvanta, open_and_close,
                     WRITE_MYSQL_ARGS=list(corvanta.WRITE_MYSQL_ARGS.items()))),
            ("CalendarSpider(): settings deleted",
             patched(corvanta, raises(NameError, corvanta.CalendarSpider),
                     WRITE_MYSQL_ARGS=DELETE)),
            ("CalendarSpider(): autocommit refused",
             patched(corvanta, raises(MySQLdb.OperationalError, corvanta.CalendarSpider),
                     MySQLdb=RefusingAutocommit())),
            ("CalendarSpider(): an argument", raises(TypeError, corvanta.CalendarSpider, 1)),
            ("close(): no con",
             raises(AttributeError, corvanta.CalendarSpider.close,
                    corvanta.CalendarSpider.__new__(corvanta.CalendarSpider))),
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))

    def test_run(self):
        spider = self.spider
        spider.run(7)  # July 2018 stored, refused from now on
        refused = refused_url()
        results = refcheck.measure([
            ("run: new month", lambda: spider.run(7, next(fresh_years))),
            ("run: stored month",
             printing(lambda text: text.count("duplicate: ") == 5, call(spider.run, 7))),
            ("run: refused connection",
             patched(corvanta, raises(requests.exceptions.ConnectionError, spider.run, 7),
                     URL=refused)),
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
        # A refusing finder; a replaced __import__ refusing the first, the
        # exceptions' fallback, a from-import and the last import; a setting
        # refused once every import is bound.
        cases = [("finder", "requests"), ("finder", "MySQLdb"), ("hook", "time"),
                 ("hook", "MySQLdb._exceptions"), ("hook", "calendar"), ("hook", "requests"),
                 ("setting", "CORVANTA_HTTP_TIMEOUT=soon")]
        results = []
        for way, dependency in cases:
            results += refcheck.run_child(self, "failed_import.py",
                                          ["corvanta", way, dependency, str(N)])
        refcheck.assert_flat(self, results)


if __name__ == "__main__":
    unittest.main()
