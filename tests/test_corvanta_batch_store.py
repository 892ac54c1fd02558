# -*- coding: utf-8 -*-
"""corvanta: CalendarSpider.store held to parse_items. Each case runs both
on the same items against fresh tables of the same definition, under the
same server settings, and compares what was printed, the rows of every
table afterwards and the exception raised; store's result must account for
every item. A lost connection and a signal, which leave a batch in doubt,
are held to what must still be true."""
import collections
import contextlib
import os
import re
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from row_shape import insert_params  # noqa: E402
from spider_fixtures import (INSERT_HEAD, INSERT_SQL, JULY_2018, TABLE,  # noqa: E402
                             ConnectionSpy, item)
from suite import DELETE, PY3, captured, integer_types  # noqa: E402

db = api = corvanta = MySQLdb = None  # bound by setUpModule

# The variant tables live in a database of their own; the spider stores into
# finance_calendar_global of its connection's database.
SCRATCH = "storecase"
TABLE_NAME = TABLE.split(".")[1]
# Accounts without one of the rights the spider uses.
NO_INSERT, NO_SELECT = "reader", "blind"
BIGINT_MAX = 2 ** 63 - 1

STRICT, TRANS, LOOSE = "STRICT_ALL_TABLES", "STRICT_TRANS_TABLES", ""
CHARSET_QUERY = "SELECT CAST(@@character_set_client"


def setUpModule():
    harness.start_corvanta(globals())
    for user, right in ((NO_INSERT, "SELECT"), (NO_SELECT, "INSERT")):
        db.query("CREATE USER '%s'@'localhost' IDENTIFIED BY %%s" % user, (db.password,))
        db.query("GRANT %s ON %s.* TO '%s'@'localhost'" % (right, SCRATCH, user))


def schema_table():
    """The CREATE TABLE of the schema, for a table of the connection's database."""
    with open(harness.SCHEMA) as f:
        text = f.read()
    start = text.index("CREATE TABLE")
    return text[start:text.index(";", start)].replace("IF NOT EXISTS ", "").replace(
        TABLE, TABLE_NAME)


def table(engine="InnoDB", extra=(), key="PRIMARY KEY (`id`)", **columns):
    """The schema's table with columns redefined by name, another engine,
    another key, and extra clauses (constraints) after the key."""
    sql = schema_table()
    for name, definition in columns.items():
        sql, found = re.subn(r"(?m)^(\s*`%s`\s+).*,$" % name,
                             lambda m: m.group(1) + definition + ",", sql)
        assert found == 1, name
    sql = sql.replace("PRIMARY KEY (`id`)", key + "".join(",\n  " + e for e in extra))
    return re.sub(r"ENGINE=\w+", "ENGINE=" + engine, sql)


def stored(*items):
    """Statements that store items before the call, with the spider's own insert."""
    return [(INSERT_SQL, insert_params(it)) for it in items]


SHORT_TITLE = "VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL"
COUNTRIES = ("CREATE TABLE countries (name VARCHAR(255) CHARACTER SET utf8mb4"
             " COLLATE utf8mb4_bin NOT NULL PRIMARY KEY) ENGINE=InnoDB")


def stored_as(sql_prefix, item_id, title_sql):
    """A statement storing the sample row of item_id with the title given as
    SQL, run under sql_prefix (a SET STATEMENT ... FOR)."""
    return ("%sINSERT INTO %s (`id`, `timestamp`, `level`, `title`, `country`)"
            " VALUES (%d, 1530400000, 0, %s, 'Euro Zone')"
            % (sql_prefix, TABLE_NAME, item_id, title_sql))


# The UTF-8 bytes of the title, stored as latin1 text: byte-equal to the
# item, which a strict latin1 column refuses (1366) before its key.
BEAUTIFUL = u"\u7f8e"
LATIN1_TITLE = "TEXT CHARACTER SET latin1 COLLATE latin1_bin NULL"


def untracked_names(charset):
    """A connection wrapper: the session's character set changed where the
    client does not see it."""
    def wrap(con):
        cur = con.cursor()
        cur.execute("SET SESSION session_track_system_variables = ''")
        cur.execute("SET NAMES " + charset)
        cur.close()
        return con
    return wrap


def trigger(body):
    return ("CREATE TRIGGER before_insert BEFORE INSERT ON %s FOR EACH ROW %s"
            % (TABLE_NAME, body))


def signalling(ids, errno):
    return trigger("BEGIN IF NEW.id IN (%s) THEN SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = %d,"
                   " MESSAGE_TEXT = 'refused for the test'; END IF; END"
                   % (", ".join(str(i) for i in ids), errno))


def logging_to(engine):
    return ["CREATE TABLE insert_log (n INT AUTO_INCREMENT PRIMARY KEY, id BIGINT,"
            " title TEXT) ENGINE=" + engine,
            trigger("INSERT INTO insert_log (id, title) VALUES (NEW.id, NEW.title)")]


def server_id(value):
    """The id the server stores for an item's id."""
    if isinstance(value, (bool, float)):
        value = int(value)
    elif not isinstance(value, integer_types):
        value = int(value.strip())
    return max(-BIGINT_MAX - 1, min(BIGINT_MAX, value))


class FeedCut(Exception):
    pass


def cut_after(*items):
    """The items, then FeedCut: a reply read from a stream that breaks."""
    def feed():
        for it in items:
            yield it
        raise FeedCut("the feed broke after %d items" % len(items))
    return feed


@contextlib.contextmanager
def locked_elsewhere():
    """The table write-locked by another session for the block."""
    con = db.connect(db=SCRATCH)
    try:
        con.cursor().execute("LOCK TABLES %s WRITE" % TABLE_NAME)
        yield
        con.cursor().execute("UNLOCK TABLES")
    finally:
        con.close()


@contextlib.contextmanager
def as_it_is():
    yield


@contextlib.contextmanager
def read_only():
    with db.global_setting("read_only", 1):
        yield


