"""fetch_deadline.py N: the reference totals of fetches that the stand-in,
set up by the parent, keeps past a short deadline: each raises requests'
ReadTimeout. The deadline is set here, before corvanta reads it."""
import os
import sys

sys.path[:0] = [os.environ["MODULE_DIR"], os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
os.environ["CORVANTA_HTTP_TIMEOUT"] = "0.3"
import refcheck  # noqa: E402

import corvanta  # noqa: E402
import MySQLdb._mysql  # noqa: E402
import requests  # noqa: E402

refcheck.debug_builds(corvanta, MySQLdb._mysql)
n = int(sys.argv[1]) if len(sys.argv) > 1 else 4

spider = corvanta.CalendarSpider()
results = refcheck.measure([
    ("get_wall_calendar: past the deadline",
     refcheck.raises(requests.exceptions.ReadTimeout, spider.get_wall_calendar)),
    ("run: past the deadline",
     refcheck.raises(requests.exceptions.ReadTimeout, spider.run, 7)),
], n, warmup=2)
spider.close()
refcheck.report(results)
