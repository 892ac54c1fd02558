# -*- coding: utf-8 -*-
"""corvanta-collect from the build folder: chosen months collected with one
spider, a line of counts per month and a total, failures, usage errors and
the progress display, against the private MariaDB and the stand-in."""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH, events, window, window_query  # noqa: E402
from collect_command import (COMMAND, UTC, WAYS, LineAssertions, Watchdog, ahead,  # noqa: E402
                             collect, collect_on_terminal, launch, month_line, total_line,
                             with_fault)
from spider_fixtures import item, rows  # noqa: E402
from suite import SOURCE_DIR, as_text, in_zone  # noqa: E402

db = api = None


def setUpModule():
    # The command runs in its own process: no import of corvanta here.
    global db, api
    db, api = harness.start_all()


class CollectCase(LineAssertions, unittest.TestCase):
    def setUp(self):
        db.truncate()
        api.reset()

    def assert_requested(self, windows, following=(), options=()):
        """The service asked for windows; a run with options may have asked
        for the first of following too, fetched ahead (see ahead())."""
        asked = [(r["path"], r["query"]) for r in api.requests()]
        wanted = [(API_PATH, window_query(*w)) for w in windows]
        if ahead(options) and following and len(asked) > len(wanted):
            wanted.append((API_PATH, window_query(*following[0])))
        self.assertEqual(asked, wanted)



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
        for options in ([], ["--verbose"]):
            api.reset()
            code, lines, err = collect(options + ["2017-11", "2018-02"])
            self.assertEqual((code, err), (0, ""), options)
            # With --verbose the module's own lines come first, as it prints them.
            expected = []
            for name, w in self.MONTHS:
                if options:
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
            for verbose in ([], ["--verbose"]):
                what = (items, verbose)
                db.truncate()
                api.set_reply(items=items)
                if refusing:
                    with db.refusing(refusing, errno=1064):
                        code, lines, err = collect(verbose + ["2018-07"])
                else:
                    code, lines, err = collect(verbose + ["2018-07"])
                self.assertEqual(code, 0, what)
                self.assert_lines(lines[-2:], [month_line("2018-07", *counts),
                                               total_line(1, *counts)])
                self.assertEqual([r[0] for r in db.rows()], ids)
                # Each refused item is a line on stderr, --verbose or not.
                self.assert_lines(err.splitlines(), [r"2018-07: refused \S+: [A-Za-z]+Error: "]
                                  * counts[3])
                if not verbose:
                    self.assertEqual(len(lines), 2, what)
                    continue
                # The module's own line for each item not stored.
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
            (["--keep-going=yes"], "--keep-going: ignored explicit argument 'yes'"),
            (["2017-01", "2017-02", "2017-03"], "at most two months"),
            (["--retries", "-1", "2017-09"], "--retries: invalid count value: '-1'"),
            (["--retries", "1.5"], "--retries: invalid count value: '1.5'"),
            (["--retries"], "--retries: expected one argument"),
            (["--retry-wait", "-0.5"], "--retry-wait: invalid number of seconds value"),
            (["--retry-wait", "nan"], "--retry-wait: invalid number of seconds value"),
            (["--retry-wait", "inf"], "--retry-wait: invalid number of seconds value"),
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
            text = " ".join(" ".join(lines).split())
            for named in ("--keep-going", "--retries N", "--retry-wait SECONDS", "--verbose",
                          "CORVANTA_MYSQL_TIMEOUT", "128 + N", "stored uncounted",
                          "Quiet by default"):
                self.assertIn(named, text, args)
            # Every number and name the retry policy retries, from its table.
            for _, values, _, _ in COMMAND.RETRY_POLICY:
                for value in values:
                    self.assertIn(str(value), text, (args, value))
            for _, values, _, _ in COMMAND.OPERATOR_POLICY:
                for value in values:
                    self.assertIn(str(value), text, (args, value))
            for status in ("0", "1", "2", "3"):
                self.assertRegex("\n".join(lines), r"\n  %s  +[a-z]" % status, args)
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
            # (options, months run, not run, requested, stored, the lines before the total)
            ([], 2, 1, self.WINDOWS[:2], [self.WINDOWS[0]], [month_line("2017-09", 5, 5)]),
            (["--keep-going"], 3, 0, self.WINDOWS, [self.WINDOWS[0], self.WINDOWS[2]],
             [month_line("2017-09", 5, 5), month_line("2017-11", 5, 5)]),
        ]
        for (options, months, not_run, requested, stored, before), way in [
                (case, way) for case in cases for way in WAYS]:
            options = options + way
            db.truncate()
            api.reset()
            code, lines, err = self.collect_refusing_october(options)
            self.assertEqual(code, 1, options)
            self.assertEqual(err, self.FAILED, options)
            # The item October failed on has no outcome: it is not an item.
            self.assert_lines(lines, before + [
                total_line(months, 5 * len(stored), 5 * len(stored), failed=1,
                           not_run=not_run)])
            # November, fetched ahead while October was stored, is not run.
            self.assert_requested(requested, self.WINDOWS[len(requested):], options)
            self.assertEqual(db.rows(), rows(events(stored)))

    def test_a_failing_fetch(self):
        # A reply other than 200: the month fails by its status; the module
        # prints the response line with --verbose only.
        api.set_reply(status=404)
        for options, printed in (([], []), (["--verbose"], ["<Response [404]>"] * 2)):
            code, lines, err = collect(options + ["--keep-going", "2017-09", "2017-10"])
            self.assertEqual(code, 1, options)
            self.assertEqual(err, "".join("%s: failed: HTTP 404 Not Found from the calendar"
                                          " service\n" % name for name in ("2017-09", "2017-10")))
            self.assertEqual(lines[:-1], printed)
            self.assertRegex(lines[-1], total_line(2, 0, 0, failed=2))

    def test_a_run_that_cannot_start(self):
        # Every month asked for is reported failed, and nothing is fetched.
        timeout = "CORVANTA_HTTP_TIMEOUT must be a positive number of seconds: not '0'"
        hosts = (r"corvanta-collect: cannot import corvanta: ValueError: CORVANTA_MYSQL_HOST"
                 r" must be host\[:port\] or a comma-separated list of them, each port from 1"
                 r" to 65535: not %s\n\Z")
        cases = [
            ({"CORVANTA_MYSQL_PASSWORD": "wrong"},
             r"corvanta-collect: cannot open the spider: OperationalError: \(1045, "),
            ({"CORVANTA_HTTP_TIMEOUT": "0"},
             r"corvanta-collect: cannot import corvanta: ValueError: %s\n\Z" % timeout),
            # A bad host list: the setting named, the entry quoted on the same line.
            ({"CORVANTA_MYSQL_HOST": "127.0.0.1:3306,,127.0.0.1"}, hosts % "''"),
            ({"CORVANTA_MYSQL_HOST": "127.0.0.1,db:33\n06"}, hosts % "'db:33 06'"),
            ({"CORVANTA_MYSQL_HOST": "127.0.0.1:0"}, hosts % "'127.0.0.1:0'"),
        ]
        for (settings, message), way in [(case, way) for case in cases for way in WAYS]:
            for months, count in ((["2017-09"], 1), (["--keep-going", "2017-09", "2017-11"], 3)):
                api.reset()
                code, lines, err = collect(way + months, env=dict(UTC, **settings))
                # None mends itself: an operator must act.
                self.assertEqual(code, 3, settings)
                self.assertRegex(err, r"\A" + message)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assert_lines(lines, [total_line(0, 0, 0, failed=count)])
                # Nothing fetched but, while a spider connects, the first month
                # (the reply dropped with the attempt).
                opening = "open the spider" in message
                self.assert_requested([], [window(2017, 9)] if opening else [], way)

    def test_faults_no_server_shows(self):
        cases = [
            # (fault, stderr, the total)
            ("multiline", "2017-09: failed: ValueError: first line second line\n",
             total_line(1, 0, 0, failed=1)),
            ("close", "corvanta-collect: cannot close the spider: OperationalError: "
                      "(2006, 'closing refused for the test')\n", total_line(1, 5, 5)),
        ]
        for fault, message, total in cases:
            db.truncate()
            code, lines, err = with_fault(fault, ["2017-09"])
            self.assertEqual((code, err), (1, message), fault)
            self.assertRegex(lines[-1], total)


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
        # On a line of its own: the progress text cleared, then the failure.
        failure = "2017-10: failed: OperationalError: (1644, 'refused for the test')"
        self.assertRegex(terminal, r"\r +\r%s\r?\n" % re.escape(failure))
        self.assertEqual(terminal.count(failure), 1, terminal)
        self.assertRegex(out.splitlines()[-1], total_line(2, 5, 5, failed=1))

    def test_redrawn_at_most_ten_times_a_second(self):
        api.set_reply(count=2000)
        code, out, terminal = collect_on_terminal(["2017-09"])
        self.assertEqual(code, 0, terminal)
        seconds = float(out.splitlines()[-1].rsplit("seconds=", 1)[1])
        # The month's first and last state are drawn whatever the time.
        draws = terminal.count("rows stored so far")
        self.assertLessEqual(draws, 10 * seconds + 3, (draws, seconds))
        self.assertTrue(terminal.endswith("rows stored so far: 2000" + "\r" + " " * len(
            "month 1 of 1: 2017-09, rows stored so far: 2000") + "\r"), terminal[-200:])

    def test_absent_elsewhere(self):
        # stderr a pipe (collect) or a file: nothing but failures on it.
        code, lines, err = collect(["2017-09", "2017-10"])
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(lines[-1], total_line(2, 10, 10))


