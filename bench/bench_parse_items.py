# -*- coding: utf-8 -*-
"""Stores N calendar items through CalendarSpider.parse_items and through the
same loop written in Python over MySQLdb, against one private MariaDB.

The two take turns, a tenth of the items at a time, over several rounds, and
the best round of each is compared, so that the server's own noise cancels
out. Prints both times and the ratio (module / Python); at most 1.10 is the
target.

Then the re-run: the same N items collected again, every insert refused as a
duplicate (the lines printed go to a sink). The module's connection commits
each statement itself; the Python loop commits each insert and rolls back
each refusal, as the module used to. At most 0.70 is the target.

A second figure takes the server out: the spider's connection and the
loop's are replaced by do-nothing objects, so that only the per-item work of
the two loops is left (names, calls, the statement, the exception checks).
It has no target; it shows where a storage ratio comes from.

Runs on the interpreter it is started with, importing the modules from
$MODULE_DIR, else build/ for Python 2 and build-py3/ for Python 3:

    /usr/bin/python2.7 bench/bench_parse_items.py [N] [ROUNDS]
    /usr/bin/python3 bench/bench_parse_items.py [N] [ROUNDS]
"""
from __future__ import print_function

import os
import sys
import timeit

import benchenv
from row_shape import INSERT_SQL, TABLE, insert_params  # noqa: E402 (benchenv finds it)
from suite import integer_types  # noqa: E402

TARGET = 1.10
RERUN_TARGET = 0.70
NULL_ROUNDS = 20
CHUNKS = 10

# The server's error for a table that is not there: not a refusal of one item.
NO_SUCH_TABLE = 1146
# The server's duplicate keys; any other numbered IntegrityError refuses
# the statement.
DUPLICATE_KEYS = (1062, 1586)
INF = float("inf")

IntegrityError = ProgrammingError = None


def non_finite(value):
    """A float the client cannot write as a number (NaN and both infinities)."""
    return isinstance(value, float) and not -INF < value < INF


class PythonSpider(object):
    """The peer: parse_items as a Python programmer would write it over a
    connection with the client's default (autocommit off): a commit per
    insert, a rollback per refused item, the same handling of refusals."""

    def __init__(self, con):
        self.con = con

    def parse_items(self, items):
        cursor = self.con.cursor()
        for item in items:
            params = insert_params(item)
            if any(map(non_finite, params)):
                print(self.statement(params))
                continue
            try:
                cursor.execute(INSERT_SQL, params)
            except IntegrityError as exc:
                number = exc.args[0] if exc.args else None
                if isinstance(number, integer_types) and number not in DUPLICATE_KEYS:
                    print(self.statement(params))
                else:
                    print("duplicate:", params[0])
                self.con.rollback()
                continue
            except ProgrammingError as exc:
                if exc.args and exc.args[0] == NO_SUCH_TABLE:
                    raise
                print(self.statement(params))
                self.con.rollback()
                continue
            self.con.commit()
        cursor.close()

    def statement(self, params):
        shown = []
        for value in params:
            if non_finite(value):
                shown.append(str(value))
                continue
            literal = self.con.literal(value)
            if not isinstance(literal, str):
                literal = literal.decode(self.con.encoding)
            shown.append(literal)
        return INSERT_SQL % tuple(shown)


class NullCursor(object):
    """Takes a cursor's calls and does nothing. Builtins rather than Python
    methods, so that the stand-ins cost next to nothing beside the loops."""

    def __init__(self):
        self.execute = slice  # (statement, parameters): a small object, dropped
        self.close = tuple


class NullConnection(object):
    encoding = "utf8"

    def __init__(self):
        self.cursor = NullCursor
        self.commit = self.rollback = tuple
        self.literal = str


def timed(fn):
    began = timeit.default_timer()
    fn()
    return timeit.default_timer() - began


