# -*- coding: utf-8 -*-
"""Collect the calendar events of the months FIRST to LAST (YYYY-MM, both
included; LAST defaults to FIRST, FIRST to this month in the local time
zone) into the table finance_calendar_global, each month through
corvanta.CalendarSpider.run, with the module's CORVANTA_* settings, and
print what each month stored.

After each month one line on standard output, and at the end, always last
(but for a usage error or a closed standard output), the total:

  2017-09: items=120 stored=120 duplicates=0 refused=0 seconds=0.08
  total: months=4 items=488 stored=488 duplicates=0 refused=0 failed=0 seconds=0.31

A month that fails is reported on standard error as
"2017-10: failed: <ExceptionClass>: <message>" (a reply other than 200 as
"HTTP 503 Service Unavailable from the calendar service"); the run stops
there unless --keep-going is given.

Retries: a month is run again after a transient failure: the connection to
MySQL lost or not yet back (errors 2002, 2003, 2006, 2013, 2055, a closed
connection: the spider is closed and a new one opened), a lock wait timeout
(1205), a deadlock (1213), a connection error or timeout of the calendar
service, or a reply with status 429, 500, 502, 503 or 504. The first wait
is --retry-wait, doubled for each retry after it, at most 60 s; a
Retry-After header in seconds is honoured up to that cap. Each retry is a
line on standard error, "2018-02: retry 1 of 2 in 1 s: <failure>". Any other
failure fails the month at once. A spider that cannot be opened after its
retries ends the run, even with --keep-going.

Counts describe each month as if collected once: items are those of the
reply that completed; stored, the rows the month added over all its
attempts; duplicates, the items stored before the month began. The item in
hand when the connection was lost may have been stored by the server: a
retry that finds it counts it as stored, but with no retry left it may be
stored uncounted. failed counts the months that failed and, when the run
cannot start or can no longer open a spider, every month it did not collect.

Settings: CORVANTA_MYSQL_TIMEOUT (seconds, default 60) bounds the connect,
each read and each write of the command's MySQL connections; the module's
own settings are described by help(corvanta).

SIGINT, SIGTERM and SIGHUP end the run after the month in hand is
abandoned: a line on standard error, the total line, the spider closed, and
the process ended by the same signal. A closed standard output ends it the
same way, as SIGPIPE.
"""
import argparse
import errno
import math
import os
import re
import signal
import sys
import time

PROG = "corvanta-collect"
MONTH_FORM = re.compile(r"\A([0-9]{4})-([0-9]{2})\Z")

EXIT_DONE, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

EPILOG = """\
exit status: 0 every month collected, 1 a month failed (or the run could
not start, or the spider could not be opened or closed), 2 usage error,
128 + N after the signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP, 141 a
closed standard output)
"""

if sys.version_info[0] >= 3:
    integer_types = (int,)
else:
    integer_types = (int, long)  # noqa: F821 (2.7 only)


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


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("first", nargs="?", metavar="FIRST", help="the first month, YYYY-MM")
    parser.add_argument("last", nargs="?", metavar="LAST", help="the last month, YYYY-MM")
    # Taken so that the message can say what is wrong with a third.
    parser.add_argument("more", nargs="*", help=argparse.SUPPRESS)
    parser.add_argument("--keep-going", action="store_true",
                        help="go on with the next month after one fails")
    parser.add_argument("--retries", type=count_of, default=2, metavar="N",
                        help="how many times a month is run again after a"
                             " transient failure (default 2; 0: never)")
    parser.add_argument("--retry-wait", type=seconds_of, default=1.0, metavar="SECONDS",
                        help="wait before the first retry, doubled for each"
                             " after it, at most %g s (default 1)" % MAX_WAIT)
    return parser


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
    if last < first:
        parser.error("LAST %s is before FIRST %s" % (month_name(last), month_name(first)))
    options.months = list(months_from(first, last))
    return options


# ---- settings --------------------------------------------------------------

MYSQL_TIMEOUT = "CORVANTA_MYSQL_TIMEOUT"
DEFAULT_MYSQL_TIMEOUT = 60
# The client takes whole seconds, as an unsigned int.
LONGEST_MYSQL_TIMEOUT = 2 ** 31 - 1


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
        raise ValueError("%s must be a positive number of seconds" % MYSQL_TIMEOUT)
    return min(int(math.ceil(value)), LONGEST_MYSQL_TIMEOUT)


# ---- failures and what to do about them -------------------------------------