@contextlib.contextmanager
def small_packets():
    # 1 MiB: the new rows of BIG need several statements under it.
    with db.global_setting("max_allowed_packet", 1024 * 1024):
        yield


@contextlib.contextmanager
def tiny_packets():
    # As small as the server's network buffer: a SELECT of every id of a
    # big reply is over it, where each single insert is far under it.
    with db.global_setting("max_allowed_packet", 16 * 1024):
        yield


@contextlib.contextmanager
def smallest_packets():
    # The least the server takes: one short insert still fits.
    with db.global_setting("max_allowed_packet", 1024):
        yield


def written_elsewhere(*written):
    """A connection wrapper: once the spider has read the table (store's
    SELECT of the stored rows, parse_items' first insert), another session
    stores the items written, between that read and the spider's insert."""
    def wrap(con):
        done = []

        def write(number, statement):
            # Not after the statements that read no row: the packet size,
            # the character set alone.
            text = str(statement)
            if done or "max_allowed_packet" in text or text.startswith(CHARSET_QUERY):
                return
            done.append(number)
            other = db.connect(db=SCRATCH)
            try:
                for it in written:
                    other.cursor().execute(INSERT_SQL, insert_params(it))
                other.commit()
            finally:
                other.close()
        return ConnectionSpy(con, after={"cursor.execute": write})
    return wrap


def few_statements(test, result):
    # The batch refused for the rows written since the SELECT, the rows read
    # again, the rest in one more batch; not a refused batch per row.
    test.assertLessEqual(result.statements, 7)


def closed(con):
    con.close()
    return con


LONG = u"much too long for ten"
NAN, INF = float("nan"), float("inf")
JULY = harness.events_for(*JULY_2018, count=30)
MANY = harness.events_for(*JULY_2018, count=3000)
# More ids than a megabyte of text holds.
HUGE = harness.events_for(*JULY_2018, count=66000)
BIG = [item(n, title=u"%d " % n + u"x" * 60000) for n in range(1, 41)]


def two_round_trips(test, result):
    # The SELECT and one INSERT: what store is for; a new connection's first
    # store reads the session's packet size before them.
    test.assertEqual(result.statements, 3)


def one_by_one(count, why):
    """A check: count items went alone, why is in the reason."""
    def check(test, result):
        test.assertEqual(result.one_by_one, count)
        test.assertIn(why, result.one_by_one_reason)
    return check


def statements(count, then=None):
    """A check: the store took count statements, then the check then."""
    def check(test, result):
        test.assertEqual(result.statements, count)
        test.assertEqual(result.one_by_one, 0)
        if then is not None:
            then(test, result)
    return check


class Case(object):
    """One row of the table.

    items: a list, or a callable making a new iterable for each run.
    ddl: statements making the tables (default: the schema's); extra:
    statements after them (rows stored before, triggers).
    mode: the session's sql_mode (None: the server's default).
    session: other SET statements of the spider's session.
    around: a block the call runs in (a server setting, a lock).
    wrap: makes the spider's connection out of the plain one.
    user, database: whom the spider connects as, and to which database;
    connect: other arguments of that connection.
    raises: what parse_items must raise (an errno, a class, the name of a
    class of the client, or None).
    others: ids another session stores during the call.
    check: more to check of store's result (test, result).
    statements: what store must take, where the count is part of what it
    promises (a new connection's first store reads its packet size too).
    """

    def __init__(self, name, items, ddl=None, extra=(), mode=None, session=(), around=None,
                 wrap=None, user="develop", database=SCRATCH, connect=None, raises=None,
                 others=(), check=None, statements=None):
        self.name, self.items = name, items
        self.ddl = ([table()] if ddl is None else list(ddl)) + list(extra)
        self.mode, self.session, self.around, self.wrap = mode, list(session), around, wrap
        self.user, self.database, self.raises = user, database, raises
        self.connect = dict(connect or {})
        self.others, self.check, self.statements = set(others), check, statements

    def make_items(self):
        return self.items() if callable(self.items) else list(self.items)


def modes(name, items, raises_strict, raises_loose=None, **kw):
    return [Case("%s, %s" % (name, mode or "non-strict"), items, mode=mode,
                 raises=raises_strict if mode else raises_loose, **kw)
            for mode in (STRICT, LOOSE)]


def engines():
    cases = []
    mix = [item(1, title=u"ok"), item(2), item(3, title=LONG), item(4), item(1, title=u"again"),
           item(5, title=u"ok")]
    for engine in ("InnoDB", "MyISAM", "Aria"):
        cases.append(Case("%s: a mix" % engine, mix[:2] + mix[3:],
                          ddl=[table(engine, title=SHORT_TITLE)], extra=stored(item(2))))
        for mode in (STRICT, TRANS, LOOSE):
            cases.append(Case("%s: a title too long, %s" % (engine, mode or "non-strict"), mix,
                              ddl=[table(engine, title=SHORT_TITLE)], extra=stored(item(2)),
                              mode=mode,
                              # A single row fails under either strict mode.
                              raises=1406 if mode else None,
                              # On InnoDB: the refused batch, its failing row
                              # (two statements), the rows before it, that row
                              # alone, and the rest unless it raised.
                              statements={STRICT: 7, TRANS: 7, LOOSE: 5}[mode]
                              if engine == "InnoDB" else None))
    return cases


# Months as the spider meets them: new, stored, mixed, repeated ids, none.
MONTHS = [
    Case("a new month", JULY, check=two_round_trips, statements=3),
    Case("a re-run", JULY, extra=stored(*JULY), check=two_round_trips, statements=3),
    Case("a mix of stored and new", JULY, extra=stored(*JULY[3:20:2]), statements=3),
    Case("a stored id whose row differs", [item(1, title=u"new"), item(2), item(3)],
         extra=stored(item(1, title=u"old"), item(3, public_date=5)), statements=5),
    Case("the same id twice in one reply",
         [item(1, title=u"first"), item(2), item(1, title=u"second"), item(3), item(2)],
         # The batch of 1 and 2, 1 alone, the batch of 3, 2 alone.
         statements=6),
    Case("no items", []),
    Case("an empty generator", lambda: iter(())),
]

