# -*- coding: utf-8 -*-
"""corvanta-collect through the faults of a nightly job: the database
restarted, a connection killed, frozen or silent servers, replies of 503 and
the like, resets and stalls, signals and a closed standard output; the
counts compared with what the table gained."""
import fcntl
import json
import os
import re
import signal
import socket
import struct
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import events, window, window_query  # noqa: E402
from collect_command import (COMMAND, SERIAL, UTC, WAYS, LineAssertions, ahead,  # noqa: E402
                             collect, collect_closing_output,
                             collect_into_one_pipe, collect_on_one_terminal,
                             collect_on_terminal, collect_signalled_after, conflict_line,
                             counts_of, launch, month_line, retry_line, total_line,
                             total_of, with_fault, Watchdog)
from spider_fixtures import TABLE, item, rows  # noqa: E402
from suite import as_text  # noqa: E402

db = api = None

FAST = ["--retry-wait", "0.01"]
MONTHS = ["2018-01", "2018-03"]
WINDOWS = [window(2018, m) for m in (1, 2, 3)]
UNAVAILABLE = "HTTP 503 Service Unavailable from the calendar service"


def setUpModule():
    global db, api
    db, api = harness.start_all()


class FaultCase(LineAssertions, unittest.TestCase):
    def setUp(self):
        db.truncate()
        api.reset()

    def tearDown(self):
        api.reset()  # lets go of a held reply


    def spider_connections(self):
        return [int(r[0]) for r in db.query(
            "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'develop'")]


class LostConnectionTest(FaultCase):
    """The server restarted, or the spider's connection killed, while
    February waits for its reply: its store finds the connection gone before
    writing anything, and February runs again on a new one, which costs no
    attempt, even with --retries 0."""

    def break_connection(self, how):
        def during(proc):
            api.await_request(WINDOWS[1])
            # Fetched ahead, February is asked for while January is stored.
            deadline = time.time() + 10
            while len(db.rows()) < 5 and time.time() < deadline:
                time.sleep(0.01)
            if how == "restart":
                db.restart()
            else:
                connections = self.spider_connections()
                self.assertEqual(len(connections), 1, connections)
                db.query("KILL %d" % connections[0])
            api.release()
        api.script(WINDOWS[1], [{"hold": True}])
        return during

    def test_a_backfill_across_it(self):
        for how, way in [(h, w) for h in ("restart", "kill") for w in WAYS]:
            db.truncate()
            api.reset()
            code, out, terminal = collect_on_terminal(way + ["--retries", "0"] + MONTHS,
                                                      during=self.break_connection(how))
            lines = out.splitlines()
            self.assertEqual(code, 0, (how, way, terminal))
            self.assertNotIn("retry", terminal)
            self.assert_lines(lines, [month_line("2018-%02d" % m, 5, 5) for m in (1, 2, 3)]
                              + [total_line(3, 15, 15)])
            self.assertEqual(db.rows(), rows(events(WINDOWS)))
            if not way:
                # February's reply, fetched once, went to the new connection.
                self.assertEqual(len(api.requests()), 3, api.requests())


class CountsAcrossAttemptsTest(FaultCase):
    def test_rows_stored_as_the_connection_was_lost(self):
        # The month's INSERT is stored, then its connection reports 2013: the
        # rows in doubt are looked up, and count as the month's own.
        month = events([WINDOWS[1]])
        cases = [
            # (options, stored before the run, month line or None, the total)
            (FAST, [], month_line("2018-02", 5, 5), total_line(1, 5, 5)),
            (FAST, month[:1], month_line("2018-02", 5, 4, duplicates=1),
             total_line(1, 5, 4, duplicates=1)),
            # No retry left: the month fails, its rows counted all the same.
            (["--retries", "0"], [], None, total_line(1, 5, 5, failed=1)),
        ]
        for options, before, line, total in cases:
            db.truncate()
            for it in before:
                db.query("INSERT INTO %s (id) VALUES (%%s)" % TABLE, (it["id"],))
            code, lines, err = with_fault("lost-after-insert", options + ["2018-02"])
            self.assertEqual(len(db.rows()) - len(before), 5 - len(before), options)
            self.assert_lines(lines, ([line] if line else []) + [total])
            if line:
                self.assertEqual(code, 0, err)
                self.assert_lines(err.splitlines(), [retry_line(
                    "2018-02", 1, 2, "0.01", r"OperationalError: \(2013, .*")])
            else:
                self.assertEqual(code, 1, err)
                self.assert_lines(err.splitlines(), [r"2018-02: failed: OperationalError: \(2013, "])
        # February's connection, left idle since January, lost after its
        # insert: the attempt's failure, with its rows in doubt, not a
        # connection found gone before anything was written.
        db.truncate()
        code, lines, err = with_fault("lost-after-insert:2",
                                      ["--retries", "0", "2018-01", "2018-02"])
        self.assertEqual(code, 1, err)
        self.assert_lines(lines, [month_line("2018-01", 5, 5), total_line(2, 10, 10, failed=1)])
        self.assert_lines(err.splitlines(), [r"2018-02: failed: OperationalError: \(2013, "])
        self.assertEqual(len(db.rows()), 10)


