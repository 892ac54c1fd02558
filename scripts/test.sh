#!/usr/bin/env bash
# Sets up the machine, builds both modules and runs the whole test suite on
# three builds (release, debug interpreter, sanitizers). Every build runs
# even when one fails; the summary at the end names the failures and the
# exit status is non-zero if there are any.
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

echo "== summary: passed: ${passed[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "== summary: FAILED: ${failed[*]}"
    exit 1
fi
