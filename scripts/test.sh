#!/usr/bin/env bash
# Sets up the machine, builds both modules and runs the whole test suite on
# six builds (Python 2.7 and 3 x release, debug interpreter, sanitizers),
# then against every other CPython 3 that pyenv keeps, then against the
# Python package (sdist and wheel) installed into new venvs. Every build
# runs even when one fails; the summary at the end names the failures and
# the exit status is non-zero if there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

bash scripts/setup.sh
jobs=$(nproc)
passed=() failed=()
declare -A why=()   # a failed build: the step that failed (configure, build, tests)

build_and_test() {
    local dir=$1; shift
    echo "== $dir ($*)"
    if ! cmake -S . -B "$dir" "$@" >/dev/null; then
        failed+=("$dir") why[$dir]=configure
    elif ! cmake --build "$dir" -j"$jobs"; then
        failed+=("$dir") why[$dir]=build
    elif ! ctest --test-dir "$dir" --output-on-failure -j"$jobs"; then
        failed+=("$dir") why[$dir]=tests
    else
        passed+=("$dir")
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

# Other CPython 3 releases show what each removed or deprecated. Set-up
# gives each a MySQLdb and requests; one without them runs the tests that
# need neither.
others=0
for exe in $(pyenv_pythons3); do
    ver=$("$exe" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
    if ! can_build_for "$exe"; then
        echo "== build-py$ver: skipped, $exe has no headers or no shared libpython"
        continue
    fi
    others=$((others + 1))
    set_of_tests=all
    if ! (cd / && "$exe" -c 'import MySQLdb, requests') 2>/dev/null; then
        echo "== build-py$ver: no MySQLdb or requests for $exe, the lookup and launcher tests only"
        set_of_tests=lookup
    fi
    # The cluster's tests once per major version are enough: in build/ and build-py3/.
    build_and_test "build-py$ver" -DPYTHON3=ON -DPython3_EXECUTABLE="$exe" -DTEST_SET=$set_of_tests \
        -DCLUSTER_TESTS=OFF
done
if [ $others = 0 ]; then
    echo "== no other CPython 3 (3.8 or later, besides 3.11) found under pyenv: skipped"
fi

# A copy of the tree as a checkout has it: the tracked files and new ones
# not ignored (no build folders, nothing of git).
clean_copy() {
    if git rev-parse --git-dir >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard \
            | tar -c --null -T - --ignore-failed-read 2>/dev/null | tar -x -C "$1"
    else
        tar -c --exclude='./build*' --exclude=./.git --exclude='*.egg-info' \
            --exclude=__pycache__ . | tar -x -C "$1"
    fi
}

# One installed package, used from a folder outside the tree: both modules
# import from the venv, the stubs agree with them, a typed caller checks
# and runs, and the suite passes against the installed modules and the
# installed corvanta-collect. The launcher's tests (test_pymain,
# test_corvanta_driver) need the build folder's pymain, which no package
# holds, and are left out.
check_installed() {
    local venv=$1 tree=$2 away=$3 py=$1/bin/python site
    site=$(cd "$away" && "$py" -c 'import corvanta, quillery, os; print(os.path.dirname(corvanta.__file__))') \
        || return 1
    case $site in
        "$venv"/*) ;;
        *) echo "the modules were imported from $site, not from $venv"; return 1 ;;
    esac
    (cd "$away" && "$py" -m mypy.stubtest corvanta quillery) || return 1
    (cd "$away" && "$py" -m mypy --strict "$tree/tests/typing/usage.py") || return 1
    (cd "$away" && "$py" "$tree/tests/typing/usage.py") || return 1
    cmake -S "$tree" -B "$away/suite" -DPYTHON3=ON -DPython3_EXECUTABLE="$py" \
        -DTEST_MODULE_DIR="$site" -DCLUSTER_TESTS=OFF >/dev/null || return 1
    (cd "$away" && COLLECT="$venv/bin/corvanta-collect" ctest --test-dir "$away/suite" \
        --output-on-failure -j"$jobs" -E '^(test_pymain|test_corvanta_driver)$')
}

# What a pip user gets, from a clean copy: the sdist, the wheel built from
# it, each installed into a new venv (offline: Debian's packages stand in for
# the dependencies) and checked.
check_package() {
    local work kind artefact
    work=$(mktemp -d)
    mkdir -p "$work/tree" "$work/dist"
    clean_copy "$work/tree" || return 1
    if ! "$PYTHON3" -m build --no-isolation --outdir "$work/dist" "$work/tree" >"$work/build.log" 2>&1; then
        tail -n 40 "$work/build.log"
        echo "(everything is kept in $work)"
        return 1
    fi
    for kind in wheel sdist; do
        case $kind in
            wheel) artefact=$(echo "$work"/dist/*.whl) ;;
            sdist) artefact=$(echo "$work"/dist/*.tar.gz) ;;
        esac
        echo "== package: $kind $(basename "$artefact")"
        "$PYTHON3" -m venv --system-site-packages "$work/venv-$kind" || return 1
        "$work/venv-$kind/bin/pip" install -q --no-index --no-build-isolation "$artefact" \
            || return 1
        mkdir -p "$work/away-$kind"
        check_installed "$work/venv-$kind" "$work/tree" "$work/away-$kind" || return 1
    done
    rm -rf "$work"
}

echo "== package (sdist and wheel, installed into new venvs)"
if check_package; then
    passed+=(package)
else
    failed+=(package)
fi

# What failed in a build, in a few lines: each failed test's failing cases
# and the errors it printed (its last lines when none is recognised), read
# from CTest's own log. A log read through its tail (CI's, the fresh-root
# check's) then shows why, not only which.
digest() {
    local dir=$1 tmp=$1/Testing/Temporary name
    if [ "${why[$dir]:-}" != tests ] || [ ! -s "$tmp/LastTestsFailed.log" ]; then
        echo "  $dir: its ${why[$dir]:-check} step failed (its output is above)"
        return
    fi
    sed 's/^[0-9]*://' "$tmp/LastTestsFailed.log" | while read -r name; do
        echo "  $dir: $name failed:"
        awk -v test="$name" '
            $0 ~ "^[0-9]+/[0-9]+ Test: " test "$" { found = 1; n = 0; next }
            found && /^-+$/ { found = 0; inside = 1; next }
            inside && /^<end of output>/ { inside = 0 }
            inside { out[++n] = $0
                     if ($0 ~ /^(FAIL|ERROR): |^[A-Za-z_.]*(Error|Exception)(: |$)|^==[0-9]+==ERROR|^SUMMARY: |runtime error:/)
                         keep[n] = 1 }
            END { shown = 0
                  for (i = 1; i <= n && shown < 30; i++) if (i in keep) { print "    " out[i]; shown++ }
                  if (!shown) for (i = (n > 15 ? n - 14 : 1); i <= n; i++) print "    " out[i] }
        ' "$tmp/LastTest.log"
    done
}

echo "== summary: passed: ${passed[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
    for dir in "${failed[@]}"; do digest "$dir"; done
    echo "== summary: FAILED: ${failed[*]}"
    exit 1
fi
