"""Reference totals of the debug interpreter, per named scenario.

A scenario is a callable that takes one path of a module. It is run a few
times to warm up (first calls fill caches: interned names, the type method
cache, lazily imported modules, warning registries), then the interpreter's
total reference count is read before and after N further calls and before
and after FACTOR*N calls. A path that keeps k references per call moves the
total by k*N and k*FACTOR*N; caches and free slots move it by a constant.
So both deltas must stay within BOUND and the longer run may exceed the
shorter by GROWTH at most.
"""
import gc
import json
import os
import subprocess
import sys

BOUND = 10
GROWTH = 3
FACTOR = 4

HERE = os.path.dirname(os.path.abspath(__file__))


# Caches of the standard library that empty themselves once full: a path
# that hands them a new key each call (requests parses every new URL with
# urlparse) sees them fill and drop at arbitrary points. The totals are
# read with them empty.
SELF_EMPTYING_CACHES = (("urlparse", "clear_cache"),)


def _total():
    # A caught exception stays in sys.exc_info (with its traceback and
    # frames) until cleared; cyclic garbage waits for the collector.
    sys.exc_clear()
    for module_name, clear in SELF_EMPTYING_CACHES:
        module = sys.modules.get(module_name)
        if module is not None:
            getattr(module, clear)()
    gc.collect()
    return sys.gettotalrefcount()


def _raw_delta(scenario, n):
    before = _total()
    for _ in xrange(n):
        scenario()
    return _total() - before


# What measuring itself leaves behind (the int holding the first total).
_OVERHEAD = min(_raw_delta(lambda: None, 1) for _ in range(5))


def delta(scenario, n):
    return _raw_delta(scenario, n) - _OVERHEAD


def raises(error, func, *args, **kwargs):
    """A scenario: func(*args, **kwargs) must raise exactly error."""
    def scenario():
        try:
            func(*args, **kwargs)
        except error as exc:
            if type(exc) is not error:
                raise AssertionError("%s raised %r, not %s" % (func, exc, error.__name__))
        else:
            raise AssertionError("%s did not raise %s" % (func, error.__name__))
    return scenario


def measure(scenarios, n, warmup=None):
    """[(name, delta after n calls, delta after FACTOR*n calls)] in table order."""
    results = []
    for name, scenario in scenarios:
        try:
            for _ in xrange(warmup if warmup is not None else max(5, n // 2)):
                scenario()
            short = delta(scenario, n)
            long_ = delta(scenario, FACTOR * n)
        except Exception as exc:
            raise AssertionError("scenario %s failed: %s: %s"
                                 % (name, type(exc).__name__, exc))
        results.append((name, short, long_))
    return results


def faults(results):
    """The lines naming each scenario whose total did not come back."""
    bad = []
    for name, short, long_ in results:
        if abs(short) > BOUND or abs(long_) > BOUND or long_ - short > GROWTH:
            bad.append("%s: %+d after N calls, %+d after %dN" % (name, short, long_, FACTOR))
    return bad


def show(results, out=None):
    out = out or sys.stderr
    for name, short, long_ in results:
        out.write("refcount %-45s %+4d %+4d\n" % (name, short, long_))


def assert_flat(testcase, results):
    show(results)
    bad = faults(results)
    if bad:
        testcase.fail("reference totals grew:\n  " + "\n  ".join(bad))


# ---- scenarios measured in a process of their own ------------------------

RESULT_TAG = "REFCHECK "


def report(results):
    """Ends a child: its results for run_child, on stdout's last line."""
    sys.stdout.write(RESULT_TAG + json.dumps(results) + "\n")
    sys.stdout.flush()


def child_prelude(module_dir):
    """Source that makes a child find the modules and this helper."""
    return "import sys\nsys.path[:0] = [%r, %r]\nimport refcheck\n" % (module_dir, HERE)


def run_child(testcase, source, flags=(), env=None):
    """Runs source in a new debug interpreter; the results it reported."""
    proc = subprocess.Popen([sys.executable] + list(flags) + ["-c", source],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env if env is not None else os.environ.copy())
    out, err = proc.communicate()
    lines = [l for l in out.splitlines() if l.startswith(RESULT_TAG)]
    if proc.returncode != 0 or not lines:
        testcase.fail("child exited %s\nstdout:\n%s\nstderr:\n%s" % (proc.returncode, out, err))
    return [tuple(r) for r in json.loads(lines[-1][len(RESULT_TAG):])]