# The client's errors for a connection lost (2006 gone away, 2013 lost during
# a query, 2055 lost at a system call) or not there yet (2002 no socket, 2003
# no TCP answer): a new connection may succeed.
CONNECTION_ERRORS = frozenset([2002, 2003, 2006, 2013, 2055])
# A lock wait timeout and a deadlock: the same statement may pass later.
LOCK_ERRORS = frozenset([1205, 1213])
# Duplicate keys (1586 names the key); any other integrity error is a refusal.
DUPLICATE_KEY_ERRORS = frozenset([1062, 1586])
RETRY_STATUSES = frozenset([429, 500, 502, 503, 504])
MAX_WAIT = 60.0

RECONNECT, AGAIN = "reconnect", "again"


class ReplyFailed(Exception):
    """A reply with a status other than 200."""

    def __init__(self, status, reason, retry_after):
        Exception.__init__(self, "HTTP %s%s from the calendar service"
                           % (status, " " + reason if reason else ""))
        self.status, self.retry_after = status, retry_after


def error_number(exc):
    """The server's or client's error number of a MySQL error, or None."""
    args = getattr(exc, "args", None)
    if isinstance(args, tuple) and args and isinstance(args[0], integer_types) \
            and not isinstance(args[0], bool):
        return args[0]
    return None


def retry_after(headers):
    """Retry-After in seconds (its date form is not honoured), or None."""
    text = (headers.get("Retry-After") or "").strip()
    return int(text) if text.isdigit() else None


class Transience(object):
    """Which failures are worth another attempt, from the classes of the
    clients the module uses."""

    def __init__(self, mysql, requests):
        self.mysql_error, self.closed = mysql.Error, mysql.InterfaceError
        self.fetch_errors = (requests.exceptions.ConnectionError,
                             requests.exceptions.Timeout)

    def kind(self, exc):
        """RECONNECT, AGAIN, or None for a failure to report at once."""
        if isinstance(exc, ReplyFailed):
            return AGAIN if exc.status in RETRY_STATUSES else None
        if isinstance(exc, self.fetch_errors):
            return AGAIN
        if isinstance(exc, self.closed):
            return RECONNECT
        if isinstance(exc, self.mysql_error):
            number = error_number(exc)
            if number in CONNECTION_ERRORS:
                return RECONNECT
            if number in LOCK_ERRORS:
                return AGAIN
        return None


def wait_before(retry, first_wait, exc):
    """Seconds before retry number retry (1 for the first)."""
    wait = first_wait * 2 ** (retry - 1)
    hint = getattr(exc, "retry_after", None)
    if hint is not None:
        wait = max(wait, hint)
    return min(wait, MAX_WAIT)


def is_broken_pipe(exc):
    return isinstance(exc, (IOError, OSError)) and getattr(exc, "errno", None) == errno.EPIPE


# ---- counting --------------------------------------------------------------

class Counts(object):
    """What one month, or the whole run, came to."""

    FIELDS = ("items", "stored", "duplicates", "refused")

    def __init__(self, items=0, stored=0, duplicates=0, refused=0):
        self.items, self.stored = items, stored
        self.duplicates, self.refused = duplicates, refused

    def add(self, other):
        for name in self.FIELDS:
            setattr(self, name, getattr(self, name) + getattr(other, name))

    def fields(self):
        return " ".join("%s=%d" % (name, getattr(self, name)) for name in self.FIELDS)


def item_key(item):
    """The item's id as a set member, or None."""
    try:
        key = item["id"]
        hash(key)
    except Exception:
        return None
    return key


