# -*- coding: utf-8 -*-
"""corvanta-collect: the calendar events of the months FIRST to LAST
(YYYY-MM, both included; LAST defaults to FIRST, FIRST to this month in the
local time zone) into the table finance_calendar_global, each month
through corvanta.CalendarSpider.fetch and store, a line of counts per month
and a total. build_parser() is its command line and --help; DETAILS the longer
explanations, for the manual.
"""
import argparse
import contextlib
import email.utils
import errno
import json
import math
import os
import random
import re
import select
import signal
import socket
import stat
import sys
import textwrap
import threading
import time

PROG = "corvanta-collect"
# The project's VERSION (a test holds them equal).
VERSION = "1.0.0"
MONTH_FORM = re.compile(r"\A([0-9]{4})-([0-9]{2})\Z")

EXIT_DONE, EXIT_FAILED, EXIT_USAGE, EXIT_OPERATOR = 0, 1, 2, 3

if sys.version_info[0] >= 3:
    integer_types = (int,)
else:
    integer_types = (int, long)  # noqa: F821 (2.7 only)


# ---- the retry policy ------------------------------------------------------

RECONNECT, AGAIN, CONFLICT = "reconnect", "again", "conflict"
# A failure no later run mends until an operator acts: the run ends there,
# even with --keep-going, with EXIT_OPERATOR.
OPERATOR = "operator"
# The budget a retry is taken from: --retries, or --conflict-retries.
RETRY = "retry"
# What a failure is, for the table below.
MYSQL_NUMBER, MYSQL_CLOSED, FETCH_ERROR, REPLY_STATUS = (
    "MySQL error", "closed connection", "fetch error", "reply status")

# Every failure worth another attempt, and what that attempt starts with
# (RECONNECT: a new spider, at the next host of a list; CONFLICT: the same
# spider, after a short random wait, from the conflict budget first).
# --help is written from it.
# The client's errors of a MySQL connection that is gone: it could not be
# made, was lost, was killed.
LOST_CONNECTION = (2002, 2003, 2006, 2013, 2055, 1927)
RETRY_POLICY = (
    # (what fails, the numbers or names retried, the next attempt, as --help says it)
    (MYSQL_NUMBER, LOST_CONNECTION, RECONNECT,
     "the MySQL connection lost, killed or not yet back (errors %s"),
    (MYSQL_CLOSED, (), RECONNECT, ", or a closed connection"),
    # A Galera node without quorum answers 1047 to every statement; an
    # insert whose commit meets the node's fall out of the primary
    # component gets 1180. Another node may take the month. A commit that
    # got 1180 was rolled back on its node: a refusal, as store takes it,
    # so its rows are not in doubt. Should the primary component have
    # applied its write set all the same, the next attempt meets those
    # rows as duplicates: a count short, never a row lost or stored twice.
    (MYSQL_NUMBER, (1047, 1180), RECONNECT,
     ", or a Galera node that is not ready or has left the primary component (%s): the"
     " spider is closed and a new one opened, at the next host when CORVANTA_MYSQL_HOST"
     " lists several)"),
    (MYSQL_NUMBER, (1040,), RECONNECT, "too many connections at the server (%s)"),
    (MYSQL_NUMBER, (1205,), AGAIN, "a lock wait timeout (%s)"),
    (MYSQL_NUMBER, (1213,), CONFLICT, "a deadlock or a Galera certification conflict (%s)"),
    (FETCH_ERROR, ("ConnectionError", "Timeout"), AGAIN,
     "a connection error or timeout of the calendar service (requests' %s)"),
    (REPLY_STATUS, (429, 500, 502, 503, 504), AGAIN, "a reply with status %s"),
)
# Failures of the installation, not of the night: no retry, no next month.
OPERATOR_POLICY = (
    (MYSQL_NUMBER, (1045,), OPERATOR, "a refused login (%s)"),
    (MYSQL_NUMBER, (1049,), OPERATOR, "an unknown database (%s)"),
    (MYSQL_NUMBER, (1146,), OPERATOR, "a missing table (%s)"),
    (MYSQL_NUMBER, (1044, 1142, 1143), OPERATOR, "a missing right (%s)"),
    (FETCH_ERROR, ("SSLError",), OPERATOR,
     "a certificate of the calendar service that fails verification (requests' %s)"),
)
# The longest wait before a retry, whatever the backoff or Retry-After says.
MAX_WAIT = 60.0
# A conflict (1213) re-runs the month at once but for a random wait in
# this range, so that commands that met do not meet again in step. A re-run
# costs about two round trips and finds the other's rows as duplicates.
CONFLICT_WAIT = (0.05, 0.5)
DEFAULT_CONFLICT_RETRIES = 10


def listed(values):
    values = [str(v) for v in values]
    return values[0] if len(values) == 1 else ", ".join(values[:-1]) + " or " + values[-1]


def retries_help():
    parts = []
    for _, values, _, text in RETRY_POLICY:
        part = text % listed(values) if values else text
        if parts and part.startswith(","):
            parts[-1] += part
        else:
            parts.append(part)
    return textwrap.fill("Retries: a month is run again after a transient failure: "
            + "; ".join(parts) + ". The first wait is --retry-wait, doubled for each retry"
            " after it, at most %g s; a Retry-After header (seconds or a date) is honoured"
            " up to that cap, and never shortens the wait. Each retry is a line on standard"
            " error, \"2018-02: retry 1 of 2 in 1 s: <failure>\". A conflict (%s) uses"
            " --conflict-retries first, each after a random wait of %g to %g s and a line"
            " \"2018-02: conflict 1 of %d, again in 0.23 s: <failure>\", and --retries only"
            " once those are spent, so that a month does not fail from conflicts while"
            " other commands store the same events; a run is still bounded. Any other"
            " failure fails the month at once. A spider that cannot be opened after its"
            " retries ends the run, even with --keep-going."
            % ((MAX_WAIT, listed(conflict_numbers())) + CONFLICT_WAIT
               + (DEFAULT_CONFLICT_RETRIES,)), width=75, break_on_hyphens=False)


def exit_help():
    causes = "; ".join(text % listed(values) for _, values, _, text in OPERATOR_POLICY)
    rows = [("0", "every month collected"),
            ("1", "a month failed that a later run may collect (an outage, a reply of 503),"
                  " or the spider could not be closed"),
            ("2", "a usage error: nothing fetched or stored"),
            ("3", "an operator must act: a bad setting, a module that cannot be imported; "
                  + causes + "; the run stops there, even with --keep-going"),
            ("128 + N", "ended by the signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP, 141 a"
                      " closed standard output)")]
    return "exit status:\n" + "\n".join(
        textwrap.fill(text, width=75, initial_indent="  %-7s " % status,
                      subsequent_indent=" " * 10, break_on_hyphens=False)
        for status, text in rows) + "\n"


def conflict_numbers():
    return [v for what, values, kind, _ in RETRY_POLICY if kind == CONFLICT for v in values]


def error_number(exc):
    """The server's or client's error number of a MySQL error, or None."""
    args = getattr(exc, "args", None)
    if isinstance(args, tuple) and args and isinstance(args[0], integer_types) \
            and not isinstance(args[0], bool):
        return args[0]
    return None


class Transience(object):
    """Which failures RETRY_POLICY retries, with the classes of the clients
    the module uses and its ReplyError."""

    def __init__(self, corvanta):
        mysql, requests = corvanta.MySQLdb, corvanta.requests
        self.reply_error = corvanta.ReplyError
        self.mysql_error, self.closed = mysql.Error, mysql.InterfaceError
        self.rules = []
        # The operator's first: a certificate failure is a ConnectionError too.
        for what, values, kind, _ in OPERATOR_POLICY + RETRY_POLICY:
            if what == FETCH_ERROR:
                values = tuple(getattr(requests.exceptions, name) for name in values)
            self.rules.append((what, values, kind))

    def kind(self, exc):
        """RECONNECT, AGAIN, CONFLICT, OPERATOR, or None for a failure to
        report at once."""
        for what, values, kind in self.rules:
            if what == REPLY_STATUS:
                if isinstance(exc, self.reply_error) and getattr(exc, "status", None) in values:
                    return kind
            elif what == FETCH_ERROR:
                if isinstance(exc, values):
                    return kind
            elif what == MYSQL_CLOSED:
                if isinstance(exc, self.closed):
                    return kind
            elif isinstance(exc, self.mysql_error) and error_number(exc) in values:
                return kind
        return None

    def lost_connection(self, exc):
        """exc says the MySQL connection is gone (or was closed)."""
        return isinstance(exc, self.closed) or isinstance(exc, self.mysql_error) \
            and error_number(exc) in LOST_CONNECTION


