"""Times XpathBox lookups of the quillery module against two peers of the
same behaviour: the class written in Python (xpathbox_peer.py) and that same
source compiled by Cython (cython3 at the running interpreter's language
level, built with the interpreter's own CFLAGS into a temporary folder).

Three cases: ids holding a string, ids holding a list, ids the table lacks.
Each is timed as a loop over the case's ids, the boxes taking turns, best of
several rounds, the time of the bare loop taken off. Prints ns per lookup and
the ratios module/peer; the target is module/Cython at most 0.5 in every case.

Runs on the interpreter it is started with, importing the modules from
$MODULE_DIR, else build/ for Python 2 and build-py3/ for Python 3:

    /usr/bin/python2.7 bench/bench_xpathbox.py [ROUNDS]
    /usr/bin/python3 bench/bench_xpathbox.py [ROUNDS]
"""
from __future__ import print_function

import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import timeit

import benchenv

benchenv.module_dir()
import quillery  # noqa: E402
import xpathbox_peer  # noqa: E402

CYTHON_NAME = "xpathbox_peer_cy"
TARGET = 0.5


def build_cython_peer(folder):
    """Compiles xpathbox_peer.py under another module name; returns the module."""
    pyx = os.path.join(folder, CYTHON_NAME + ".pyx")
    c_file = os.path.join(folder, CYTHON_NAME + ".c")
    so_file = os.path.join(folder, CYTHON_NAME + (sysconfig.get_config_var("EXT_SUFFIX") or ".so"))
    shutil.copy(os.path.join(benchenv.HERE, "xpathbox_peer.py"), pyx)
    level = "-3" if benchenv.PY3 else "-2"
    cflags = (sysconfig.get_config_var("CFLAGS") or "-O2").split()
    steps = [["cython3", level, "-o", c_file, pyx],
             ["gcc", "-shared", "-fPIC"] + cflags
             + ["-I" + sysconfig.get_config_var("INCLUDEPY"), "-o", so_file, c_file]]
    for argv in steps:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = proc.communicate()[0]
        if proc.returncode != 0:
            raise SystemExit("%s failed:\n%s" % (argv[0], out.decode("utf-8", "replace")))
    sys.path.insert(0, folder)
    return __import__(CYTHON_NAME)


def cases(table):
    string_ids = sorted(k for k, v in table.items() if isinstance(v, str))
    list_ids = sorted(k for k, v in table.items() if isinstance(v, list))
    missing = max(table) + 1
    missing_ids = list(range(missing, missing + len(string_ids)))
    return [("string ids", string_ids), ("list ids", list_ids), ("missing ids", missing_ids)]


def check_alike(boxes, ids):
    expected = [boxes[0][i] for i in ids]
    for box in boxes[1:]:
        got = [box[i] for i in ids]
        if got != expected:
            raise SystemExit("%s disagrees with the module" % type(box).__module__)


def lookups(box, ids, times):
    for _ in range(times):
        for i in ids:
            box[i]


def bare_loop(box, ids, times):
    for _ in range(times):
        for i in ids:
            i


def timed(fn, box, ids, times):
    began = timeit.default_timer()
    fn(box, ids, times)
    return timeit.default_timer() - began


def per_lookup(boxes, ids, rounds):
    """Best ns per lookup of each box, the bare loop's time taken off. The
    boxes take turns in every round, so that a busy machine slows all alike."""
    times = max(1, 200000 // len(ids))
    best = {}
    for _ in range(rounds):
        for label, box in boxes:
            took = timed(lookups, box, ids, times)
            best[label] = min(best.get(label, took), took)
        loop = timed(bare_loop, None, ids, times)
        best["loop"] = min(best.get("loop", loop), loop)
    return dict((label, (best[label] - best["loop"]) / (times * len(ids)) * 1e9)
                for label, _ in boxes)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    folder = tempfile.mkdtemp(prefix="bench_xpathbox.")
    try:
        cython_peer = build_cython_peer(folder)
        table = quillery.XPATH_DIC
        boxes = [("module", quillery.XpathBox()),
                 ("python", xpathbox_peer.XpathBox(table)),
                 ("cython", cython_peer.XpathBox(table))]
        print(benchenv.header(quillery))
        print("ns per lookup (best of %d rounds, loop overhead taken off)" % rounds)
        print("%-12s %9s %9s %9s %10s %10s" % ("case", "module", "python", "cython",
                                               "mod/py", "mod/cy"))
        ratios = []
        for name, ids in cases(table):
            check_alike([box for _, box in boxes], ids)
            ns = per_lookup(boxes, ids, rounds)
            ratios.append((name, ns["module"] / ns["cython"]))
            print("%-12s %9.1f %9.1f %9.1f %10.3f %10.3f" % (
                name, ns["module"], ns["python"], ns["cython"],
                ns["module"] / ns["python"], ns["module"] / ns["cython"]))
        for name, ratio in ratios:
            print("ratio lookups module/cython, %s: %.3f (target <= %.2f)" % (name, ratio, TARGET))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