class ResultTest(CollectCase):
    """--json, --quiet, --version and --check."""

    MONTH_KEYS = {"kind", "month", "status", "items", "stored", "duplicates", "refused",
                  "seconds", "failure"}
    TOTAL_KEYS = {"kind", "months", "items", "stored", "duplicates", "refused", "failed",
                  "not_run", "seconds", "exit_status", "interrupted_by", "cut_short"}

    def test_json(self):
        api.script(window(2018, 2), [{"status": 404}])
        db.query("INSERT INTO spider_data.finance_calendar_global (id) VALUES (%s)",
                 (harness.events_for(*window(2018, 3))[0]["id"],))
        code, lines, err = collect(["--json", "--keep-going", "2018-01", "2018-03"])
        self.assertEqual(code, 1, err)
        records = [json.loads(line) for line in lines]
        for record in records[:-1]:
            self.assertEqual(set(record), self.MONTH_KEYS, record)
        self.assertEqual(set(records[-1]), self.TOTAL_KEYS)
        got = [(r["month"], r["status"], r["items"], r["stored"], r["duplicates"])
               for r in records[:-1]]
        self.assertEqual(got, [("2018-01", "collected", 5, 5, 0), ("2018-02", "failed", 0, 0, 0),
                               ("2018-03", "collected", 5, 4, 1)])
        failure = records[1]["failure"]
        self.assertEqual((failure["class"], failure["status"], failure["number"],
                          failure["operator"]), ("ReplyError", 404, None, False))
        self.assertIn("404 Not Found", failure["text"])
        total = records[-1]
        self.assertEqual((total["kind"], total["months"], total["failed"], total["not_run"],
                          total["exit_status"], total["interrupted_by"], total["cut_short"]),
                         ("total", 3, 1, 0, 1, None, None))
        # Against the table: every row the run added, counted once.
        self.assertEqual(total["stored"], len(db.rows()) - 1)
        self.assertEqual(total["stored"], sum(r["stored"] for r in records[:-1]))
        # The text lines on standard error as ever.
        self.assertEqual(err, "2018-02: failed: HTTP 404 Not Found from the calendar service\n")
        code, lines, err = collect(["--json", "--verbose", "2018-01"])
        self.assertEqual((code, lines), (2, []))
        self.assertIn("--json and --verbose", err)

    def test_quiet(self):
        cases = [
            # (February's replies, exit status, stderr lines, the total)
            ([{"status": 503}], 0, [], None),
            ([{"status": 404}], 1, [r"2018-02: failed: HTTP 404 "],
             total_line(3, 10, 10, failed=1)),
        ]
        for replies, status, err_lines, total in cases:
            db.truncate()
            api.reset()
            api.script(window(2018, 2), replies)
            code, lines, err = collect(["--quiet", "--retry-wait", "0.01", "--keep-going",
                                        "2018-01", "2018-03"])
            self.assertEqual(code, status, err)
            self.assert_lines(err.splitlines(), err_lines)
            self.assert_lines(lines, [total] if total else [])
            self.assertEqual(len(db.rows()), 15 if status == 0 else 10)

    def test_version(self):
        for args in (["--version"], ["--version", "2017-13"], ["--keep-going", "--version"]):
            code, lines, err = collect(args)
            self.assertEqual((code, lines, err), (0, ["corvanta-collect " + COMMAND.VERSION],
                                                  ""), args)
        self.assertEqual(api.requests(), [])

    def test_check(self):
        table = "spider_data.finance_calendar_global"
        ok_host = (r"check host localhost \(the local socket\): ok \(finance_calendar_global:"
                   r" SELECT and INSERT\)\Z")
        ok_service = r"check service \S+: ok \(5 events in 2018-02\)\Z"
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        dead = probe.getsockname()[1]
        probe.close()
        cases = [
            # (what breaks it, its mending, settings, exit status, the lines after the settings')
            (None, None, {}, 0, [ok_host, ok_service]),
            ("RENAME TABLE %s TO spider_data.elsewhere" % table,
             "RENAME TABLE spider_data.elsewhere TO %s" % table, {}, 3,
             [r"check host localhost \(the local socket\): failed: ProgrammingError:"
              r" \(1146, .*schema/finance_calendar_global.sql", ok_service]),
            ("REVOKE INSERT ON spider_data.* FROM 'develop'@'localhost'",
             "GRANT ALL PRIVILEGES ON spider_data.* TO 'develop'@'localhost'", {}, 3,
             [r"check host .*: failed: OperationalError: \(1142, .*needs SELECT and INSERT",
              ok_service]),
            (None, None, {"CORVANTA_MYSQL_PASSWORD": "wrong"}, 3,
             [r"check host .*: failed: OperationalError: \(1045, .*CORVANTA_MYSQL_PASSWORD",
              r"check service \S+: failed: not asked: no host answered\Z"]),
            (None, None, {"REQUESTS_CA_BUNDLE": "/etc/ssl/certs/ca-certificates.crt"}, 3,
             [ok_host, r"check service \S+: failed: SSLError: .*REQUESTS_CA_BUNDLE"]),
            (None, None, {"CORVANTA_MYSQL_HOST": "localhost,127.0.0.1:%d" % dead}, 3,
             [ok_host, r"check host 127.0.0.1:%d: failed: " % dead, ok_service]),
        ]
        for breaks, mends, settings, status, after in cases:
            api.reset()
            if breaks:
                db.query(breaks)
            try:
                code, lines, err = collect(["--check", "2018-02"], env=dict(UTC, **settings))
            finally:
                if mends:
                    db.query(mends)
            self.assertEqual(code, status, (settings, breaks, lines, err))
            self.assert_lines(lines, [r"check settings: ok\Z"] + after)
            self.assertEqual(err, "")
            self.assertEqual(db.rows(), [])
        # A bad setting: its line, then the check's.
        code, lines, err = collect(["--check"], env=dict(UTC, CORVANTA_MYSQL_TIMEOUT="x"))
        self.assertEqual(code, 3)
        self.assertIn("CORVANTA_MYSQL_TIMEOUT must be a positive number", err)
        self.assert_lines(lines, [r"check settings: failed: see above\Z"])
        # A reply whose envelope fails the run's checks fails the service's check.
        api.reset()
        api.set_reply(envelope={"code": 50000, "message": "busy"})
        code, lines, err = collect(["--check", "2018-02"], env=UTC)
        self.assertEqual(code, 3, (lines, err))
        self.assert_lines(lines, [r"check settings: ok\Z", ok_host,
                                  r"check service \S+: failed: AssertionError: .*code 50000"])
        self.assertEqual(db.rows(), [])

    def test_stored_one_by_one_is_told_with_verbose(self):
        # Without the SELECT right no batch can be planned: every item its own
        # statement, stored all the same, and --verbose says so.
        db.query("REVOKE SELECT ON spider_data.* FROM 'develop'@'localhost'")
        try:
            for args, told in ((["--verbose"], True), ([], False)):
                db.query("DELETE FROM spider_data.finance_calendar_global")
                api.reset()
                code, lines, err = collect(args + ["2018-02"], env=UTC)
                self.assertEqual(code, 0, (args, lines, err))
                self.assert_lines(lines[-2:], [r"2018-02: items=5 stored=5 ",
                                               r"total: months=1 items=5 stored=5 "])
                self.assertEqual(len(db.rows()), 5)
                one_by_one = [line for line in err.splitlines() if "stored one by one" in line]
                self.assertEqual(len(one_by_one), 1 if told else 0, err)
                if told:
                    self.assertRegex(one_by_one[0],
                                     r"\A2018-02: stored one by one \(5 items\): .*1142")
        finally:
            db.query("GRANT ALL PRIVILEGES ON spider_data.* TO 'develop'@'localhost'")