class RetryTest(FaultCase):
    def test_replies_that_fail_then_answer(self):
        stall = "ReadTimeout: Read timed out: the fetch took longer than 1 seconds"
        reset = "ConnectionError: .*"
        cases = [
            # (February's replies before the generated one, the retry lines' waits and failures)
            ([{"status": 503}] * 2, [("0.01", UNAVAILABLE), ("0.02", UNAVAILABLE)]),
            ([{"status": 503, "headers": {"Retry-After": "1"}}, {"status": 503}],
             [("1", UNAVAILABLE), ("0.02", UNAVAILABLE)]),
            ([{"status": 429}], [("0.01", "HTTP 429 Too Many Requests from the calendar service")]),
            # A date gone by asks for no wait; one that cannot be read is no hint.
            ([{"status": 503, "headers": {"Retry-After": "Fri, 14 Jul 2017 02:40:00 GMT"}},
              {"status": 503, "headers": {"Retry-After": "whenever"}}],
             [("0.01", UNAVAILABLE), ("0.02", UNAVAILABLE)]),
            ([{"status": 500}, {"status": 502}],
             [("0.01", "HTTP 500 Internal Server Error from the calendar service"),
              ("0.02", "HTTP 502 Bad Gateway from the calendar service")]),
            ([{"status": 504}], [("0.01", "HTTP 504 Gateway Timeout from the calendar service")]),
            ([{"reset": True}], [("0.01", reset)]),
            ([{"delay": 30}], [("0.01", "ReadTimeout: .*")]),
            ([{"stall_after": 10}], [("0.01", stall)]),
        ]
        for replies, retries in cases:
            db.truncate()
            api.reset()
            api.script(WINDOWS[1], replies)
            code, lines, err = collect(FAST + MONTHS, env=dict(UTC, CORVANTA_HTTP_TIMEOUT="1"))
            self.assertEqual(code, 0, (replies, err))
            self.assert_lines(err.splitlines(), [retry_line("2018-02", n + 1, 2, wait, failure)
                                                 for n, (wait, failure) in enumerate(retries)])
            # No response line without --verbose: the retry lines name the reply.
            self.assert_lines(lines, [month_line("2018-%02d" % m, 5, 5) for m in (1, 2, 3)]
                              + [total_line(3, 15, 15)])
            self.assertEqual(db.rows(), rows(events(WINDOWS)))
            self.assertEqual(len(api.requests()), 3 + len(replies))

    def test_failures_no_retry_mends(self):
        cases = [
            # (options, February's reply, the failure, retry lines)
            (FAST, {"status": 503}, UNAVAILABLE, 2),
            (["--retries", "0"], {"status": 503}, UNAVAILABLE, 0),
            (FAST + ["--retries", "1"], {"status": 503}, UNAVAILABLE, 1),
            (FAST, {"status": 404}, "HTTP 404 Not Found from the calendar service", 0),
            (FAST, {"body": b"not json"}, "(ValueError|JSONDecodeError): .*", 0),
            (FAST, {"envelope": {"code": 50000}}, r"AssertionError: the reply is no success:"
             r" code 50000, message 'OK' \(a success is code 20000, message 'OK'\)", 0),
        ]
        for options, reply, failure, retried in cases:
            db.truncate()
            api.reset()
            api.script(WINDOWS[1], [reply] * 5)
            code, lines, err = collect(options + ["--keep-going"] + MONTHS)
            self.assertEqual(code, 1, (reply, err))
            err_lines = err.splitlines()
            self.assertEqual(len(err_lines), retried + 1, err)
            self.assertRegex(err_lines[-1], r"\A2018-02: failed: %s\Z" % failure)
            self.assertEqual(len(api.requests()), 3 + retried)
            self.assertRegex(lines[-1], total_line(3, 10, 10, failed=1))

    def test_a_lock_wait_timeout(self):
        # Another session holds February's first row until the insert has
        # waited out the lock wait timeout (1205); the retry then passes.
        first = events([WINDOWS[1]])[0]["id"]
        holder = db.connect()
        db.query("SET GLOBAL innodb_lock_wait_timeout = 1")
        try:
            holder.cursor().execute("INSERT INTO %s (id) VALUES (%%s)" % TABLE, (first,))
            code, out, terminal = collect_on_terminal(
                ["--retry-wait", "1", "2018-02"],
                seen=("retry 1 of 2", lambda proc: holder.rollback()))
        finally:
            db.query("SET GLOBAL innodb_lock_wait_timeout = %d" % harness.LOCK_WAIT_TIMEOUT)
            holder.rollback()
            holder.close()
        self.assertEqual(code, 0, terminal)
        self.assertIn("2018-02: retry 1 of 2 in 1 s: OperationalError: (1205, ", terminal)
        self.assert_lines(out.splitlines(), [month_line("2018-02", 5, 5), total_line(1, 5, 5)])
        self.assertEqual(db.rows(), rows(events(WINDOWS[1:2])))


class BoundedDatabaseTest(FaultCase):
    def test_bad_settings(self):
        for value in ("0", "-1", "x", "nan", "inf", " 5", "1_0"):
            api.reset()
            connections = db.connections()
            code, lines, err = collect(MONTHS, env=dict(UTC, CORVANTA_MYSQL_TIMEOUT=value))
            self.assertEqual(code, 3, value)
            # The bad value repeated.
            self.assertEqual(err, "corvanta-collect: CORVANTA_MYSQL_TIMEOUT must be a positive"
                                  " number of seconds: not %r\n" % value, value)
            self.assert_lines(lines, [total_line(0, 0, 0, failed=3)])
            self.assertEqual(api.requests(), [])
            self.assertEqual(db.connections(), connections + 1)

    def test_an_empty_setting_is_the_default(self):
        code, lines, err = collect(["2018-02"], env=dict(UTC, CORVANTA_MYSQL_TIMEOUT=""))
        self.assertEqual((code, err), (0, ""))
        self.assert_lines(lines, [month_line("2018-02", 5, 5), total_line(1, 5, 5)])

    def test_hosts_that_do_not_answer(self):
        # Nothing listens at these ports: the line names each host tried.
        ports = []
        for _ in range(2):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probe.bind(("127.0.0.1", 0))
            ports.append(probe.getsockname()[1])
            probe.close()
        cases = [
            (ports[:1], "the host"),
            (ports, "all 2 hosts"),
        ]
        for listed, which in cases:
            hosts = ["127.0.0.1:%d" % port for port in listed]
            code, lines, err = collect(["--retries", "0", "2018-02"],
                                       env=dict(UTC, CORVANTA_MYSQL_HOST=",".join(hosts)))
            self.assertEqual(code, 1, err)
            self.assert_lines(err.splitlines(), [
                r"corvanta-collect: cannot open the spider: OperationalError: \(200[23], .*; tried"
                r" %s \(%s of CORVANTA_MYSQL_HOST\)\Z" % (re.escape(", ".join(hosts)), which)])
            self.assert_lines(lines, [total_line(0, 0, 0, failed=1)])

    def test_a_silent_host(self):
        # Accepts connections (the listening socket's backlog) and never
        # answers. 0.5 s is a timeout of 1 s, not the client's 0 (none).
        for timeout in ("1", "0.5"):
            for way in WAYS:
                api.reset()
                self.silent_host(timeout, way)

    def silent_host(self, timeout, way):
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            env = dict(UTC, CORVANTA_MYSQL_HOST="127.0.0.1", CORVANTA_MYSQL_TIMEOUT=timeout,
                       MYSQL_TCP_PORT=str(silent.getsockname()[1]))
            code, lines, err = collect(FAST + way + ["--retries", "1", "--keep-going"] + MONTHS,
                                       env=env)
        finally:
            silent.close()
        self.assertEqual(code, 1)
        err_lines = err.splitlines()
        self.assertRegex(err_lines[0], r"\A2018-01: retry 1 of 1 in 0.01 s: OperationalError: ")
        self.assertRegex(err_lines[1], r"\Acorvanta-collect: cannot open the spider: "
                                       r"OperationalError: \(2013, ")
        self.assert_lines(lines, [total_line(0, 0, 0, failed=3)])
        # January's first fetch may go out while the spider connects; its
        # reply is dropped with the attempt.
        self.assertLessEqual(len(api.requests()), ahead(way))
        if api.requests():
            self.assertEqual(api.requests()[0]["query"], window_query(*WINDOWS[0]))
        # Each of the two attempts ends by the timeout of 1 s; the rest is
        # slack for a busy machine, far below an unbounded wait.
        seconds = float(lines[-1].rsplit("seconds=", 1)[1])
        self.assertLess(seconds, 2 * 1 + 0.01 + 10)

    def test_a_frozen_server(self):
        # Frozen while February waits for its reply: its first statement,
        # then the new connection, each end by the timeout; the run ends,
        # March not tried. Frozen means stopped: kill() only asks for it, and
        # a loaded machine once let the server take one more statement first.
        def during(proc):
            api.await_request(WINDOWS[1])
            freeze(db.pid)
            api.release()
        api.script(WINDOWS[1], [{"hold": True}])
        try:
            # --serial: fetched ahead, February is asked for while January is
            # stored, and the freeze would meet January.
            code, out, terminal = collect_on_terminal(
                [SERIAL] + FAST + ["--retries", "1", "--keep-going"] + MONTHS, during=during,
                env=dict(UTC, CORVANTA_MYSQL_TIMEOUT="1"))
        finally:
            os.kill(db.pid, signal.SIGCONT)
        self.assertEqual(code, 1, terminal)
        self.assertRegex(terminal, r"2018-02: retry 1 of 1 in 0.01 s: OperationalError: "
                                   r"\(20(06|13), ")
        self.assertIn("corvanta-collect: cannot open the spider: OperationalError: ", terminal)
        # Nothing of February is counted: what was in flight is named uncounted.
        self.assert_lines(out.splitlines(), [month_line("2018-01", 5, 5),
                                             total_line(2, 5, 5, failed=2)])
        uncounted = re.findall(r"2018-02: ([0-9]+) rows? may have been stored uncounted",
                               terminal)
        self.assertLessEqual(len(uncounted), 1, terminal)
        gained = len(db.rows()) - 5
        self.assertLessEqual(gained, int(uncounted[0]) if uncounted else 0, terminal)
        self.assertEqual([r["query"] for r in api.requests()][-1:],
                         [window_query(*WINDOWS[1])])