# The table's engine, triggers and keys: where a batch is exact, where items go alone.
TABLE_SHAPES = engines() + [
    Case("a trigger signalling a refused statement (1064) for new and stored ids",
         [item(1), item(2), item(3), item(4), item(5)],
         extra=stored(item(2), item(5)) + [signalling([3, 5], 1064)], statements=7),
    Case("a trigger signalling an error (1644)", [item(1), item(2), item(3), item(4)],
         extra=stored(item(2)) + [signalling([3], 1644)], raises=1644),
    Case("a trigger logging to an InnoDB table",
         [item(1), item(2), item(3), item(2), item(4)],
         extra=stored(item(2)) + logging_to("InnoDB")),
    Case("a trigger logging to a MyISAM table",
         [item(1), item(2), item(3), item(2), item(4)],
         extra=stored(item(2)) + logging_to("MyISAM")),
    Case("a foreign key (1452), after the duplicate key",
         [item(1), item(2, country=u"Atlantis"), item(3, country=u"Atlantis"), item(4),
          item(5, country=u"Atlantis"), item(3), item(6)],
         ddl=[COUNTRIES, "INSERT INTO countries VALUES ('Euro Zone')",
              table(extra=["CONSTRAINT listed FOREIGN KEY (country) REFERENCES countries (name)"])],
         extra=stored(item(2)), statements=15),
    Case("a key on (id, country)",
         [item(1), item(2, country=u"Other"), item(2), item(3), item(1, country=u"Other")],
         ddl=[table(key="PRIMARY KEY (`id`, `country`)",
                    country="VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL")],
         extra=stored(item(2))),
    Case("no unique key on id", [item(1), item(2), item(1), item(3)],
         ddl=[table(key="KEY (`id`)")], extra=stored(item(2))),
    Case("a unique title beside the key on id",
         [item(1, title=u"a"), item(2, title=u"b"), item(3, title=u"a"), item(4, title=u"c"),
          item(6, title=u"d")],
         extra=stored(item(5, title=u"c")) + [
             "ALTER TABLE %s ADD UNIQUE KEY one_title (title(50))" % TABLE_NAME]),
]

# Checks the server runs before the key: values refused or converted, CHECK
# constraints, generated columns, a column's character set.
BEFORE_THE_KEY = modes(
    "a title too long", [item(1), item(2, title=LONG), item(3)], 1406,
    ddl=[table(title=SHORT_TITLE)]) + modes(
    "a title too long on a stored id", [item(1), item(2, title=LONG), item(3)], 1406,
    ddl=[table(title=SHORT_TITLE)], extra=stored(item(2, title=u"short"))) + modes(
    "a timestamp out of range", [item(1), item(2, public_date=2 ** 40), item(3)], 1264,
    ddl=[table(timestamp="INT NULL")], extra=stored(item(3))) + modes(
    "a timestamp out of range on a stored id", [item(1), item(2, public_date=2 ** 40)], 1264,
    ddl=[table(timestamp="INT NULL")], extra=stored(item(2))) + modes(
    "a timestamp of the wrong type", [item(1), item(2, public_date=u"soon"), item(3)], 1366) + modes(
    "a timestamp truncated", [item(1), item(2, public_date=u"12abc"), item(3)], 1265) + modes(
    "NULL into NOT NULL", [item(1), item(2, public_date=None), item(3)], 1048, 1048,
    ddl=[table(timestamp="BIGINT NOT NULL")]) + modes(
    "NULL into NOT NULL on a stored id", [item(1), item(2, public_date=None), item(3)], 1048,
    1048, ddl=[table(timestamp="BIGINT NOT NULL")], extra=stored(item(2))) + [
    Case("a CHECK refusing a stored id", [item(1), item(2, public_date=-5), item(3)],
         ddl=[table(extra=["CONSTRAINT positive CHECK (`timestamp` > 0)"])],
         extra=stored(item(2)), raises=4025),
    Case("a CHECK refusing a new id", [item(1), item(2), item(4, public_date=-5), item(3)],
         ddl=[table(extra=["CONSTRAINT positive CHECK (`timestamp` > 0)"])],
         # The batch of 1, the stored 2 alone (a CHECK runs before the key),
         # the refused batch, its failing row (two statements), that row alone.
         extra=stored(item(2)), raises=4025, statements=8),
] + modes("a latin1 column holding the item's UTF-8 bytes",
          [item(1, title=u"new"), item(2, title=BEAUTIFUL), item(3, title=u"new")], 1366,
          ddl=[table(title=LATIN1_TITLE)],
          extra=[stored_as("", 2, "_latin1 X'%s'" % "".join(
              "%02X" % b for b in bytearray(BEAUTIFUL.encode("utf-8"))))]) + modes(
    "a CHECK that a stored row breaks", [item(1), item(2, public_date=-5), item(3)], 4025,
    4025, ddl=[table(extra=["CONSTRAINT positive CHECK (`timestamp` > 0)"])],
    extra=["SET STATEMENT check_constraint_checks = 0 FOR "
           + INSERT_SQL.replace("%s", "{}").format(2, -5, 0, "'CPI y/y'", "'Euro Zone'")]) + modes(
    "a column CHECK that a stored row breaks", [item(1), item(2, public_date=-5), item(3)],
    4025, 4025, ddl=[table(timestamp="BIGINT NULL CHECK (`timestamp` > 0)")],
    extra=["SET STATEMENT check_constraint_checks = 0 FOR "
           + INSERT_SQL.replace("%s", "{}").format(2, -5, 0, "'CPI y/y'", "'Euro Zone'")]) + modes(
    "a stored generated column failing for a stored row",
    [item(1, title=u"2018-07-01"), item(2), item(3, title=u"2018-07-03")], 1292,
    ddl=[table(extra=["`day` DATE AS (`title`) STORED"])],
    extra=[stored_as("SET STATEMENT sql_mode = '' FOR ", 2, "'CPI y/y'")]) + modes(
    "a virtual generated column failing for a stored row",
    [item(1, title=u"2018-07-01"), item(2), item(3, title=u"2018-07-03")], 1292,
    ddl=[table(extra=["`day` DATE AS (`title`) VIRTUAL", "KEY (`day`)"])],
    extra=[stored_as("SET STATEMENT sql_mode = '' FOR ", 2, "'CPI y/y'")]) + [
    Case("a stored id, a timestamp truncated, strict",
         [item(1), item(2, public_date=u"1530400000abc"), item(3)], mode=STRICT,
         extra=stored(item(2)), raises=1265),
    Case("a stored id, a timestamp as text, strict",
         [item(1), item(2, public_date=u"1530400000"), item(3)], mode=STRICT,
         extra=stored(item(2))),
]