DELTA_SECONDS = re.compile(r"\A[0-9]+\Z")


def retry_after_seconds(text, now=None):
    """Seconds a Retry-After header asks for (delta seconds or an HTTP
    date, from now), or None when there is none or it cannot be read."""
    if text is None:
        return None
    try:
        text = text.strip()
        if DELTA_SECONDS.match(text):
            return float(int(text))
        parsed = email.utils.parsedate_tz(text)
        if parsed is None:
            return None
        at = email.utils.mktime_tz(parsed)
    except Exception:
        return None
    return max(0.0, at - (time.time() if now is None else now))


def wait_before(retry, first_wait, retry_after=None):
    """Seconds before retry number retry (1 for the first): the backoff
    doubled from first_wait, or Retry-After if longer, at most MAX_WAIT."""
    backoff = first_wait * 2.0 ** min(retry - 1, 64)
    if retry_after is not None:
        backoff = max(backoff, retry_after)
    return min(backoff, MAX_WAIT)


class Step(object):
    """Another attempt of a month: from which budget (RETRY or CONFLICT),
    its number in it, the budget's size, and the wait before it."""

    def __init__(self, kind, number, of, wait):
        self.kind, self.number, self.of, self.wait = kind, number, of, wait

    def line(self, name, failure):
        if self.kind == CONFLICT:
            return "%s: conflict %d of %d, again in %.2f s: %s" % (
                name, self.number, self.of, self.wait, failure)
        return "%s: retry %d of %d in %g s: %s" % (name, self.number, self.of, self.wait,
                                                     failure)


class RetryBudget(object):
    """What is left of a month's retries. after() is pure (the conflict's
    random wait is drawn by the draw given): the step to the next attempt
    and the budget it leaves, or None when the month fails."""

    def __init__(self, retries, conflicts, first_wait, retried=0, conflicted=0):
        self.retries, self.conflicts, self.first_wait = retries, conflicts, first_wait
        self.retried, self.conflicted = retried, conflicted

    def after(self, kind, retry_after=None, draw=random.uniform):
        """(Step, RetryBudget) after a failure of kind (Transience.kind), or None."""
        if kind not in (RECONNECT, AGAIN, CONFLICT):
            return None
        if kind == CONFLICT and self.conflicted < self.conflicts:
            number = self.conflicted + 1
            return (Step(CONFLICT, number, self.conflicts, draw(*CONFLICT_WAIT)),
                    RetryBudget(self.retries, self.conflicts, self.first_wait, self.retried,
                                number))
        if self.retried >= self.retries:
            return None
        number = self.retried + 1
        return (Step(RETRY, number, self.retries,
                     wait_before(number, self.first_wait, retry_after)),
                RetryBudget(self.retries, self.conflicts, self.first_wait, number,
                            self.conflicted))


def is_broken_pipe(exc):
    return isinstance(exc, (IOError, OSError)) and getattr(exc, "errno", None) == errno.EPIPE


# ---- months and arguments --------------------------------------------------

def parse_month(text):
    """(year, month) from YYYY-MM; ValueError naming what is wrong."""
    match = MONTH_FORM.match(text)
    if not match:
        raise ValueError("%r is not a month written YYYY-MM" % text)
    year, month = int(match.group(1)), int(match.group(2))
    if not 1 <= month <= 12:
        raise ValueError("%r: month %s is not 01 to 12" % (text, match.group(2)))
    if year < 1:
        raise ValueError("%r: there is no year 0000" % text)
    return year, month


def current_month():
    """This month in the local time zone, the zone the spider's windows use."""
    now = time.localtime()
    return now.tm_year, now.tm_mon


def months_from(first, last):
    """Every (year, month) from first to last, both included."""
    year, month = first
    while (year, month) <= last:
        yield year, month
        year, month = (year + 1, 1) if month == 12 else (year, month + 1)


def month_name(year_month):
    return "%04d-%02d" % year_month


def listed_months(months):
    if len(months) == 1:
        return month_name(months[0])
    return "%s to %s, %d months" % (month_name(months[0]), month_name(months[-1]), len(months))


def count_of(text):
    value = int(text)
    if value < 0:
        raise ValueError(text)
    return value


def seconds_of(text):
    value = float(text)
    if not (value >= 0 and not math.isinf(value)):
        raise ValueError(text)
    return value


# What the parser calls each in its message for a value it refuses.
count_of.__name__ = "count"
seconds_of.__name__ = "number of seconds"


DESCRIPTION = """\
Collect the calendar events of the months FIRST to LAST (YYYY-MM, both
included; LAST defaults to FIRST, FIRST to this month in the local time
zone) into the table finance_calendar_global, and print what each month
stored."""

SETTINGS_HELP = """\
settings (environment; the first three are required):
  CORVANTA_API_HOST        the calendar service's host name, no scheme
  CORVANTA_MYSQL_HOST      host[:port] of the MySQL server, or a comma-
                           separated list of a cluster's nodes
  CORVANTA_MYSQL_PASSWORD  the MySQL user's password, or the file holding
  [_FILE]                  it in CORVANTA_MYSQL_PASSWORD_FILE
  CORVANTA_MYSQL_TIMEOUT   seconds bounding each MySQL connect, read and
                           write (rounded up; default 60)
  CORVANTA_HTTP_TIMEOUT    seconds bounding each fetch
  REQUESTS_CA_BUNDLE       the certificates of a private CA of the service
  the rest of the module's settings: pydoc corvanta
"""

OUTPUT_HELP = """\
output: a line per month and the total, always last (--json: an object
each); retries and failures on standard error:
  2017-09: items=120 stored=120 duplicates=0 refused=0 seconds=0.08
  total: months=4 items=488 stored=488 duplicates=0 refused=0 failed=0 not_run=0 seconds=0.31
  2017-10: retry 1 of 2 in 1 s: HTTP 503 Service Unavailable from the calendar service
  2017-10: failed: OperationalError: (1146, ...); no table: load ...
  2017-10: 5 rows may have been stored uncounted (...)
Quiet by default: the module's own lines only with --verbose. failed=0
not_run=0 in the total: every month collected.
"""

EXAMPLES_HELP = """\
examples:
  corvanta-collect --check                  test settings, hosts, table, rights, service
  corvanta-collect --retries 3 --retry-wait 5 "$(date -d '3 days ago' +%Y-%m)" "$(date +%Y-%m)"
                                            nightly: the last days' months again
  corvanta-collect --keep-going 2024-01 2024-12
                                            a backfill, past any month that fails
"""

# The longer explanations: the manual's, not --help's.
DETAILS = """\
Counts describe each month as if collected once, whatever number of
attempts it took: stored is the rows the month added, duplicates the items
stored before it began, refused the items refused otherwise, and items
their sum. Rows whose insert was in flight when an attempt ended (a lost
connection, a signal) are looked up once before the month's line; if that
cannot be done, one line on standard error says how many rows may have
been stored uncounted. months counts the months that ran, failed those
that failed or were cut short by a signal and, when the run cannot start
or can no longer open a spider, every month it did not collect; not_run
the months never begun (after a failure without --keep-going, or a
signal).

An item refused other than as a duplicate is always one line on standard
error, "2017-09: refused <id>: <ExceptionClass>: <message>". A month that
fails is one line "2017-10: failed: <ExceptionClass>: <message>" (a reply
other than 200 as "HTTP 503 Service Unavailable from the calendar
service"), with what to do where that is known; the run stops there
unless --keep-going is given.

The next month is fetched while this one is stored, on one HTTPS
connection kept across months where the service allows it: one fetch in
flight, its reply (or failure) held until its month is reached, and then
counted, retried and printed as a serial run would. A month fetched ahead
that the run never comes to is not_run. --serial fetches each month once
the one before is stored, each on a connection of its own.

SIGINT, SIGTERM and SIGHUP end the run within about two seconds, even
while it waits on the database or the calendar service: a line on
standard error, the total line, and the process ended by the same signal.
A second signal ends it at once, whatever the worker is blocked in (a
write into a full pipe too). A signal once the last month is collected
leaves the run complete. A closed standard output ends it as SIGPIPE.

Under systemd (JOURNAL_STREAM naming standard error) each line on
standard error starts with its syslog level: <3> a failure, <4> a retry,
a conflict, a refused item, an interruption, <6> the rest.
"""


