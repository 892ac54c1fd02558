"""Run with -O: parse_calendar makes none of its checks, so the failing
envelopes store their items and only a missing data key still raises. The
reference totals of those paths, for the parent."""
import itertools
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.environ["MODULE_DIR"], os.path.dirname(HERE),
                os.path.join(os.path.dirname(os.path.dirname(HERE)), "support")]
import refcheck  # noqa: E402
from spider_fixtures import envelope_json, item  # noqa: E402
from suite import DELETE  # noqa: E402

import corvanta  # noqa: E402
import MySQLdb._mysql  # noqa: E402

refcheck.debug_builds(corvanta, MySQLdb._mysql)
n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
ids = itertools.count(2 * 10 ** 9)


def reply(**changes):
    return envelope_json([item(next(ids))], **changes)


spider = corvanta.CalendarSpider()
parse = spider.parse_calendar
results = refcheck.measure([
    ("-O: good reply", lambda: parse(reply())),
    ("-O: failing code stored", lambda: parse(reply(code=500, message="down"))),
    ("-O: no code nor message", lambda: parse(reply(code=DELETE, message=DELETE))),
    ("-O: no data", refcheck.raises(KeyError, parse, reply(data=DELETE))),
], n)
spider.close()
refcheck.report(results)