STAMP = r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4} "


def unstamped(pattern):
    return pattern.pattern if hasattr(pattern, "pattern") else pattern


class LogTest(CollectCase):
    """What a journal or a log file gets."""

    def run_into(self, args, env=UTC, stdout=None):
        """The command with standard error into a regular file (standard
        output too, or a pipe); (exit status, stdout lines, stderr lines)."""
        with tempfile.TemporaryFile() as err_file:
            proc = launch(args, env, stdout=stdout or err_file, stderr=err_file)
            with Watchdog(proc):
                out = proc.communicate()[0]
            err_file.seek(0)
            return (proc.returncode, as_text(out or b"").splitlines(),
                    as_text(err_file.read()).splitlines())

    def test_levels_on_the_journal(self):
        cases = [
            # (JOURNAL_STREAM as the file's device:inode, or otherwise; prefixed)
            ("%d:%d", True), ("%d:%d0", False), ("", False), ("x:y", False),
        ]
        for form, prefixed in cases:
            db.truncate()
            api.reset()
            api.script(window(2018, 2), [{"status": 503}])
            api.script(window(2018, 3), [{"status": 404}])
            with tempfile.TemporaryFile() as err_file:
                stream = os.fstat(err_file.fileno())
                value = form % (stream.st_dev, stream.st_ino) if "%" in form else form
                proc = launch(["--retry-wait", "0.01", "--keep-going", "2018-01", "2018-03"],
                              dict(UTC, JOURNAL_STREAM=value), stderr=err_file)
                with Watchdog(proc):
                    out = proc.communicate()[0]
                err_file.seek(0)
                err = as_text(err_file.read()).splitlines()
            self.assertEqual(proc.returncode, 1, err)
            levels = ("<4>", "<3>") if prefixed else ("", "")
            self.assert_lines(err, [
                re.escape(levels[0]) + r"2018-02: retry 1 of 2 in 0.01 s: HTTP 503 ",
                re.escape(levels[1]) + r"2018-03: failed: HTTP 404 "])
            # Standard output is not the journal's stream: as it was.
            self.assertRegex(as_text(out).splitlines()[-1], total_line(3, 10, 10, failed=1))

    def test_times_in_a_log_file(self):
        # Into a regular file, as from cron: the time by default.
        expected = [r"corvanta-collect %s started: 2017-11 2017-12 \(2017-11 to 2017-12,"
                    r" 2 months\)\Z" % re.escape(COMMAND.VERSION),
                    month_line("2017-11", 5, 5), month_line("2017-12", 5, 5),
                    total_line(2, 10, 10)]
        cases = [
            # (options, standard output a pipe, times on)
            ([], False, True), (["--timestamps"], True, True),
            (["--no-timestamps"], False, False), ([], True, False),
        ]
        for options, piped, stamped in cases:
            db.truncate()
            code, out, err = self.run_into(options + ["2017-11", "2017-12"],
                                           stdout=subprocess.PIPE if piped else None)
            lines = err if not piped else err + out
            self.assertEqual(code, 0, lines)
            if stamped:
                self.assert_lines(lines, [STAMP + unstamped(p).replace(
                    "2017-11 2017-12", " ".join(options + ["2017-11", "2017-12"]))
                    for p in expected])
            else:
                self.assert_lines(lines, expected[1:])


