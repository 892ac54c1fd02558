# -*- coding: utf-8 -*-
"""corvanta-collect from the build folder: chosen months collected with one
spider, a line of counts per month and a total, failures, usage errors and
the progress display, against the private MariaDB and the stand-in."""
import calendar
import os
import pty
import re
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH, events, window, window_query  # noqa: E402
from spider_fixtures import item, rows  # noqa: E402
from suite import MODULE_DIR, as_text, child_environ, in_zone, run  # noqa: E402

# The build folder's launcher, or $COLLECT (the command an installed package made).
COLLECT = os.environ.get("COLLECT") or os.path.join(MODULE_DIR, "corvanta-collect")
# Windows are computed for a process at UTC unless a test says otherwise.
UTC = {"TZ": "UTC"}
SECONDS = r"[0-9]+\.[0-9]{2}"

db = api = None


def setUpModule():
    # The command runs in its own process: no import of corvanta here.
    global db, api
    db, api = harness.start_all()


def month_line(name, items, stored, duplicates=0, refused=0):
    return re.compile(r"%s: items=%d stored=%d duplicates=%d refused=%d seconds=%s\Z"
                      % (name, items, stored, duplicates, refused, SECONDS))


def total_line(months, items, stored, duplicates=0, refused=0, failed=0):
    return re.compile(r"total: months=%d items=%d stored=%d duplicates=%d refused=%d"
                      r" failed=%d seconds=%s\Z"
                      % (months, items, stored, duplicates, refused, failed, SECONDS))


def collect(args, env=UTC):
    """The command with args; (exit status, stdout lines, stderr)."""
    code, out, err = run([COLLECT] + list(args), env=env)
    return code, out.splitlines(), err


def collect_on_terminal(args, env=UTC):
    """The command with its standard error on a terminal (a pty) and its
    standard output on a pipe; (exit status, stdout, what the terminal got)."""
    master, slave = pty.openpty()
    with open(os.devnull) as devnull:
        proc = subprocess.Popen([COLLECT] + list(args), stdin=devnull,
                                stdout=subprocess.PIPE, stderr=slave,
                                env=child_environ(env), close_fds=True)
    os.close(slave)
    got = {master: [], proc.stdout.fileno(): []}
    reading = set(got)
    while reading:
        for fd in select.select(list(reading), [], [])[0]:
            try:
                data = os.read(fd, 65536)
            except OSError:  # EIO: the terminal's other side is closed
                data = b""
            if data:
                got[fd].append(data)
            else:
                reading.discard(fd)
    proc.wait()
    out = as_text(b"".join(got[proc.stdout.fileno()]))
    proc.stdout.close()
    os.close(master)
    return proc.returncode, out, as_text(b"".join(got[master]))


class CollectCase(unittest.TestCase):
    def setUp(self):
        db.truncate()
        api.reset()

    def assert_requested(self, windows):
        self.assertEqual([(r["path"], r["query"]) for r in api.requests()],
                         [(API_PATH, window_query(*w)) for w in windows])

    def assert_lines(self, lines, patterns):
        self.assertEqual(len(lines), len(patterns), lines)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, pattern)


class RangeTest(CollectCase):
    MONTHS = [("2017-11", window(2017, 11)), ("2017-12", window(2017, 12)),
              ("2018-01", window(2018, 1)), ("2018-02", window(2018, 2))]
    WINDOWS = [w for _, w in MONTHS]

    def test_months_in_order_then_the_total(self):
        code, lines, err = collect(["2017-11", "2018-02"])
        self.assertEqual((code, err), (0, ""))
        self.assert_lines(lines, [month_line(name, 5, 5) for name, _ in self.MONTHS]
                          + [total_line(4, 20, 20)])
        self.assert_requested(self.WINDOWS)
        self.assertEqual(db.rows(), rows(events(self.WINDOWS)))

    def test_again_every_item_a_duplicate(self):
        collect(["2017-11", "2018-02"])
        api.reset()
        code, lines, err = collect(["2017-11", "2018-02"])
        self.assertEqual((code, err), (0, ""))
        # The module's own lines come first, as it prints them.
        expected = []
        for name, w in self.MONTHS:
            expected += ["duplicate: %d\\Z" % it["id"] for it in harness.events_for(*w)]
            expected.append(month_line(name, 5, 0, duplicates=5))
        self.assert_lines(lines, expected + [total_line(4, 20, 0, duplicates=5 * 4)])
        self.assert_requested(self.WINDOWS)
        self.assertEqual(db.rows(), rows(events(self.WINDOWS)))

    def test_one_month(self):
        for args in (["2017-12"], ["2017-12", "2017-12"], ["--", "2017-12"]):
            db.truncate()
            api.reset()
            code, lines, err = collect(args)
            self.assertEqual((code, err), (0, ""), args)
            self.assert_lines(lines, [month_line("2017-12", 5, 5), total_line(1, 5, 5)])
            self.assert_requested([window(2017, 12)])


