# -*- coding: utf-8 -*-
"""A backfill over two slow links: 12 months of 3,000 events each, with the
calendar stand-in and the private MariaDB each behind a delay proxy
(bench/delay_proxy.py; a new connection costs its round trip, as TCP's
handshake does), at round trips of 0, 10 and 50 ms.

Each run opens a spider, collects the months into an empty table and
closes it, one of these ways:

  serial, new connection  today's per-month collect: each month fetched on a
                          connection of its own (get_wall_calendar), its
                          envelope's items stored (store); the run the others
                          are held to
  serial, kept            collect(month, year) for each month in turn: one
                          HTTPS connection where the service keeps it
  pipelined, kept         month n+1 fetched (fetch) on a thread while month
                          n is stored (store) on this one: at most one fetch
                          in flight, at most two months held

against a stand-in that allows keep-alive and a closing one, which answers
`Connection: close` (where "kept" opens a connection a month all the same).

Then the command itself, a process a run, corvanta-collect 2017-01 2017-12
into an empty table: with --serial (each month fetched once the one before
is stored, on a connection of its own) against its default (the next month
fetched while this one is stored, on one kept connection), with a
keep-alive service, and the default against a closing service.
The ways alternate, ROUNDS runs each (fewer once a way's runs of a case have
taken BUDGET seconds); the best run counts, and every ratio is against the
serial, new connection run of the same round trip, measured side by side.
Each run counts the stand-in's TLS handshakes and the table's rows.

Asserts nothing; the targets are printed beside the figures (pipelined
with keep-alive, the module's and the command's: at most 0.6 at 50 ms, 0.7
at 10 ms, 1.05 at 0 ms; one handshake a run with keep-alive, one a month
without).

    /usr/bin/python2.7 bench/bench_backfill_link.py [ROUNDS]
    /usr/bin/python3 bench/bench_backfill_link.py [ROUNDS]
"""
from __future__ import print_function

import json
import os
import sys
import threading
import time
import timeit

import benchenv
from delay_proxy import DelayProxy

try:
    import queue
except ImportError:  # 2.7
    import Queue as queue

MONTHS = [(2017, m) for m in range(1, 13)]
EVENTS = 3000
ROUND_TRIPS_MS = (0, 10, 50)
ROUNDS = 3
BUDGET = 30.0
# The pipelined run with keep-alive against the serial one, by round trip.
TARGETS = {0: 1.05, 10: 0.7, 50: 0.6}
TABLE = "spider_data.finance_calendar_global"

timer = timeit.default_timer


def serial_new(spider):
    """Today's collect, month by month: a new connection for each fetch."""
    for year, month in MONTHS:
        start, end = spider.create_time(month=month, year=year)
        envelope = json.loads(spider.get_wall_calendar(start, end))
        assert envelope["code"] == 20000 and envelope["message"] == "OK"
        spider.store(envelope["data"]["items"], quiet=True)


def serial_kept(spider):
    for year, month in MONTHS:
        spider.collect(month, year, quiet=True)


class Fetcher(object):
    """One thread that fetches the months it is asked for, one at a time."""

    def __init__(self, spider):
        self.spider = spider
        self.asked, self.done = queue.Queue(), queue.Queue()
        self.thread = threading.Thread(target=self.work)
        self.thread.daemon = True
        self.thread.start()

    def work(self):
        for year, month in iter(self.asked.get, None):
            try:
                self.done.put((True, self.spider.fetch(month, year, quiet=True)))
            except Exception as exc:
                self.done.put((False, exc))

    def ask(self, year_month):
        self.asked.put(year_month)

    def take(self):
        ok, value = self.done.get()
        if not ok:
            raise value
        return value

    def stop(self):
        self.asked.put(None)
        self.thread.join()


def pipelined(spider):
    """Month n+1 fetched on a thread while month n is stored here."""
    fetcher = Fetcher(spider)
    try:
        fetcher.ask(MONTHS[0])
        for n in range(len(MONTHS)):
            items = fetcher.take()
            if n + 1 < len(MONTHS):
                fetcher.ask(MONTHS[n + 1])
            spider.store(items, quiet=True)
    finally:
        fetcher.stop()


WAYS = [
    # (name, the run, the stand-in keeps connections)
    # (no name holds ": ", which ends a figure's name in run_all.sh)
    ("serial, new connection", serial_new, True),
    ("serial, kept, keep-alive service", serial_kept, True),
    ("pipelined, kept, keep-alive service", pipelined, True),
    ("serial, kept, closing service", serial_kept, False),
    ("pipelined, kept, closing service", pipelined, False),
]


