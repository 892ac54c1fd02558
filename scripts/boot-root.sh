#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Prints the folder of a minimal Debian 12 root that boots under
# systemd-nspawn: systemd as its init, the system user "corvanta" the
# units run as, and Debian's Python 3 with requests and MySQLdb, which a
# Python 3 build of the command runs on. Built once per machine from the machine's own apt mirror and
# kept (a few hundred MB): the tests boot it with a throw-away overlay
# (--volatile=overlay), so it never changes. A new recipe gets a new folder.
# Needs root; installs mmdebstrap when it is missing.
set -euo pipefail
source "$(dirname "$0")/mirror.sh"

PACKAGES=systemd,systemd-sysv,python3,python3-requests,python3-mysqldb
RECIPE="mmdebstrap --variant=minbase --include=$PACKAGES bookworm; useradd corvanta"
CACHE=${CORVANTA_ROOT_CACHE:-/var/cache/corvanta}

die() { echo "boot-root: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root"
key=$(printf '%s' "$RECIPE" | sha256sum | cut -c1-12)
root=$CACHE/boot-root-$key
if [ -x "$root/lib/systemd/systemd" ]; then echo "$root"; exit 0; fi

mkdir -p "$CACHE"
# Two test runs at once build it once.
exec 9>"$CACHE/boot-root.lock"
flock 9
if [ -x "$root/lib/systemd/systemd" ]; then echo "$root"; exit 0; fi

need_mmdebstrap boot-root
mapfile -t sources < <(bookworm_sources)
[ "${#sources[@]}" != 0 ] || die "no Debian mirror found in the apt sources"

# Its mounts in a namespace of its own; inside a chroot, whose root is no
# mount point, the namespace's propagation is left as it is.
private=(--propagation private)
mountpoint -q / || private=(--propagation unchanged)
work=$(mktemp -d "$CACHE/boot-root.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
# shellcheck disable=SC2016  # $1 is the hook's own argument
if ! unshare --mount "${private[@]}" --pid --fork --kill-child --mount-proc \
        mmdebstrap --variant=minbase --include="$PACKAGES" \
        --customize-hook='chroot "$1" useradd --system --no-create-home --shell /usr/sbin/nologin corvanta' \
        --customize-hook='printf "127.0.0.1\tlocalhost\n::1\t\tlocalhost\n" >"$1/etc/hosts"' \
        bookworm "$work/root" "${sources[@]}" >"$work/log" 2>&1; then
    tail -n 30 "$work/log" | sed 's/^/  | /' >&2
    die "mmdebstrap failed"
fi
rm -rf "$root"
mv "$work/root" "$root"
# The roots of earlier recipes are not booted again.
for old in "$CACHE"/boot-root-*/; do
    [ "${old%/}" = "$root" ] || rm -rf --one-file-system "${old%/}"
done
echo "$root"
