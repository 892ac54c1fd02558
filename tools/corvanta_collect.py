# -*- coding: utf-8 -*-
"""corvanta-collect: collect the calendar of chosen months into MySQL.

    corvanta-collect [--keep-going] [FIRST [LAST]]

Months are written YYYY-MM. With none, the current month in the local time
zone; with FIRST alone, that month; with both, every month from FIRST to
LAST, in order, with one spider. Each month is collected by
corvanta.CalendarSpider.run, so it is fetched, checked and stored exactly as
the module does it, with the module's own CORVANTA_* settings.

After each month one line on standard output:

    2017-09: items=120 stored=120 duplicates=0 refused=0 seconds=0.08

and at the end, always last:

    total: months=4 items=488 stored=488 duplicates=0 refused=0 failed=0 seconds=0.31

A month whose run raises is reported on standard error as
"2017-10: failed: <ExceptionClass>: <message>"; the run stops there unless
--keep-going is given; it has no line of its own, and the total adds what
it got to before the failure. Exit status: 0 when every month was
collected, 1 when one failed, 2 for a usage error.
"""
import re
import sys
import time

PROG = "corvanta-collect"
MONTH_FORM = re.compile(r"\A([0-9]{4})-([0-9]{2})\Z")

EXIT_DONE, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


# ---- months and arguments --------------------------------------------------

USAGE = """\
usage: corvanta-collect [--keep-going] [FIRST [LAST]]

Collect the calendar events of the months FIRST to LAST (YYYY-MM, both
included; LAST defaults to FIRST, FIRST to this month in the local time
zone) into the table finance_calendar_global, with the corvanta module's
CORVANTA_* settings, and print what each month stored.

options:
  --keep-going  go on with the next month after one fails
  -h, --help    show this help and exit

exit status: 0 every month collected, 1 a month failed, 2 usage error
"""


class UsageError(Exception):
    pass


def parse_month(text):
    """(year, month) from YYYY-MM."""
    match = MONTH_FORM.match(text)
    if not match:
        raise UsageError("%r is not a month written YYYY-MM" % text)
    year, month = int(match.group(1)), int(match.group(2))
    if not 1 <= month <= 12:
        raise UsageError("%r: month %s is not 01 to 12" % (text, match.group(2)))
    if year < 1:
        raise UsageError("%r: there is no year 0000" % text)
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


def parse_args(argv):
    """(months, keep_going), None for --help; UsageError naming what is wrong."""
    keep_going, names, options_done = False, [], False
    for arg in argv:
        if options_done or arg == "-" or not arg.startswith("-"):
            names.append(arg)
        elif arg == "--":
            options_done = True
        elif arg in ("-h", "--help"):
            return None
        elif arg == "--keep-going":
            keep_going = True
        else:
            raise UsageError("unknown option %r" % arg)
    if len(names) > 2:
        raise UsageError("at most two months, FIRST and LAST, not %d" % len(names))
    first = parse_month(names[0]) if names else current_month()
    last = parse_month(names[1]) if len(names) > 1 else first
    if last < first:
        raise UsageError("LAST %s is before FIRST %s" % (month_name(last), month_name(first)))
    return list(months_from(first, last)), keep_going


# ---- counting --------------------------------------------------------------

class Counts(object):
    """What one month, or the whole run, came to."""

    FIELDS = ("items", "stored", "duplicates", "refused")

    def __init__(self):
        self.items = self.stored = self.duplicates = self.refused = 0

    def add(self, other):
        for name in self.FIELDS:
            setattr(self, name, getattr(self, name) + getattr(other, name))

    def fields(self):
        return " ".join("%s=%d" % (name, getattr(self, name)) for name in self.FIELDS)


class Tally(object):
    """The outcome of each item as the module works through a reply.

    The cursor reports a stored row or a duplicate; an item the module
    moves past without either was refused (a statement the client or
    server would not take, or a value it never sent). The item in hand
    when the month fails is counted among the items only.
    """

    def __init__(self, before_item=None, after_item=None):
        self.month = Counts()
        self.before_item, self.after_item = before_item, after_item
        self.pending = False
        self.outcome = None

    def start_month(self):
        self.month = Counts()
        self.pending = False

    def begin_item(self):
        self.end_item()
        if self.before_item:
            self.before_item()
        self.month.items += 1
        self.pending, self.outcome = True, None

    def end_item(self):
        if not self.pending:
            return
        self.pending = False
        if self.outcome is None:
            self.month.refused += 1
        if self.after_item:
            self.after_item()

    def executed(self, outcome):
        # Only a statement for the item in hand is an item's insert.
        if self.pending and self.outcome is None:
            self.outcome = outcome
            if outcome == "stored":
                self.month.stored += 1
            else:
                self.month.duplicates += 1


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
            self.tally.begin_item()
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

    def __init__(self, inner, tally, duplicate_error):
        object.__setattr__(self, "_inner", inner)
        object.__setattr__(self, "_tally", tally)
        object.__setattr__(self, "_duplicate_error", duplicate_error)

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


