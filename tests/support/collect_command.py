# -*- coding: utf-8 -*-
"""corvanta-collect as the tests run it: the command to start, the lines it
prints, and runs of it on pipes or with its standard error on a terminal,
with something done to it while it runs."""
import os
import pty
import re
import select
import subprocess
import sys
import threading
import time

from suite import CHILDREN, MODULE_DIR, SOURCE_DIR, as_text, child_environ, run

# The build folder's launcher, or $COLLECT (the command an installed package made).
COLLECT = os.environ.get("COLLECT") or os.path.join(MODULE_DIR, "corvanta-collect")


def load_command():
    """The command's module itself, for its tables and its pure functions:
    an installed package's where MODULE_DIR holds one, else the source
    tree's. It imports corvanta only when a run starts."""
    path = os.path.join(MODULE_DIR, "corvanta_collect.py")
    if not os.path.exists(path):
        path = os.path.join(SOURCE_DIR, "tools", "corvanta_collect.py")
    if sys.version_info[0] >= 3:
        import importlib.util
        spec = importlib.util.spec_from_file_location("corvanta_collect", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    import imp
    return imp.load_source("corvanta_collect", path)


COMMAND = load_command()
class LineAssertions(object):
    """What a test case of the command asserts of the lines it printed."""

    def assert_lines(self, lines, patterns):
        self.assertEqual(len(lines), len(patterns), lines)
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, pattern)


# How a run fetches: the next month while this one is stored (the
# default), or each month once the one before is stored (--serial).
SERIAL = "--serial"
WAYS = ([], [SERIAL])


def ahead(options):
    """How many months a run with options may ask the service for beyond
    those it came to: the one it fetched ahead, unless --serial."""
    return 0 if SERIAL in options else 1


# Windows are computed for a process at UTC unless a test says otherwise.
UTC = {"TZ": "UTC"}
SECONDS = r"[0-9]+\.[0-9]{2}"
# A run that does not end by then is stuck: it is killed and the test fails.
STUCK_AFTER = 120

# The command's lines of counts: a month's, and the total.
MONTH_FIELDS = ("items", "stored", "duplicates", "refused")
TOTAL_FIELDS = ("months",) + MONTH_FIELDS + ("failed", "not_run")
COUNTS_LINE = re.compile(r"\A(?P<name>total|[0-9]{4}-[0-9]{2}): (?P<fields>(?:[a-z_]+=[0-9]+ )+)"
                         r"seconds=(?P<seconds>%s)\Z" % SECONDS)


def counts_of(line):
    """{field: number} of a month's line or the total, with "name" and
    "seconds"; None for any other line."""
    match = COUNTS_LINE.match(line)
    if match is None:
        return None
    counts = dict((name, int(value)) for name, value in
                  (field.split("=") for field in match.group("fields").split()))
    counts["name"], counts["seconds"] = match.group("name"), float(match.group("seconds"))
    return counts


def total_of(lines):
    """The total's counts, TOTAL_FIELDS in order, from the last line."""
    counts = counts_of(lines[-1]) if lines else None
    if counts is None or counts["name"] != "total":
        raise AssertionError("no total line: %r" % (lines,))
    return tuple(counts[name] for name in TOTAL_FIELDS)


def counts_line(name, names, values):
    return re.compile(r"%s: %s seconds=%s\Z" % (name, " ".join(
        "%s=%d" % field for field in zip(names, values)), SECONDS))


def month_line(name, items, stored, duplicates=0, refused=0):
    return counts_line(name, MONTH_FIELDS, (items, stored, duplicates, refused))


def total_line(months, items, stored, duplicates=0, refused=0, failed=0, not_run=0):
    return counts_line("total", TOTAL_FIELDS, (months, items, stored, duplicates, refused,
                                               failed, not_run))


def retry_line(name, retry, of, wait, failure):
    return re.compile(r"%s: retry %d of %d in %s s: %s\Z"
                      % (name, retry, of, re.escape(wait), failure))


def conflict_line(name, conflict, of, failure):
    """A conflict's line: its random wait is 0.05 to 0.5 s."""
    return re.compile(r"%s: conflict %d of %d, again in 0\.[0-9]{2} s: %s\Z"
                      % (name, conflict, of, failure))


def launch(args, env=UTC, stdout=subprocess.PIPE, stderr=subprocess.PIPE, command=None):
    """The command started with args, standard input /dev/null; command
    (a list) instead of the build's launcher, for a faulty one."""
    with open(os.devnull) as devnull:
        return subprocess.Popen((command or [COLLECT]) + list(args), stdin=devnull,
                                stdout=stdout, stderr=stderr, env=child_environ(env),
                                close_fds=True)


def collect(args, env=UTC):
    """The command with args; (exit status, stdout lines, stderr)."""
    code, out, err = run([COLLECT] + list(args), env=env)
    return code, out.splitlines(), err