class Tally(object):
    """The outcome of each item as the module works through a reply, over
    every attempt of a month.

    The cursor reports a stored row or a duplicate; an item the module
    moves past without either was refused (a statement the client or
    server would not take, or a value it never sent). The item in hand
    when an attempt fails counts among its items only. A duplicate of a
    row an earlier attempt stored is the month's own row; so is one of the
    item in flight when a connection was lost, which the server may have
    stored after all.
    """

    def __init__(self, before_item=None, after_item=None):
        self.before_item, self.after_item = before_item, after_item
        self.start_month()

    def start_month(self):
        self.stored = 0
        # Ids stored by this month's earlier attempts (counted), and those in
        # flight when a connection was lost (not counted yet).
        self.earlier, self.in_doubt = set(), set()
        self.attempt_ids = set()
        self.start_attempt()

    def start_attempt(self):
        self.earlier |= self.attempt_ids
        self.attempt_ids = set()
        self.items = self.duplicates = self.refused = 0
        self.pending, self.outcome, self.key = False, None, None

    def begin_item(self, item):
        self.end_item()
        if self.before_item:
            self.before_item()
        self.items += 1
        self.pending, self.outcome, self.key = True, None, item_key(item)

    def end_item(self):
        if not self.pending:
            return
        self.pending = False
        if self.outcome is None:
            self.refused += 1
        if self.after_item:
            self.after_item()

    def abandon(self, maybe_stored):
        """The attempt ended with an item in hand: it counts among the items
        only; maybe_stored when the server may have stored it all the same."""
        if self.pending and self.outcome is None and maybe_stored and self.key is not None:
            self.in_doubt.add(self.key)
        self.pending = False

    def executed(self, outcome):
        # Only a statement for the item in hand is an item's insert.
        if not self.pending or self.outcome is not None:
            return
        self.outcome = outcome
        key = self.key
        if outcome == "stored":
            self.stored += 1
            if key is not None:
                self.attempt_ids.add(key)
        elif key in self.earlier:
            self.earlier.discard(key)
        elif key in self.in_doubt:
            self.in_doubt.discard(key)
            self.stored += 1
        else:
            self.duplicates += 1

    def month(self):
        return Counts(self.items, self.stored, self.duplicates, self.refused)


class CountingItems(object):
    """Iterates the reply's items for the module, marking where each begins.

    iter() of the items is taken when the module asks, so a reply whose
    items cannot be iterated fails where it would have.
    """

    def __init__(self, items, tally):
        self.items, self.tally = items, tally

    def __iter__(self):
        return self.each(iter(self.items))

    def each(self, items):
        for item in items:
            self.tally.begin_item(item)
            yield item
        self.tally.end_item()


def is_instance(obj, cls):
    """isinstance() that never raises: False for a cls that is not a class."""
    try:
        return isinstance(obj, cls)
    except Exception:
        return False


class Passing(object):
    """Stands in for one of the client's objects: every attribute, read or
    written, is the client object's own, looked up at each use."""

    def __init__(self, inner, tally, integrity_error):
        object.__setattr__(self, "_inner", inner)
        object.__setattr__(self, "_tally", tally)
        object.__setattr__(self, "_integrity_error", integrity_error)

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def __setattr__(self, name, value):
        setattr(self._inner, name, value)

    # Looked up on the type, not through __getattr__.
    def __enter__(self):
        self._inner.__enter__()
        return self

    def __exit__(self, *exc):
        return self._inner.__exit__(*exc)


def is_duplicate(exc, integrity_error):
    """An IntegrityError for a duplicate key, or one without a number."""
    if not is_instance(exc, integrity_error):
        return False
    number = error_number(exc)
    return number is None or number in DUPLICATE_KEY_ERRORS


class CountingCursor(Passing):
    """The client's cursor; execute() also tells the tally how it went.
    Every exception passes through unchanged."""

    def execute(self, *args, **kwargs):
        try:
            result = self._inner.execute(*args, **kwargs)
        except Exception as exc:
            if is_duplicate(exc, self._integrity_error()):
                self._tally.executed("duplicate")
            raise
        self._tally.executed("stored")
        return result

    def __iter__(self):
        return iter(self._inner)


class CountingConnection(Passing):
    """The spider's connection, handing out counting cursors; literal,
    encoding, autocommit, close and the rest are the connection's own."""

    def cursor(self, *args, **kwargs):
        return CountingCursor(self._inner.cursor(*args, **kwargs), self._tally,
                              self._integrity_error)


class Client(object):
    """A client module as the spider sees it: every name the module's own,
    but for the ones given."""

    def __init__(self, inner, **own):
        self.__dict__.update(own)
        self._inner = inner

    def __getattr__(self, name):
        return getattr(self._inner, name)


def with_timeouts(connect, seconds):
    """connect(**settings) with the connect, read and write timeouts added."""
    def timed_connect(*args, **kwargs):
        for name in ("connect_timeout", "read_timeout", "write_timeout"):
            kwargs.setdefault(name, seconds)
        return connect(*args, **kwargs)
    return timed_connect


class Replies(object):
    """requests.get, keeping the last reply so that its status can be told."""

    def __init__(self, get):
        self.get_reply, self.last = get, None

    def get(self, *args, **kwargs):
        self.last = self.get_reply(*args, **kwargs)
        return self.last


