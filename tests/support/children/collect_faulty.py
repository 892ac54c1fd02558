# -*- coding: utf-8 -*-
"""corvanta-collect's main() with one fault of a real part injected, for
the cases no real server shows:

    collect_faulty.py TOOLS FAULT [collect arguments...]

TOOLS is the source tree's tools folder (used unless MODULE_DIR holds an
installed corvanta_collect). FAULT is one of:

    close            the spider's close() raises the client's 2006
    multiline        every fetch raises ValueError("first line\\nsecond line")
    lost-after:ID    the insert of the item ID is stored, then its connection
                     reports 2013 (Lost connection), once
"""
import os
import sys

tools, fault = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
sys.path[:0] = [os.environ["MODULE_DIR"], tools]

import MySQLdb  # noqa: E402
import MySQLdb.cursors  # noqa: E402
import corvanta  # noqa: E402
import corvanta_collect  # noqa: E402

Spider = corvanta.CalendarSpider
real_close = Spider.close


def close_fails(self):
    real_close(self)  # the connection closed all the same
    raise MySQLdb.OperationalError(2006, "closing refused for the test")


def fetch_fails(self, *args, **kwargs):
    raise ValueError("first line\nsecond line")


def lost_after(item_id):
    real = MySQLdb.cursors.Cursor.execute
    lost = []

    def execute(self, query, args=None):
        result = real(self, query, args)
        if args and args[0] == item_id and not lost:
            lost.append(item_id)
            raise MySQLdb.OperationalError(2013, "Lost connection to server during query")
        return result
    return execute


if fault == "close":
    Spider.close = close_fails
elif fault == "multiline":
    Spider.get_wall_calendar = fetch_fails
elif fault.startswith("lost-after:"):
    MySQLdb.cursors.Cursor.execute = lost_after(int(fault.split(":", 1)[1]))
else:
    sys.exit("unknown fault %r" % fault)
sys.exit(corvanta_collect.main())