class CountsTest(CollectCase):
    def test_duplicates_and_refusals_in_one_reply(self):
        nan = float("nan")
        cases = [
            # (reply items, server refuses (SQL over NEW) or None,
            #  (items, stored, duplicates, refused), ids stored)
            ([item(1), item(1), item(2)], None, (3, 2, 1, 0), [1, 2]),
            ([item(1), item(2, public_date=nan), item(3)], None, (3, 2, 0, 1), [1, 3]),
            ([item(nan), item(2)], None, (2, 1, 0, 1), [2]),
            # A statement the server will not take (a ProgrammingError).
            ([item(1), item(2), item(3)], "NEW.id = 2", (3, 2, 0, 1), [1, 3]),
            ([item(1), item(1), item(2, public_date=nan), item(3)], None, (4, 2, 1, 1), [1, 3]),
            ([], None, (0, 0, 0, 0), []),
        ]
        for items, refusing, counts, ids in cases:
            db.truncate()
            api.set_reply(items=items)
            if refusing:
                with db.refusing(refusing, errno=1064):
                    code, lines, err = collect(["2018-07"])
            else:
                code, lines, err = collect(["2018-07"])
            self.assertEqual((code, err), (0, ""), items)
            self.assert_lines(lines[-2:], [month_line("2018-07", *counts),
                                           total_line(1, *counts)])
            self.assertEqual([r[0] for r in db.rows()], ids)
            # The module still prints its line for each refused item.
            self.assertEqual(len(lines) - 2, counts[2] + counts[3], lines)
            if counts[2]:
                self.assertIn("duplicate: 1", lines)


class DefaultMonthTest(CollectCase):
    def test_this_month_in_the_local_zone(self):
        # Far from UTC, so a window of the wrong zone does not match.
        for zone in ("Asia/Shanghai", "America/New_York", "UTC"):
            api.reset()
            with in_zone(zone):
                before = time.localtime()[:2]
                code, lines, err = collect([], env={"TZ": zone})
                after = time.localtime()[:2]
                # Either, should the month turn while the command runs.
                expected = [window(y, m, time.mktime) for y, m in (before, after)]
            self.assertEqual((code, err), (0, ""), zone)
            query = [r["query"] for r in api.requests()]
            self.assertEqual(len(query), 1, query)
            self.assertIn(query[0], [window_query(*w) for w in expected])
            names = ["%04d-%02d" % ym for ym in (before, after)]
            self.assertIn(lines[0].split(":")[0], names)
            self.assertRegex(lines[-1], total_line(1, 5, 5))


class UsageTest(CollectCase):
    def test_usage_errors_fetch_and_store_nothing(self):
        cases = [
            # (arguments, what the message names)
            (["2017-9"], "2017-9"),
            (["17-09"], "17-09"),
            (["2017-09-01"], "2017-09-01"),
            (["2017/09"], "2017/09"),
            ([""], "''"),
            (["2017-00"], "month 00"),
            (["2017-13"], "month 13"),
            (["0000-05"], "0000"),
            (["2017-09", "2017-13"], "month 13"),
            (["2017-10", "2017-09"], "LAST 2017-09 is before FIRST 2017-10"),
            (["2018-01", "2017-12"], "LAST 2017-12 is before FIRST 2018-01"),
            (["--bogus"], "--bogus"),
            (["-k", "2017-09"], "-k"),
            (["--keep-going=yes"], "--keep-going=yes"),
            (["2017-01", "2017-02", "2017-03"], "at most two months"),
        ]
        for args, named in cases:
            connections = db.connections()
            code, lines, err = collect(args)
            self.assertEqual(code, 2, args)
            self.assertEqual(lines, [], args)
            self.assertIn(named, err, args)
            self.assertIn("usage: corvanta-collect", err, args)
            self.assertEqual(api.requests(), [], args)
            # The count's own query is the only new connection.
            self.assertEqual(db.connections(), connections + 1, args)
        self.assertEqual(db.rows(), [])

    def test_help(self):
        for args in (["--help"], ["-h"], ["2017-13", "--help"]):
            code, lines, err = collect(args)
            self.assertEqual((code, err), (0, ""), args)
            self.assertTrue(lines[0].startswith("usage: corvanta-collect"), lines)
            self.assertIn("--keep-going", "\n".join(lines))
        self.assertEqual(api.requests(), [])


