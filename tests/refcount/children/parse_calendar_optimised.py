"""Run with -O: parse_calendar makes none of its checks, so the failing
envelopes store their items and only a missing data key still raises. The
reference totals of those paths, for the parent."""
import itertools
import json
import os
import sys

sys.path[:0] = [os.environ["MODULE_DIR"], os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
import refcheck  # noqa: E402

import corvanta  # noqa: E402
import MySQLdb._mysql  # noqa: E402

refcheck.debug_builds(corvanta, MySQLdb._mysql)
n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
ids = itertools.count(2 * 10 ** 9)


def reply(**top):
    doc = {"code": 20000, "message": "OK"}
    doc.update(top)
    return json.dumps(doc)


def items():
    return {"items": [{"id": next(ids), "public_date": 5, "title": u"t", "country": u"c"}]}


spider = corvanta.CalendarSpider()
parse = spider.parse_calendar
results = refcheck.measure([
    ("-O: good reply", lambda: parse(reply(data=items()))),
    ("-O: failing code stored", lambda: parse(reply(code=500, message="down", data=items()))),
    ("-O: no code nor message", lambda: parse(json.dumps({"data": items()}))),
    ("-O: no data", refcheck.raises(KeyError, parse, reply())),
], n)
spider.close()
refcheck.report(results)