def with_fault(fault, args, env=UTC):
    """The command's main() with one fault injected (children/collect_faulty.py);
    (exit status, stdout lines, stderr). The command's module is the one
    $COLLECT runs when it is an installed package's (MODULE_DIR holds it
    then), else the source tree's."""
    code, out, err = run(faulty_command(fault) + list(args), env=env)
    return code, out.splitlines(), err


def faulty_command(fault):
    program = os.path.join(CHILDREN, "collect_faulty.py")
    return [sys.executable, program, os.path.join(SOURCE_DIR, "tools"), fault]


class Watchdog(object):
    """Kills proc should it run longer than STUCK_AFTER seconds."""

    def __init__(self, proc):
        self.fired = False
        self.timer = threading.Timer(STUCK_AFTER, self.kill, [proc])
        self.timer.daemon = True

    def kill(self, proc):
        self.fired = True
        try:
            proc.kill()
        except OSError:
            pass

    def __enter__(self):
        self.timer.start()
        return self

    def __exit__(self, *exc):
        self.timer.cancel()
        if self.fired and exc[0] is None:
            raise AssertionError("corvanta-collect did not end within %ss" % STUCK_AFTER)


def read_all(fds, watched=None, seen=None):
    """Everything until each fd ends; {fd: bytes}. seen = (text, action):
    action() is called once the fd watched has shown text."""
    got = dict((fd, []) for fd in fds)
    reading = set(fds)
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
            if seen and fd == watched and seen[0].encode("utf-8") in b"".join(got[fd]):
                seen[1]()
                seen = None
    return dict((fd, b"".join(parts)) for fd, parts in got.items())


def collect_on_terminal(args, env=UTC, during=None, seen=None, seen_on_stdout=False):
    """The command with its standard error on a terminal (a pty) and its
    standard output on a pipe; during(proc), if given, is called once it
    runs, and with seen = (text, action), action(proc) once the terminal
    (with seen_on_stdout, standard output) has shown text. (exit status,
    stdout, what the terminal got); the status is -N for a run ended by
    the signal N."""
    master, slave = pty.openpty()
    proc = launch(args, env, stderr=slave)
    os.close(slave)
    with Watchdog(proc):
        if during:
            during(proc)
        got = read_all([master, proc.stdout.fileno()],
                       proc.stdout.fileno() if seen_on_stdout else master,
                       seen and (seen[0], lambda: seen[1](proc)))
        proc.wait()
    out = as_text(got[proc.stdout.fileno()])
    proc.stdout.close()
    os.close(master)
    return proc.returncode, out, as_text(got[master])


def collect_on_one_terminal(args, env=UTC, during=None):
    """The command with standard output and error on one terminal (a pty),
    as at an interactive shell; during(proc), if given, is called once it
    runs. (exit status, what the terminal got)."""
    master, slave = pty.openpty()
    proc = launch(args, env, stdout=slave, stderr=slave)
    os.close(slave)
    with Watchdog(proc):
        if during:
            during(proc)
        got = read_all([master])
        proc.wait()
    os.close(master)
    return proc.returncode, as_text(got[master])


def collect_into_one_pipe(args, env=UTC):
    """The command with standard output and error on one pipe, as into a
    log file, and without PYTHONUNBUFFERED: the order of its lines shows
    whether standard output is flushed before each line on standard
    error. (exit status, the lines)."""
    proc = launch(args, dict(env, PYTHONUNBUFFERED=None), stderr=subprocess.STDOUT)
    with Watchdog(proc):
        out = proc.stdout.read()
        proc.wait()
    proc.stdout.close()
    return proc.returncode, as_text(out).splitlines()


def collect_signalled_after(args, prefix, signum, delay=0, env=UTC):
    """The command on pipes, sent signum delay seconds after a line
    starting with prefix is out on its standard output. (exit status,
    stdout lines, stderr)."""
    proc = launch(args, env)
    with Watchdog(proc):
        lines = []
        while True:
            line = as_text(proc.stdout.readline())
            if not line:
                break
            lines.append(line.rstrip("\n"))
            if line.startswith(prefix):
                time.sleep(delay)
                os.kill(proc.pid, signum)
                break
        out, err = proc.communicate()
    return proc.returncode, lines + as_text(out).splitlines(), as_text(err)


def collect_closing_output(args, after_first_line, env=UTC):
    """The command on pipes; its standard output's reader goes away after
    the first line, then after_first_line() is called. (exit status, the
    first line, stderr)."""
    proc = launch(args, env)
    with Watchdog(proc):
        first = proc.stdout.readline()
        proc.stdout.close()
        after_first_line()
        err = proc.stderr.read()
        proc.wait()
    proc.stderr.close()
    return proc.returncode, as_text(first), as_text(err)