def freeze(pid, within=30):
    """SIGSTOP pid, and wait until each of its threads has stopped."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.time() + within
    while time.time() < deadline:
        states = []
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except IOError:
                pass  # a thread that ended
        if states and all(state in ("T", "t") for state in states):
            return
        time.sleep(0.005)
    raise AssertionError("process %d did not stop within %ss" % (pid, within))


class InterruptTest(FaultCase):
    def test_signals(self):
        for name in ("SIGINT", "SIGTERM", "SIGHUP"):
            signum = getattr(signal, name)
            db.truncate()
            api.reset()
            api.script(WINDOWS[1], [{"hold": True}])

            def during(proc):
                # February is asked for while January is stored: the signal
                # once January's line is out and February's reply is held.
                api.await_request(WINDOWS[1])
                os.kill(proc.pid, signum)
            code, out, terminal = collect_on_terminal(MONTHS, seen=("2018-01: ", during),
                                                      seen_on_stdout=True)
            # Ended by the signal itself, as a shell reports it (128 + N).
            self.assertEqual(code, -signum, terminal)
            self.assertNotIn("Traceback", terminal)
            self.assertNotIn("retry", terminal)
            self.assertRegex(terminal, r"\r +\rcorvanta-collect: interrupted by %s during 2018-02"
                                       r"\r?\n\Z" % name)
            # February cut short is failed, March not run.
            self.assert_lines(out.splitlines(), [month_line("2018-01", 5, 5),
                                                 total_line(2, 5, 5, failed=1, not_run=1)])
            self.assertEqual(db.rows(), rows(events(WINDOWS[:1])))

    def test_an_interrupted_run_in_json(self):
        api.script(WINDOWS[1], [{"hold": True}])

        def during(proc):
            # As above: once January's record is out and February's reply is held.
            api.await_request(WINDOWS[1])
            os.kill(proc.pid, signal.SIGTERM)
        code, out, terminal = collect_on_terminal(["--json"] + MONTHS,
                                                  seen=('"month": "2018-01"', during),
                                                  seen_on_stdout=True)
        self.assertEqual(code, -signal.SIGTERM, terminal)
        records = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([(r["kind"], r.get("month")) for r in records],
                         [("month", "2018-01"), ("total", None)])
        total = records[-1]
        self.assertEqual((total["months"], total["stored"], total["failed"], total["not_run"],
                          total["exit_status"], total["interrupted_by"], total["cut_short"]),
                         (2, 5, 1, 1, 128 + signal.SIGTERM, "SIGTERM", "2018-02"))
        self.assertEqual(total["stored"], len(db.rows()))

    def assert_ending_told(self, code, lines, err, asked, signum):
        """The total alone tells a complete run from an interrupted one, and
        the exit status agrees: every month asked for is one month line,
        failed, or not run."""
        months, items, stored, duplicates, refused, failed, not_run = total_of(lines)
        month_lines = [line for line in lines[:-1] if counts_of(line)]
        self.assertEqual(len(month_lines) + failed + not_run, asked, (lines, err))
        if code == 0:
            self.assertEqual((failed, not_run), (0, 0), lines)
            self.assertNotIn("interrupted", err)
        else:
            self.assertEqual(code, -signum, err)
            self.assertGreater(failed + not_run, 0, lines)
            self.assertIn("interrupted by %s" % COMMAND.signal_name(signum), err)

    def test_a_signal_just_after_a_month(self):
        cases = [
            # (months, the line after which the signal comes, the run complete)
            (["2018-01"], "2018-01: ", True),
            (["2018-01", "2018-02"], "2018-02: ", True),
            (MONTHS, "2018-01: ", None),
            (MONTHS, "2018-02: ", None),
        ]
        for args, after, complete in cases:
            for delay, way in [(d, w) for d in (0, 0.001, 0.005, 0.02) for w in WAYS]:
                db.truncate()
                api.reset()
                code, lines, err = collect_signalled_after(way + args, after, signal.SIGINT,
                                                           delay)
                what = (way, args, after, delay, lines, err)
                asked = 1 if len(args) == 1 else int(args[1][-2:]) - int(args[0][-2:]) + 1
                self.assert_ending_told(code, lines, err, asked, signal.SIGINT)
                if complete:
                    self.assertEqual(code, 0, what)
                # The month named in the interrupted line is the one cut short;
                # none named, none was asked of the service after the signal.
                # Fetching ahead, the run may have asked for two months it
                # did not come to, or the one cut short and the one after it
                # (a request may not have come before the process ended).
                named = re.findall(r"interrupted by SIGINT during (\S+)", err)
                names = [counts_of(line)["name"] for line in lines[:-1]]
                beyond = len(api.requests()) - len(names)
                if ahead(way):
                    self.assertIn(beyond, range(3), what)
                else:
                    self.assertEqual(beyond, len(named), what)
                self.assertEqual(len(db.rows()), total_of(lines)[2], what)

    def test_a_signal_during_a_retry_wait(self):
        # Retry-After is honoured up to the cap of 60 s; the wait ends with the signal.
        api.set_reply(status=503, headers={"Retry-After": "3600"})
        code, out, terminal = collect_on_terminal(
            FAST + ["2018-01"],
            seen=("retry 1 of 2 in 60 s: " + UNAVAILABLE,
                  lambda proc: os.kill(proc.pid, signal.SIGTERM)))
        self.assertEqual(code, -signal.SIGTERM, terminal)
        self.assertRegex(terminal, r"\r\ncorvanta-collect: interrupted by SIGTERM during"
                                   r" 2018-01\r\n\Z")
        self.assert_lines(out.splitlines(), [total_line(1, 0, 0, failed=1)])
        self.assertEqual(len(api.requests()), 1)

    def test_a_signal_while_writing_into_a_full_pipe(self):
        # --verbose on a re-run, standard output a pipe nobody reads: the
        # module's duplicate lines fill it and the worker blocks writing.
        api.set_reply(count=6000)
        collect(["2018-01"])
        for signals in (1, 2):
            proc = launch(["--verbose", "2018-01"])
            with Watchdog(proc):
                full(proc.stdout.fileno())
                sent = time.time()
                for _ in range(signals):
                    os.kill(proc.pid, signal.SIGTERM)
                    time.sleep(0.05)
                err = as_text(proc.stderr.read())
                proc.wait()
                took = time.time() - sent
            proc.stdout.close()
            proc.stderr.close()
            self.assertEqual(proc.returncode, -signal.SIGTERM, err)
            self.assertNotIn("Traceback", err)
            if signals == 1:
                # The interrupted line on standard error; the total, which
                # could not go out, is left.
                self.assertEqual(err, "corvanta-collect: interrupted by SIGTERM during"
                                      " 2018-01\n")
            else:
                # The second ends it at once: before the ending's first line.
                self.assertEqual(err, "")
            self.assertLess(took, 10, "%.2f s from the signal to the end" % took)

    def test_a_reader_that_goes_away(self):
        # February's line finds no reader: the run ends as SIGPIPE would.
        api.script(WINDOWS[1], [{"hold": True}])

        def after_first_line():
            api.await_request(WINDOWS[1])
            api.release()
        code, first, err = collect_closing_output(["--keep-going"] + MONTHS, after_first_line)
        self.assertEqual(code, -signal.SIGPIPE, err)
        self.assertRegex(first, month_line("2018-01", 5, 5).pattern[:-2] + "\n")
        self.assertEqual(err, "corvanta-collect: interrupted by SIGPIPE during 2018-02\n")
        # February was stored before its line was refused; March never began
        # (it may have been fetched ahead).
        self.assertEqual(db.rows(), rows(events(WINDOWS[:2])))
        self.assertIn(len(api.requests()), (2, 2 + ahead([])))


def full(fd, within=30):
    """Once the pipe whose read end is fd has stopped filling."""
    deadline = time.time() + within
    last = -1
    while time.time() < deadline:
        held = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
        if held == last and held >= 4096:
            return
        last = held
        time.sleep(0.3)
    raise AssertionError("the pipe did not fill within %ss" % within)


def lock_waiter(within=30):
    """The server's id of the spider's connection once its INSERT has
    waited a while (for a row lock a test holds)."""
    deadline = time.time() + within
    while time.time() < deadline:
        waiting = db.query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'develop'"
                           " AND COMMAND = 'Query' AND INFO LIKE 'INSERT%' AND TIME_MS > 300")
        if waiting:
            return int(waiting[0][0])
        time.sleep(0.02)
    raise AssertionError("no insert waited within %ss" % within)


def holding(item_id):
    """A connection whose uncommitted insert of item_id holds its row lock."""
    holder = db.connect()
    holder.cursor().execute("INSERT INTO %s (id) VALUES (%%s)" % TABLE, (item_id,))
    return holder


class CountsAgainstTheTableTest(FaultCase):
    """The total's stored against what the table gained, and every month
    line's items the sum of its outcomes, in the endings that lose count."""

    def assert_month_lines_add_up(self, lines):
        for line in lines:
            counts = counts_of(line)
            if counts:
                self.assertEqual(counts["items"], counts["stored"] + counts["duplicates"]
                                 + counts["refused"], line)

    def signalled(self, args, when, env=UTC):
        """The command, SIGTERM sent once when() has returned; (exit status,
        stdout lines, terminal, seconds from the signal to the end)."""
        sent = []

        def during(proc):
            when()
            sent.append(time.time())
            os.kill(proc.pid, signal.SIGTERM)
        code, out, terminal = collect_on_terminal(args, during=during, env=env)
        return code, out.splitlines(), terminal, time.time() - sent[0]

    def test_a_signal_while_a_batch_waits_for_a_lock(self):
        api.set_reply(count=3000)
        february = harness.events_for(*WINDOWS[1], count=3000)
        holder = holding(february[-1]["id"])
        try:
            code, lines, terminal, took = self.signalled(["2018-01", "2018-02"], lock_waiter)
        finally:
            holder.rollback()
            holder.close()
        self.assertEqual(code, -signal.SIGTERM, terminal)
        self.assertIn("interrupted by SIGTERM during 2018-02", terminal)
        # The store the signal broke is no retry.
        self.assertNotIn("retry", terminal)
        # The batch in flight was killed before the look-up: none of it counts.
        self.assert_lines(lines, [month_line("2018-01", 3000, 3000),
                                  total_line(2, 3000, 3000, failed=1)])
        self.assertEqual(len(db.rows()), 3000)
        self.assertLess(took, 10, "%.2f s from the signal to the end" % took)

    def test_a_signal_while_the_server_is_frozen(self):
        # The batch waits for a lock, the server then stops: the spider is
        # blocked in a read that its timeout (60 s) would end much later.
        holder = holding(events([WINDOWS[1]])[-1]["id"])

        def frozen():
            lock_waiter()
            freeze(db.pid)
        try:
            code, lines, terminal, took = self.signalled(["2018-01", "2018-02"], frozen,
                                                         env=dict(UTC, CORVANTA_MYSQL_TIMEOUT=""))
        finally:
            os.kill(db.pid, signal.SIGCONT)
            holder.rollback()
            holder.close()
        self.assertEqual(code, -signal.SIGTERM, terminal)
        self.assertLess(took, 10, "%.2f s from the signal to the end" % took)
        self.assertRegex(terminal, r"2018-02: 5 rows may have been stored uncounted .*\r\n"
                                   r"corvanta-collect: interrupted by SIGTERM during 2018-02")
        self.assert_lines(lines, [month_line("2018-01", 5, 5), total_line(2, 5, 5, failed=1)])
        # The insert left on the server may go through once it runs again:
        # those are the rows named uncounted.
        gained = len(db.rows())
        self.assertIn(gained, (5, 10))
        sys.stderr.write("\n[signal to the end: %.2f s, a store blocked on a frozen server] "
                         % took)

    def test_a_month_half_stored_then_refused_in_passing(self):
        # February's third item is refused as a lock wait timeout or a
        # deadlock, once per attempt (the attempts go on one connection), its
        # first two stored by the first attempt. A deadlock, the cluster's
        # conflict, is retried from a budget of its own before --retries.
        third = events([WINDOWS[1]])[2]["id"]
        conflict = r"OperationalError: \(1213, .*"
        cases = [
            # (error, times refused, options, stderr, exit status)
            (1205, 2, FAST, [retry_line("2018-02", n, 2, wait, r"OperationalError: \(1205, .*")
                             for n, wait in ((1, "0.01"), (2, "0.02"))], 0),
            (1213, 2, FAST, [conflict_line("2018-02", n, 10, conflict) for n in (1, 2)], 0),
            (1213, 2, FAST + ["--retries", "0"],
             [conflict_line("2018-02", n, 10, conflict) for n in (1, 2)], 0),
            (1213, 1, FAST + ["--conflict-retries", "0"],
             [retry_line("2018-02", 1, 2, "0.01", conflict)], 0),
            # The budget spent, --retries follow; then the month fails.
            (1213, 3, FAST + ["--conflict-retries", "1", "--retries", "1"],
             [conflict_line("2018-02", 1, 1, conflict),
              retry_line("2018-02", 1, 1, "0.01", conflict),
              r"2018-02: failed: %s\Z" % conflict], 1),
        ]
        for number, times, options, err_lines, status in cases:
            db.truncate()
            api.reset()
            with db.refusing("CASE WHEN NEW.id = %d THEN (@refused := COALESCE(@refused, 0)"
                             " + 1) <= %d ELSE FALSE END" % (third, times), errno=number):
                code, lines, err = collect(options + MONTHS)
            self.assertEqual(code, status, (number, options, err))
            self.assert_lines(err.splitlines(), err_lines)
            if status == 0:
                self.assert_lines(lines, [month_line("2018-%02d" % m, 5, 5) for m in (1, 2, 3)]
                                  + [total_line(3, 15, 15)])
                self.assertEqual(db.rows(), rows(events(WINDOWS)))
            else:
                # The rows the failed month stored are counted all the same.
                self.assert_lines(lines, [month_line("2018-01", 5, 5),
                                          total_line(2, 7, 7, failed=1, not_run=1)])
                self.assertEqual(len(db.rows()), 7)

    def refused_once(self, item_id, number, message="refused for the test"):
        """A block in which the insert of item_id is refused with number
        once, whatever connection makes it."""
        db.query("CREATE TABLE IF NOT EXISTS spider_data.refusals_left (n INT NOT NULL)"
                 " ENGINE=Aria")
        self.addCleanup(db.query, "DROP TABLE IF EXISTS spider_data.refusals_left")
        # Aria, so that the count survives the rollback of the refused insert.
        db.query("CREATE FUNCTION IF NOT EXISTS spider_data.refusal_taken() RETURNS INT"
                 " MODIFIES SQL DATA BEGIN UPDATE spider_data.refusals_left SET n = n - 1"
                 " WHERE n > 0; RETURN ROW_COUNT(); END")
        self.addCleanup(db.query, "DROP FUNCTION IF EXISTS spider_data.refusal_taken")
        db.query("DELETE FROM spider_data.refusals_left")
        db.query("INSERT INTO spider_data.refusals_left VALUES (1)")
        return db.refusing("NEW.id = %d AND spider_data.refusal_taken() = 1" % item_id,
                           errno=number, message=message)

    def test_a_cluster_node_that_passes(self):
        # What a Galera node answers while it has no quorum (1047), or when
        # it drops out with a commit in flight (1180), here from the one
        # server, once: a new spider takes the month.
        third = events([WINDOWS[1]])[2]["id"]
        for number, message in ((1047, "WSREP has not yet prepared node for application use"),
                                (1180, "Got error 6 \"No such device or address\" during"
                                       " COMMIT")):
            db.truncate()
            api.reset()
            with self.refused_once(third, number, message):
                code, lines, err = collect(FAST + MONTHS)
            self.assertEqual(code, 0, (number, err))
            self.assert_lines(err.splitlines(), [retry_line(
                "2018-02", 1, 2, "0.01", r"[A-Za-z]+Error: \(%d, .*; on the node localhost"
                                         r" \(the local socket\)" % number)])
            self.assert_lines(lines, [month_line("2018-%02d" % m, 5, 5) for m in (1, 2, 3)]
                              + [total_line(3, 15, 15)])
            self.assertEqual(db.rows(), rows(events(WINDOWS)))

    def test_a_rerun_that_loses_its_connection(self):
        # Half the month stored before; the spider's connection killed while
        # its batch of the rest waits for a lock.
        api.set_reply(count=300)
        february = harness.events_for(*WINDOWS[1], count=300)
        db.query("INSERT INTO %s (id) VALUES %s" % (TABLE, ", ".join(
            "(%d)" % it["id"] for it in february[:150])))
        holder = holding(february[-1]["id"])

        def kill():
            db.query("KILL %d" % lock_waiter())
            holder.rollback()
        try:
            code, out, terminal = collect_on_terminal(FAST + ["2018-02"], during=lambda p: kill())
        finally:
            holder.rollback()
            holder.close()
        lines = out.splitlines()
        self.assertEqual(code, 0, terminal)
        self.assertEqual(terminal.count("retry 1 of 2"), 1, terminal)
        self.assert_lines(lines, [month_line("2018-02", 300, 150, duplicates=150),
                                  total_line(1, 300, 150, duplicates=150)])
        self.assertEqual(len(db.rows()), 300)

    def test_a_connection_broken_during_a_retry_wait(self):
        # 503, the spider's connection killed while the command waits, then
        # the reply: the stale connection is replaced, and costs no attempt.
        api.script(WINDOWS[1], [{"status": 503}])

        def kill(proc):
            for connection in self.spider_connections():
                db.query("KILL %d" % connection)
        code, out, terminal = collect_on_terminal(
            ["--retries", "1", "--retry-wait", "1", "2018-02"],
            seen=("retry 1 of 1 in 1 s: " + UNAVAILABLE, kill))
        self.assertEqual(code, 0, terminal)
        self.assertEqual(terminal.count("retry"), 1, terminal)
        self.assert_lines(out.splitlines(), [month_line("2018-02", 5, 5), total_line(1, 5, 5)])
        self.assertEqual(db.rows(), rows(events(WINDOWS[1:2])))

    def test_a_connection_killed_while_idle(self):
        # Killed between months, or during a conflict's wait: checked before
        # the next attempt and replaced, which costs no --retries attempt.
        third = events([WINDOWS[1]])[2]["id"]
        conflict = r"OperationalError: \(1213, .*"
        cases = [
            # (fault, refused once with a conflict, the lines on stderr, the
            # requests of a pipelined run: a re-run on a connection found gone
            # while idle stores the reply in hand, a retry fetches it again)
            ("kill-idle", False, [], 3),
            ("kill-in-conflict", True, [conflict_line("2018-02", 1, 10, conflict)], 4),
        ]
        for (fault, conflicts, err_lines, requests), way in [(c, w) for c in cases for w in WAYS]:
            db.truncate()
            api.reset()
            if conflicts:
                with self.refused_once(third, 1213, "Deadlock found"):
                    code, lines, err = with_fault(fault, way + ["--retries", "0"] + MONTHS)
            else:
                code, lines, err = with_fault(fault, way + ["--retries", "0"] + MONTHS)
            self.assertEqual(code, 0, (fault, err))
            self.assert_lines(err.splitlines(), err_lines)
            self.assert_lines(lines, [month_line("2018-%02d" % m, 5, 5) for m in (1, 2, 3)]
                              + [total_line(3, 15, 15)])
            self.assertEqual(db.rows(), rows(events(WINDOWS)))
            if not way:
                self.assertEqual(len(api.requests()), requests, (fault, api.requests()))

    def test_too_many_connections_when_opening(self):
        # 1040 at the spider's connect passes once a connection is freed.
        old = int(db.query("SELECT @@GLOBAL.max_connections")[0][0])
        # The server's least; root still has a connection beyond it.
        holders = [db.connect(user="develop") for _ in range(10)]
        db.query("SET GLOBAL max_connections = 10")

        def free(proc=None):
            db.query("SET GLOBAL max_connections = %d" % old)
            for holder in holders:
                try:
                    holder.close()
                except Exception:
                    pass  # closed before
        try:
            code, out, terminal = collect_on_terminal(
                ["--retry-wait", "1", "2018-02"], seen=("retry 1 of 2", free))
        finally:
            free()
        self.assertEqual(code, 0, terminal)
        self.assertRegex(terminal, r"2018-02: retry 1 of 2 in 1 s: OperationalError: \(1040, ")
        self.assert_lines(out.splitlines(), [month_line("2018-02", 5, 5), total_line(1, 5, 5)])

    def test_every_ending_adds_up(self):
        # Month lines and totals of the runs above are checked there; here
        # the sum rule over a run with each kind of outcome in one month.
        api.set_reply(items=[item(1), item(1), item(2, public_date=float("nan")), item(3)])
        db.query("INSERT INTO %s (id) VALUES (3)" % TABLE)
        code, lines, err = collect(["2018-02"])
        self.assertEqual(code, 0, err)
        self.assert_month_lines_add_up(lines)
        self.assert_lines(lines, [month_line("2018-02", 4, 1, duplicates=2, refused=1),
                                  total_line(1, 4, 1, duplicates=2, refused=1)])