class VersionAction(argparse.Action):
    """--version on standard output, on 2.7 too (its own action writes to
    standard error)."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS,
                 help=None):
        argparse.Action.__init__(self, option_strings, dest, nargs=0, default=default,
                                 help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write("%s %s\n" % (PROG, VERSION))
        sys.stdout.flush()
        parser.exit()


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description=DESCRIPTION,
        epilog="\n".join([SETTINGS_HELP, OUTPUT_HELP, retries_help() + "\n", exit_help(),
                          EXAMPLES_HELP]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action=VersionAction,
                        help="print the version and exit")
    parser.add_argument("first", nargs="?", metavar="FIRST", help="the first month, YYYY-MM")
    parser.add_argument("last", nargs="?", metavar="LAST", help="the last month, YYYY-MM")
    # Taken so that the message can say what is wrong with a third.
    parser.add_argument("more", nargs="*", help=argparse.SUPPRESS)
    parser.add_argument("--keep-going", action="store_true",
                        help="go on with the next month after one fails (not after a"
                             " failure of exit status 3)")
    parser.add_argument("--retries", type=count_of, default=2, metavar="N",
                        help="how many times a month is run again after a"
                             " transient failure (default 2; 0: never)")
    parser.add_argument("--retry-wait", type=seconds_of, default=1.0, metavar="SECONDS",
                        help="wait before the first retry, doubled for each"
                             " after it, at most %g s (default 1)" % MAX_WAIT)
    parser.add_argument("--conflict-retries", type=count_of, default=DEFAULT_CONFLICT_RETRIES,
                        metavar="N",
                        help="how many times a month is run again after a conflict"
                             " (%s) before --retries are used (default %d; 0: none)"
                             % (listed(conflict_numbers()), DEFAULT_CONFLICT_RETRIES))
    parser.add_argument("--timestamps", action="store_true", default=None,
                        help="the local time at the start of each line, and a first line"
                             " with the version and arguments (default where standard"
                             " output is a regular file)")
    parser.add_argument("--no-timestamps", action="store_false", dest="timestamps",
                        help="no times, into a file too")
    for flag, text in SWITCHES:
        parser.add_argument(flag, action="store_true", help=text)
    return parser


# The options that are on or off, with their help.
SWITCHES = (
    ("--serial", "fetch each month only once the one before is stored, each on an HTTPS"
                 " connection of its own (by default the next month is fetched while this"
                 " one is stored, on one connection kept across months where the service"
                 " allows it)"),
    ("--verbose", "show the module's own lines: \"duplicate: <id>\", refused statements, the"
                  " response line of a reply other than 200; and a line for a month stored"
                  " one statement per item"),
    ("--quiet", "nothing on success (for cron's mail): no month lines, retries or refused"
                " items; failures, and then the total, as ever"),
    ("--json", "standard output as one JSON object per line: one per month collected or"
               " failed, then the total"),
    ("--check", "store nothing: open every host, check the table and the rights, fetch one"
                " month; a line per check, exit 0 or 3"),
)


def parse_args(argv):
    """The options, with .months a list of (year, month); a usage error
    exits through the parser (status 2), --help too (status 0)."""
    parser = build_parser()
    options = parser.parse_args(argv)
    names = [name for name in (options.first, options.last) if name is not None]
    names += options.more
    if len(names) > 2:
        parser.error("at most two months, FIRST and LAST, not %d" % len(names))
    try:
        first = parse_month(names[0]) if names else current_month()
        last = parse_month(names[1]) if len(names) > 1 else first
    except ValueError as exc:
        parser.error(str(exc))
    if options.json and options.verbose:
        parser.error("--json and --verbose: the module's own lines are not JSON")
    if last < first:
        parser.error("LAST %s is before FIRST %s" % (month_name(last), month_name(first)))
    options.months = list(months_from(first, last))
    options.argv = list(argv)
    return options


# ---- settings --------------------------------------------------------------

MYSQL_TIMEOUT = "CORVANTA_MYSQL_TIMEOUT"
MYSQL_HOST = "CORVANTA_MYSQL_HOST"
# The client's errors of a connect that did not reach a server.
CONNECT_ERRORS = (2002, 2003, 2005, 2006, 2013)
DEFAULT_MYSQL_TIMEOUT = 60
# The client takes whole seconds, as an unsigned int (0: no timeout at all).
LONGEST_MYSQL_TIMEOUT = 2 ** 31 - 1
# The bound of each step of the clean-up after a signal.
SIGNAL_MYSQL_TIMEOUT = 1
TIMEOUT_NAMES = ("connect_timeout", "read_timeout", "write_timeout")


def mysql_timeout(environ):
    """Whole seconds from CORVANTA_MYSQL_TIMEOUT (unset or empty: the
    default), rounded up; ValueError for anything but a positive number."""
    text = environ.get(MYSQL_TIMEOUT)
    if not text:
        return DEFAULT_MYSQL_TIMEOUT
    try:
        value = float(text) if text == text.strip() and "_" not in text else None
    except ValueError:
        value = None
    if value is None or value != value or math.isinf(value) or value <= 0:
        raise ValueError("%s must be a positive number of seconds: not %r"
                         % (MYSQL_TIMEOUT, text))
    return max(1, min(int(math.ceil(value)), LONGEST_MYSQL_TIMEOUT))


# ---- counting --------------------------------------------------------------

class Counts(object):
    """What one month came to."""

    FIELDS = ("items", "stored", "duplicates", "refused")

    def __init__(self, items=0, stored=0, duplicates=0, refused=0):
        self.items, self.stored = items, stored
        self.duplicates, self.refused = duplicates, refused

    def fields(self):
        return " ".join("%s=%d" % (name, getattr(self, name)) for name in self.FIELDS)

    def record(self):
        return dict((name, getattr(self, name)) for name in self.FIELDS)


class Total(Counts):
    """What the run came to: the counts of the months that ran added up;
    how many of the months asked for failed (or were cut short), and how
    many were not run."""

    FIELDS = ("months",) + Counts.FIELDS + ("failed", "not_run")

    def __init__(self, asked):
        Counts.__init__(self)
        self.months = self.failed = self.settled = 0
        self.asked = asked

    @property
    def not_run(self):
        return self.asked - self.settled

    def add(self, counts):
        self.months += 1
        for name in Counts.FIELDS:
            setattr(self, name, getattr(self, name) + getattr(counts, name))

    def fail(self, months):
        self.failed += months
        self.settled += months


def hashable(value):
    try:
        hash(value)
    except Exception:
        return False
    return True


def id_list(result, name):
    """A list attribute of a StoreResult, copied; [] for no result."""
    if result is None:
        return []
    try:
        return list(getattr(result, name, None) or [])
    except Exception:
        return []


class MonthTally(object):
    """A month over its attempts, counted as if it were collected once.

    own: the ids this month stored in attempts before the last one, and
    the ids in doubt that a look-up found stored. The month's counts are
    the last attempt's result read against own: a duplicate of an own row
    is the month's own row, and an own row the last attempt did not store
    again counts as an item stored.
    """

    def __init__(self):
        self.own = set()
        self.last = None      # the last attempt's StoreResult (None: it stored nothing)
        self.in_doubt = []       # ids in doubt not yet looked up, or whose look-up failed

    def end_attempt(self, result):
        """The attempt result has ended: the one before it is now an earlier
        one, and ids in doubt that it met are settled by it (a duplicate: the
        insert in flight went through; stored: it had not)."""
        self.take_own(self.stored_by_last())
        self.last = result
        stored = set(k for k in id_list(result, "stored_ids") if hashable(k))
        duplicates = set(k for k in id_list(result, "duplicate_ids") if hashable(k))
        left = []
        for key in self.in_doubt:
            if hashable(key) and key in duplicates:
                self.own.add(key)
            elif not (hashable(key) and key in stored):
                left.append(key)
        self.in_doubt = left
        self.add_in_doubt(id_list(result, "in_doubt"))

    def stored_by_last(self):
        return id_list(self.last, "stored_ids")

    def take_own(self, ids):
        for key in ids:
            if hashable(key):
                self.own.add(key)

    def settled(self, found, looked_up):
        """looked_up ids in doubt, of which found are stored."""
        self.take_own(found)
        done = set(k for k in looked_up if hashable(k))
        self.in_doubt = [k for k in self.in_doubt if not (hashable(k) and k in done)]

    def add_in_doubt(self, ids):
        have = set(k for k in self.in_doubt if hashable(k))
        for key in ids:
            if not (hashable(key) and (key in have or key in self.own)):
                self.in_doubt.append(key)
                if hashable(key):
                    have.add(key)

    def ran(self):
        return self.last is not None or bool(self.own)

    def counts(self):
        last = self.last
        stored_ids = id_list(last, "stored_ids")
        stored = len(stored_ids)
        claimed = set(k for k in stored_ids if hashable(k))
        duplicates = 0
        for key in id_list(last, "duplicate_ids"):
            if hashable(key) and key in self.own and key not in claimed:
                claimed.add(key)
                stored += 1
            else:
                duplicates += 1
        refused = len(id_list(last, "refusals"))
        # Own rows the last attempt did not come to (it failed first) or
        # refused: the table gained them all the same.
        extra = len(self.own - claimed)
        return Counts(stored + duplicates + refused + extra, stored + extra, duplicates, refused)


# ---- output ----------------------------------------------------------------

def text_of(exc):
    """str(exc) on one line, whatever the message holds."""
    try:
        text = str(exc)
    except Exception:
        try:
            text = unicode(exc).encode("utf-8", "replace")  # noqa: F821 (2.7 only)
        except Exception:
            text = repr(exc)
    return " ".join(text.splitlines())


def failure_text(exc, reply_error=None):
    message = text_of(exc)
    if reply_error is not None and isinstance(exc, reply_error):
        return message
    name = type(exc).__name__
    return "%s: %s" % (name, message) if message else name


class Progress(object):
    """One line on a terminal, rewritten in place at most every INTERVAL
    seconds; nothing elsewhere."""

    INTERVAL = 0.1

    def __init__(self, stream):
        self.stream = stream
        try:
            self.enabled = stream.isatty()
        except Exception:
            self.enabled = False
        self.shown = 0
        self.drawn = None

    def due(self):
        return self.enabled and (self.drawn is None
                                 or time.time() - self.drawn >= self.INTERVAL)

    def show(self, text):
        self.stream.write("\r" + text.ljust(self.shown))
        self.shown = len(text)
        self.stream.flush()
        self.drawn = time.time()

    def clear(self):
        if not self.enabled or not self.shown:
            return
        self.stream.write("\r" + " " * self.shown + "\r")
        self.shown = 0
        self.stream.flush()


# The syslog levels of the lines on standard error.
ERR, WARNING, INFO = 3, 4, 6


def on_journal(stream, environ):
    """Whether stream is the journal's, as JOURNAL_STREAM ("device:inode")
    names it: not merely set, which a child of the service inherits."""
    device, _, inode = environ.get("JOURNAL_STREAM", "").partition(":")
    if not (device.isdigit() and inode.isdigit()):
        return False
    try:
        status = os.fstat(stream.fileno())
    except Exception:
        return False
    return (status.st_dev, status.st_ino) == (int(device), int(inode))


def regular_file(stream):
    try:
        return stat.S_ISREG(os.fstat(stream.fileno()).st_mode)
    except Exception:
        return False


class Output(object):
    """Standard output and error for both threads: one line at a time, the
    progress text cleared first, standard output flushed before anything
    goes to standard error. Once muted (the run is being ended by the main
    thread), the worker's lines are dropped."""

    def __init__(self, out, err, journal=False, timestamps=False, quiet=False):
        self.out, self.err, self.quiet = out, err, quiet
        self.journal, self.timestamps = journal, timestamps
        self.lock = threading.RLock()
        self.progress = Progress(err)
        self.muted = self.held = False
        self.stuck = False
        self.text = None

    def shared_terminal(self):
        try:
            return self.progress.enabled and self.out.isatty()
        except Exception:
            return False

    # How long the main thread waits for a worker that holds the lock
    # (blocked in a write to a full pipe, say).
    PATIENCE = 0.5

    def locked(self, worker):
        """Takes the lock; the main thread gives up after PATIENCE (False)."""
        if worker:
            self.lock.acquire()
            return True
        deadline = time.time() + (0 if self.stuck else self.PATIENCE)
        # Polled: on 2.7 a blocked acquire would hold off the signal handlers.
        while not self.lock.acquire(False):
            if time.time() >= deadline:
                self.stuck = True  # not worth waiting for again
                return False
            time.sleep(0.01)
        return True

    def writable(self):
        """False when standard output takes nothing within PATIENCE (a full
        pipe): the main thread's line would block there."""
        try:
            fd = self.out.fileno()
        except Exception:
            return True
        try:
            ready = select.select([], [fd], [], 0 if self.stuck else self.PATIENCE)[1]
        except Exception:
            return True
        if not ready:
            self.stuck = True
        return bool(ready)

    def line(self, text, worker=False):
        """A line on standard output; a reader gone away raises EPIPE. The
        main thread's is dropped while a worker is blocked writing, or when
        standard output is full."""
        if not (worker or self.writable()) or not self.locked(worker):
            return
        try:
            if worker and self.muted:
                return
            self.progress.clear()
            self.out.write(self.stamped(text) + "\n")
            self.out.flush()
        finally:
            self.lock.release()

    def stamped(self, text):
        if self.timestamps:
            return time.strftime("%Y-%m-%dT%H:%M:%S%z ") + text
        return text

    def error(self, text, level=ERR, worker=False, unless=None):
        """A line on standard error, of the syslog level given; a worker's
        is dropped once muted, or when unless() is true. The main thread's
        goes out without the lock while a worker is blocked writing."""
        if self.quiet and level != ERR:
            return  # nothing but failures
        locked = self.locked(worker)
        try:
            if worker and self.muted or unless is not None and unless():
                return
            if locked:
                self.progress.clear()
            # Standard output first, for one log of both; not into a full
            # pipe, whose write the module's line may be blocked in.
            if locked and (worker or self.writable()):
                try:
                    self.out.flush()
                except (IOError, OSError):
                    pass  # the line on standard error goes out all the same
            # The journal reads a line's level from its prefix.
            self.err.write(("<%d>" % level if self.journal else "") + self.stamped(text) + "\n")
            self.err.flush()
        finally:
            if locked:
                self.lock.release()

    def show(self, text, now=False, worker=False):
        """The progress text: now, or when due and changed. The main thread
        does not wait for a worker blocked in a write."""
        if not self.lock.acquire(worker):
            return
        try:
            if self.held or (worker and self.muted):
                return
            if now and self.progress.enabled or (self.progress.due() and text != self.text):
                self.progress.show(text)
                self.text = text
        finally:
            self.lock.release()

    def hold(self, held):
        """No progress text while held: another writer may print."""
        with self.lock:
            if held:
                self.progress.clear()
            self.held = held

    def mute(self):
        # Without the lock, which a blocked worker may hold: the worker reads
        # it under the lock, before each line.
        self.muted = True
        self.held = False

    def clear(self):
        if self.locked(False):
            try:
                self.progress.clear()
            finally:
                self.lock.release()


