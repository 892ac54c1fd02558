# -*- coding: utf-8 -*-
"""Storing a month over a slow link: CalendarSpider.store against the two
statements a hand-written store needs (the floor) and against parse_items
(one statement per item), through a loopback proxy that delays each
direction by half the round trip (bench/delay_proxy.py), at round trips of
0, 2 and 10 ms; one month of 300 and of 3,000 events, each into an empty
table (new) and again once all are stored (re-run).

The floor is plain MySQLdb in autocommit mode: one SELECT of the items'
ids, then one multi-row INSERT of the new rows (none on a re-run).

Round trips are counted three ways: the store's own `statements`, the
server's Questions (read before and after on a direct connection), and the
proxy's count of client requests. "0 ms" is the proxy adding no delay; a
line per round trip shows what a SELECT 1 through it really takes (the
proxy's own hops cost a few tenths of a millisecond).

Then corvanta-collect backfilling four months of the stand-in's events
(BACKFILL_EVENTS a month) with MySQL through the proxy, at 10 ms against
0 ms.

Each way runs up to ROUNDS times per case (three times as often when a
run takes under QUICK seconds), alternating with the others, fewer once its
runs of the case have taken BUDGET seconds (parse_items at 10 ms runs once);
the best run counts. Asserts nothing; the targets are printed beside the
figures: at 10 ms and 3,000 events, store within 1.5 times the floor for
new rows and 3 times for a re-run, in at most 4 round trips; at 0 ms,
store no slower than parse_items; the backfill at 10 ms within 2 times the
same at 0 ms.

    /usr/bin/python2.7 bench/bench_store_link.py [ROUNDS]
    /usr/bin/python3 bench/bench_store_link.py [ROUNDS]
"""
from __future__ import print_function

import calendar
import os
import re
import subprocess
import sys
import timeit

import benchenv
from delay_proxy import DelayProxy
from row_shape import INSERT_SQL, insert_params  # noqa: E402 (benchenv finds it)

SIZES = (300, 3000)
ROUND_TRIPS_MS = (0, 2, 10)
ROUNDS = 3
BUDGET = 4.0
# A way whose runs take less than QUICK seconds runs QUICK_ROUNDS times as
# often: its figures are the noisiest and cost next to nothing.
QUICK, QUICK_ROUNDS = 0.25, 3
PINGS = 21
# The month stored, and the months the command backfills.
YEAR, MONTH = 2017, 9
BACKFILL = ("2017-09", "2017-12")
BACKFILL_EVENTS = 300  # a month, as the stand-in generates them

# (events, new or re-run, round trip in ms): the target of store/floor.
FLOOR_TARGETS = {(3000, "new", 10): 1.5, (3000, "re-run", 10): 3.0}
ROUND_TRIP_TARGET = 4
BACKFILL_TARGET = 2.0

ID_SPACING = 100000
INDICATORS = (
    "Nonfarm Payrolls", "Core Consumer Price Index y/y", "Manufacturing PMI (Final)",
    "Retail Sales m/m", "Unemployment Rate", "Trade Balance (Adjusted)",
    "Interest Rate Decision", "GDP Growth Rate q/q (2nd Est.)", "Industrial Production m/m",
    "Crude Oil Inventories", "Business Confidence Index", "Building Permits (Prel.)",
)
COUNTRIES = (
    "United States", "Euro Zone", "China", "Japan", "Germany", "United Kingdom",
    "France", "Canada", "Australia", "Switzerland", "Brazil", u"Côte d'Ivoire",
    u"Türkiye", "South Korea",
)

timer = timeit.default_timer


