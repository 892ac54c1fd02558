# -*- coding: utf-8 -*-
"""corvanta-collect with its progress line on a terminal against the same
run into a pipe: one month of N events (15,000 by default) collected into
an empty table, the two taking turns over several rounds against one
private MariaDB and the stand-in; the best round of each is compared.

Prints both times, what the terminal received, and the ratio (terminal /
pipe); at most 1.05 is the target.

    /usr/bin/python2.7 bench/bench_collect_progress.py [N] [ROUNDS]
    /usr/bin/python3 bench/bench_collect_progress.py [N] [ROUNDS]
"""
from __future__ import print_function

import os
import pty
import subprocess
import sys
import time

import benchenv

TARGET = 1.05
MONTH = "2017-09"


def timed_run(command, env, on_terminal):
    """Seconds the command took, and the bytes its standard error received."""
    if on_terminal:
        master, err = pty.openpty()
    else:
        master, err = os.pipe()
    with open(os.devnull, "wb") as devnull:
        began = time.time()
        proc = subprocess.Popen(command, stdin=devnull, stdout=devnull, stderr=err, env=env,
                                close_fds=True)
        os.close(err)
        received = 0
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: the terminal's other side is closed
                data = b""
            if not data:
                break
            received += len(data)
        code = proc.wait()
        seconds = time.time() - began
    os.close(master)
    if code != 0:
        raise RuntimeError("%s ended with %s" % (command, code))
    return seconds, received


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 15000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    harness = benchenv.use_harness()
    db, api = harness.start_all()
    from collect_command import COLLECT
    from suite import child_environ
    env = child_environ({"TZ": "UTC"})
    api.set_reply(count=n)
    print(benchenv.header() + os.path.relpath(COLLECT, benchenv.REPO))
    best = {True: None, False: None}
    shown = 0
    for _ in range(rounds):
        for on_terminal in (False, True):
            db.truncate()
            seconds, received = timed_run([COLLECT, MONTH], env, on_terminal)
            if on_terminal:
                shown = received
            if best[on_terminal] is None or seconds < best[on_terminal]:
                best[on_terminal] = seconds
    print("events: %d, rounds: %d" % (n, rounds))
    print("best into a pipe: %.3f s" % best[False])
    print("best on a terminal: %.3f s (%d bytes of progress)" % (best[True], shown))
    print("ratio progress terminal/pipe: %.3f (target <= %.2f)" % (best[True] / best[False], TARGET))


if __name__ == "__main__":
    main()