def one_round(spider, peer, items, peer_items, r, sink=None):
    """Seconds each loop took over its N items in CHUNKS slices, taking
    turns slice by slice (and who goes first), so that a busy moment of the
    server or the machine falls on both alike. With a sink, what the loops
    print goes there while they are timed."""
    n = len(items)
    step = max(1, n // CHUNKS)
    took = {"module": 0.0, "python": 0.0}
    for k, start in enumerate(range(0, n, step)):
        pair = [("module", spider.parse_items, items[start:start + step]),
                ("python", peer.parse_items, peer_items[start:start + step])]
        if (r + k) % 2:
            pair.reverse()
        for name, store, chunk in pair:
            real_stdout = sys.stdout
            sys.stdout = sink or real_stdout
            try:
                took[name] += timed(lambda: store(chunk))
            finally:
                sys.stdout = real_stdout
    return took


def check_stored(db, table, expected, when):
    stored = db.query("SELECT COUNT(*) FROM " + table)[0][0]
    if stored != expected:
        raise SystemExit("%d rows %s, not %d" % (stored, when, expected))


def with_server(db, spider, peer, items, peer_items, rounds, table):
    """Best round of each loop, each round on an empty table; their ids
    differ, so they share the table."""
    module_runs, python_runs = [], []
    for r in range(rounds):
        db.query("TRUNCATE TABLE " + table)
        took = one_round(spider, peer, items, peer_items, r)
        check_stored(db, table, 2 * len(items), "stored")
        module_runs.append(took["module"])
        python_runs.append(took["python"])
        print("round %d: module %.3f s, python %.3f s" % (r + 1, took["module"], took["python"]))
    return min(module_runs), min(python_runs)


def rerun(db, spider, peer, items, peer_items, rounds, table):
    """Best round of each loop over items already stored, so that the server
    refuses every insert; the duplicate lines are not timed to a terminal."""
    module_runs, python_runs = [], []
    sink = open(os.devnull, "w")
    try:
        for r in range(rounds):
            took = one_round(spider, peer, items, peer_items, r, sink)
            module_runs.append(took["module"])
            python_runs.append(took["python"])
            print("re-run round %d: module %.3f s, python %.3f s"
                  % (r + 1, took["module"], took["python"]))
    finally:
        sink.close()
    check_stored(db, table, 2 * len(items), "after the re-run")
    return min(module_runs), min(python_runs)


def without_server(spider, items):
    """Best times of both loops over do-nothing client objects."""
    real_con = spider.con
    spider.con = NullConnection()
    peer = PythonSpider(NullConnection())
    try:
        best_m = min(timed(lambda: spider.parse_items(items)) for _ in range(NULL_ROUNDS))
        best_p = min(timed(lambda: peer.parse_items(items)) for _ in range(NULL_ROUNDS))
    finally:
        spider.con = real_con
    return best_m, best_p


def main():
    global IntegrityError, ProgrammingError
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    harness = benchenv.use_harness()
    db, _api = harness.start_all()
    import MySQLdb
    import corvanta
    IntegrityError, ProgrammingError = corvanta.IntegrityError, corvanta.ProgrammingError

    print(benchenv.header(corvanta))
    items = harness.events_for(1504195200, 1506787200, count=n)
    # The same texts under other ids: a window of the same length elsewhere.
    peer_items = harness.events_for(1506787200, 1509379200, count=n)
    spider = corvanta.CalendarSpider()
    peer_con = MySQLdb.connect(**corvanta.WRITE_MYSQL_ARGS)
    try:
        peer = PythonSpider(peer_con)
        best_m, best_p = with_server(db, spider, peer, items, peer_items, rounds, TABLE)
        # The last round left both sets stored.
        rerun_m, rerun_p = rerun(db, spider, peer, items, peer_items, rounds, TABLE)
        null_m, null_p = without_server(spider, items)
    finally:
        spider.close()
        peer_con.close()
    print("items: %d, rounds: %d" % (n, rounds))
    print("best module: %.3f s (%.1f us/item)" % (best_m, best_m / n * 1e6))
    print("best python: %.3f s (%.1f us/item)" % (best_p, best_p / n * 1e6))
    print("do-nothing client, best of %d: module %.2f us/item, python %.2f us/item, "
          "ratio %.3f" % (NULL_ROUNDS, null_m / n * 1e6, null_p / n * 1e6, null_m / null_p))
    print("best re-run module: %.3f s (%.1f us/item)" % (rerun_m, rerun_m / n * 1e6))
    print("best re-run python: %.3f s (%.1f us/item)" % (rerun_p, rerun_p / n * 1e6))
    print("ratio storage module/python: %.3f (target <= %.2f)" % (best_m / best_p, TARGET))
    print("ratio re-run module/python: %.3f (target <= %.2f)"
          % (rerun_m / rerun_p, RERUN_TARGET))


if __name__ == "__main__":
    main()
