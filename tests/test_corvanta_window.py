# -*- coding: utf-8 -*-
"""corvanta: CalendarSpider.create_time, the month window in the process's
local time zone."""
import calendar
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import calendar_events  # noqa: E402
import suite  # noqa: E402
from spider_fixtures import JULY_2018  # noqa: E402
from suite import DELETE, in_zone, rebound  # noqa: E402

corvanta = None


def setUpModule():
    # No servers: a window is computed without the database or the service.
    global corvanta
    suite.use_module_dir()
    import corvanta


def local(date, utc_offset_hours):
    return calendar.timegm(date + (0, 0, 0)) - utc_offset_hours * 3600


class WindowTest(unittest.TestCase):
    # (arguments, zone, first day and its UTC offset, next month's and its offset)
    WINDOWS = [
        ((7, 2018), "Asia/Shanghai", (2018, 7, 1), 8, (2018, 8, 1), 8),
        ((8,), "Asia/Shanghai", (2018, 8, 1), 8, (2018, 9, 1), 8),
        ((2, 2016), "Asia/Shanghai", (2016, 2, 1), 8, (2016, 3, 1), 8),
        ((2, 2017), "Asia/Shanghai", (2017, 2, 1), 8, (2017, 3, 1), 8),
        ((12, 2017), "Asia/Shanghai", (2017, 12, 1), 8, (2018, 1, 1), 8),
        ((7, 2018), "UTC", (2018, 7, 1), 0, (2018, 8, 1), 0),
        ((3, 2018), "America/New_York", (2018, 3, 1), -5, (2018, 4, 1), -4),
        ((11, 2018), "America/New_York", (2018, 11, 1), -4, (2018, 12, 1), -5),
    ]

    def test_worked_windows(self):
        create_time = corvanta.CalendarSpider.create_time
        for args, zone, first, first_off, nxt, nxt_off in self.WINDOWS:
            with in_zone(zone):
                window = create_time(*args)
            expected = (local(first, first_off), local(nxt, nxt_off))
            self.assertEqual(window, expected, (args, zone))
            # The window the other tests expect, worked out by the support.
            with in_zone(zone):
                self.assertEqual(calendar_events.window(first[0], first[1], time.mktime),
                                 expected, (args, zone))
            self.assertIs(type(window), tuple)
            self.assertEqual([type(v) for v in window], [int, int])
        self.assertEqual((local((2018, 7, 1), 8), local((2018, 8, 1), 8)), JULY_2018)

    def test_same_window_however_called(self):
        cls = corvanta.CalendarSpider
        spider = cls.__new__(cls)
        with in_zone("Asia/Shanghai"):
            calls = [cls.create_time(month=7), cls.create_time(7), cls.create_time(7, year=2018),
                     spider.create_time(7), spider.create_time(month=7, year=2018)]
            months = [cls.create_time(m, 2018) for m in range(1, 13)]
        self.assertEqual(calls, [JULY_2018] * 5)
        for (_, end), (start, _) in zip(months, months[1:]):
            self.assertEqual(end, start)

    def test_errors_pass_through(self):
        create_time = corvanta.CalendarSpider.create_time
        cases = [((13, 2018), ValueError), ((0, 2018), ValueError), ((-1,), ValueError),
                 ((1, 10000), ValueError), (("7",), TypeError), ((1, "2018"), TypeError),
                 ((1.5,), TypeError)]
        for args, error in cases:
            self.assertRaises(error, create_time, *args)
        for name in ("datetime", "time", "timedelta", "monthrange"):
            with rebound(corvanta, **{name: DELETE}):
                self.assertRaisesRegex(NameError, "^name '%s' is not defined$" % name,
                                       create_time, 7)

    def test_module_names_are_looked_up_at_each_call(self):
        with in_zone("UTC"):
            with rebound(corvanta, monthrange=lambda year, month: (0, 10)):
                start, end = corvanta.CalendarSpider.create_time(7)
        self.assertEqual(end - start, 10 * 86400)


if __name__ == "__main__":
    unittest.main()