class FailureTest(CollectCase):
    WINDOWS = [window(2017, m) for m in (9, 10, 11)]
    FAILED = "2017-10: failed: OperationalError: (1644, 'refused for the test')\n"

    def collect_refusing_october(self, args):
        # The server refuses October's events with an error no step catches.
        with db.refusing("NEW.`timestamp` >= %d AND NEW.`timestamp` < %d" % self.WINDOWS[1]):
            return collect(args + ["2017-09", "2017-11"])

    def test_a_failing_month(self):
        cases = [
            # (options, months run, requested, stored, the lines before the total)
            ([], 2, self.WINDOWS[:2], [self.WINDOWS[0]], [month_line("2017-09", 5, 5)]),
            (["--keep-going"], 3, self.WINDOWS, [self.WINDOWS[0], self.WINDOWS[2]],
             [month_line("2017-09", 5, 5), month_line("2017-11", 5, 5)]),
        ]
        for options, months, requested, stored, before in cases:
            db.truncate()
            api.reset()
            code, lines, err = self.collect_refusing_october(options)
            self.assertEqual(code, 1, options)
            self.assertEqual(err, self.FAILED, options)
            # The item in hand when October failed counts as an item only.
            self.assert_lines(lines, before + [
                total_line(months, 5 * len(stored) + 1, 5 * len(stored), failed=1)])
            self.assert_requested(requested)
            self.assertEqual(db.rows(), rows(events(stored)))

    def test_a_failing_fetch(self):
        # A reply other than 200: the module prints it, then fails to decode.
        api.set_reply(status=503)
        code, lines, err = collect(["--keep-going", "2017-09", "2017-10"])
        self.assertEqual(code, 1)
        self.assertEqual([l.split(": failed: ")[0] for l in err.splitlines()],
                         ["2017-09", "2017-10"])
        self.assertIn(": failed: TypeError: ", err)
        self.assertEqual(lines[:-1], ["<Response [503]>"] * 2)
        self.assertRegex(lines[-1], total_line(2, 0, 0, failed=2))

    def test_settings_the_spider_cannot_log_in_with(self):
        code, lines, err = collect(["2017-09"], env=dict(UTC, CORVANTA_MYSQL_PASSWORD="wrong"))
        self.assertEqual(code, 1)
        self.assertRegex(err, r"\Acorvanta-collect: cannot open the spider: OperationalError: "
                              r"\(1045, ")
        self.assertRegex(lines[-1], total_line(0, 0, 0))
        self.assertEqual(api.requests(), [])


class ProgressTest(CollectCase):
    def test_on_a_terminal(self):
        code, out, terminal = collect_on_terminal(["2017-09", "2017-10"])
        self.assertEqual(code, 0, terminal)
        self.assert_lines(out.splitlines(), [month_line("2017-09", 5, 5),
                                             month_line("2017-10", 5, 5),
                                             total_line(2, 10, 10)])
        # Rewritten in place: no line of its own, and the months in turn.
        self.assertNotIn("\n", terminal)
        shown = [part.strip() for part in terminal.split("\r") if part.strip()]
        self.assertEqual(shown[0], "month 1 of 2: 2017-09, rows stored so far: 0")
        self.assertIn("month 1 of 2: 2017-09, rows stored so far: 5", shown)
        self.assertIn("month 2 of 2: 2017-10, rows stored so far: 5", shown)
        self.assertEqual(shown[-1], "month 2 of 2: 2017-10, rows stored so far: 10")
        # Cleared at the end: blanks over the last text, the cursor back at
        # the start of the line.
        self.assertTrue(terminal.endswith("\r" + " " * len(shown[-1]) + "\r"), repr(terminal))

    def test_a_failure_on_a_terminal(self):
        # The failure gets a line of its own, not the display's.
        with db.refusing("NEW.`timestamp` >= %d" % window(2017, 10)[0]):
            code, out, terminal = collect_on_terminal(["--keep-going", "2017-09", "2017-10"])
        self.assertEqual(code, 1)
        lines = [part.strip() for part in terminal.replace("\r\n", "\n").split("\n")]
        failure = [l for l in lines if ": failed: " in l]
        self.assertEqual(len(failure), 1, lines)
        self.assertTrue(failure[0].endswith(
            "2017-10: failed: OperationalError: (1644, 'refused for the test')"), failure)
        self.assertRegex(out.splitlines()[-1], total_line(2, 6, 5, failed=1))

    def test_absent_elsewhere(self):
        # stderr a pipe (collect) or a file: nothing but failures on it.
        code, lines, err = collect(["2017-09", "2017-10"])
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(lines[-1], total_line(2, 10, 10))


if __name__ == "__main__":
    unittest.main()
