# -*- coding: utf-8 -*-
"""Stores N calendar items through CalendarSpider.parse_items and through the
same loop written in Python over MySQLdb, against one private MariaDB.

The two alternate over several rounds and the best time of each is compared,
so that the server's own noise cancels out. Prints both times and the ratio
(module / Python); at most 1.10 is the target.

    /usr/bin/python2.7 bench/bench_parse_items.py [N] [ROUNDS]
"""
from __future__ import print_function

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
import harness  # noqa: E402

SQL = ("INSERT INTO finance_calendar_global "
       "(`id`, `timestamp`, `level`, `title`, `country`) VALUES (%s, %s, %s, %s, %s)")


def python_parse_items(con, items, IntegrityError, ProgrammingError):
    """The peer: what the module does, as a Python programmer would write it."""
    cursor = con.cursor()
    for item in items:
        item_id = item["id"]
        country = item["country"].encode("utf8")
        public_date = item["public_date"]
        title = item["title"].encode("utf8")
        try:
            cursor.execute(SQL, (item_id, public_date, 0, title, country))
        except IntegrityError:
            print("duplicate:", item_id)
            continue
        except ProgrammingError:
            print(SQL % tuple(con.literal(v) for v in (item_id, public_date, 0, title, country)))
            continue
        con.commit()
    cursor.close()


def timed(fn):
    began = time.time()
    fn()
    return time.time() - began


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    db, _api = harness.start_all()
    harness.use_module_dir()
    import MySQLdb
    import corvanta

    items = harness.events_for(1504195200, 1506787200, count=n)
    spider = corvanta.CalendarSpider()
    peer = MySQLdb.connect(**corvanta.WRITE_MYSQL_ARGS)
    errors = (corvanta.IntegrityError, corvanta.ProgrammingError)

    module_runs, python_runs = [], []
    for r in range(rounds):
        pair = [("module", lambda: spider.parse_items(items), module_runs),
                ("python", lambda: python_parse_items(peer, items, *errors), python_runs)]
        if r % 2:
            pair.reverse()
        for name, fn, runs in pair:
            db.query("TRUNCATE TABLE " + harness.TABLE)
            runs.append(timed(fn))
            stored = db.query("SELECT COUNT(*) FROM " + harness.TABLE)[0][0]
            assert stored == n, (name, stored)
        print("round %d: module %.3f s, python %.3f s" % (r + 1, module_runs[-1], python_runs[-1]))

    spider.close()
    peer.close()
    best_m, best_p = min(module_runs), min(python_runs)
    print("items: %d, rounds: %d" % (n, rounds))
    print("best module: %.3f s (%.1f us/item)" % (best_m, best_m / n * 1e6))
    print("best python: %.3f s (%.1f us/item)" % (best_p, best_p / n * 1e6))
    print("ratio module/python: %.3f (target <= 1.10)" % (best_m / best_p))


if __name__ == "__main__":
    main()