# The command's ways: (name, its options, the stand-in keeps connections).
COMMAND_WAYS = [
    ("corvanta-collect --serial, keep-alive service", ["--serial"], True),
    ("corvanta-collect, keep-alive service", [], True),
    ("corvanta-collect, closing service", [], False),
]


class Way(object):
    def __init__(self, name, run, keep_alive):
        self.name, self.run, self.keep_alive = name, run, keep_alive
        self.best = self.handshakes = None
        self.spent, self.runs, self.note = 0.0, 0, ""


def spider_run(corvanta, way):
    spider = corvanta.CalendarSpider()
    try:
        way.run(spider)
    finally:
        spider.close()


def command_run(corvanta, way):
    import collect_command
    args = ["%04d-%02d" % MONTHS[0], "%04d-%02d" % MONTHS[-1]] + way.run
    code, lines, err = collect_command.collect(args)
    if code != 0:
        raise RuntimeError("corvanta-collect %s: exit status %s: %s" % (args, code, err))


def one_run(corvanta, db, api, way, body=spider_run):
    db.query("TRUNCATE TABLE " + TABLE)
    api.reset()
    api.set_reply(count=EVENTS, keep_alive=way.keep_alive)
    began = timer()
    body(corvanta, way)
    took = timer() - began
    way.spent += took
    way.runs += 1
    if way.best is None or took < way.best:
        way.best = took
    way.handshakes = api.handshakes()
    rows = db.query("SELECT COUNT(*) FROM " + TABLE)[0][0]
    if rows != EVENTS * len(MONTHS):
        way.note = " (%d rows, not %d)" % (rows, EVENTS * len(MONTHS))


def measured(corvanta, db, api, ways, rounds, body):
    for r in range(rounds):
        # Each round in another order, so that no way always runs first.
        for way in ways[r % len(ways):] + ways[:r % len(ways)]:
            if r and way.spent >= BUDGET:
                continue
            one_run(corvanta, db, api, way, body)


def one_round_trip(corvanta, db, api, proxies, ms, rounds):
    for proxy in proxies:
        proxy.set_round_trip(ms / 1000.0)
    ways = [Way(*w) for w in WAYS]
    measured(corvanta, db, api, ways, rounds, spider_run)
    report(ms, ways, lambda way: way.run is pipelined and way.keep_alive,
           lambda way: way.keep_alive and way.run is not serial_new)
    # The command's ways at the same round trip, side by side.
    ways = [Way(*w) for w in COMMAND_WAYS]
    measured(corvanta, db, api, ways, rounds, command_run)
    report(ms, ways, lambda way: way.keep_alive,
           lambda way: way.keep_alive and "--serial" not in way.run)


def report(ms, ways, targeted, kept):
    """Each way's best time, its ratio to the first way's (with the target
    where targeted(way)), and its handshakes: 1 where kept(way), else one a
    month."""
    base = ways[0]
    for way in ways:
        print("%d ms, %s: %.3f s (best of %d), %d TLS handshakes%s"
              % (ms, way.name, way.best, way.runs, way.handshakes, way.note))
    for way in ways[1:]:
        limit = TARGETS.get(ms) if targeted(way) else None
        print("ratio %s / %s, %d ms: %.2f%s"
              % (way.name, base.name, ms, way.best / base.best,
                 " (target <= %.2f)" % limit if limit is not None else ""))
    for way in ways:
        wanted = 1 if kept(way) else len(MONTHS)
        print("handshakes %s, %d ms: %d (target %d)" % (way.name, ms, way.handshakes, wanted))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else ROUNDS
    os.environ["TZ"] = "UTC"
    time.tzset()
    harness = benchenv.use_harness()
    db, api = harness.start_all()
    api_proxy = DelayProxy(("127.0.0.1", api.port))
    db_proxy = DelayProxy(db.socket)
    # Read when corvanta is imported: both links through their proxies.
    os.environ["CORVANTA_API_HOST"] = "localhost:%d" % api_proxy.port
    os.environ["CORVANTA_MYSQL_HOST"] = "127.0.0.1:%d" % db_proxy.port
    import corvanta
    print(benchenv.header(corvanta))
    print("%d months of %d events; each link delayed, a new connection costing its round trip"
          % (len(MONTHS), EVENTS))
    began = timer()
    try:
        for ms in ROUND_TRIPS_MS:
            one_round_trip(corvanta, db, api, (api_proxy, db_proxy), ms, rounds)
    finally:
        api_proxy.stop()
        db_proxy.stop()
    print("benchmark took %.0f s" % (timer() - began))


if __name__ == "__main__":
    main()