def month_events(n, year=YEAR, month=MONTH):
    """n events of the month, ids and times as the service gives them,
    titles of about 40 characters."""
    start = calendar.timegm((year, month, 1, 0, 0, 0))
    end = calendar.timegm((year + month // 12, month % 12 + 1, 1, 0, 0, 0))
    abbr = calendar.month_abbr[month]
    items = []
    for i in range(n):
        country = COUNTRIES[i % len(COUNTRIES)]
        items.append({
            "id": start * ID_SPACING + i,
            "public_date": start + (end - start) * (2 * i + 1) // (2 * n),
            "title": u"%s (%s) #%d %s" % (INDICATORS[i % len(INDICATORS)], abbr, i,
                                         country.split()[0][:2].upper()),
            "country": country,
            "importance": 1 + i % 3,
            "actual": None,
            "forecast": "%d.%d%%" % (i % 5, i % 10),
            "previous": "",
        })
    return items


class Floor(object):
    """The two statements: the stored ids, then the new rows in one INSERT."""

    def __init__(self, con):
        self.con = con
        self.insert = INSERT_SQL.split(" VALUES ")[0].encode("ascii") + b" VALUES "

    def store(self, items):
        cursor = self.con.cursor()
        cursor.execute("SELECT id FROM finance_calendar_global WHERE id IN (%s)"
                       % ",".join("%d" % it["id"] for it in items))
        stored = set(row[0] for row in cursor.fetchall())
        rows = [self.con.literal(insert_params(it)) for it in items if it["id"] not in stored]
        statements = 1
        if rows:
            cursor.execute(self.insert + b",".join(rows))
            statements += 1
        cursor.close()
        return statements


class Server(object):
    """A direct root connection (the unix socket, no delay): the server's
    statement count, the table emptied and counted."""

    TABLE = "spider_data.finance_calendar_global"

    def __init__(self, db):
        self.con = db.connect(db="spider_data")
        self.con.autocommit(True)
        self.cursor = self.con.cursor()
        first = self.questions()
        self.own = self.questions() - first  # what reading it costs

    def questions(self):
        self.cursor.execute("SHOW GLOBAL STATUS LIKE 'Questions'")
        return int(self.cursor.fetchall()[0][1])

    def statements(self, before):
        """The statements sent by others since questions() said before."""
        return self.questions() - before - self.own

    def empty(self):
        self.cursor.execute("TRUNCATE TABLE " + self.TABLE)

    def rows(self):
        self.cursor.execute("SELECT COUNT(*) FROM " + self.TABLE)
        return self.cursor.fetchall()[0][0]


class Way(object):
    """One way of storing: its best run of the case, and that run's round trips."""

    def __init__(self, name, run):
        self.name, self.run = name, run
        self.reset()

    def reset(self):
        self.best = self.own = self.server = self.proxy = None
        self.spent, self.runs, self.note = 0.0, 0, ""


def measure(way, items, server, proxy):
    before_q, before_x = server.questions(), proxy.exchanges()
    began = timer()
    own = way.run(items)
    took = timer() - began
    after_x = proxy.exchanges()
    way.spent += took
    way.runs += 1
    if way.best is None or took < way.best:
        way.best = took
    way.own, way.server, way.proxy = own, server.statements(before_q), after_x - before_x


def quietly(fn):
    """fn with what it prints sent nowhere (the duplicate lines of a re-run)."""
    sink = open(os.devnull, "w")

    def run(items):
        real, sys.stdout = sys.stdout, sink
        try:
            return fn(items)
        finally:
            sys.stdout = real
    return run


def one_case(ways, items, kind, server, proxy, rounds):
    for way in ways:
        way.reset()
    for r in range(rounds * QUICK_ROUNDS):
        turn = ways[r % len(ways):] + ways[:r % len(ways)]
        for way in turn:
            if r and (way.spent >= BUDGET or (r >= rounds and way.best >= QUICK)):
                continue
            if kind == "new":
                server.empty()
            measure(way, items, server, proxy)
            if server.rows() != len(items):
                way.note = " (%d rows stored, not %d)" % (server.rows(), len(items))


def shown(way):
    if way.best is None:
        return "%s -" % way.name
    trips = "server %d, proxy %d" % (way.server, way.proxy)
    if way.own is not None:
        trips = "own %d, %s" % (way.own, trips)
    return "%s %.4f s (best of %d; %s)%s" % (way.name, way.best, way.runs, trips, way.note)


def target(limit, fmt="%.2f"):
    return (" (target <= " + fmt + ")") % limit if limit is not None else ""


def ping(con):
    """The median time of a SELECT 1 on con: the link's real round trip."""
    cursor = con.cursor()
    took = []
    for _ in range(PINGS):
        began = timer()
        cursor.execute("SELECT 1")
        cursor.fetchall()
        took.append(timer() - began)
    cursor.close()
    return sorted(took)[len(took) // 2]


def store_way(spider):
    def run(items):
        result = spider.store(items, quiet=True)
        run.result = result
        return result.statements
    run.result = None
    return run


def storage(corvanta, MySQLdb, db, proxy, server, rounds):
    def proxied():
        con = MySQLdb.connect(**dict(corvanta.WRITE_MYSQL_ARGS, host="127.0.0.1",
                                     port=proxy.port))
        con.autocommit(True)
        return con

    spider = corvanta.CalendarSpider()
    spider.con.close()
    spider.con = proxied()
    floor_con = proxied()
    floor = Way("floor", Floor(floor_con).store)
    store_run = store_way(spider)
    store = Way("store", store_run)
    parse = Way("parse_items", quietly(lambda items: spider.parse_items(items)))
    ways = [floor, store, parse]
    try:
        for n in SIZES:
            items = month_events(n)
            for ms in ROUND_TRIPS_MS:
                proxy.set_round_trip(ms / 1000.0)
                if n == SIZES[0]:
                    print("link, %d ms: SELECT 1 through the proxy takes %.2f ms (median of %d)"
                          % (ms, ping(floor_con) * 1000, PINGS))
                for kind in ("new", "re-run"):
                    if kind == "re-run" and server.rows() != n:
                        server.empty()
                        Floor(server.con).store(items)
                    one_case(ways, items, kind, server, proxy, rounds)
                    label = "%d %s, %d ms" % (n, kind, ms)
                    print("%s: %s" % (label, "; ".join(shown(w) for w in ways)))
                    if store_run.result is not None:
                        res = store_run.result
                        print("  store result: items %d, stored %d, duplicates %d, refused %d"
                              % (res.items, res.stored, res.duplicates, res.refused))
                    report(label, n, kind, ms, floor, store, parse)
    finally:
        spider.close()
        floor_con.close()


def report(label, n, kind, ms, floor, store, parse):
    if store.best is None:
        return
    key = (n, kind, ms)
    print("ratio store/floor, %s: %.2f%s"
          % (label, store.best / floor.best, target(FLOOR_TARGETS.get(key), "%.1f")))
    if parse.best is not None:
        print("ratio store/parse_items, %s: %.4f%s"
              % (label, store.best / parse.best, target(1.0 if ms == 0 else None)))
    if ms == ROUND_TRIPS_MS[-1]:
        limit = "; target <= %d" % ROUND_TRIP_TARGET if n == SIZES[-1] else ""
        print("round trips store, %d %s, %d ms: %d (server %d%s)"
              % (n, kind, ms, store.own, store.server, limit))


TOTAL = re.compile(r"^total: .*\bstored=(\d+)", re.M)


def backfill(db, api, proxy, server, rounds):
    from collect_command import COLLECT
    from suite import as_text, child_environ
    api.set_reply(count=BACKFILL_EVENTS)
    env = child_environ({"TZ": "UTC", "CORVANTA_MYSQL_HOST": "127.0.0.1",
                         "MYSQL_TCP_PORT": str(proxy.port)})
    best = {}
    for ms in ROUND_TRIPS_MS[0], ROUND_TRIPS_MS[-1]:
        proxy.set_round_trip(ms / 1000.0)
        spent, runs = 0.0, 0
        for r in range(rounds):
            if r and spent >= BUDGET:
                break
            runs += 1
            server.empty()
            before_q, before_x = server.questions(), proxy.exchanges()
            began = timer()
            proc = subprocess.Popen([COLLECT] + list(BACKFILL), stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=env, close_fds=True)
            out, err = proc.communicate()
            took = timer() - began
            trips = (server.statements(before_q), proxy.exchanges() - before_x)
            spent += took
            if proc.returncode != 0:
                print("backfill at %d ms failed (%s): %s" % (ms, proc.returncode,
                                                             as_text(err).strip()[-300:]))
                return
            total = TOTAL.search(as_text(out))
            if ms not in best or took < best[ms][0]:
                best[ms] = (took, trips, total.group(1) if total else "?", server.rows())
        took, trips, stored, rows = best[ms]
        print("backfill %s..%s, %d events a month, %d ms: %.3f s (best of %d; stored=%s, %d rows;"
              " server %d statements, proxy %d requests)"
              % (BACKFILL[0], BACKFILL[1], BACKFILL_EVENTS, ms, took, runs, stored, rows,
                 trips[0], trips[1]))
    slow, fast = best[ROUND_TRIPS_MS[-1]][0], best[ROUND_TRIPS_MS[0]][0]
    print("ratio backfill 4 months, %d ms/%d ms: %.2f%s"
          % (ROUND_TRIPS_MS[-1], ROUND_TRIPS_MS[0], slow / fast, target(BACKFILL_TARGET)))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else ROUNDS
    harness = benchenv.use_harness()
    db, api = harness.start_all()
    import MySQLdb
    import corvanta
    print(benchenv.header(corvanta))
    proxy = DelayProxy(db.socket)
    server = Server(db)
    began = timer()
    try:
        storage(corvanta, MySQLdb, db, proxy, server, rounds)
        backfill(db, api, proxy, server, rounds)
    finally:
        server.con.close()
        proxy.stop()
    print("benchmark took %.0f s" % (timer() - began))


if __name__ == "__main__":
    main()
