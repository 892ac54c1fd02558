#!/usr/bin/env bash
# Sets up the machine, builds both modules and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

build_and_test() {
    local dir=$1; shift
    echo "== $dir"
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

build_and_test build
# Every reference counted: the suite again, plus the reference-total checks.
build_and_test build-dbg -DPY_DEBUG=ON
# Memory errors and undefined behaviour in the modules themselves.
build_and_test build-asan -DSANITIZE=ON
