# -*- coding: utf-8 -*-
"""Long run: a million XpathBox lookups and a hundred thousand stored
calendar items, with the process's resident size read before and after.

A leak of even a few bytes per call shows as tens of megabytes here; a flat
run grows by no more than the allocator's noise. Prints the figures only.

Runs on the interpreter it is started with, importing the modules from
$MODULE_DIR, else build/ for Python 2 and build-py3/ for Python 3:

    /usr/bin/python2.7 bench/memory_flat.py [LOOKUPS] [ITEMS]
    /usr/bin/python3 bench/memory_flat.py [LOOKUPS] [ITEMS]
"""
from __future__ import print_function

import gc
import itertools
import sys

import benchenv

harness = benchenv.use_harness()
import spider_fixtures  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def measured(label, work, warm_up):
    warm_up()
    gc.collect()
    before = rss_kib()
    work()
    gc.collect()
    after = rss_kib()
    print("%-34s rss before %7d KiB, after %7d KiB, growth %+6d KiB"
          % (label, before, after, after - before))


def lookups(box, n):
    missing = max(box.xpath_dic) + 1
    ids = [1, 5, 7, 19, 55, 290, 0, missing, "1"]
    def run():
        # No list of n numbers (Python 2's range), which would show as growth.
        for item in itertools.islice(itertools.cycle(ids), n):
            box[item]
    return run


_days_used = [0]


def storing(spider, n, chunk=1000):
    # A new day of events each time, so every item is a real insert.
    def run():
        for _ in range(0, n, chunk):
            start = 1500000000 + _days_used[0] * 86400
            _days_used[0] += 1
            spider.parse_items(harness.events_for(start, start + 86400, count=chunk))
    return run


def main():
    n_lookups = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    n_items = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    db, _api = harness.start_all()
    import quillery
    import corvanta

    print(benchenv.header(quillery, corvanta))
    box = quillery.XpathBox()
    measured("%d XpathBox lookups" % n_lookups,
             lookups(box, n_lookups), lookups(box, n_lookups // 10))
    spider = corvanta.CalendarSpider()
    measured("%d stored items" % n_items,
             storing(spider, n_items), storing(spider, max(n_items // 10, 1000)))
    spider.close()
    stored = db.query("SELECT COUNT(*) FROM " + spider_fixtures.TABLE)[0][0]
    print("rows stored in all: %d" % stored)


if __name__ == "__main__":
    main()