class OperatorTest(FaultCase):
    """Failures no later run mends: the run stops at the first, with
    --keep-going too, and exits 3."""

    def test_each(self):
        table = "spider_data.finance_calendar_global"
        cases = [
            # (what breaks it, its mending, settings, the failure line: what to do)
            ("RENAME TABLE %s TO spider_data.elsewhere" % table,
             "RENAME TABLE spider_data.elsewhere TO %s" % table, {},
             r"2018-01: failed: ProgrammingError: \(1146, .*; no table: load"
             r" schema/finance_calendar_global.sql into the database 'spider_data'\Z"),
            ("REVOKE INSERT ON spider_data.* FROM 'develop'@'localhost'",
             "GRANT ALL PRIVILEGES ON spider_data.* TO 'develop'@'localhost'", {},
             r"2018-01: failed: OperationalError: \(1142, .*; the user 'develop' needs SELECT"
             r" and INSERT on spider_data.finance_calendar_global\Z"),
            (None, None, {"CORVANTA_MYSQL_PASSWORD": "wrong"},
             r"corvanta-collect: cannot open the spider: OperationalError: \(1045, .*; the"
             r" server refused the user 'develop': is its password in CORVANTA_MYSQL_PASSWORD"
             r" or CORVANTA_MYSQL_PASSWORD_FILE right\?\Z"),
            # Not the stand-in's certificate authority.
            (None, None, {"REQUESTS_CA_BUNDLE": "/etc/ssl/certs/ca-certificates.crt"},
             r"2018-01: failed: SSLError: .*; the calendar service's certificate is not"
             r" trusted here \(for a private CA, set REQUESTS_CA_BUNDLE to its certificate"
             r" file\)\Z"),
        ]
        for breaks, mends, settings, failure in cases:
            db.truncate()
            api.reset()
            if breaks:
                db.query(breaks)
            try:
                code, lines, err = collect(FAST + ["--keep-going"] + MONTHS,
                                           env=dict(UTC, **settings))
            finally:
                if mends:
                    db.query(mends)
            self.assertEqual(code, 3, (breaks, settings, err))
            # No retry, and no month after it.
            self.assert_lines(err.splitlines(), [failure])
            if failure.startswith("2018-01"):
                self.assert_lines(lines, [total_line(1, 0, 0, failed=1,
                                                     not_run=2)])
            else:
                self.assert_lines(lines, [total_line(0, 0, 0, failed=3)])
            # January's, and February's fetched ahead.
            self.assertLessEqual(len(api.requests()), 1 + ahead([]))
            self.assertEqual(db.rows(), [])