def counting_spider_class(corvanta, replies):
    """A CalendarSpider whose items and inserts are counted on the way
    through, and whose fetch fails on a reply other than 200; what the
    module does with them is left as it is."""

    def integrity_error():
        # The class the module tests a refused insert against, as it
        # stands at the time.
        return getattr(corvanta, "IntegrityError", None)

    class CountingSpider(corvanta.CalendarSpider):
        def __init__(self, tally):
            corvanta.CalendarSpider.__init__(self)
            self.con = CountingConnection(self.con, tally, integrity_error)
            self.tally = tally

        def get_wall_calendar(self, *args, **kwargs):
            replies.last = None
            content = corvanta.CalendarSpider.get_wall_calendar(self, *args, **kwargs)
            reply = replies.last
            if reply is not None and reply.status_code != 200:
                # The module has printed it; its None would fail to decode.
                raise ReplyFailed(reply.status_code, reply.reason, retry_after(reply.headers))
            return content

        def parse_items(self, items):
            return corvanta.CalendarSpider.parse_items(self, CountingItems(items, self.tally))

    return CountingSpider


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


def failure_text(exc):
    message = text_of(exc)
    if isinstance(exc, ReplyFailed):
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


# ---- ending early ----------------------------------------------------------

class Stopped(BaseException):
    """The run ends early, as the signal signum would end it. A
    BaseException, so that no handler of a month's failures takes it."""

    def __init__(self, signum):
        BaseException.__init__(self, signum)
        self.signum = signum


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
    try:
        sys.stdout.flush()
    except Exception:
        pass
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


# ---- the run ---------------------------------------------------------------

class CannotOpen(Exception):
    """No spider could be opened: the run ends."""

    def __init__(self, cause):
        Exception.__init__(self, failure_text(cause))


