# -*- coding: utf-8 -*-
"""corvanta: CalendarSpider.stored_of, which settles the ids a store left in
doubt: every kind of id against the rows the store made of it, the host it
goes to, the bounds of its connection, the old session's statement ended
before the look-up, and a node whose packets are dropped with a store in
flight (in a network namespace of the test's own)."""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
import suite  # noqa: E402
from row_shape import insert_params  # noqa: E402
from spider_fixtures import INSERT_SQL, SpyClient, item  # noqa: E402
from suite import PY3, captured, rebound  # noqa: E402

db = api = corvanta = MySQLdb = None  # bound by setUpModule

BIGINT_MAX = 2 ** 63 - 1
BIGINT_MIN = -2 ** 63
# The client's errors of a host that is down or silent.
HOST_DOWN = (2002, 2003, 2013)
# The look-up's own bounds, in seconds.
CONNECT_BOUND, IO_BOUND = 2, 10
TIMEOUTS = ("connect_timeout", "read_timeout", "write_timeout")
EMPTY_DB = "stored_of_empty"


def setUpModule():
    harness.start_corvanta(globals())
    # A database without the table: the server's "no such table".
    db.query("CREATE DATABASE %s" % EMPTY_DB)
    db.query("GRANT ALL PRIVILEGES ON %s.* TO 'develop'@'localhost'" % EMPTY_DB)


SERVER = ("localhost", None)


class Client(SpyClient):
    """A SpyClient with the client's other names (its error classes)."""

    def __getattr__(self, name):
        return getattr(self.client, name)


class Spied(object):
    """corvanta.MySQLdb replaced by a SpyClient over the real client for the
    block, and WRITE_MYSQL_ARGS changed by settings (None removes one): the
    connect keywords the module passes and the connections it opened."""

    def __init__(self, **settings):
        self.settings = settings

    def __enter__(self):
        self.client = Client(MySQLdb)
        args = dict(corvanta.WRITE_MYSQL_ARGS, **self.settings)
        for key in [k for k, v in args.items() if v is None]:
            del args[key]
        self.block = rebound(corvanta, MySQLdb=self.client, WRITE_MYSQL_ARGS=args)
        self.block.__enter__()
        return self.client

    def __exit__(self, *exc):
        self.block.__exit__(*exc)


class Undying(object):
    """Stands for MySQLdb: its connections' reads of the process list always
    find a row, as for a session that outlives its KILL (which the real
    server cannot be made to show on cue); all else is the real client's."""

    class Connection(object):
        def __init__(self, con):
            self.con = con

        def __getattr__(self, name):
            return getattr(self.con, name)

        def cursor(self):
            return Undying.Cursor(self.con.cursor())

    class Cursor(object):
        def __init__(self, cursor):
            self.cursor = cursor

        def __getattr__(self, name):
            return getattr(self.cursor, name)

        def execute(self, sql, *args):
            return self.cursor.execute("SELECT 1" if "PROCESSLIST" in sql else sql, *args)

    def __init__(self, client):
        self.client, self.connections = client, []

    def __getattr__(self, name):
        return getattr(self.client, name)

    def connect(self, **kwargs):
        self.connections.append(Undying.Connection(self.client.connect(**kwargs)))
        return self.connections[-1]


class SpiderTest(harness.SpiderTest):
    def assert_all_closed(self, client):
        self.assertTrue(client.spies)
        self.assertEqual([spy.con.open for spy in client.spies], [0] * len(client.spies))