def release(holders):
    """The row locks of holders (see holding()) let go."""
    while holders:
        con = holders.pop()
        con.rollback()
        con.close()


TIMINGS = re.compile(r"(seconds=|\"seconds\": )[0-9]+\.[0-9]+")


def untimed(lines):
    """lines without their timings, in lines of counts and --json's objects."""
    return [TIMINGS.sub(r"\1S", line) for line in lines]


def total_stored(lines):
    """The total's stored, of a line or of --json's object."""
    if lines and lines[-1].startswith("{"):
        return json.loads(lines[-1])["stored"]
    return total_of(lines)[2]


class PipelinedTest(FaultCase):
    """The next month fetched while this one is stored: what a run prints,
    counts and retries is the serial run's, line for line but the timings;
    a fetch's failure told when its month is reached."""

    def count(self):
        return db.query("SELECT COUNT(*) FROM " + TABLE)[0][0]

    def both_ways(self, args, prepare=None, during=None, refusing=None, env=UTC,
                  after=None):
        """The command run pipelined and --serial, each on a fresh table and
        stand-in after prepare(), with during(proc, way) called once it runs
        (it returns the lines it read of standard output, if any) and after()
        once it has ended;
        the pipelined run's (exit status, stdout lines, stderr lines), asserted
        the serial run's but the timings, each total's stored what the table
        holds."""
        runs = []
        for way in WAYS:
            db.truncate()
            api.reset()
            if prepare:
                prepare()
            try:
                if refusing is not None:
                    with db.refusing("NEW.`timestamp` >= %d AND NEW.`timestamp` < %d"
                                     % refusing):
                        code, out, err = self.run_during(way + args, during, way, env)
                else:
                    code, out, err = self.run_during(way + args, during, way, env)
            finally:
                if after:
                    after()
            self.assertEqual(total_stored(out), self.count(), (way, out, err))
            runs.append((code, out, err.splitlines()))
        (code, out, err), serial = runs
        self.assertEqual((code, untimed(out), err), (serial[0], untimed(serial[1]), serial[2]),
                         args)
        return code, out, err

    def run_during(self, args, during, way, env):
        proc = launch(args, env)
        read = []
        with Watchdog(proc):
            try:
                if during:
                    read = during(proc, way) or []
            finally:
                out, err = proc.communicate()
        return proc.returncode, read + as_text(out).splitlines(), as_text(err)

    def test_faults_print_as_serially(self):
        keep = {"keep_alive": True}
        fast = dict(UTC, CORVANTA_HTTP_TIMEOUT="1")
        every = [1, 2, 3]
        cases = [
            # (options, {month index: its replies before the generated one}, the
            #  service's reply, the month index the table refuses, settings, exit
            #  status, stderr lines, stdout: the months with a line (or a line's
            #  pattern), the total's (months, failed, not_run))
            (FAST, {2: [{"status": 503}]}, {}, None, UTC, 0,
             [retry_line("2018-03", 1, 2, "0.01", UNAVAILABLE)], every, (3, 0, 0)),
            # March fails while February is stored; with --keep-going and without.
            (FAST + ["--retries", "1", "--keep-going"], {2: [{"status": 503}] * 3}, {}, None,
             UTC, 1, [retry_line("2018-03", 1, 1, "0.01", UNAVAILABLE),
                      r"2018-03: failed: " + UNAVAILABLE], [1, 2], (3, 1, 0)),
            (["--retries", "0"], {2: [{"status": 503}]}, {}, None, UTC, 1,
             [r"2018-03: failed: " + UNAVAILABLE], [1, 2], (3, 1, 0)),
            # February fails: March, fetched ahead or not, is not run.
            (FAST, {1: [{"status": 503}] * 3}, {}, None, UTC, 1,
             [retry_line("2018-02", 1, 2, "0.01", UNAVAILABLE),
              retry_line("2018-02", 2, 2, "0.02", UNAVAILABLE),
              r"2018-02: failed: " + UNAVAILABLE], [1], (2, 1, 1)),
            (FAST, {}, {}, 1, UTC, 1, [r"2018-02: failed: OperationalError: \(1644, "], [1],
             (2, 1, 1)),
            (FAST + ["--keep-going"], {}, {}, 1, UTC, 1,
             [r"2018-02: failed: OperationalError: \(1644, "], [1, 3], (3, 1, 0)),
            # The module's response line where it prints it, once February is reached.
            (FAST + ["--verbose", "--keep-going"], {1: [{"status": 404}]}, {}, None, UTC, 1,
             [r"2018-02: failed: HTTP 404 Not Found from the calendar service"],
             [1, r"<Response \[404\]>\Z", 3], (3, 1, 0)),
            (FAST + ["--keep-going"], {1: [{"envelope": {"code": 50000}}]}, {}, None, UTC, 1,
             [r"2018-02: failed: AssertionError"], [1, 3], (3, 1, 0)),
            (FAST, {2: [{"reset": True}]}, {}, None, UTC, 0,
             [retry_line("2018-03", 1, 2, "0.01", "ConnectionError: .*")], every, (3, 0, 0)),
            (FAST, {2: [{"stall_after": 10}]}, {}, None, fast, 0,
             [retry_line("2018-03", 1, 2, "0.01", "ReadTimeout: .*")], every, (3, 0, 0)),
            # A kept connection that the service ends between months, and one
            # reset under the next request: replaced at no attempt's cost.
            (FAST, {0: [dict(keep, kept_then="close")], 1: [dict(keep, kept_then="reset")]},
             keep, None, UTC, 0, [], every, (3, 0, 0)),
            (FAST, {1: [dict(keep, status=503)]}, keep, None, UTC, 0,
             [retry_line("2018-02", 1, 2, "0.01", UNAVAILABLE)], every, (3, 0, 0)),
        ]
        for options, scripts, reply, refused, env, status, errors, out, total in cases:
            def prepare():
                if reply:
                    api.set_reply(**reply)
                for index, replies in scripts.items():
                    api.script(WINDOWS[index], replies)
            code, lines, err = self.both_ways(
                options + MONTHS, prepare, env=env,
                refusing=None if refused is None else WINDOWS[refused])
            what = (options, scripts, lines, err)
            self.assertEqual(code, status, what)
            self.assert_lines(err, errors)
            stored = 5 * len([m for m in out if m in every])
            months, failed, not_run = total
            self.assert_lines(lines, [month_line("2018-%02d" % m, 5, 5) if m in every else m
                                      for m in out]
                              + [total_line(months, stored, stored, failed=failed,
                                            not_run=not_run)])

    def test_json_as_serially(self):
        cases = [
            # (options, {month index: its replies}, the records' kinds and statuses)
            (FAST, {2: [{"status": 503}]}, ["collected"] * 3),
            (FAST + ["--retries", "0"], {1: [{"status": 503}]}, ["collected", "failed"]),
            (FAST + ["--retries", "0", "--keep-going"], {1: [{"status": 503}]},
             ["collected", "failed", "collected"]),
        ]
        for options, scripts, statuses in cases:
            def prepare():
                for index, replies in scripts.items():
                    api.script(WINDOWS[index], replies)
            code, lines, err = self.both_ways(["--json"] + options + MONTHS, prepare)
            records = [json.loads(line) for line in lines]
            self.assertEqual([r.get("status") for r in records[:-1]], statuses, lines)
            self.assertEqual(records[-1]["kind"], "total", lines)

    def test_a_fetch_failing_while_the_month_before_is_stored(self):
        # February's insert waits on a row lock while March's reply comes
        # (pipelined: asked for during the wait); March's failure is told
        # after February's line, as a serial run tells it.
        def during(proc, way):
            lock_waiter()
            if ahead(way):
                api.await_request(WINDOWS[2])
            holder[0].rollback()

        holder = []
        cases = [
            # (options, exit status, stderr lines, March's line)
            (FAST, 0, [retry_line("2018-03", 1, 2, "0.01", UNAVAILABLE)], True),
            (["--retries", "0"], 1, [r"2018-03: failed: " + UNAVAILABLE], False),
        ]
        for options, status, errors, march in cases:
            def prepare():
                api.script(WINDOWS[2], [{"status": 503}])
                holder[:] = [holding(events(WINDOWS[1:2])[0]["id"])]
            code, lines, err = self.both_ways(options + MONTHS, prepare, during,
                                              after=lambda: release(holder))
            self.assertEqual(code, status, (lines, err))
            self.assert_lines(err, errors)
            self.assert_lines(lines, [month_line("2018-%02d" % m, 5, 5)
                                      for m in ((1, 2, 3) if march else (1, 2))]
                              + [total_line(3, 15 if march else 10, 15 if march else 10,
                                            failed=0 if march else 1)])

    def test_a_signal_during_each_half(self):
        cases = [
            # (what is held, February's insert waits on a lock, the month cut short,
            #  the lines before the total, the total's months and stored)
            # February stored: March fetched ahead, or its fetch held, not run.
            ("store", None, True, "2018-02", 1, (2, 5)),
            ("the fetch ahead", 2, True, "2018-02", 1, (2, 5)),
            # February's own fetch: as serially, cut short.
            ("the fetch in hand", 1, False, "2018-02", 1, (2, 5)),
        ]
        for (half, held, locked, cut, lines_before, (months, stored)), keep_alive in [
                (case, keep) for case in cases for keep in (False, True)]:
            holder = []

            def prepare():
                api.set_reply(keep_alive=keep_alive)
                if held is not None:
                    api.script(WINDOWS[held], [{"hold": True, "keep_alive": keep_alive}])
                if locked:
                    holder[:] = [holding(events(WINDOWS[1:2])[0]["id"])]

            def during(proc, way):
                if locked:
                    lock_waiter()
                read = []
                if held == 1:
                    # January's line first: pipelined, February is asked for
                    # while January is stored.
                    read.append(as_text(proc.stdout.readline()).rstrip("\n"))
                if held is not None and (held == 1 or ahead(way)):
                    api.await_request(WINDOWS[held])
                elif ahead(way):
                    api.await_request(WINDOWS[2])
                os.kill(proc.pid, signal.SIGTERM)
                return read
            code, lines, err = self.both_ways(MONTHS, prepare, during,
                                              after=lambda: release(holder))
            what = (half, keep_alive, lines, err)
            self.assertEqual(code, -signal.SIGTERM, what)
            self.assertEqual(err, ["corvanta-collect: interrupted by SIGTERM during %s" % cut],
                             what)
            # The month fetched ahead is not run, with no line of its own.
            self.assert_lines(lines, [month_line("2018-01", 5, 5)]
                              + [total_line(months, stored, stored, failed=1, not_run=1)])