class Run(object):
    def __init__(self, options, out, err):
        self.months, self.keep_going = options.months, options.keep_going
        self.retries, self.retry_wait = options.retries, options.retry_wait
        self.out, self.err = out, err
        self.progress = Progress(err)
        self.total = Counts()
        self.run_months = self.failed = 0
        self.index = 0
        self.in_hand = None  # the month being collected, by name
        self.accounted = True  # its counts are in the total
        self.spider = self.spider_class = self.transience = None
        # The Stopped that ends the run, once it came; after the first
        # signal, or once the run is done, a signal waits for the clean-up.
        self.stop = None
        self.cleaning = False
        # The module may print while it handles an item: where its lines go
        # to the same terminal, the display is off the line by then.
        self.tally = Tally(before_item=self.progress.clear if self.shared_terminal() else None,
                           after_item=self.show_progress)

    def shared_terminal(self):
        try:
            return self.progress.enabled and self.out.isatty()
        except Exception:
            return False

    # -- output
    def line(self, text):
        self.progress.clear()
        try:
            self.out.write(text + "\n")
            self.out.flush()
        except (IOError, OSError) as exc:
            if is_broken_pipe(exc):
                raise Stopped(signal.SIGPIPE)
            raise

    def error(self, text):
        self.progress.clear()
        try:
            self.out.flush()
        except (IOError, OSError) as exc:
            if not is_broken_pipe(exc):
                raise
        self.err.write(text + "\n")
        self.err.flush()

    def show_progress(self, now=False):
        if not (now and self.progress.enabled or self.progress.due()):
            return
        stored = self.total.stored + self.tally.stored
        self.progress.show("month %d of %d: %s, rows stored so far: %d"
                           % (self.index + 1, len(self.months),
                              month_name(self.months[self.index]), stored))

    # -- signals
    def on_signal(self, signum, frame):
        if not self.cleaning:
            raise Stopped(signum)
        if self.stop is None:
            self.stop = Stopped(signum)

    def catch_signals(self):
        for name in STOP_SIGNALS:
            signal.signal(getattr(signal, name), self.on_signal)

    # -- the spider
    def start(self):
        """Import the module and set up its clients; False when it cannot."""
        try:
            timeout = mysql_timeout(os.environ)
        except ValueError as exc:
            self.error("%s: %s" % (PROG, text_of(exc)))
            return False
        try:
            import corvanta
        except Exception as exc:
            self.error("%s: cannot import corvanta: %s" % (PROG, failure_text(exc)))
            return False
        mysql, requests = corvanta.MySQLdb, corvanta.requests
        self.transience = Transience(mysql, requests)
        # The command is the module's only user in its process. Its spiders
        # connect with the timeouts added and fetch through a get that keeps
        # the reply; every call is otherwise passed on as it is.
        replies = Replies(requests.get)
        corvanta.MySQLdb = Client(mysql, connect=with_timeouts(mysql.connect, timeout))
        corvanta.requests = Client(requests, get=replies.get)
        self.spider_class = counting_spider_class(corvanta, replies)
        return True

    def open_spider(self):
        if self.spider is None:
            self.spider = self.spider_class(self.tally)
        return self.spider

    def close_spider(self):
        """Close the spider, if one is open; the exit status that leaves."""
        spider, self.spider = self.spider, None
        if spider is None:
            return EXIT_DONE
        try:
            spider.close()
        except Exception as exc:
            self.error("%s: cannot close the spider: %s" % (PROG, failure_text(exc)))
            return EXIT_FAILED
        return EXIT_DONE

    # -- months
    def attempt(self, year_month):
        """One run of the month; None, or (the failure, whether it came
        while opening the spider). A failed opening leaves the counts of
        the attempt before it."""
        try:
            spider = self.open_spider()
        except Exception as exc:
            return exc, True
        self.tally.start_attempt()
        try:
            spider.run(year_month[1], year_month[0])
        except Exception as exc:
            return exc, False
        return None

    def collect(self, year_month):
        """Collect one month; True when it was."""
        name = month_name(year_month)
        self.tally.start_month()
        self.accounted = False
        self.show_progress(now=True)
        began = time.time()
        retry = 0
        ran = False
        while True:
            failed = self.attempt(year_month)
            if failed is None:
                break
            exc, opening = failed
            ran = ran or not opening
            if is_broken_pipe(exc):
                raise Stopped(signal.SIGPIPE)
            kind = self.transience.kind(exc)
            self.tally.abandon(maybe_stored=kind == RECONNECT)
            if kind == RECONNECT:
                self.close_spider()
            if kind is None or retry == self.retries:
                return self.month_failed(name, exc, opening, ran)
            retry += 1
            wait = wait_before(retry, self.retry_wait, exc)
            self.error("%s: retry %d of %d in %g s: %s"
                       % (name, retry, self.retries, wait, failure_text(exc)))
            time.sleep(wait)
        self.show_progress(now=True)
        self.account()
        self.line("%s: %s seconds=%.2f" % (name, self.tally.month().fields(),
                                           time.time() - began))
        return True

    def account(self):
        """The month in hand into the total, once."""
        if not self.accounted:
            self.accounted = True
            self.run_months += 1
            self.total.add(self.tally.month())

    def month_failed(self, name, exc, opening, ran):
        if ran:
            self.account()
        else:
            self.accounted = True
        if opening:
            raise CannotOpen(exc)
        self.failed += 1
        self.error("%s: failed: %s" % (name, failure_text(exc)))
        return False

    def collect_all(self):
        for self.index, year_month in enumerate(self.months):
            self.in_hand = month_name(year_month)
            try:
                collected = self.collect(year_month)
            except CannotOpen as exc:
                self.failed += len(self.months) - self.index
                self.error("%s: cannot open the spider: %s" % (PROG, exc))
                return EXIT_FAILED
            except Stopped:
                # What the month got to before it was abandoned stays counted.
                self.tally.abandon(maybe_stored=False)
                self.account()
                raise
            self.in_hand = None
            if not collected and not self.keep_going:
                break
        return EXIT_FAILED if self.failed else EXIT_DONE

    def main(self):
        began = time.time()
        self.catch_signals()
        status = EXIT_FAILED
        try:
            if self.start():
                status = self.collect_all()
            else:
                self.failed = len(self.months)
        except Stopped as stop:
            self.stop = stop
        self.cleaning = True
        month, self.in_hand = self.in_hand, None
        if self.stop:
            self.error("%s: interrupted by %s%s" % (PROG, signal_name(self.stop.signum),
                                                   " during " + month if month else ""))
        if self.close_spider() != EXIT_DONE:
            status = EXIT_FAILED
        self.progress.clear()
        if not (self.stop and self.stop.signum == signal.SIGPIPE):
            self.total_line(began)
        if self.stop:
            if self.stop.signum == signal.SIGPIPE:
                silence_stdout()
            return end_by_signal(self.stop.signum)
        return status

    def total_line(self, began):
        try:
            self.line("total: months=%d %s failed=%d seconds=%.2f"
                      % (self.run_months, self.total.fields(), self.failed,
                         time.time() - began))
        except Stopped as stop:
            self.stop = self.stop or stop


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
