"""Reference totals of the debug interpreter, per named scenario.

A scenario is a callable that takes one path of a module. It is run a few
times to warm up (first calls fill caches: interned names, the type method
cache, lazily imported modules, warning registries), then the interpreter's
total reference count is read before and after N further calls and before
and after FACTOR*N calls. A path that keeps k references per call moves the
total by k*N and k*FACTOR*N; caches and free slots move it by a constant.
So both deltas must stay within BOUND and the longer run may exceed the
shorter by GROWTH at most.

The same files run under python2.7-dbg and python3.11-dbg. A debug Python 3
also loads release-built extension modules, without a word, and does not
count their references; so every check first makes sure that the modules,
and the MySQL client's _mysql, are the debug builds (debug_builds()).
"""
import gc
import itertools
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "support")
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)
import suite  # noqa: E402

BOUND = 10
GROWTH = 3
FACTOR = 4

# Children started by run_child, one file each.
CHILDREN = os.path.join(HERE, "children")

# Caches of the standard library that empty themselves once full: a path
# that hands them a new key each call (requests parses every new URL with
# urlsplit) sees them fill and drop at arbitrary points. The totals are
# read with them empty.
SELF_EMPTYING_CACHES = (("urllib.parse", "clear_cache") if suite.PY3
                        else ("urlparse", "clear_cache"),)


def skip_unless_debug():
    if not suite.DEBUG:
        raise unittest.SkipTest("needs the debug interpreter")


def debug_builds(*modules):
    """Raises AssertionError unless each module was loaded from a library
    built for this debug interpreter (a release build's references would not
    be counted). Our own modules must also come from MODULE_DIR."""
    for module in modules:
        path = getattr(module, "__file__", None) or ""
        name = module.__name__
        expected = suite.module_file(name) if name in ("corvanta", "quillery") else None
        if expected is not None and os.path.abspath(path) != expected:
            raise AssertionError("%s was loaded from %s, not %s" % (name, path, expected))
        # Under the debug interpreter this interpreter's suffix is the debug one.
        if not path.endswith(suite.MODULE_SUFFIX):
            raise AssertionError("%s was loaded from %s, not a debug build (*%s)"
                                 % (name, path, suite.MODULE_SUFFIX))


def _total():
    # A caught exception stays in sys.exc_info (with its traceback and
    # frames) until cleared on 2; cyclic garbage waits for the collector.
    if not suite.PY3:
        sys.exc_clear()
    for module_name, clear in SELF_EMPTYING_CACHES:
        module = sys.modules.get(module_name)
        if module is not None:
            getattr(module, clear)()
    gc.collect()
    return sys.gettotalrefcount()


def _raw_delta(scenario, n):
    before = _total()
    for _ in itertools.repeat(None, n):
        scenario()
    return _total() - before


# What measuring itself leaves behind (the int holding the first total).
_OVERHEAD = min(_raw_delta(lambda: None, 1) for _ in range(5)) if suite.DEBUG else 0


def delta(scenario, n):
    return _raw_delta(scenario, n) - _OVERHEAD


def returns(value, func, *args, **kwargs):
    """A scenario: func(*args, **kwargs) must return value."""
    def scenario():
        got = func(*args, **kwargs)
        if got != value:
            raise AssertionError("%r, not %r" % (got, value))
    return scenario


def patched(owner, scenario, **names):
    """A scenario: scenario() with owner's names rebound (DELETE removes),
    restored after."""
    def run():
        with suite.rebound(owner, **names):
            scenario()
    return run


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
            for _ in itertools.repeat(None, warmup if warmup is not None else max(5, n // 2)):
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
    # A total that fell during the short run (the interpreter dropping a
    # cache, as the hash seed decides) and is back after the long one has
    # not grown.
    for name, short, long_ in results:
        if abs(short) > BOUND or abs(long_) > BOUND or long_ - max(short, 0) > GROWTH:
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


def run_child(testcase, program, args=(), flags=()):
    """Runs children/<program> in a new interpreter of this kind; the
    results it reported."""
    code, out, err = suite.run_python(os.path.join(CHILDREN, program), args=args, flags=flags)
    lines = [l for l in out.splitlines() if l.startswith(RESULT_TAG)]
    if code != 0 or not lines:
        testcase.fail("%s %s exited %s\nstdout:\n%s\nstderr:\n%s"
                      % (program, " ".join(args), code, out, err))
    return [tuple(r) for r in json.loads(lines[-1][len(RESULT_TAG):])]