class ModuleFaultsTest(FaultCase):
    """Faults of the module's own fetch and store, seen through the command."""

    def test_a_duplicate_named_by_its_key(self):
        # 1586 is a duplicate key as much as 1062. A trigger that refuses
        # nothing makes each item go in a statement of its own.
        second = events([WINDOWS[1]])[1]["id"]
        for verbose in ([], ["--verbose"]):
            db.truncate()
            with db.refusing("FALSE"):
                code, lines, err = with_fault("integrity-1586:%d" % second,
                                              verbose + ["2018-02"])
            self.assertEqual((code, err), (0, ""), verbose)
            self.assertEqual("duplicate: %d" % second in lines, bool(verbose), lines)
            self.assertRegex(lines[-1], total_line(1, 5, 4, duplicates=1))

    def test_a_transport_without_a_socket(self):
        code, lines, err = with_fault("adapted", ["2018-02"])
        self.assertEqual((code, err), (0, ""))
        self.assert_lines(lines, [month_line("2018-02", 5, 5), total_line(1, 5, 5)])

    def test_a_reply_whose_close_fails(self):
        # After a body read in time, on 2.7 as on 3: the month fails by it.
        code, lines, err = with_fault("close-fails", ["2018-02"])
        self.assertEqual(code, 1, err)
        self.assertRegex(err, r"\A2018-02: failed: (IOError|OSError): closing the reply"
                              r" refused for the test\n\Z")
        self.assert_lines(lines, [total_line(1, 0, 0, failed=1)])
        self.assertEqual(db.rows(), [])