# The session's sql_mode and character set.
SESSIONS = [
    Case("NO_BACKSLASH_ESCAPES, a new month", JULY, mode="NO_BACKSLASH_ESCAPES"),
    Case("NO_BACKSLASH_ESCAPES, a re-run", JULY, mode="NO_BACKSLASH_ESCAPES",
         extra=stored(*JULY)),
    Case("ANSI quotes, a mix", JULY, mode="ANSI_QUOTES,ONLY_FULL_GROUP_BY",
         extra=stored(*JULY[::3])),
    Case("an empty title as NULL into NOT NULL, non-strict",
         [item(1), item(2, title=u""), item(3)], mode="EMPTY_STRING_IS_NULL",
         ddl=[table(title="TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL")],
         raises=1048),
    Case("an empty title as NULL into NOT NULL, strict",
         [item(1), item(2, title=u""), item(3)], mode="EMPTY_STRING_IS_NULL,STRICT_ALL_TABLES",
         ddl=[table(title="TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL")],
         raises=1048),
    Case("an empty title as NULL, a re-run", [item(1, title=u""), item(2, title=u"")],
         mode="EMPTY_STRING_IS_NULL", extra=stored(item(1, title=u""))),
    Case("an id None, non-strict", [item(1), item(None), item(3)], mode=LOOSE, raises=1048),
    Case("a caller's connection in latin1, a mix", JULY, connect={"charset": "latin1"},
         extra=stored(*JULY[::4])),
    Case("a caller's connection in latin1, a re-run", JULY, connect={"charset": "latin1"},
         # The text converted from latin1: each stored item alone.
         extra=stored(*JULY), statements=32),
    Case("SET NAMES gbk unseen by the client, a title ending in a backslash",
         [item(1), item(2, title=u"\u7e17\\"), item(3)], wrap=untracked_names("gbk"),
         extra=stored(item(3)), raises="ProgrammingError", statements=2),
    Case("SET NAMES latin1 unseen by the client, a re-run", JULY,
         wrap=untracked_names("latin1"), extra=stored(*JULY), raises="ProgrammingError",
         statements=2),
]

# Ids the server converts, clips or refuses, and values the client cannot write.
IDS = modes("ids the server converts",
            [item(1), item(u"7000001"), item(u" 0007000003"), item(7000001.0), item(True),
             item(u"9007199254740993"), item(5)], None,
            extra=stored(item(2 ** 53))) + [
    Case("ids out of the BIGINT range, non-strict",
         [item(1), item(2 ** 63), item(2 ** 64), item(-2 ** 63 - 1), item(-2 ** 64), item(2)],
         mode=LOOSE),
    Case("an id of 2**63, strict", [item(1), item(2 ** 63), item(2)], mode=STRICT, raises=1264),
    Case("an id of 2**64, strict", [item(1), item(2 ** 64), item(2)], mode=STRICT, raises=1264),
    Case("an id of 2**53 + 1 as a string beside 2**53 stored",
         [item(str(2 ** 53 + 1)), item(2 ** 53), item(3)], extra=stored(item(2 ** 53))),
    Case("an id refused, then given again",
         [item(1, public_date=NAN), item(1), item(2, public_date=INF), item(2, title=u"x"),
          item(2)], statements=5),
    Case("NaN and infinities",
         [item(1), item(2, public_date=NAN), item(INF), item(3, public_date=-INF), item(NAN),
          item(4)], extra=stored(item(4)),
         # A value the client refuses before sending is no statement.
         statements=3),
]

# The server, the account and other sessions: rights, locks, other writers.
SERVER = [
    Case("a read-only server", [item(1), item(2)], extra=stored(item(2)), around=read_only,
         raises=1290),
    Case("a read-only server, a re-run", [item(1), item(2)], extra=stored(item(1), item(2)),
         around=read_only, raises=1290),
    Case("no INSERT right", [item(1), item(2)], extra=stored(item(1)), user=NO_INSERT,
         raises=1142),
    Case("no SELECT right", [item(1), item(2), item(3)], extra=stored(item(2)), user=NO_SELECT,
         check=one_by_one(3, "(1142, ")),
    Case("no database selected", [item(1), item(2)], database=None, raises=1046,
         check=one_by_one(1, "(1046, ")),
    Case("a missing table", [item(1), item(2)], ddl=[], raises=1146,
         check=one_by_one(1, "(1146, ")),
    Case("a table locked elsewhere", [item(1), item(2)], extra=stored(item(1)),
         around=locked_elsewhere, session=["lock_wait_timeout = 1",
                                           "innodb_lock_wait_timeout = 1"], raises=1205,
         # The SELECT meets the lock and raises: no item goes alone after it.
         check=statements(2)),
    Case("a closed connection", [item(1)], wrap=closed, raises="Error"),
    Case("a writer between the read and the insert", [item(1), item(2), item(3), item(4)],
         wrap=written_elsewhere(item(3, title=u"written elsewhere")), others=[3],
         statements=7),
    Case("a writer storing many between the read and the insert",
         [item(n) for n in range(1, 101)],
         wrap=written_elsewhere(*([item(n) for n in range(5, 101, 5)]
                                  + [item(52, title=u"written elsewhere")])),
         others=list(range(5, 101, 5)) + [52], check=few_statements),
]