class LookUpTest(SpiderTest):
    def setUp(self):
        db.truncate()

    def store_alone(self, ids):
        """parse_items of an item per id, each alone; the ids it stored."""
        spider = self.spider()
        kept = []
        for it in [item(i) for i in ids]:
            try:
                with captured():
                    spider.parse_items([it])
                kept.append(it["id"])
            except MySQLdb.Error:
                pass
        return kept

    def test_every_kind_of_id_as_the_store_stored_it(self):
        # (id, listed when stored): each stored alone in an empty table, then
        # looked up; the row the server made of it decides.
        long_type = int if PY3 else long  # noqa: F821 (Python 2 only)
        cases = [
            (7, True), (long_type(8), True), (0, True), (-5, True),
            (BIGINT_MAX, True), (BIGINT_MIN, True),
            (True, True), (False, True),
            (9.0, True), (2.5, True), (3.5, True), (-2.5, True), (1e15 + 0.5, True),
            (float(2 ** 62), True),
            # Texts go through the server's own parse: not looked up.
            ("11", False), (u"12", False), (" 13", False),
        ]
        for given, listed in cases:
            db.truncate()
            stored = self.store_alone([given])
            self.assertEqual(stored, [given], repr(given))
            self.assertEqual(db.query("SELECT COUNT(*) FROM spider_data.finance_calendar_global")
                             [0][0], 1, repr(given))
            got = self.spider().stored_of([given])
            self.assertEqual(got, [given] if listed else [], repr(given))
            self.assertEqual([type(x) for x in got], [type(given)] * len(got))

    def test_floats_rounded_half_to_even(self):
        # The server rounds a float into BIGINT half to even: 2.5 is row 2,
        # 3.5 row 4.
        self.store_alone([2, 4, -2])
        self.assertEqual(self.spider().stored_of([1.5, 2.5, 3.5, 4.5, -2.5, -1.5, 2.4999, 2.6]),
                         [1.5, 2.5, 3.5, 4.5, -2.5, -1.5, 2.4999])

    def test_mixed_found_and_not_in_the_order_given(self):
        self.store_alone(range(1, 11))
        spider = self.spider()
        ids = [12, 3, 3, 11, 1, 10, 2 ** 64, -2 ** 63 - 1, float("inf"), float("nan"),
               None, [1], (2,), object(), 2 ** 63, "1", 5]
        self.assertEqual(spider.stored_of(ids), [3, 3, 1, 10, 5])
        self.assertEqual(spider.stored_of(iter([5, 6, 99])), [5, 6])
        self.assertEqual(spider.stored_of(x for x in (7, 1000)), [7])
        self.assertEqual(spider.stored_of((9,)), [9])

    def test_many_ids_in_several_selects(self):
        # More ids than one statement takes, every one of them found.
        rows = [insert_params(item(i)) for i in range(1, 2502)]
        con = db.connect(db="spider_data")
        self.addCleanup(con.close)
        con.cursor().executemany(INSERT_SQL, rows)
        con.commit()
        wanted = list(range(2501, 0, -1)) + [5000]
        with Spied() as client:
            self.assertEqual(self.spider().stored_of(wanted), wanted[:-1])
        self.assertEqual(client.spies[-1].count("cursor.execute"), 3)

    def test_nothing_to_look_up_connects_nowhere(self):
        # The spider's host is down: any connect would raise.
        spider = self.spider()
        with rebound(corvanta, MYSQL_HOSTS=[("127.0.0.1", suite.free_port()), SERVER]):
            for ids in ([], (), iter([]), ["1", u"2", None, 2 ** 63, float("nan")]):
                self.assertEqual(spider.stored_of(ids), [], repr(ids))

    def test_bad_calls(self):
        spider = self.spider()
        for args, error in [((), TypeError), ((None,), TypeError), ((5,), TypeError),
                            (([1], [2]), TypeError)]:
            with self.assertRaises(error):
                spider.stored_of(*args)
        bare = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        with self.assertRaises(AttributeError):
            bare.stored_of([1])  # no host_index

    def test_errors_raised_as_they_are_and_the_connection_closed(self):
        spider = self.spider()
        with Spied(db=EMPTY_DB) as client:
            with self.assertRaises(MySQLdb.ProgrammingError) as caught:
                spider.stored_of([1])
        self.assertEqual(caught.exception.args[0], 1146)
        self.assert_all_closed(client)
        with Spied() as client:
            self.assertEqual(spider.stored_of([1]), [])
        self.assert_all_closed(client)