class OutputTest(FaultCase):
    def test_a_reader_that_goes_away_while_the_module_prints(self):
        # --verbose on a re-run: January's duplicate lines fill the buffer,
        # whose flush inside the module's printing finds no reader.
        api.set_reply(count=3000)
        collect(["2018-01"])
        code, first, err = collect_closing_output(["--verbose", "--keep-going"] + MONTHS,
                                                  lambda: None)
        self.assertEqual(code, -signal.SIGPIPE, err)
        self.assertRegex(first, r"\Aduplicate: [0-9]+\n\Z")
        self.assertEqual(err, "corvanta-collect: interrupted by SIGPIPE during 2018-01\n")

    def test_lines_in_order_in_one_log(self):
        # Standard output is flushed before each line on standard error.
        api.script(WINDOWS[1], [{"status": 404}])
        code, lines = collect_into_one_pipe(["--keep-going"] + MONTHS)
        self.assertEqual(code, 1, lines)
        self.assert_lines(lines, [month_line("2018-01", 5, 5),
                                  "2018-02: failed: HTTP 404 Not Found from the calendar service",
                                  month_line("2018-03", 5, 5), total_line(3, 10, 10, failed=1)])
        api.reset()
        api.script(WINDOWS[1], [{"status": 503}])
        code, lines = collect_into_one_pipe(["--verbose"] + FAST + MONTHS)
        self.assertEqual(code, 0, lines)
        self.assert_lines(lines, [r"duplicate: [0-9]+\Z"] * 5 + [
            month_line("2018-01", 5, 0, duplicates=5), r"<Response \[503\]>\Z",
            retry_line("2018-02", 1, 2, "0.01", UNAVAILABLE), month_line("2018-02", 5, 5)]
            + [r"duplicate: [0-9]+\Z"] * 5 + [month_line("2018-03", 5, 0, duplicates=5),
                                                total_line(3, 15, 5, duplicates=10)])

    def test_one_terminal_for_both(self):
        # The progress text never runs into a line of the module's or the
        # command's, --verbose or not.
        collect(MONTHS)
        for options in ([], ["--verbose"]):
            api.reset()
            api.script(WINDOWS[1], [{"status": 503}])
            code, terminal = collect_on_one_terminal(options + FAST + MONTHS)
            self.assertEqual(code, 0, terminal)
            self.assertIsNone(re.search(r"so far: [0-9]+[^0-9\r ]", terminal), terminal)
            lines = [line.rsplit("\r", 1)[-1] for line in terminal.split("\r\n")]
            duplicates = [l for l in lines if l.startswith("duplicate: ")]
            self.assertEqual(len(duplicates), 15 if options else 0, terminal)
            for line in ("2018-01: items=5", "2018-02: retry 1 of 2", "2018-03: items=5",
                         "total: months=3"):
                self.assertEqual(len([l for l in lines if l.startswith(line)]), 1,
                                 (line, terminal))


