#!/usr/bin/env bash
# Shows that the README's commands work on a machine that has never run
# set-up: a new minimal Debian 12 root, a clean copy of one commit, and the
# commands run in it exactly as the README gives them. Nothing stays behind:
# every mount lives in a private namespace, every process of a step in its
# own PID namespace, and the root is removed at the end, whatever happens.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
STEPS=("bash scripts/main-job.sh"
       "bash scripts/test.sh"
       "PYTHON=/usr/bin/python3 bash scripts/main-job.sh")
ROOT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
TAIL_LINES=40
SUMMARY_LINES=200

usage() {
    cat <<EOF
Usage: bash scripts/fresh-root-check.sh [--rev COMMIT] [--log-dir DIR]

Builds a new minimal Debian 12 root (mmdebstrap --variant=minbase bookworm)
from this machine's own apt mirror, puts \`git archive COMMIT\` of this
repository into /root/src there and runs, as root inside the root with a
clean environment, one after the other:
$(printf '  %s\n' "${STEPS[@]}")
Each must exit 0 (a main job checks the rows it stored itself). Prints one
line per step, "fresh-root: ok|FAILED SECONDSs STEP", and on stderr the
summary of a failing test step (why each build failed), else the last
$TAIL_LINES lines of the failing step's log; later steps are then
skipped. The root is removed at the end, also on failure or interruption.
Needs root (or sudo) and installs mmdebstrap when it is missing.

  --rev COMMIT   the commit to check (default HEAD)
  --log-dir DIR  keep each step's whole log in DIR (default: removed with the root)
  --help         show this text

Exit status: 0 every step passed, 1 a step failed or the check was
interrupted, 2 usage.
EOF
}

fail_usage() { echo "fresh-root: $*" >&2; echo "Try --help." >&2; exit 2; }

rev=HEAD log_dir=
while [ $# -gt 0 ]; do
    case $1 in
        --help|-h) usage; exit 0 ;;
        --rev) [ $# -ge 2 ] || fail_usage "--rev needs a commit"; rev=$2; shift 2 ;;
        --log-dir) [ $# -ge 2 ] || fail_usage "--log-dir needs a folder"; log_dir=$2; shift 2 ;;
        *) fail_usage "unknown argument: $1" ;;
    esac
done
commit=$(git -C "$REPO" rev-parse --verify -q "$rev^{commit}") \
    || fail_usage "not a commit of $REPO: $rev"

if [ "$(id -u)" != 0 ]; then
    exec sudo -- bash "$0" --rev "$commit" ${log_dir:+--log-dir "$log_dir"}
fi

source "$REPO/scripts/mirror.sh"

say() { echo "fresh-root: $*"; }
progress() { [ -t 1 ] && echo "fresh-root: running: $*"; return 0; }

work='' step_pid=''
cleanup() {
    local rc=$?
    trap - EXIT INT TERM HUP
    if [ -n "$step_pid" ]; then stop_step; fi
    if [ -n "$work" ]; then
        if grep -qF " $work/" /proc/self/mountinfo; then
            echo "fresh-root: something is still mounted under $work; left in place" >&2
            rc=1
        elif ! rm -rf --one-file-system "$work"; then
            echo "fresh-root: could not remove $work" >&2
            rc=1
        fi
    fi
    exit "$rc"
}

# unshare blocks SIGINT and SIGTERM while it waits, so it is killed
# outright; --kill-child then kills the first process of the step's PID
# namespace, and the kernel every other one with it before that first
# one is gone (or left a zombie, for a parent that reaps late).
stop_step() {
    local first i
    first=$(pgrep -P "$step_pid" || true)
    kill -KILL "$step_pid" 2>/dev/null || true
    wait "$step_pid" 2>/dev/null || true
    step_pid=
    [ -n "$first" ] || return 0
    for ((i = 0; i < 300; i++)); do
        case $(sed 's/.*) //' "/proc/$first/stat" 2>/dev/null) in ""|Z*) return 0 ;; esac
        sleep 0.1
    done
    echo "fresh-root: the step's processes did not end within 30 s" >&2
}
trap cleanup EXIT
# An interrupted check has failed.
trap 'echo "fresh-root: interrupted" >&2; exit 1' INT
trap 'echo "fresh-root: terminated" >&2; exit 1' TERM
trap 'echo "fresh-root: hung up" >&2; exit 1' HUP

