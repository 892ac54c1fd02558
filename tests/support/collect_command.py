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


# Windows are computed for a process at UTC unless a test says otherwise.
UTC = {"TZ": "UTC"}
SECONDS = r"[0-9]+\.[0-9]{2}"
# A run that does not end by then is stuck: it is killed and the test fails.
STUCK_AFTER = 120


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


def with_fault(fault, args, env=UTC):
    """The command's main() with one fault injected (children/collect_faulty.py);
    (exit status, stdout lines, stderr). The command's module is the one
    $COLLECT runs when it is an installed package's (MODULE_DIR holds it
    then), else the source tree's."""
    program = os.path.join(CHILDREN, "collect_faulty.py")
    code, out, err = run([sys.executable, program, os.path.join(SOURCE_DIR, "tools"), fault]
                         + list(args), env=env)
    return code, out.splitlines(), err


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


def collect_on_terminal(args, env=UTC, during=None, seen=None):
    """The command with its standard error on a terminal (a pty) and its
    standard output on a pipe; during(proc), if given, is called once it
    runs, and with seen = (text, action), action(proc) once the terminal
    has shown text. (exit status, stdout, what the terminal got); the
    status is -N for a run ended by the signal N."""
    master, slave = pty.openpty()
    with open(os.devnull) as devnull:
        proc = subprocess.Popen([COLLECT] + list(args), stdin=devnull,
                                stdout=subprocess.PIPE, stderr=slave,
                                env=child_environ(env), close_fds=True)
    os.close(slave)
    with Watchdog(proc):
        if during:
            during(proc)
        got = read_all([master, proc.stdout.fileno()], master,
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
    with open(os.devnull) as devnull:
        proc = subprocess.Popen([COLLECT] + list(args), stdin=devnull, stdout=slave,
                                stderr=slave, env=child_environ(env), close_fds=True)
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
    env = dict(env, PYTHONUNBUFFERED=None)
    with open(os.devnull) as devnull:
        proc = subprocess.Popen([COLLECT] + list(args), stdin=devnull, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=child_environ(env),
                                close_fds=True)
    with Watchdog(proc):
        out = proc.stdout.read()
        proc.wait()
    proc.stdout.close()
    return proc.returncode, as_text(out).splitlines()


def collect_closing_output(args, after_first_line, env=UTC):
    """The command on pipes; its standard output's reader goes away after
    the first line, then after_first_line() is called. (exit status, the
    first line, stderr)."""
    with open(os.devnull) as devnull:
        proc = subprocess.Popen([COLLECT] + list(args), stdin=devnull,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=child_environ(env), close_fds=True)
    with Watchdog(proc):
        first = proc.stdout.readline()
        proc.stdout.close()
        after_first_line()
        err = proc.stderr.read()
        proc.wait()
    proc.stderr.close()
    return proc.returncode, as_text(first), as_text(err)