class CountingCursor(Passing):
    """The client's cursor; execute() also tells the tally how it went.
    Every exception passes through unchanged."""

    def execute(self, *args, **kwargs):
        try:
            result = self._inner.execute(*args, **kwargs)
        except Exception as exc:
            if is_instance(exc, self._duplicate_error()):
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
                              self._duplicate_error)


def counting_spider_class(corvanta):
    """A CalendarSpider whose items and inserts are counted on the way
    through; what the module does with them is left as it is."""

    def duplicate_error():
        # The class the module tests a refused insert against, as it
        # stands at the time.
        return getattr(corvanta, "IntegrityError", None)

    class CountingSpider(corvanta.CalendarSpider):
        def __init__(self, tally):
            corvanta.CalendarSpider.__init__(self)
            self.con = CountingConnection(self.con, tally, duplicate_error)
            self.tally = tally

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
    name = type(exc).__name__
    return "%s: %s" % (name, message) if message else name


class Progress(object):
    """One line on a terminal, rewritten in place; nothing elsewhere."""

    def __init__(self, stream):
        self.stream = stream
        try:
            self.enabled = stream.isatty()
        except Exception:
            self.enabled = False
        self.shown = 0

    def show(self, text):
        if not self.enabled:
            return
        self.stream.write("\r" + text.ljust(self.shown))
        self.shown = len(text)
        self.stream.flush()

    def clear(self):
        if not self.enabled or not self.shown:
            return
        self.stream.write("\r" + " " * self.shown + "\r")
        self.shown = 0
        self.stream.flush()


class Run(object):
    def __init__(self, months, keep_going, out, err):
        self.months, self.keep_going = months, keep_going
        self.out, self.err = out, err
        self.progress = Progress(err)
        self.total = Counts()
        self.run_months = self.failed = 0
        self.index = 0
        # The module may print while it handles an item: the display is
        # off the line by then, and back once the item is done.
        self.tally = Tally(before_item=self.progress.clear, after_item=self.show_progress)

    def line(self, text):
        self.progress.clear()
        self.out.write(text + "\n")
        self.out.flush()

    def error(self, text):
        self.progress.clear()
        self.out.flush()
        self.err.write(text + "\n")
        self.err.flush()

    def show_progress(self):
        if not self.progress.enabled:
            return
        stored = self.total.stored + self.tally.month.stored
        self.progress.show("month %d of %d: %s, rows stored so far: %d"
                           % (self.index + 1, len(self.months),
                              month_name(self.months[self.index]), stored))

    def collect(self, spider, year_month):
        self.tally.start_month()
        self.show_progress()
        began = time.time()
        try:
            spider.run(year_month[1], year_month[0])
        except Exception as exc:
            self.tally.pending = False
            self.total.add(self.tally.month)
            self.failed += 1
            self.error("%s: failed: %s" % (month_name(year_month), failure_text(exc)))
            return False
        finally:
            self.run_months += 1
        seconds = time.time() - began
        self.total.add(self.tally.month)
        self.line("%s: %s seconds=%.2f" % (month_name(year_month), self.tally.month.fields(),
                                           seconds))
        return True

    def collect_all(self, spider):
        for self.index, year_month in enumerate(self.months):
            if not self.collect(spider, year_month) and not self.keep_going:
                return

    def main(self):
        began = time.time()
        status = EXIT_DONE
        try:
            status = self.with_spider()
        finally:
            self.progress.clear()
        if self.failed:
            status = EXIT_FAILED
        self.line("total: months=%d %s failed=%d seconds=%.2f"
                  % (self.run_months, self.total.fields(), self.failed, time.time() - began))
        return status

    def with_spider(self):
        try:
            import corvanta
        except Exception as exc:
            self.error("%s: cannot import corvanta: %s" % (PROG, failure_text(exc)))
            return EXIT_FAILED
        try:
            spider = counting_spider_class(corvanta)(self.tally)
        except Exception as exc:
            self.error("%s: cannot open the spider: %s" % (PROG, failure_text(exc)))
            return EXIT_FAILED
        try:
            self.collect_all(spider)
        finally:
            self.close(spider)
        return self.closed_status

    def close(self, spider):
        self.closed_status = EXIT_DONE
        try:
            spider.close()
        except Exception as exc:
            self.error("%s: cannot close the spider: %s" % (PROG, failure_text(exc)))
            self.closed_status = EXIT_FAILED


def main(argv=None):
    """The command; returns its exit status."""
    if argv is None:
        argv = sys.argv[1:]
    try:
        parsed = parse_args(argv)
    except UsageError as exc:
        sys.stderr.write("%s: %s\n%s" % (PROG, exc, USAGE.splitlines()[0] + "\n"))
        return EXIT_USAGE
    if parsed is None:
        sys.stdout.write(USAGE)
        return EXIT_DONE
    months, keep_going = parsed
    return Run(months, keep_going, sys.stdout, sys.stderr).main()


if __name__ == "__main__":
    sys.exit(main())