class Result(object):
    """What a StoreResult tells the command, for the counting table."""

    def __init__(self, stored=(), duplicates=(), refused=(), in_doubt=()):
        self.stored_ids, self.duplicate_ids = list(stored), list(duplicates)
        self.refusals = [(i, "IntegrityError: refused") for i in refused]
        self.in_doubt, self.in_flight, self.thread_id = list(in_doubt), [], None


class PolicyTest(unittest.TestCase):
    """The command's own rules, read from its module: no server needed."""

    def test_the_version_is_the_projects(self):
        with open(os.path.join(SOURCE_DIR, "VERSION")) as f:
            self.assertEqual(COMMAND.VERSION, f.read().strip())

    def test_the_wait_before_each_retry(self):
        cases = [
            # (retry, --retry-wait, Retry-After in seconds, the wait)
            (1, 1.0, None, 1.0), (2, 1.0, None, 2.0), (3, 1.0, None, 4.0), (4, 1.0, None, 8.0),
            (2, 0.01, None, 0.02), (3, 0.01, None, 0.04), (1, 0.0, None, 0.0), (5, 0.0, None, 0.0),
            # The doubled wait is capped, however many retries or however long the first.
            (7, 1.0, None, 60.0), (9, 1.0, None, 60.0), (2, 40.0, None, 60.0),
            (1, 90.0, None, 60.0), (5000, 1.0, None, 60.0),
            # Retry-After is honoured up to the cap, and never shortens the backoff.
            (1, 1.0, 3.0, 3.0), (3, 1.0, 1.0, 4.0), (2, 1.0, 0.0, 2.0),
            (1, 1.0, 3600.0, 60.0), (4, 10.0, 5.0, 60.0), (6, 1.0, 59.0, 59.0),
        ]
        for retry, first, retry_after, wait in cases:
            self.assertEqual(COMMAND.wait_before(retry, first, retry_after), wait,
                             (retry, first, retry_after))

    def test_the_budget_of_a_month(self):
        reconnect, again, conflict = COMMAND.RECONNECT, COMMAND.AGAIN, COMMAND.CONFLICT
        retry = COMMAND.RETRY
        cases = [
            # ((--retries, --conflict-retries, --retry-wait), the failures in turn
            #  (a kind, or (kind, Retry-After)), each one's step (kind, number, of,
            #  wait) or None: the month fails)
            ((2, 10, 1.0), [again, reconnect, again],
             [(retry, 1, 2, 1.0), (retry, 2, 2, 2.0), None]),
            ((0, 10, 1.0), [again], [None]),
            ((2, 10, 1.0), [None], [None]),
            ((2, 10, 1.0), [(again, 5.0), (again, 0.5)], [(retry, 1, 2, 5.0), (retry, 2, 2, 2.0)]),
            # Conflicts from their own budget first, then from --retries.
            ((1, 2, 0.5), [conflict, conflict, conflict, conflict],
             [(conflict, 1, 2, 0.25), (conflict, 2, 2, 0.25), (retry, 1, 1, 0.5), None]),
            ((1, 0, 0.5), [conflict, conflict], [(retry, 1, 1, 0.5), None]),
            # A conflict between other failures takes nothing from --retries.
            ((2, 1, 1.0), [again, conflict, again, conflict, again],
             [(retry, 1, 2, 1.0), (conflict, 1, 1, 0.25), (retry, 2, 2, 2.0), None, None]),
        ]
        for options, failures, steps in cases:
            budget = COMMAND.RetryBudget(*options)
            for failure, expected in zip(failures, steps):
                kind, retry_after = failure if isinstance(failure, tuple) else (failure, None)
                before = vars(budget).copy()
                got = budget.after(kind, retry_after, draw=lambda low, high: 0.25)
                # Pure: the budget asked is left as it was.
                self.assertEqual(vars(budget), before)
                if expected is None:
                    self.assertIsNone(got, (options, failures))
                    continue
                step, budget = got
                self.assertEqual((step.kind, step.number, step.of, step.wait), expected,
                                 (options, failures))
        # The conflict's wait is drawn from its range.
        step, _ = COMMAND.RetryBudget(0, 1, 1.0).after(conflict, draw=lambda *r: r)
        self.assertEqual(step.wait, COMMAND.CONFLICT_WAIT)

    def test_what_is_retried(self):
        import MySQLdb
        import requests

        class ReplyError(Exception):
            def __init__(self, status):
                Exception.__init__(self, status)
                self.status = status

        class Module(object):
            pass
        module = Module()
        module.MySQLdb, module.requests, module.ReplyError = MySQLdb, requests, ReplyError
        kinds = COMMAND.Transience(module)
        reconnect, again, conflict = COMMAND.RECONNECT, COMMAND.AGAIN, COMMAND.CONFLICT
        operator = COMMAND.OPERATOR
        cases = [
            (MySQLdb.OperationalError(2013, "Lost connection"), reconnect),
            (MySQLdb.OperationalError(2006, "gone away"), reconnect),
            (MySQLdb.InterfaceError(0, ""), reconnect),
            (MySQLdb.OperationalError(1047, "WSREP"), reconnect),
            (MySQLdb.OperationalError(1205, "Lock wait"), again),
            (MySQLdb.OperationalError(1213, "Deadlock"), conflict),
            (requests.exceptions.ConnectionError("refused"), again),
            (requests.exceptions.ReadTimeout("slow"), again),
            (ReplyError(503), again), (ReplyError(429), again), (ReplyError(404), None),
            # Only an operator mends these.
            (MySQLdb.OperationalError(1045, "Access denied"), operator),
            (MySQLdb.OperationalError(1049, "Unknown database"), operator),
            (MySQLdb.ProgrammingError(1146, "doesn't exist"), operator),
            (MySQLdb.OperationalError(1044, "Access denied"), operator),
            (MySQLdb.OperationalError(1142, "INSERT command denied"), operator),
            (MySQLdb.OperationalError(1143, "SELECT command denied"), operator),
            # A ConnectionError too, but never mended by waiting.
            (requests.exceptions.SSLError("certificate verify failed"), operator),
            (MySQLdb.OperationalError(1644, "refused"), None),
            (ValueError("no"), None),
        ]
        for exc, kind in cases:
            self.assertEqual(kinds.kind(exc), kind, repr(exc))

    def test_retry_after(self):
        now = 1500000000.0  # 2017-07-14 02:40:00 UTC
        cases = [
            ("120", 120.0), (" 5 ", 5.0), ("0", 0.0),
            # The date form, from now; a date gone by asks for no wait.
            ("Fri, 14 Jul 2017 02:40:30 GMT", 30.0), ("Fri, 14 Jul 2017 04:40:30 +0200", 30.0),
            ("Fri, 14 Jul 2017 02:39:00 GMT", 0.0),
            # What cannot be read is no hint at all.
            (None, None), ("", None), ("soon", None), ("-5", None), ("1.5", None),
            ("Fri, 99 Foo 2017 02:40:30 GMT", None), (u"\u0662\u0663", None),
        ]
        for text, seconds in cases:
            self.assertEqual(COMMAND.retry_after_seconds(text, now=now), seconds, text)

    def test_mysql_timeout(self):
        name = "CORVANTA_MYSQL_TIMEOUT"
        # Whole seconds, rounded up: the client takes 0 as no timeout at all.
        cases = [({}, 60), ({name: ""}, 60), ({name: "0.5"}, 1), ({name: "0.001"}, 1),
                 ({name: "1"}, 1), ({name: "1.2"}, 2), ({name: "60"}, 60),
                 ({name: "1e10"}, 2 ** 31 - 1)]
        for environ, seconds in cases:
            self.assertEqual(COMMAND.mysql_timeout(environ), seconds, environ)
        for value in ("0", "-1", "-0.5", "x", "nan", "inf", " 5", "1_0"):
            self.assertRaises(ValueError, COMMAND.mysql_timeout, {name: value})

    def test_counts_across_attempts(self):
        cases = [
            # (attempts: a Result, or ("found", ids stored, ids looked up);
            #  (items, stored, duplicates, refused), ids left in doubt)
            ([Result(stored=[1, 2], duplicates=[1])], (3, 2, 1, 0), []),
            # Rows an earlier attempt stored are the month's, however many
            # attempts meet them again.
            ([Result(stored=[1, 2]), Result(stored=[3], duplicates=[1, 2])], (3, 3, 0, 0), []),
            ([Result(stored=[1, 2]), Result(stored=[3], duplicates=[1, 2]),
              Result(stored=[4, 5], duplicates=[1, 2, 3])], (5, 5, 0, 0), []),
            ([Result(stored=[1], duplicates=[9]), Result(stored=[2], duplicates=[9, 1])],
             (3, 2, 1, 0), []),
            # A last attempt that failed before its store: the rows still count.
            ([Result(stored=[1, 2]), Result()], (2, 2, 0, 0), []),
            # An own row met twice in one reply is one row.
            ([Result(stored=[1]), Result(duplicates=[1, 1])], (2, 1, 1, 0), []),
            ([Result(stored=[1]), Result(duplicates=[1], refused=[2])], (2, 1, 0, 1), []),
            # In doubt: what the look-up found is the month's; what it did not
            # find, another attempt meeting it as a duplicate is not.
            ([Result(stored=[1], in_doubt=[2, 3]), ("found", [2], [2, 3])], (2, 2, 0, 0), []),
            ([Result(stored=[1], in_doubt=[2, 3]), ("found", [2], [2, 3]),
              Result(duplicates=[1, 2, 3])], (3, 2, 1, 0), []),
            # A look-up that could not run: a later attempt settles them.
            ([Result(stored=[1], in_doubt=[2]), Result(stored=[3], duplicates=[1, 2])],
             (3, 3, 0, 0), []),
            ([Result(stored=[1], in_doubt=[2, 3]), Result(stored=[3], duplicates=[1])],
             (2, 2, 0, 0), [2]),
            ([Result(stored=[1], in_doubt=[2])], (1, 1, 0, 0), [2]),
            # Ids that cannot be hashed are never the month's own.
            ([Result(stored=[[1]]), Result(duplicates=[[1]])], (1, 0, 1, 0), []),
            ([Result(stored=[1], in_doubt=[[2]])], (1, 1, 0, 0), [[2]]),
        ]
        for attempts, counts, in_doubt in cases:
            tally = COMMAND.MonthTally()
            for step in attempts:
                if isinstance(step, tuple):
                    tally.settled(step[1], step[2])
                else:
                    tally.end_attempt(step)
            got = tally.counts()
            self.assertEqual((got.items, got.stored, got.duplicates, got.refused), counts,
                             attempts)
            self.assertEqual(tally.in_doubt, in_doubt, attempts)


if __name__ == "__main__":
    unittest.main()