# ---- ending early ----------------------------------------------------------

STOP_SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP")


def signal_name(signum):
    for name in STOP_SIGNALS + ("SIGPIPE",):
        if getattr(signal, name, None) == signum:
            return name
    return "signal %d" % signum


def end_by_signal(signum):
    """Ends the process by signum with its default action, as a shell sees
    a command the signal ended (128 + signum); returns that status should
    the signal not end it."""
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    return 128 + signum


def silence_stdout():
    """/dev/null over a standard output whose reader went away, so that the
    interpreter's last flush at exit has nowhere to fail."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
    except Exception:
        pass


def shut_down(con):
    """Shut the socket of a MySQL connection (or any object with a
    fileno(), a kept HTTPS socket too), so that a read or write blocked on
    it (in another thread) returns at once."""
    try:
        # A duplicate of the descriptor: the owner's own object (an SSL
        # socket's state too) is left to the thread blocked in it.
        sock = socket.fromfd(con.fileno(), socket.AF_INET, socket.SOCK_STREAM)
    except Exception:
        return
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except Exception:
        pass
    finally:
        sock.close()


class Stop(Exception):
    """The worker ends: the run is being stopped."""


# ---- the month in hand -----------------------------------------------------

class Month(object):
    """The month in hand: its name, its tally across attempts, the result of
    the attempt in hand, and what is left of its retries."""

    def __init__(self, year_month, budget):
        self.year_month, self.name = year_month, month_name(year_month)
        self.tally = MonthTally()
        self.budget = budget
        self.before = None     # the spider's last_store as the attempt in hand began
        self.reply = None      # the items the attempt in hand stores (a pipelined run)
        self.started = False   # an attempt has begun
        self.tried = False     # an attempt was entered (its spider opened or not)
        self.counted = False   # its counts are in the total
        self.began = time.time()

    def begin_attempt(self, spider):
        self.before = getattr(spider, "last_store", None)
        self.started = True

    def in_hand(self, spider):
        """The result of the attempt in hand so far, or None (it has stored
        nothing yet, or its result is in the tally already)."""
        current = getattr(spider, "last_store", None) if spider is not None else None
        if not self.started or current is None or current is self.tally.last \
                or current is self.before:
            return None
        return current

    def stored_so_far(self, spider):
        if self.counted:
            return 0
        stored = len(self.tally.own) + len(self.tally.stored_by_last())
        current = self.in_hand(spider)
        if current is not None:
            try:
                stored += int(current.stored)
            except Exception:
                pass
        return stored


# ---- the next month fetched while this one is stored ----------------------

class Prefetcher(object):
    """Fetches months on a thread of its own, one at a time (the spider's
    fetch, which may run beside its store), so that the next month's reply
    comes in while this one is stored. A reply, or the failure of its
    fetch, is held until its month asks for it: at most one fetch in flight,
    and at most one reply held beside the month being stored."""

    def __init__(self):
        self.cond = threading.Condition(threading.Lock())
        self.flying = None   # (year_month, spider) of the fetch in flight
        self.sock = None     # the kept socket that fetch went out on
        self.held = {}       # year_month: (items, failure)

    def start(self, year_month, spider, ready=None):
        """year_month fetched on spider, once ready() has returned; nothing
        may be in flight."""
        with self.cond:
            self.flying = (year_month, spider)
            self.held.pop(year_month, None)
        thread = threading.Thread(target=self.fetch, args=(year_month, spider, ready),
                                  name="fetch")
        # Never holds the process: a signal's ending does not wait for it.
        thread.daemon = True
        thread.start()

    def fetch(self, year_month, spider, ready):
        items = failure = None
        try:
            if ready is not None:
                ready()
            with self.cond:
                # fetch takes it from the spider as it starts: named here
                # for cut().
                self.sock = getattr(spider, "_kept_socket", None)
            year, number = year_month
            items = spider.fetch(number, year, quiet=True)
        except Exception as exc:
            failure = exc
        finally:
            with self.cond:
                self.flying = self.sock = None
                self.held[year_month] = (items, failure)
                self.cond.notify_all()

    def in_flight(self, spider=None):
        """A fetch is in flight (on spider, if given)."""
        with self.cond:
            return self.flying is not None and (spider is None or self.flying[1] is spider)

    def fetched(self, year_month):
        """year_month's reply is in, and is not a failure."""
        with self.cond:
            return self.held.get(year_month, (None, True))[1] is None

    def holds(self, year_month):
        with self.cond:
            return year_month in self.held or bool(self.flying and self.flying[0] == year_month)

    # The waits below are untimed: on 2.7 a timed one polls, and would hold
    # each month up by as much as its polling interval. wake() ends them.
    def idle(self, stopped, spider=None):
        """Waits out the fetch in flight (on spider, if given); Stop once
        stopped is set."""
        with self.cond:
            while self.flying is not None and (spider is None or self.flying[1] is spider):
                if stopped.is_set():
                    raise Stop()
                self.cond.wait()

    def take(self, year_month, stopped):
        """(items, failure) of year_month's fetch, awaited; None when none
        was asked for. Stop once stopped is set."""
        with self.cond:
            while year_month not in self.held:
                if self.flying is None or self.flying[0] != year_month:
                    return None
                if stopped.is_set():
                    raise Stop()
                self.cond.wait()
            return self.held.pop(year_month)

    def wake(self):
        """The waits look at their stopped again (it has been set)."""
        with self.cond:
            self.cond.notify_all()

    def cut(self):
        """The fetch in flight ended at once where it went out on a kept
        connection (one that opened a new connection runs out its bounds)."""
        with self.cond:
            sock = self.sock if self.flying is not None else None
        if sock is not None:
            shut_down(sock)