# The server's max_allowed_packet: several statements, several SELECTs, none.
PACKETS = [
    Case("rows that need several statements", BIG, around=small_packets,
         extra=stored(*BIG[5:8]),
         check=lambda test, result: test.assertGreater(result.statements, 2)),
    Case("many ids under a small packet", MANY, around=tiny_packets, extra=stored(*MANY[::50])),
    Case("a SELECT's worth of ids under a 1 MiB packet", HUGE, around=small_packets),
    Case("the smallest packet the server allows", [item(1), item(2), item(3)],
         around=smallest_packets, extra=stored(item(2))),
]

# Items that end the call midway: a missing key, a bad value, a broken feed.
FEEDS = [
    Case("an item without public_date midway",
         [item(1), item(2), item(3), item(4, public_date=DELETE), item(5)],
         extra=stored(item(2)), raises=KeyError),
    Case("an item without an id midway", [item(1), item(2), item(9, id=DELETE), item(5)],
         raises=KeyError),
    Case("a title None midway", [item(1), item(2, title=None), item(3)], raises=AttributeError),
    Case("an item that is no mapping", [item(1), 5, item(3)], raises=TypeError),
    Case("a feed that breaks midway", cut_after(item(1), item(2), item(3)),
         extra=stored(item(2)), raises=FeedCut),
]

CASES = MONTHS + TABLE_SHAPES + BEFORE_THE_KEY + SESSIONS + IDS + SERVER + PACKETS + FEEDS


class Outcome(object):
    def __init__(self, printed, tables, error, result, before):
        self.printed, self.tables, self.error, self.result = printed, tables, error, result
        self.before = before

    def seen(self):
        """What store must match: printed text, every table, the exception."""
        error = None if self.error is None else (type(self.error), self.error.args)
        return self.printed, self.tables, error


def literal(value):
    """A value as the printed statement shows it."""
    if isinstance(value, float) and value != value or value in (INF, -INF):
        return str(value)
    con = db.connect()
    try:
        shown = con.literal(value)
    finally:
        con.close()
    return shown.decode("utf-8") if PY3 else shown


class StoreRuns(harness.OneSpider):
    """Runs a case's items through one of the spider's stores."""
    longMessage = True

    def spider_con(self, case, **settings):
        """A connection as the spider opens its own, for the case's account
        and database."""
        args = dict(corvanta.WRITE_MYSQL_ARGS, user=case.user, **settings)
        args.update(case.connect)
        if case.database is None:
            del args["db"]
        else:
            args["db"] = case.database
        con = MySQLdb.connect(**args)
        con.autocommit(True)
        cur = con.cursor()
        if case.mode is not None:
            cur.execute("SET SESSION sql_mode = %s", (case.mode,))
        for setting in case.session:
            cur.execute("SET SESSION " + setting)
        cur.close()
        return con

    def outcome(self, case, method, **kwargs):
        db.fresh_database(SCRATCH, case.ddl)
        before = db.tables(SCRATCH)
        items = case.make_items()
        real = self.spider.con
        error = result = None
        with (case.around or as_it_is)():
            con = self.spider_con(case)
            self.spider.con = case.wrap(con) if case.wrap else con
            try:
                with captured() as out:
                    try:
                        result = getattr(self.spider, method)(items, **kwargs)
                    except Exception as exc:
                        error = exc
            finally:
                self.spider.con = real
                try:
                    con.close()
                except MySQLdb.Error:
                    pass  # closed by the case
        if method == "store":
            if error is None:
                self.assertIs(self.spider.last_store, result, case.name)
            result = self.spider.last_store
        return Outcome(out.text, db.tables(SCRATCH), error, result, before)



