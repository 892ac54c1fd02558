# -*- coding: utf-8 -*-
"""The calendar service as the tests know it, the same under Python 2
(tests) and 3 (stand-in): where it answers, the query of a window, the
spider's window of a month, and sample events.

The stand-in sends exactly what events_for() returns, so a test can compute
the rows it expects without asking the server.
"""
from __future__ import unicode_literals

import calendar

from row_shape import SAMPLE

API_PATH = "/apiv1/finance/macrodatas"
# The query's names for a window's first and last second, in the order the
# spider sends them.
WINDOW_KEYS = ("start", "end")


def window_query(start, end):
    """The query string of a request for the window (start, end)."""
    return "&".join("%s=%d" % pair for pair in zip(WINDOW_KEYS, (start, end)))

# Titles that have caught text handling out before: CJK, both kinds of quote,
# a backslash, a character outside the Basic Multilingual Plane, accents.
TITLES = (
    "美国 非农就业人数 #%d",
    'Chair says "patience" #%d',
    "Governor's testimony C:\\calendar\\%d",
    "Oil inventories \U0001F6E2\U0001F4C8 #%d",
    "CPI m/m #%d",
    "Ünemployment rätio — señal #%d",
    "日本 GDP 年率 '季调' \"终值\" #%d",
)
COUNTRIES = (
    "美国",
    "Euro Zone",
    "中国",
    "Côte d'Ivoire",
    "日本",
    "United Kingdom",
)

# Ids stay unique across windows as long as two windows never share a start
# and a window holds fewer items than this.
ID_SPACING = 100000


def events_for(start, end, count=5):
    """The items of the window [start, end): a deterministic list of dicts."""
    start, end, count = int(start), int(end), int(count)
    span = end - start
    items = []
    for i in range(count):
        # The middle of the i-th of count equal slots: inside the window and
        # never on its edges, so grouping by month is unambiguous.
        offset = span * (2 * i + 1) // (2 * count) if span > 0 else 0
        it = {
            "id": start * ID_SPACING + i,
            "public_date": start + offset,
            "title": TITLES[i % len(TITLES)] % i,
            "country": COUNTRIES[i % len(COUNTRIES)],
            # Fields a real reply carries and the client must ignore.
            "importance": 1 + i % 3,
            "actual": "%d.%d%%" % (i % 7, i % 10) if i % 4 else None,
            "forecast": "%d.0%%" % (i % 5),
            "previous": "",
            "calendar_type": "FE",
        }
        # A field of the stored row that is not varied above: as in a sample item.
        for field, sample in SAMPLE.items():
            it.setdefault(field, sample)
        items.append(it)
    return items


def window(year, month, zone_mktime=None):
    """The spider's window of a month: its first second and the next
    month's, at UTC or through zone_mktime (time.mktime, in a process set
    to the zone of the spider that computes it)."""
    to_epoch = zone_mktime or calendar.timegm
    following = (year + 1, 1) if month == 12 else (year, month + 1)
    return (int(to_epoch((year, month, 1, 0, 0, 0, 0, 0, -1))),
            int(to_epoch(following + (1, 0, 0, 0, 0, 0, -1))))


def events(windows):
    """The items the stand-in sends for each of the windows, in order."""
    return [it for w in windows for it in events_for(*w)]


def envelope(items):
    """The success reply around items, with fields a client must ignore."""
    return {
        "code": 20000,
        "message": "OK",
        "data": {"items": items, "total": len(items), "next_cursor": ""},
        "request_id": "standin",
    }