class RefusedByTheTableTest(FaultCase):
    """A deployment's table with a foreign key on country: an event naming
    a country not listed is refused, not a duplicate."""

    LISTED = u"Euro Zone"

    def setUp(self):
        FaultCase.setUp(self)
        db.query("CREATE TABLE spider_data.countries (name VARCHAR(255) CHARACTER SET utf8mb4"
                 " COLLATE utf8mb4_bin PRIMARY KEY) ENGINE=InnoDB")
        db.query("INSERT INTO spider_data.countries VALUES (%s)", (self.LISTED.encode("utf-8"),))
        db.query("ALTER TABLE %s ADD CONSTRAINT listed_country FOREIGN KEY (country)"
                 " REFERENCES spider_data.countries (name)" % TABLE)
        self.items = [item(1)] + [item(n, country=u"Atlantis") for n in (2, 3, 4, 5)]
        api.set_reply(items=self.items)

    def tearDown(self):
        db.query("ALTER TABLE %s DROP FOREIGN KEY listed_country" % TABLE)
        db.query("DROP TABLE spider_data.countries")
        FaultCase.tearDown(self)

    def test_counted_as_refused(self):
        code, lines, err = collect(["2018-02"])
        self.assertEqual(code, 0, err)
        # One line each on stderr, without --verbose too.
        self.assert_lines(err.splitlines(), [r"2018-02: refused %d: IntegrityError: \(1452, " % n
                                             for n in (2, 3, 4, 5)])
        self.assert_lines(lines[-2:], [month_line("2018-02", 5, 1, refused=4),
                                       total_line(1, 5, 1, refused=4)])
        self.assertEqual([r[0] for r in db.rows()], [1])

    def test_printed_as_refused(self):
        code, lines, err = collect(["--verbose", "2018-02"])
        self.assertEqual([l for l in lines if l.startswith("duplicate:")], [])
        self.assertEqual(len([l for l in lines if l.startswith("INSERT INTO ")]), 4, lines)


if __name__ == "__main__":
    unittest.main()
