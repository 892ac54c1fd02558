#!/usr/bin/env bash
# Sets up the machine, builds both modules and runs the whole test suite on
# six builds (Python 2.7 and 3 x release, debug interpreter, sanitizers),
# then the lookup and launcher tests against every other CPython 3 that
# pyenv keeps. Every build runs even when one fails; the summary at the end
# names the failures and the exit status is non-zero if there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

bash scripts/setup.sh
jobs=$(nproc)
passed=() failed=()

build_and_test() {
    local dir=$1; shift
    echo "== $dir ($*)"
    if cmake -S . -B "$dir" "$@" >/dev/null \
        && cmake --build "$dir" -j"$jobs" \
        && ctest --test-dir "$dir" --output-on-failure -j"$jobs"; then
        passed+=("$dir")
    else
        failed+=("$dir")
    fi
}

build_and_test build -DPython2_EXECUTABLE="$PYTHON2"
# Every reference counted: the suite again, plus the reference-total checks.
build_and_test build-dbg -DPython2_EXECUTABLE="$PYTHON2" -DPY_DEBUG=ON
# Memory errors and undefined behaviour in the modules themselves.
build_and_test build-asan -DPython2_EXECUTABLE="$PYTHON2" -DSANITIZE=ON

build_and_test build-py3 -DPYTHON3=ON -DPython3_EXECUTABLE="$PYTHON3"
build_and_test build-py3-dbg -DPYTHON3=ON -DPython3_EXECUTABLE="$PYTHON3" -DPY_DEBUG=ON
build_and_test build-py3-asan -DPYTHON3=ON -DPython3_EXECUTABLE="$PYTHON3" -DSANITIZE=ON

# Other CPython 3 releases show what each removed or deprecated. Debian's
# MySQLdb and requests are for its 3.11 only, so these run the tests that
# need neither.
others=0
for exe in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3; do
    [ -x "$exe" ] || continue
    ver=$("$exe" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
    case $ver in 3.[0-7].*|3.11.*) continue ;; esac
    if ! "$exe" -c 'import os, sys, sysconfig as s
sys.exit(not (s.get_config_var("Py_ENABLE_SHARED") and
              os.path.exists(os.path.join(s.get_config_var("INCLUDEPY"), "Python.h"))))'; then
        echo "== build-py$ver: skipped, $exe has no headers or no shared libpython"
        continue
    fi
    others=$((others + 1))
    build_and_test "build-py$ver" -DPYTHON3=ON -DPython3_EXECUTABLE="$exe" -DTEST_SET=lookup
done
if [ $others = 0 ]; then
    echo "== no other CPython 3 (3.8 or later, besides 3.11) found under pyenv: skipped"
fi

echo "== summary: passed: ${passed[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "== summary: FAILED: ${failed[*]}"
    exit 1
fi