class HostTest(SpiderTest):
    """The host the spider is on, with the spider's settings, under bounds
    of the look-up's own."""

    def test_the_spiders_host_and_no_other(self):
        db.truncate()
        down = ("127.0.0.1", suite.free_port())
        with rebound(corvanta, MYSQL_HOSTS=[down, SERVER]):
            spider = self.spider(host_index=1)
            self.assertEqual(spider.host_index, 1)
            with captured():
                spider.parse_items([item(1)])
            with Spied() as client:
                self.assertEqual(spider.stored_of([1, 2]), [1])
                # host_index taken modulo the list, as __init__ takes it.
                spider.host_index = 3
                self.assertEqual(spider.stored_of([1]), [1])
                # A host down raises: the next host is the next attempt's.
                spider.host_index = 0
                with self.assertRaises(MySQLdb.OperationalError) as caught:
                    spider.stored_of([1])
            self.assertIn(caught.exception.args[0], HOST_DOWN)
            settings = dict(corvanta.WRITE_MYSQL_ARGS)
            settings.pop("port", None)
            bounds = dict(zip(TIMEOUTS, (CONNECT_BOUND, IO_BOUND, IO_BOUND)))
            self.assertEqual([kwargs for _, kwargs in client.calls], [
                dict(settings, host="localhost", **bounds),
                dict(settings, host="localhost", **bounds),
                dict(settings, host=down[0], port=down[1], **bounds)])
            self.assert_all_closed(client)
        # One host: the settings as they are, whatever host_index says.
        spider = self.spider()
        spider.host_index = 5
        with Spied() as client:
            self.assertEqual(spider.stored_of([1]), [1])
        self.assertEqual(client.calls[0][1],
                         dict(corvanta.WRITE_MYSQL_ARGS, **dict(
                             zip(TIMEOUTS, (CONNECT_BOUND, IO_BOUND, IO_BOUND)))))

    def test_timeouts_the_smaller_of_the_settings_and_the_bounds(self):
        spider = self.spider()
        # (settings' connect, read, write timeouts; the look-up's)
        cases = [
            ((None, None, None), (2, 10, 10)),
            ((60, 60, 60), (2, 10, 10)),
            ((2, 10, 10), (2, 10, 10)),
            ((3, 11, 11), (2, 10, 10)),
            ((1, 3, 9), (1, 3, 9)),
            ((0, 0, 0), (2, 10, 10)),       # the client's "no timeout"
            ((-1, -1, -1), (2, 10, 10)),
            ((2 ** 70, 2 ** 70, 2 ** 70), (2, 10, 10)),
        ]
        for given, used in cases:
            with Spied(**dict(zip(TIMEOUTS, given))) as client:
                spider.stored_of([1])
            kwargs = client.calls[0][1]
            self.assertEqual(tuple(kwargs[k] for k in TIMEOUTS), used, given)


class EndingTheOldSessionTest(SpiderTest):
    """A store cut off while the server holds its batch on a row lock: the
    look-up ends that statement before it reads, so that the batch cannot
    commit after the answer."""

    LOCKED = 12
    ITEMS = [item(n) for n in range(1, 21)]

    def setUp(self):
        db.truncate()
        self.blocker = db.connect(db="spider_data")
        self.addCleanup(self.blocker.close)
        # An uncommitted row: the spider's insert of this id waits for it.
        self.blocker.cursor().execute(INSERT_SQL, insert_params(item(self.LOCKED)))

    def cut_off_store(self):
        """A store whose read times out while its batch waits on the lock;
        (spider, its result)."""
        with rebound(corvanta, WRITE_MYSQL_ARGS=dict(corvanta.WRITE_MYSQL_ARGS, read_timeout=1)):
            spider = self.spider()
        with captured():
            with self.assertRaises(MySQLdb.OperationalError) as caught:
                spider.store(self.ITEMS)
        self.assertEqual(caught.exception.args[0], 2013)
        result = spider.last_store
        self.assertIn(self.LOCKED, result.in_doubt)
        return spider, result

    def session_listed(self, thread_id):
        return db.query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %s",
                        (thread_id,))[0][0]

    def stored_ids(self):
        return [r[0] for r in db.query("SELECT id FROM spider_data.finance_calendar_global"
                                       " ORDER BY id")]

    def test_statement_on_a_row_lock_ended_before_the_look_up(self):
        spider, result = self.cut_off_store()
        # Still waiting on the server, long after the client gave up.
        self.assertEqual(self.session_listed(result.thread_id), 1)
        found = spider.stored_of(result.in_doubt)
        self.assertEqual(self.session_listed(result.thread_id), 0)
        self.assertEqual(found, [])
        # The lock goes: nothing of the batch comes in after the answer.
        self.blocker.rollback()
        time.sleep(0.5)
        self.assertEqual(self.stored_ids(), sorted(result.stored_ids))

    def test_sessions_left_alone_or_gone(self):
        # (what last_store says, whether the spider's session lives on)
        self.blocker.rollback()
        spider = self.spider()
        with captured():
            spider.store([item(1), item(2)])
        own = spider.con.thread_id()
        gone = MySQLdb.connect(**corvanta.WRITE_MYSQL_ARGS)
        gone_id = gone.thread_id()
        gone.close()
        deadline = time.time() + 10
        while self.session_listed(gone_id) and time.time() < deadline:
            time.sleep(0.02)

        def result(in_doubt=(), in_flight=(), thread_id=own):
            made = corvanta.StoreResult()
            made.in_doubt, made.in_flight, made.thread_id = list(in_doubt), list(in_flight), \
                thread_id
            return made

        class Bare(object):
            pass

        cases = [
            ("nothing in doubt", result(), True),
            ("no thread id", result(in_doubt=[1], thread_id=None), True),
            ("a thread id not a number", result(in_doubt=[1], thread_id="7"), True),
            ("no last store", None, True),
            ("a last store without the fields", Bare(), True),
            ("a session already gone", result(in_doubt=[1], thread_id=gone_id), True),
            ("in flight", result(in_flight=[1]), False),
        ]
        for name, last, lives in cases:
            spider.last_store = last
            self.assertEqual(spider.stored_of([1, 2, 3]), [1, 2], name)
            self.assertEqual(bool(self.session_listed(own)), lives, name)

    def test_a_session_that_outlives_its_kill(self):
        # Awaited for the look-up's read timeout, then the client's
        # OperationalError: the look-up cannot tell what the session may
        # still commit.
        self.blocker.rollback()
        spider = self.spider()
        target = MySQLdb.connect(**corvanta.WRITE_MYSQL_ARGS)
        self.addCleanup(self.close, target)
        made = corvanta.StoreResult()
        made.in_doubt, made.thread_id = [1], target.thread_id()
        spider.last_store = made
        client = Undying(MySQLdb)
        with rebound(corvanta, MySQLdb=client,
                     WRITE_MYSQL_ARGS=dict(corvanta.WRITE_MYSQL_ARGS, read_timeout=1)):
            with self.assertRaisesRegex(MySQLdb.OperationalError,
                                        r"^session %d still runs 1 s after KILL$"
                                        % target.thread_id()):
                spider.stored_of([1])
        self.assertEqual([c.con.open for c in client.connections], [0])
        # The KILL itself went out.
        self.assertEqual(self.session_listed(made.thread_id), 0)

    def test_a_session_not_ours_is_not_ended(self):
        # root's blocker: the server refuses the account's KILL (1095), and
        # that is raised as it is, with the look-up's connection closed.
        spider = self.spider()
        blocker_id = self.blocker.thread_id()
        made = corvanta.StoreResult()
        made.in_doubt, made.thread_id = [self.LOCKED], blocker_id
        spider.last_store = made
        with Spied() as client:
            with self.assertRaises(MySQLdb.OperationalError) as caught:
                spider.stored_of([self.LOCKED])
        self.assertEqual(caught.exception.args[0], 1095)
        self.assert_all_closed(client)
        self.assertEqual(self.session_listed(blocker_id), 1)