def until_headers(spider, opened):
    """Returns once spider.__init__ has set the header that fetch sends,
    which it does before it connects to the database, or has ended."""
    while "headers" not in vars(spider) and not opened.is_set():
        time.sleep(0.001)


def forget_connection(spider):
    """The spider's kept HTTPS connection closed: the next month's fetch
    opens a new one (--serial)."""
    session = getattr(spider, "_session", None)
    spider._session = spider._kept_socket = None
    if session is not None:
        session.close()


# ---- the run ---------------------------------------------------------------

# How a month ended.
COLLECTED, FAILED, ENDS = "collected", "failed", "ends"
# A run a signal came to once every month was settled.
COMPLETE = "complete"

class Run(object):
    """The months are collected by a worker thread; the main thread waits
    for it, draws the progress, and takes the signals, which then end the
    run promptly however the worker is blocked."""

    # How long the main thread waits for the worker after a signal, and
    # then for the run's ending (the look-up of ids in flight, the lines).
    GRACE, ENDING = 0.5, 2.5

    def __init__(self, options, out, err):
        self.options, self.months = options, options.months
        timestamps = options.timestamps
        if timestamps is None:
            timestamps = regular_file(out)
        self.output = Output(out, err, on_journal(err, os.environ), timestamps, options.quiet)
        self.total = Total(len(self.months))
        self.corvanta = self.transience = self.reply_error = None
        self.mysql_args = None
        self.operator = False     # the run ended by a failure an operator must mend
        self.close_failed = False
        self.worker_error = None
        self.ended = False
        # Shared by the two threads, under lock.
        self.lock = threading.RLock()
        self.index = 0
        self.month = None        # the Month in hand, until its line is out
        self.spider = None
        # The next month's fetch, while this one is stored (None: --serial).
        self.prefetcher = None if options.serial else Prefetcher()
        self.former = None       # the spider before it: the one ids in doubt may be left by
        self.host_index = None   # the host of MYSQL_HOSTS the last spider connected to
        self.move_on = False     # the next spider starts at the host after it
        self.stop_signal = None  # the signal that ends the run
        self.stopped = threading.Event()
        self.taken_over = False  # the main thread ends the run: the worker only ends
        self.finished = False    # the worker has settled every month: a signal now
                                 # leaves the run complete

    # -- signals (main thread)
    def on_signal(self, signum, frame):
        with self.lock:
            first = self.stop_signal is None
            if first:
                self.stop_by(signum)
                spider = None if self.finished else self.spider
        if not first:
            end_by_signal(signum)
            return
        if spider is not None:
            con = getattr(spider, "con", None)
            if con is not None:
                shut_down(con)
        if self.prefetcher is not None:
            self.prefetcher.cut()
            self.prefetcher.wake()

    def catch_signals(self):
        for name in STOP_SIGNALS:
            signal.signal(getattr(signal, name), self.on_signal)

    def stop_by(self, signum):
        with self.lock:
            if self.stop_signal is None:
                self.stop_signal = signum
                self.stopped.set()

    @contextlib.contextmanager
    def turn(self, worker=True, stopping=False):
        """The lock; for the worker, only while the main thread has not taken
        the run over (with stopping: nor a signal come)."""
        with self.lock:
            if worker and (self.taken_over or stopping and self.stop_signal is not None):
                raise Stop()
            yield

    def check_stop(self):
        with self.turn(stopping=True):
            pass

    # -- the module
    def start(self):
        """Import the module and set its connections' timeouts; False when
        it cannot."""
        try:
            timeout = mysql_timeout(os.environ)
        except ValueError as exc:
            self.operator = True
            self.output.error("%s: %s" % (PROG, text_of(exc)))
            return False
        try:
            import corvanta
        except Exception as exc:
            # A setting the module refuses, or a broken installation.
            self.operator = isinstance(exc, (ValueError, ImportError))
            self.output.error("%s: cannot import corvanta: %s" % (PROG, failure_text(exc)))
            return False
        self.corvanta = corvanta
        self.reply_error = corvanta.ReplyError
        self.transience = Transience(corvanta)
        # The command is the module's only user in its process: its spiders
        # connect with these timeouts.
        args = corvanta.WRITE_MYSQL_ARGS
        for name in TIMEOUT_NAMES:
            args[name] = timeout
        self.mysql_args = dict(args)
        return True

    def failure(self, exc, opening=False):
        """The failure's line text, and what to do about it where that is known."""
        text = failure_text(exc, self.reply_error)
        hint = self.hint(exc, opening)
        return "%s; %s" % (text, hint) if hint else text

    def hint(self, exc, opening):
        requests = self.corvanta.requests
        if isinstance(exc, requests.exceptions.SSLError):
            return ("the calendar service's certificate is not trusted here (for a private CA,"
                    " set REQUESTS_CA_BUNDLE to its certificate file)")
        if not isinstance(exc, self.transience.mysql_error):
            return None
        number = error_number(exc)
        user, db = self.mysql_args.get("user"), self.mysql_args.get("db")
        if opening and number in CONNECT_ERRORS:
            hosts = self.host_names()
            return "tried %s (%s of %s)" % (", ".join(hosts), "the host" if len(hosts) == 1
                                            else "all %d hosts" % len(hosts), MYSQL_HOST)
        if number == 1045:
            return ("the server refused the user %r: is its password in"
                    " CORVANTA_MYSQL_PASSWORD or CORVANTA_MYSQL_PASSWORD_FILE right?" % user)
        if number == 1146:
            return ("no table: load schema/finance_calendar_global.sql into the database %r"
                    % db)
        if number in (1044, 1142, 1143):
            return ("the user %r needs SELECT and INSERT on %s.finance_calendar_global"
                    % (user, db))
        if number == 1049:
            return "the database %r does not exist on the server" % db
        if number in (1047, 1180):
            return "on the node %s" % self.host_names([self.host_index])[0]
        return None

    def host_names(self, indexes=None):
        """host:port of the hosts of MYSQL_HOSTS at indexes (all by default)."""
        try:
            hosts = list(getattr(self.corvanta, "MYSQL_HOSTS", None) or [])
        except Exception:
            hosts = []
        if not hosts:
            hosts = [(self.mysql_args.get("host"), self.mysql_args.get("port"))]
        if indexes is None:
            indexes = range(len(hosts))
        names = []
        for index in indexes:
            host, port = hosts[(index or 0) % len(hosts)]
            if port is None and host == "localhost":
                names.append("localhost (the local socket)")
            else:
                names.append("%s:%s" % (host, port or os.environ.get("MYSQL_TCP_PORT") or 3306))
        return names

    # -- the spider (worker)
    def open_spider(self, ahead=None):
        """The spider in hand, or a new one; ahead: a month whose fetch
        starts on the new spider while it connects to the database."""
        with self.lock:
            if self.spider is not None:
                return self.spider
        self.check_stop()
        start = self.first_host()
        kwargs = {} if start is None else {"host_index": start}
        cls = self.corvanta.CalendarSpider
        if ahead is None:
            spider = cls(**kwargs)
        else:
            spider = cls.__new__(cls)
            opened = threading.Event()
            self.prefetcher.start(ahead, spider, lambda: until_headers(spider, opened))
            try:
                spider.__init__(**kwargs)
            finally:
                opened.set()
        with self.lock:
            self.spider = spider
            self.host_index = getattr(spider, "host_index", None)
            self.move_on = False
            stopping = self.stop_signal is not None
        if stopping:
            shut_down(spider.con)
            raise Stop()
        return spider

    def first_host(self):
        """Where in MYSQL_HOSTS the next spider starts: the host the last one
        was on, or the one after it when that host failed it; None with one
        host, or before the first spider (the module starts at the first)."""
        try:
            count = len(getattr(self.corvanta, "MYSQL_HOSTS", None) or [])
        except Exception:
            return None
        if count < 2 or not isinstance(self.host_index, integer_types):
            return None
        return (self.host_index + (1 if self.move_on else 0)) % count

    def close_spider(self, worker=True):
        """Close the spider, if one is open; the worker first waits out a
        fetch in flight on it, the main thread leaves it to the process's
        end."""
        with self.lock:
            spider = self.spider
        if spider is None:
            return
        if self.prefetcher is not None:
            if not worker and self.prefetcher.in_flight(spider):
                return
            self.prefetcher.idle(self.stopped, spider)
        with self.lock:
            self.spider, self.former = None, spider
        try:
            spider.close()
        except Exception as exc:
            self.output.error("%s: cannot close the spider: %s" % (PROG, self.failure(exc)),
                              worker=worker)
            self.close_failed = True

    def drop_spider(self):
        """Let go of a spider whose connection is in doubt, ignoring errors."""
        with self.lock:
            spider, self.spider = self.spider, None
            self.former = spider or self.former
        if spider is not None:
            if self.prefetcher is not None:
                self.prefetcher.idle(self.stopped, spider)
            try:
                spider.close()
            except Exception:
                pass

    def working_spider(self):
        """After a wait: the spider if its connection still answers, else a
        new one, at the next host (which costs no attempt)."""
        with self.lock:
            spider = self.spider
        if spider is None:
            return
        try:
            spider.con.ping()
        except Exception:
            self.move_on = True
            self.drop_spider()

    # -- settling ids in doubt
    def settle(self, month, spider, worker=True):
        """Looks up the month's ids in doubt once, through the spider the
        attempt ran on (on its host, its old session ended first); those
        found are the month's own."""
        tally = month.tally
        ids = list(tally.in_doubt)
        if not ids or spider is None:
            return
        try:
            found = spider.stored_of(ids)
        except Exception:
            return  # its host does not answer: a later attempt's look-up settles them
        with self.turn(worker):
            tally.settled(found, ids)

    def report_unsettled(self, month, worker=True):
        count = len(month.tally.in_doubt)
        if count:
            self.output.error("%s: %d %s may have been stored uncounted (in flight when the"
                              " attempt ended, and not to be looked up)"
                              % (month.name, count, "row" if count == 1 else "rows"),
                              WARNING, worker=worker)

    # -- months (worker)
    def attempt(self, month, again=False):
        """One collect of the month: (result, failure, opening); again: the
        re-run of its first attempt, whose connection was found gone, with
        the reply that attempt had in hand."""
        first, month.tried = not month.tried, True
        with self.lock:
            spider = self.spider
        if first and spider is not None and self.prefetcher is not None \
                and self.prefetcher.fetched(month.year_month):
            # Its reply is in: the next month's fetch need not wait for the store's connect.
            self.fetch_next(spider)
        # A connection left idle since the month before is trusted, not
        # pinged (a round trip a month); should the store find it gone
        # before writing anything, the month runs again on a new one.
        left_idle = spider is not None and not month.started
        try:
            spider = self.open_spider(self.ahead_of_open(month, first))
        except Stop:
            raise
        except Exception as exc:
            return None, exc, True
        with self.turn(stopping=True):
            month.begin_attempt(spider)
        # With --verbose on a terminal shared with the progress text, the
        # module's lines would run into it: none while the module works.
        self.output.hold(self.options.verbose and self.output.shared_terminal())
        try:
            return self.collect_on(spider, month, first, again), None, False
        except Exception as exc:
            if is_broken_pipe(exc):
                raise  # the module's own line found no reader: for work()
            result = getattr(spider, "last_store", None)
            if left_idle and self.gone_while_idle(exc, result):
                # Nothing in it to count, but the month has run. Again at
                # the next host of a list, and at no attempt's cost.
                self.end_attempt(month, result)
                self.move_on = True
                self.drop_spider()
                return self.attempt(month, again=True)
            return result, exc, False
        finally:
            self.output.hold(False)

    def gone_while_idle(self, exc, result):
        """The attempt failed on a lost connection before writing anything
        (nothing stored, nothing in doubt), and not for a signal."""
        if self.stopped.is_set() or result is None or not self.transience.lost_connection(exc):
            return False
        try:
            return int(result.stored) == 0 and not list(result.in_doubt)
        except Exception:
            return False

    def collect_on(self, spider, month, first, again=False):
        """The month collected by spider: its StoreResult. again: the items
        of the attempt before are stored (a serial run fetches them again)."""
        year, number = month.year_month
        quiet = not self.options.verbose
        if self.prefetcher is None:
            try:
                return spider.collect(number, year, quiet=quiet)
            finally:
                forget_connection(spider)
        # As collect: a month that fails before its store shows nothing stored.
        spider.last_store = self.corvanta.StoreResult()
        items = month.reply if again else None
        month.reply = None
        if items is None:
            items = self.fetched(spider, month, first)
        self.fetch_next(spider)
        month.reply = items
        return spider.store(items, quiet=quiet)

    def ahead_of_open(self, month, first):
        """The month to fetch while a new spider connects: the first
        attempt's, when its reply is not in hand already."""
        if self.prefetcher is None or not first or self.prefetcher.in_flight() \
                or self.prefetcher.holds(month.year_month):
            return None
        return month.year_month

    def fetched(self, spider, month, first):
        """The month's items: the reply fetched ahead, for its first attempt;
        else (a retry) fetched again, as a serial run does. A failure of the
        fetch is raised here, when the month is reached, as collect raises
        it."""
        got = self.prefetcher.take(month.year_month, self.stopped) if first else None
        if got is None:
            self.prefetcher.idle(self.stopped)
            self.prefetcher.start(month.year_month, spider)
            got = self.prefetcher.take(month.year_month, self.stopped)
        items, failure = got
        if failure is None:
            return items
        if self.options.verbose and isinstance(failure, self.reply_error):
            # The response line the module prints, of a reply fetched quiet.
            sys.stdout.write("<Response [%s]>\n" % (failure.status,))
        raise failure

    def fetch_next(self, spider):
        """The next month's fetch, started while this one is stored."""
        with self.lock:
            index = self.index + 1
        if index >= len(self.months) or self.prefetcher.in_flight() \
                or self.prefetcher.holds(self.months[index]):
            return
        self.prefetcher.start(self.months[index], spider)

    def end_attempt(self, month, result):
        """The attempt's result into the tally; ids left in doubt are looked
        up, on a new connection after the old one's statement is killed."""
        with self.turn():
            month.tally.end_attempt(result)
            in_doubt = bool(month.tally.in_doubt)
        self.one_by_one_line(month, result)
        if in_doubt:
            self.settle(month, self.spider)
            # The connection's state is unknown: a new spider for what follows.
            self.drop_spider()

    def one_by_one_line(self, month, result):
        """With --verbose, a line for a store that could not go in batches
        (no table, no right, a packet too small): it took a statement an item."""
        count = getattr(result, "one_by_one", 0)
        if self.options.verbose and count:
            self.output.error("%s: stored one by one (%d items): %s"
                              % (month.name, count, result.one_by_one_reason), level=INFO,
                              worker=True)

    def collect(self, month):
        """Collect the month; its outcome (month_over)."""
        while True:
            result, exc, opening = self.attempt(month)
            if not opening:
                self.end_attempt(month, result)
                if exc is None:
                    return self.month_over(month)
            # A failure after a signal is the signal's (a shut socket): the
            # main thread counts the month as cut short.
            self.check_stop()
            kind = self.transience.kind(exc)
            if kind == RECONNECT:
                # The host failed the spider: the next one starts at the next host.
                self.move_on = True
                self.close_spider()
            step = month.budget.after(kind, retry_after_seconds(getattr(exc, "retry_after",
                                                                        None)))
            if step is None:
                return self.month_over(month, exc, opening, kind == OPERATOR)
            self.wait_out(month, step, exc, opening)

    def wait_out(self, month, step, exc, opening):
        """The retry's line and wait; then the spider checked, or replaced."""
        step, month.budget = step
        self.output.error(step.line(month.name, self.failure(exc, opening)), WARNING, worker=True,
                          unless=self.stopped.is_set)
        if self.stopped.wait(step.wait):
            raise Stop()
        self.check_stop()
        self.working_spider()

    def refusal_lines(self, month):
        for refusal in id_list(month.tally.last, "refusals"):
            try:
                item_id, reason = refusal
            except Exception:
                item_id, reason = refusal, ""
            self.output.error("%s: refused %s: %s" % (month.name, text_of(item_id),
                                                      text_of(reason)), WARNING, worker=True)

    def into_total(self, month, failed=0, last=False, worker=True):
        """The month into the total, once, and failed months (it, and with
        no spider the months after it) as failed; last: the run ends with
        it."""
        with self.turn(worker):
            if month.counted:
                return
            month.counted = True
            if month.tally.ran():
                self.total.add(month.tally.counts())
            if failed:
                self.total.fail(failed)
            else:
                self.total.settled += 1
            self.finished = worker and last

    def month_over(self, month, exc=None, opening=False, operator=False):
        """The month's lines, and the month into the total; COLLECTED,
        FAILED, or ENDS (the run can go no further)."""
        self.refusal_lines(month)
        self.report_unsettled(month)
        if operator:
            with self.lock:
                self.operator = True
        if opening:
            # No spider: the month and every one after it fail.
            self.into_total(month, failed=len(self.months) - self.index, last=True)
            self.month_line(month, exc)
            self.output.error("%s: cannot open the spider: %s"
                              % (PROG, self.failure(exc, opening=True)),
                              worker=True)
            return ENDS
        self.into_total(month, failed=int(exc is not None),
                        last=self.index == len(self.months) - 1 or operator
                        or exc is not None and not self.options.keep_going)
        if exc is None:
            self.show_progress(now=True)
        self.month_line(month, exc)
        if exc is not None:
            self.output.error("%s: failed: %s" % (month.name, self.failure(exc)), worker=True)
        with self.lock:
            self.month = None
        return ENDS if operator else FAILED if exc else COLLECTED

    def month_line(self, month, exc):
        """The month's counts on standard output: a line for a month
        collected; with --json an object for a failed one too."""
        counts = month.tally.counts()
        seconds = time.time() - month.began
        if self.options.json:
            record = counts.record()
            record.update(kind="month", month=month.name, seconds=round(seconds, 2),
                          status="failed" if exc is not None else "collected",
                          failure=None if exc is None else self.failure_record(exc))
            self.output.line(json.dumps(record, sort_keys=True), worker=True)
        elif exc is None and not self.options.quiet:
            self.output.line("%s: %s seconds=%.2f" % (month.name, counts.fields(), seconds),
                             worker=True)

    def failure_record(self, exc):
        return {"class": type(exc).__name__, "text": self.failure(exc),
                "number": error_number(exc) if isinstance(exc, self.transience.mysql_error)
                else None,
                "status": getattr(exc, "status", None) if isinstance(exc, self.reply_error)
                else None,
                "operator": self.transience.kind(exc) == OPERATOR}

    def collect_all(self):
        """Every month, or up to the first that fails."""
        for index, year_month in enumerate(self.months):
            month = Month(year_month, RetryBudget(self.options.retries,
                                                  self.options.conflict_retries,
                                                  self.options.retry_wait))
            with self.turn():
                self.index, self.month = index, month
            self.show_progress(now=True)
            outcome = self.collect(month)
            if outcome == ENDS or outcome == FAILED and not self.options.keep_going:
                break

    def work(self):
        try:
            self.collect_all()
            with self.turn():
                pass
            if self.prefetcher is not None:
                # A month fetched ahead that the run ended before.
                self.prefetcher.cut()
            self.close_spider()
        except Stop:
            pass
        except BaseException as exc:
            if is_broken_pipe(exc):
                self.stop_by(signal.SIGPIPE)
            else:
                self.worker_error = sys.exc_info()
        finally:
            if self.prefetcher is not None:
                # No fetch left running as the process exits (one on a
                # spider never opened, say), unless a signal ends it.
                try:
                    self.prefetcher.idle(self.stopped)
                except Stop:
                    pass
            self.ended = True

    # -- progress (either thread)
    def show_progress(self, now=False, worker=True):
        with self.lock:
            month = self.month
            if month is None:
                return
            stored = self.total.stored + month.stored_so_far(self.spider)
            index = self.index
        self.output.show("month %d of %d: %s, rows stored so far: %d"
                         % (index + 1, len(self.months), month.name, stored),
                         now=now, worker=worker)

    # -- the main thread
    def wait_for(self, worker):
        while worker.is_alive():
            worker.join(0.1)
            if self.stopped.is_set():
                worker.join(self.GRACE)
                return
            if self.output.progress.enabled:
                self.show_progress(worker=False)

    def take_over(self, signum):
        """The run is ended here, unless the worker had settled every month:
        the month in hand, if its line is not out, is counted as it stands
        and failed, its ids in flight looked up. (taken over, the name of
        the month in hand or None)."""
        with self.turn(worker=False):
            if self.finished and signum != signal.SIGPIPE:
                return False, None
            self.taken_over = True
            month, spider = self.month, self.spider
        self.output.mute()
        if month is None or not month.started:
            return True, None
        if not month.counted:
            current = month.in_hand(spider)
            if current is not None:
                # The attempt in hand: its statement in flight, if any, is in doubt.
                month.tally.end_attempt(current)
                month.tally.add_in_doubt(id_list(current, "in_flight"))
            # Bounded as the rest of the ending.
            for name in TIMEOUT_NAMES:
                self.corvanta.WRITE_MYSQL_ARGS[name] = SIGNAL_MYSQL_TIMEOUT
            self.settle(month, spider or self.former, worker=False)
            self.report_unsettled(month, worker=False)
            self.into_total(month, failed=1, worker=False)
        return True, month.name

    def main(self):
        began = time.time()
        if self.output.timestamps:
            self.output.error("%s %s started: %s (%s)" % (
                PROG, VERSION, " ".join(self.options.argv) or "this month",
                listed_months(self.months)), INFO)
        if self.options.check:
            return self.check()  # short, and stores nothing: the default signals
        self.catch_signals()
        if not self.start():
            self.total.fail(len(self.months))
        elif self.stop_signal is None:
            worker = threading.Thread(target=self.work, name="months")
            worker.daemon = True
            worker.start()
            self.wait_for(worker)
            if self.worker_error is not None and self.stop_signal is None:
                exc_type, exc, tb = self.worker_error
                raise exc
        signum = self.stop_signal
        if signum is None:
            return self.complete(began)
        # The ending runs in a thread of its own, and is given ENDING: the
        # main thread never waits on a write the worker is blocked in, and
        # takes a second signal at once.
        ending = []
        ender = threading.Thread(target=lambda: ending.append(self.end(signum, began)),
                                 name="ending")
        ender.daemon = True
        ender.start()
        deadline = time.time() + self.ENDING
        while ender.is_alive() and time.time() < deadline:
            ender.join(0.05)
        if ending and ending[0] == COMPLETE:
            return self.complete(began)
        if ending and ending[0] == ENDS:
            silence_stdout()
            signum = signal.SIGPIPE
        return end_by_signal(signum)

    def end(self, signum, began):
        """After a signal: COMPLETE when the worker had settled every month
        (the total not yet out), ENDS for a standard output without reader,
        else None once the interrupted run is told."""
        taken_over, name = self.take_over(signum)
        if not taken_over:
            return COMPLETE
        self.output.error("%s: interrupted by %s%s" % (PROG, signal_name(signum),
                                                      " during " + name if name else ""))
        if self.ended:
            self.close_spider(worker=False)
        self.output.clear()
        if signum == signal.SIGPIPE or not self.total_line(began, 128 + signum, signum, name):
            return ENDS
        return None

    def complete(self, began):
        """The total of a run told complete; its exit status."""
        self.output.mute()
        self.output.clear()
        if not self.total_line(began, self.exit_status()):
            silence_stdout()
            return end_by_signal(signal.SIGPIPE)
        # Told complete: a signal from now on, while the process exits,
        # does not end it as interrupted.
        for name in STOP_SIGNALS:
            signal.signal(getattr(signal, name), signal.SIG_IGN)
        return self.exit_status()

    # -- --check
    def check(self):
        """Each check a line: the settings, every host of the list (its table
        and the rights a run needs), the service for the first month,
        nothing stored; EXIT_DONE, or EXIT_OPERATOR for any that fails."""
        def line(what, failure=None, done="ok"):
            self.output.line("check %s: %s" % (what, done if failure is None
                                              else "failed: " + failure))
            return failure is None
        if not self.start():
            line("settings", "see above")
            return EXIT_OPERATOR
        passed = line("settings")
        spider = None
        count = len(self.host_names())
        for index, name in enumerate(self.host_names()):
            try:
                opened = (self.corvanta.CalendarSpider(host_index=index) if count > 1
                          else self.corvanta.CalendarSpider())
            except Exception as exc:
                passed = line("host " + name, self.failure(exc)) and passed
                continue
            try:
                if count > 1 and opened.host_index != index:
                    # The module went on to the next host: this one did not answer.
                    raise ValueError("did not answer (the spider went on to %s)"
                                     % self.host_names([opened.host_index])[0])
                # The table and the rights a run needs, nothing written.
                opened.check_access()
                passed = line("host " + name, done="ok (finance_calendar_global: SELECT"
                                                   " and INSERT)") and passed
            except Exception as exc:
                passed = line("host " + name, self.failure(exc)) and passed
            if spider is None:
                spider = opened
            else:
                opened.close()
        return EXIT_DONE if self.check_service(spider, line) and passed else EXIT_OPERATOR

    def check_service(self, spider, line):
        what = "service %s" % os.environ.get("CORVANTA_API_HOST", "")
        if spider is None:
            return line(what, "not asked: no host answered")
        year, number = self.months[0]
        try:
            # The month's reply and its envelope checked as a run's, not stored.
            items = spider.fetch(number, year, quiet=True)
            return line(what, done="ok (%d events in %s)" % (len(items),
                                                             month_name(self.months[0])))
        except Exception as exc:
            return line(what, self.failure(exc))
        finally:
            spider.close()

    def exit_status(self):
        if self.operator:
            return EXIT_OPERATOR
        return EXIT_FAILED if self.total.failed or self.close_failed else EXIT_DONE

    def total_line(self, began, status, signum=None, cut_short=None):
        """The total on standard output (with --quiet only for a run that
        did not pass); False when it has no reader."""
        seconds = time.time() - began
        try:
            if self.options.json:
                record = self.total.record()
                record.update(kind="total", seconds=round(seconds, 2), exit_status=status,
                              interrupted_by=signum and signal_name(signum),
                              cut_short=cut_short)
                self.output.line(json.dumps(record, sort_keys=True))
            elif status or not self.options.quiet:
                self.output.line("total: %s seconds=%.2f" % (self.total.fields(), seconds))
        except (IOError, OSError) as exc:
            if not is_broken_pipe(exc):
                raise
            return False
        return True


def main(argv=None):
    """The command; returns its exit status, or ends by a signal."""
    if argv is None:
        argv = sys.argv[1:]
    try:
        options = parse_args(argv)
    except SystemExit as exc:
        # A usage error (2) or --help (0), as the parser reported it.
        return exc.code if isinstance(exc.code, integer_types) else EXIT_USAGE
    return Run(options, sys.stdout, sys.stderr).main()


if __name__ == "__main__":
    sys.exit(main())
