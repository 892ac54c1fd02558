# shellcheck shell=bash
# The machine's own apt mirror, read from its apt sources; never a fixed host.
# Sourced by the scripts that need it. Debian 12 writes deb822 sources;
# older one-line lists are read as well. Each function succeeds with no
# output where there is nothing to find, so that it fits under set -e.
SRC_LIST=/etc/apt/sources.list.d/debian.sources

mirror_uris() {
    local list
    if [ -f "$SRC_LIST" ]; then awk '/^URIs:/ {print $2}' "$SRC_LIST"; fi
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$list" ] || continue
        awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' "$list"
    done
}
# The first of each kind; awk reads to the end, so the writer never meets a closed pipe.
main_uri() { mirror_uris | awk '!/security/ && !found++'; }
security_uri() { mirror_uris | awk '/security/ && !found++'; }
# The one-line sources of Debian 12 on this mirror, one a line, for
# mmdebstrap; nothing when no mirror is found.
bookworm_sources() {
    local main sec
    main=$(main_uri || true); sec=$(security_uri || true)
    [ -n "$main" ] || return 0
    echo "deb $main bookworm main"
    echo "deb $main bookworm-updates main"
    if [ -n "$sec" ]; then echo "deb $sec bookworm-security main"; fi
}

# need_mmdebstrap NAME: installs mmdebstrap when it is missing, saying so
# under NAME.
need_mmdebstrap() {
    command -v mmdebstrap >/dev/null && return
    echo "$1: installing mmdebstrap" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends mmdebstrap >/dev/null
}