class StoreTest(StoreRuns):
    def test_a_connection_reads_its_packet_size_once(self):
        # Two stores on one connection: the second is the SELECT and one
        # INSERT alone, new month and re-run alike.
        db.truncate()
        first, second = [item(n) for n in range(1, 31)], MANY[:300]
        spider = sys.modules["corvanta"].CalendarSpider()
        try:
            self.assertEqual(spider.store(first, quiet=True).statements, 3)
            for items in (second, second):
                self.assertEqual(spider.store(items, quiet=True).statements, 2)
        finally:
            spider.close()

    def test_store_equals_parse_items(self):
        # Every case runs, so that one failure shows the whole table.
        failed = []
        for case in CASES:
            try:
                self.compare(case)
            except AssertionError as exc:
                failed.append("%s: %s" % (case.name, exc))
        if failed:
            self.fail("store differs from parse_items in %d of %d cases:\n\n%s"
                      % (len(failed), len(CASES), "\n\n".join(failed)))

    def compare(self, case):
        expected = self.outcome(case, "parse_items")
        self.assertRaisesAsCaseSays(case, expected)
        got = self.outcome(case, "store")
        self.assertSame(got.seen(), expected.seen(), case.name)
        self.assertAccounted(case, got)
        quiet = self.outcome(case, "store", quiet=True)
        self.assertSame(quiet.seen(), ("",) + expected.seen()[1:], case.name + ", quiet")
        self.assertEqual(self.summary(quiet.result), self.summary(got.result),
                         case.name + ": the result, quiet")
        if case.statements is not None:
            self.assertEqual(got.result.statements, case.statements, case.name + ": statements")
        if case.check:
            case.check(self, got.result)

    def assertSame(self, got, expected, name):
        # The exception first: it tells most of what went otherwise.
        for part in (2, 0, 1):
            self.assertEqual(got[part], expected[part], "%s: %s of store against parse_items"
                             % (name, ("the lines printed", "the rows", "the exception")[part]))

    def assertRaisesAsCaseSays(self, case, outcome):
        # The case shows what it is about: parse_items fails as it should.
        error = outcome.error
        if case.raises is None:
            self.assertIsNone(error, case.name)
        elif isinstance(case.raises, integer_types):
            self.assertIsInstance(error, MySQLdb.Error, case.name)
            self.assertEqual(error.args[0], case.raises, case.name)
        elif isinstance(case.raises, str):
            self.assertIsInstance(error, getattr(MySQLdb, case.raises), case.name)
        else:
            self.assertIs(type(error), case.raises, case.name)

    @staticmethod
    def summary(result):
        return (result.items, result.stored, result.duplicates, result.refused,
                result.stored_ids, result.duplicate_ids, result.refusals, result.in_doubt,
                result.statements)

    def assertAccounted(self, case, outcome):
        result, name = outcome.result, case.name
        self.assertEqual(result.items, result.stored + result.duplicates + result.refused, name)
        self.assertEqual(result.stored, len(result.stored_ids), name)
        self.assertEqual(result.duplicates, len(result.duplicate_ids), name)
        self.assertEqual(result.refused, len(result.refusals), name)
        if outcome.error is None:
            self.assertEqual(result.items, len(list(case.make_items())), name)
        # Every refusal here is the server's answer or the client's: nothing in doubt.
        self.assertEqual((result.in_doubt, result.in_flight), ([], []),
                         name + ": (in_doubt, in_flight) after nothing was left in flight")
        # Rows, not ids: a table without a unique id holds an id twice.
        gained = (collections.Counter(r[0] for r in outcome.tables.get(TABLE_NAME, []))
                  - collections.Counter(r[0] for r in outcome.before.get(TABLE_NAME, []))
                  - collections.Counter(case.others))
        self.assertEqual(sorted(server_id(i) for i in result.stored_ids),
                         sorted(gained.elements()), name)
        lines = outcome.printed.splitlines()
        self.assertEqual([l[len("duplicate: "):] for l in lines if l.startswith("duplicate: ")],
                         [str(i) for i in result.duplicate_ids], name)
        statements = [l for l in lines if l.startswith(INSERT_HEAD)]
        self.assertEqual(len(statements), len(result.refusals), name)
        self.assertEqual(len(lines), len(statements) + len(result.duplicate_ids), name)
        for line, (refused_id, reason) in zip(statements, result.refusals):
            self.assertTrue(line.startswith(INSERT_HEAD + "(" + literal(refused_id) + ", "),
                            (name, line, refused_id))
            self.assertRegex(reason, r"^\w+: [^\n]*$", name)


def deleted_after_select(item_id):
    """A connection wrapper: once store's SELECT has read the stored rows,
    another session deletes the row of item_id."""
    def wrap(con):
        def delete(number, statement):
            if "information_schema" in str(statement):
                other = db.connect(db=SCRATCH)
                try:
                    other.cursor().execute("DELETE FROM %s WHERE id = %%s" % TABLE_NAME,
                                           (item_id,))
                    other.commit()
                finally:
                    other.close()
        return ConnectionSpy(con, after={"cursor.execute": delete})
    return wrap


def generated(rows):
    """The values of the last column (the generated one) of the new rows."""
    return [r[-1] for r in rows if r[0] not in (2, 4)]


class DifferenceTest(StoreRuns):
    """Where one statement cannot equal many: values the server makes per
    statement or per insert tried, and a row another session deletes
    between the SELECT and the insert. Everything else stays as
    parse_items has it."""

    ITEMS = [item(n) for n in range(1, 7)]
    KNOWN = stored(item(2), item(4))

    def test_values_the_server_generates(self):
        cases = [
            # A refused duplicate insert still takes an AUTO_INCREMENT value.
            ("AUTO_INCREMENT", [table(extra=["`n` BIGINT NOT NULL AUTO_INCREMENT",
                                             "UNIQUE KEY (`n`)"])],
             lambda got, expected: (got, [3, 4, 5, 6], expected, [3, 5, 7, 8])),
            # So does a NEXTVAL.
            ("NEXTVAL", ["CREATE SEQUENCE numbers",
                         table(extra=["`n` BIGINT NOT NULL DEFAULT (NEXTVAL(numbers))"])],
             lambda got, expected: (got, [3, 4, 5, 6], expected, [3, 5, 7, 8])),
            # NOW(6) is one value per statement: the batch's rows share it.
            ("NOW(6)", [table(extra=["`at` DATETIME(6) NOT NULL DEFAULT NOW(6)"])],
             lambda got, expected: (len(set(got)), 1, len(set(expected)), 4)),
        ]
        for name, ddl, shown in cases:
            case = Case(name, self.ITEMS, ddl=ddl, extra=self.KNOWN)
            expected = self.outcome(case, "parse_items")
            got = self.outcome(case, "store")
            self.assertEqual(got.printed, expected.printed, name)
            self.assertIsNone(got.error, name)
            self.assertEqual([r[:-1] for r in got.tables[TABLE_NAME]],
                             [r[:-1] for r in expected.tables[TABLE_NAME]], name)
            store_seen, store_wanted, one_seen, one_wanted = shown(
                generated(got.tables[TABLE_NAME]), generated(expected.tables[TABLE_NAME]))
            self.assertEqual((store_seen, one_seen), (store_wanted, one_wanted), name)
            self.assertEqual(got.result.statements, 3, name)

    def test_a_row_deleted_after_the_select(self):
        # The stored row read by the SELECT is trusted: store reports it as a
        # duplicate though it is gone by the time of the insert (one insert
        # per item would have stored it); a re-run stores it.
        case = Case("a row deleted", self.ITEMS, extra=self.KNOWN, wrap=deleted_after_select(2))
        got = self.outcome(case, "store")
        self.assertIsNone(got.error)
        self.assertEqual(got.printed, "duplicate: 2\nduplicate: 4\n")
        self.assertEqual(got.result.duplicate_ids, [2, 4])
        self.assertEqual(sorted(r[0] for r in got.tables[TABLE_NAME]), [1, 3, 4, 5, 6])
        con = self.spider_con(case)
        real, self.spider.con = self.spider.con, con
        try:
            with captured() as out:
                again = self.spider.store(self.ITEMS)
        finally:
            self.spider.con = real
            con.close()
        self.assertEqual(again.stored_ids, [2])
        self.assertEqual(sorted(r[0] for r in db.tables(SCRATCH)[TABLE_NAME]), list(range(1, 7)))