def black_hole_ready():
    """Why a node cannot be black-holed here, or None."""
    if os.geteuid() != 0:
        return "a network namespace of the test's own needs root"
    for tool in ("nft", "ip", "unshare"):
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", os.defpath).split(os.pathsep)
                   + ["/usr/sbin", "/sbin"]):
            return "%s is not installed" % tool
    return None


class BlackHoleTest(unittest.TestCase):
    """A node whose packets are dropped while a batch is in flight, in a
    child that runs in a network namespace of its own: its store raises
    after one read timeout, and the look-up of the ids in doubt then fails
    within its own connect bound, not a second read timeout."""

    TIMEOUT = 6

    def test_a_silent_node_costs_one_timeout(self):
        missing = black_hole_ready()
        if missing:
            self.skipTest(missing)
        argv = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                sys.executable, os.path.join(suite.CHILDREN, "black_hole.py"),
                str(self.TIMEOUT)]
        env = dict((k, None) for k in ("MYSQL_UNIX_PORT", "CORVANTA_MYSQL_HOST"))
        code, out, err = suite.run(argv, env=env)
        self.assertEqual(code, 0, err)
        report = json.loads(out.strip().splitlines()[-1])
        self.assertEqual(report["store_error"], 2013, report)
        self.assertGreaterEqual(report["store_seconds"], self.TIMEOUT - 0.5, report)
        self.assertIn(report["lookup_error"], [2002, 2003, 2013], report)
        # The look-up waited out its own short connect bound, far from the
        # read timeout a second connect under the spider's settings waits.
        self.assertLess(report["lookup_seconds"], self.TIMEOUT - 1, report)
        self.assertTrue(report["in_doubt"], report)
        # The packets flow again: the batch in doubt is ended and not stored.
        self.assertEqual(report["settled"], [], report)
        self.assertEqual(report["gained"], sorted(report["stored_ids"]), report)


if __name__ == "__main__":
    unittest.main()