# Runs "$@" in the background and waits, so that an interruption reaches
# the cleanup at once instead of after the step. Job control gives the step
# its own process group with the signals a command typed by hand has (an
# asynchronous command of a script would ignore SIGINT).
set -m
run_logged() {
    local log=$1; shift
    "$@" </dev/null >"$log" 2>&1 &
    step_pid=$!
    local rc=0
    wait "$step_pid" || rc=$?
    step_pid=
    return "$rc"
}

# Inside a fresh mount namespace: what every machine has, then the command
# as root inside the root, nothing of this shell's environment passed on.
# The root is a mount of its own, as a machine's is: systemd-nspawn (the
# units' test) refuses a root folder that is not one. CORVANTA_CHROOT tells
# that test it runs in this chroot, whose nested container's journal does
# not take the units' output: there it is skipped (it runs on the machine).
# shellcheck disable=SC2016  # expanded by the inner shell
IN_ROOT='
root=$1 path=$2 cmd=$3
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
chroot "$root" /usr/bin/env -i HOME=/root PATH="$path" CORVANTA_CHROOT=1 \
    /bin/bash -c "cd /root/src && $cmd"
'

report_failure() {
    local what=$1 secs=$2 log=$3 note=$4
    say "FAILED ${secs}s $what ($note)"
    {
        # The test command ends with its summary and why each build
        # failed: all of that, else the log's last lines.
        local from
        from=$(grep -n '^== summary: ' "$log" | head -n 1 | cut -d: -f1)
        if [ -n "$from" ] && [ $(($(wc -l <"$log") - from)) -lt "$SUMMARY_LINES" ]; then
            echo "fresh-root: the summary of the log of: $what"
            tail -n +"$from" "$log" | sed 's/^/  | /'
        else
            echo "fresh-root: last $TAIL_LINES lines of the log of: $what"
            tail -n "$TAIL_LINES" "$log" | sed 's/^/  | /'
        fi
        if [ -n "$log_dir" ]; then echo "fresh-root: whole log: $log"; fi
    } >&2
}

skip_rest() {
    local s
    for s in "$@"; do say "skipped $s"; done
    say "FAILED"
    exit 1
}

need_mmdebstrap fresh-root

mapfile -t sources < <(bookworm_sources)
[ "${#sources[@]}" != 0 ] || { echo "fresh-root: no Debian mirror found in the apt sources" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/fresh-root.XXXXXX")
root=$work/root
if [ -n "$log_dir" ]; then mkdir -p "$log_dir"; log_dir=$(cd "$log_dir" && pwd); fi
logs=${log_dir:-$work}

progress "building the root"
start=$SECONDS
if ! run_logged "$logs/root.log" unshare --mount --pid --fork --kill-child --mount-proc \
        mmdebstrap --variant=minbase bookworm "$root" "${sources[@]}"; then
    report_failure "build root" $((SECONDS - start)) "$logs/root.log" "mmdebstrap failed"
    skip_rest "${STEPS[@]}"
fi
# Loopback names only, as a minimal container has them: the machine's own
# name does not resolve there.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
mkdir -p "$root/root/src"
git -C "$REPO" archive --format=tar "$commit" | tar -x -C "$root/root/src"
say "ok $((SECONDS - start))s build root ($(du -sm "$root" | cut -f1) MB, commit ${commit:0:12})"

for i in "${!STEPS[@]}"; do
    step=${STEPS[i]}
    log=$logs/step$((i + 1)).log
    progress "$step"
    start=$SECONDS
    rc=0
    run_logged "$log" unshare --mount --pid --fork --kill-child --mount-proc \
        bash -c "$IN_ROOT" in-root "$root" "$ROOT_PATH" "$step" || rc=$?
    secs=$((SECONDS - start))
    if [ $rc != 0 ]; then
        report_failure "$step" $secs "$log" "exit status $rc"
        skip_rest "${STEPS[@]:i+1}"
    fi
    note=
    case $step in
        *main-job.sh)
            # The main job's own report, "  total    N", checked by the job itself.
            stored=$(awk '$1 == "total" && NF == 2 { n = $2 } END { print n }' "$log")
            note=" (${stored:-no} rows stored)" ;;
    esac
    say "ok ${secs}s $step$note"
done
say "passed"