class SelectErrorTest(harness.OneSpider):
    """An error of the SELECT other than one that makes a batch impossible
    (no table, no right, no database) is raised as an insert's would be,
    with nothing written and no item sent alone after it: it may pass, and
    the caller retries."""

    ITEMS = [item(1), item(2), item(3)]
    CASES = [
        # A lock wait: the table locked by another session.
        ("a lock wait", locked_elsewhere, ["lock_wait_timeout = 1"], 1205),
        # A server error of the SELECT alone: the inserts examine no rows.
        ("a SELECT over max_join_size", as_it_is, ["max_join_size = 1"], 1104),
    ]

    def test_raised_with_nothing_written(self):
        for name, around, session, errno in self.CASES:
            db.fresh_database(SCRATCH, [table()] + stored(*[item(n) for n in range(2, 40)]))
            before = db.tables(SCRATCH)
            con = MySQLdb.connect(**dict(corvanta.WRITE_MYSQL_ARGS, db=SCRATCH))
            real, self.spider.con = self.spider.con, con
            try:
                con.autocommit(True)
                for setting in session:
                    con.cursor().execute("SET SESSION " + setting)
                with around():
                    with captured() as out:
                        with self.assertRaises(MySQLdb.Error) as caught:
                            self.spider.store(self.ITEMS)
            finally:
                self.spider.con = real
                con.close()
            self.assertEqual(caught.exception.args[0], errno, name)
            result = self.spider.last_store
            self.assertEqual(out.text, "", name)
            self.assertEqual(db.tables(SCRATCH), before, name)
            # The packet size and the SELECT: no insert followed.
            self.assertEqual(result.statements, 2, name)
            self.assertEqual((result.items, result.one_by_one, result.one_by_one_reason,
                              result.in_doubt, result.in_flight), (0, 0, None, [], []), name)


class InDoubtTest(harness.OneSpider):
    """A batch cut off while the server holds it: what the server did with
    it is unknown, so store names every id of it as in doubt, and no row
    appears that store neither stored nor named."""

    ITEMS = [item(n) for n in range(1, 21)]
    LOCKED = 12

    def setUp(self):
        db.fresh_database(SCRATCH, [table()] + stored(item(3)))
        self.blocker = db.connect(db=SCRATCH)
        self.addCleanup(self.blocker.close)
        # An uncommitted row: the spider's insert of this id waits for it.
        self.blocker.cursor().execute(INSERT_SQL, insert_params(item(self.LOCKED)))

    def spider_con(self, **settings):
        con = MySQLdb.connect(**dict(corvanta.WRITE_MYSQL_ARGS, db=SCRATCH, **settings))
        con.autocommit(True)
        self.addCleanup(con.close)
        return con

    def watch(self, then=None):
        """A thread that notes the ids in flight once store has sent an
        insert holding the locked id, then calls then(); the list it fills."""
        seen = []

        def run():
            deadline = time.time() + 10
            while time.time() < deadline:
                result = getattr(self.spider, "last_store", None)
                flight = list(result.in_flight) if result is not None else []
                if self.LOCKED in flight:
                    seen.extend(flight)
                    break
                time.sleep(0.01)
            if then is not None:
                then()

        watcher = threading.Thread(target=run)
        watcher.start()
        self.addCleanup(watcher.join)
        return watcher, seen

    def settle(self, thread_id):
        """Let the locked row go; wait until the server is done with the
        statement of the connection thread_id."""
        self.blocker.rollback()
        deadline = time.time() + 20
        while db.query("SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                       " WHERE ID = %s AND COMMAND = 'Query'", (thread_id,))[0][0]:
            self.assertLess(time.time(), deadline)
            time.sleep(0.05)

    def assertInDoubt(self, result, seen):
        ids = [it["id"] for it in self.ITEMS]
        self.assertIn(self.LOCKED, seen)
        self.assertEqual(result.in_doubt, [i for i in seen if i not in result.stored_ids])
        self.assertEqual(result.in_flight, [])
        self.assertEqual(result.items, result.stored + result.duplicates + result.refused)
        # An id is decided or in doubt, never both.
        decided = result.stored_ids + result.duplicate_ids + [r[0] for r in result.refusals]
        self.assertEqual(len(set(decided + result.in_doubt)), len(decided + result.in_doubt))
        self.assertTrue(set(decided + result.in_doubt) <= set(ids))
        self.assertTrue(set(result.duplicate_ids) <= set([3]))
        gained = set(r[0] for r in db.tables(SCRATCH)[TABLE_NAME]) - set([3])
        self.assertTrue(gained <= set(result.stored_ids) | set(result.in_doubt),
                        sorted(gained - set(result.stored_ids)))
        self.assertTrue(set(result.stored_ids) <= gained)

    def assertPrinted(self, text, result):
        # The stored id 3 may be reported before the batch went out, or not
        # at all; nothing else is printed.
        self.assertEqual(text, "".join("duplicate: %d\n" % i for i in result.duplicate_ids))

    def test_lost_connection(self):
        con = self.spider_con(read_timeout=1)
        real, self.spider.con = self.spider.con, con
        self.addCleanup(setattr, self.spider, "con", real)
        watcher, seen = self.watch()
        with captured() as out:
            with self.assertRaises(MySQLdb.OperationalError) as caught:
                self.spider.store(self.ITEMS)
        watcher.join()
        self.assertEqual(caught.exception.args[0], 2013)
        result = self.spider.last_store
        self.assertPrinted(out.text, result)
        self.assertEqual(result.thread_id, con.thread_id())
        self.settle(result.thread_id)
        self.assertInDoubt(result, seen)

    def test_an_id_stored_before_is_never_in_doubt(self):
        # The stored id 3 goes alone (its row differs) and waits for a row
        # lock until the read times out: whatever the server did with that
        # insert, the row was there before.
        self.blocker.rollback()
        self.blocker.cursor().execute("SELECT * FROM %s WHERE id = 3 FOR UPDATE" % TABLE_NAME)
        con = self.spider_con(read_timeout=1)
        real, self.spider.con = self.spider.con, con
        self.addCleanup(setattr, self.spider, "con", real)
        with captured() as out:
            with self.assertRaises(MySQLdb.OperationalError) as caught:
                self.spider.store([item(1), item(3, title=u"changed"), item(4)])
        self.assertEqual(caught.exception.args[0], 2013)
        result = self.spider.last_store
        self.assertEqual(out.text, "")
        self.assertEqual((result.stored_ids, result.in_doubt, result.in_flight), ([1], [], []))
        self.settle(result.thread_id)

    def test_signal(self):
        class Interrupted(Exception):
            pass

        def interrupt(signum, frame):
            raise Interrupted(signum)

        previous = signal.signal(signal.SIGALRM, interrupt)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        con = self.spider_con()
        real, self.spider.con = self.spider.con, con
        self.addCleanup(setattr, self.spider, "con", real)

        def alarm_then_release():
            os.kill(os.getpid(), signal.SIGALRM)
            time.sleep(0.5)
            self.blocker.rollback()

        watcher, seen = self.watch(alarm_then_release)
        with captured() as out:
            with self.assertRaises(Interrupted):
                self.spider.store(self.ITEMS)
        watcher.join()
        result = self.spider.last_store
        self.assertPrinted(out.text, result)
        self.assertEqual(result.thread_id, con.thread_id())
        self.settle(result.thread_id)
        self.assertInDoubt(result, seen)


class ConflictTest(harness.OneSpider):
    """A batch that ends in a deadlock (on a cluster, a certification
    conflict) is raised as the client's error, not replayed as a refused
    row: the server rolled it back whole, so none of its ids is stored or in
    doubt, and a re-run finds the other writer's rows as duplicates."""

    # 1 to 3 go in a first batch, the id as text alone, 5 to 20 in a second
    # batch that waits at LOCKED for the other writer, which then asks for a
    # row the batch holds. The other writer has written more rows, so the
    # server picks the spider's batch as the victim.
    ITEMS = [item(1), item(2), item(3), item(u"4")] + [item(n) for n in range(5, 21)]
    LOCKED, ASKED = 15, 6
    HEAVY = [item(n) for n in range(1000, 1200)]

    def setUp(self):
        db.fresh_database(SCRATCH, [table()])
        self.other = db.connect(db=SCRATCH)
        self.addCleanup(self.other.close)
        cur = self.other.cursor()
        for it in self.HEAVY + [item(self.LOCKED, title=u"written elsewhere")]:
            cur.execute(INSERT_SQL, insert_params(it))
        self.con = MySQLdb.connect(**dict(corvanta.WRITE_MYSQL_ARGS, db=SCRATCH))
        self.con.autocommit(True)
        self.addCleanup(self.con.close)
        real, self.spider.con = self.spider.con, self.con
        self.addCleanup(setattr, self.spider, "con", real)

    def wait_for_lock_wait(self, thread_id):
        # The server refreshes this table only when it has not been read for
        # 0.1 s: a faster poll sees it never change.
        deadline = time.time() + 20
        while (thread_id, b"LOCK WAIT") not in [(r[0], bytes(r[1])) for r in db.query(
                "SELECT trx_mysql_thread_id, CAST(trx_state AS BINARY)"
                " FROM information_schema.INNODB_TRX")]:
            self.assertLess(time.time(), deadline)
            time.sleep(0.2)

    def test_a_deadlocked_batch_is_raised(self):
        asked = []

        def cross():
            self.wait_for_lock_wait(self.con.thread_id())
            cur = self.other.cursor()
            cur.execute(INSERT_SQL, insert_params(item(self.ASKED, title=u"written elsewhere")))
            asked.append(self.ASKED)
            self.other.commit()

        writer = threading.Thread(target=cross)
        writer.start()
        self.addCleanup(writer.join)
        with captured() as out:
            with self.assertRaises(MySQLdb.OperationalError) as caught:
                self.spider.store(self.ITEMS)
        writer.join()
        self.assertEqual(caught.exception.args[0], 1213)
        self.assertEqual(asked, [self.ASKED])
        result = self.spider.last_store
        self.assertEqual(out.text, "")
        self.assertEqual(result.stored_ids, [1, 2, 3, u"4"])
        self.assertEqual((result.items, result.stored, result.duplicates, result.refused),
                         (4, 4, 0, 0))
        self.assertEqual((result.in_doubt, result.in_flight), ([], []))
        # The packet size, the SELECT, the first batch, the id alone, the
        # deadlocked batch: no diagnostics and no item sent alone after it.
        self.assertEqual(result.statements, 5)
        ids = sorted(r[0] for r in db.tables(SCRATCH)[TABLE_NAME])
        self.assertEqual(ids, [1, 2, 3, 4, self.ASKED, self.LOCKED]
                         + [it["id"] for it in self.HEAVY])
        # The retry: what the other writer stored comes back as duplicates.
        with captured() as out:
            again = self.spider.store(self.ITEMS)
        self.assertEqual(out.text, "".join("duplicate: %d\n" % n for n in (1, 2, 3, 4, 6, 15)))
        self.assertEqual(again.stored_ids,
                         [n for n in range(5, 21) if n not in (self.ASKED, self.LOCKED)])
        self.assertEqual(again.duplicate_ids, [1, 2, 3, u"4", self.ASKED, self.LOCKED])
        self.assertEqual(again.refused, 0)
        rows = dict((r[0], r) for r in db.tables(SCRATCH)[TABLE_NAME])
        self.assertEqual(rows[self.LOCKED][3], b"written elsewhere")


if __name__ == "__main__":
    unittest.main()
