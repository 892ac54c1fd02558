#!/usr/bin/env bash
# Installs what the build, the tests and the main job need on Debian 12.
# Safe to run again: every step checks first and does nothing when done.
set -euo pipefail

PY=/usr/bin/python2.7
PYDBG=/usr/bin/python2.7-dbg
SITE=/usr/local/lib/python2.7/dist-packages
SRC_LIST=/etc/apt/sources.list.d/debian.sources
OLD_LIST=/etc/apt/sources.list.d/bullseye-python2.sources
PIN=/etc/apt/preferences.d/bullseye-python2

[ "$(id -u)" = 0 ] && SUDO= || SUDO=sudo
log() { echo "setup: $*"; }

# The mirror is whatever the machine already uses; never a fixed host.
# Debian 12 writes deb822 sources; older one-line lists are read as well.
mirror_uris() {
    [ -f "$SRC_LIST" ] && awk '/^URIs:/ {print $2}' "$SRC_LIST"
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
        | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
}
main_uri() { mirror_uris | grep -v security | head -n1; }
security_uri() { mirror_uris | grep security | head -n1; }

add_sources() {
    [ -f "$OLD_LIST" ] && [ -f "$PIN" ] && return 1
    local main sec
    main=$(main_uri); sec=$(security_uri)
    [ -n "$main" ] || { echo "setup: no Debian mirror found in the apt sources" >&2; exit 1; }
    log "adding the Debian 11 suite of $main, pinned low"
    {
        printf 'Types: deb\nURIs: %s\nSuites: bullseye\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' "$main"
        [ -n "$sec" ] && printf 'Types: deb\nURIs: %s\nSuites: bullseye-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' "$sec"
        printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$main"
    } | $SUDO tee "$OLD_LIST" >/dev/null
    printf 'Package: *\nPin: release n=bullseye\nPin-Priority: 100\n\nPackage: *\nPin: release n=bullseye-security\nPin-Priority: 100\n' \
        | $SUDO tee "$PIN" >/dev/null
    return 0
}

APT_PKGS=(python2.7 python2.7-dev python2.7-dbg python-setuptools
          g++ cmake make dpkg-dev default-libmysqlclient-dev mariadb-server
          mariadb-client openssl tzdata cython3 ca-certificates)

missing_pkgs() {
    local p
    for p in "${APT_PKGS[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

apt_ready=0
apt_update() {
    [ $apt_ready = 1 ] && return
    $SUDO apt-get update -qq
    apt_ready=1
}

install_apt() {
    local need
    need=$(missing_pkgs)
    [ -z "$need" ] && return
    log "installing $(echo $need)"
    apt_update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need >/dev/null
}

# Pure-Python libraries from Debian 11's python3 packages; these builds
# still run on 2.7 (the later urllib3 security build does not).
PURE_PKGS=(python3-requests python3-urllib3=1.26.5-1~exp1 python3-chardet
           python3-idna python3-certifi python3-six)

install_pure() {
    if $PY -c 'import requests, urllib3, chardet, idna, certifi, six' 2>/dev/null; then return; fi
    log "installing requests and its dependencies for Python 2.7"
    apt_update
    local tmp; tmp=$(mktemp -d)
    (cd "$tmp" && apt-get download -qq -t bullseye "${PURE_PKGS[@]}")
    local deb
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
    $SUDO mkdir -p "$SITE"
    local d="$tmp/root/usr/lib/python3/dist-packages"
    for m in requests urllib3 chardet idna certifi; do
        $SUDO rm -rf "${SITE:?}/$m"
        $SUDO cp -r "$d/$m" "$SITE/$m"
    done
    $SUDO cp "$d/six.py" "$SITE/six.py"
    find "$SITE" -name __pycache__ -prune -exec $SUDO rm -rf {} +
    rm -rf "$tmp"
    $PY -c 'import requests' || { echo "setup: requests does not import" >&2; exit 1; }
}

install_mysqldb() {
    local have_rel=0 have_dbg=0
    $PY -c 'import MySQLdb' 2>/dev/null && have_rel=1
    $PYDBG -c 'import MySQLdb' 2>/dev/null && have_dbg=1
    [ $have_rel = 1 ] && [ $have_dbg = 1 ] && return
    log "building MySQLdb (mysqlclient) for Python 2.7"
    apt_update
    local tmp; tmp=$(mktemp -d)
    (cd "$tmp" && apt-get source -qq --download-only python-mysqldb/bookworm >/dev/null \
        && dpkg-source -x --skip-patches ./*.dsc src >/dev/null)
    (cd "$tmp/src" && $PY setup.py -q build >/dev/null 2>&1 \
        && $PYDBG setup.py -q build >/dev/null 2>&1)
    # Plain files, not a zipped egg: an egg unpacks itself into $HOME at every import.
    $SUDO rm -rf "$SITE/MySQLdb"
    $SUDO mkdir -p "$SITE/MySQLdb"
    local lib
    for lib in "$tmp"/src/build/lib.*; do $SUDO cp -r "$lib/MySQLdb/." "$SITE/MySQLdb/"; done
    rm -rf "$tmp"
    $PY -c 'import MySQLdb' || { echo "setup: MySQLdb does not import" >&2; exit 1; }
    $PYDBG -c 'import MySQLdb' || { echo "setup: MySQLdb does not import into the debug interpreter" >&2; exit 1; }
}

if add_sources; then apt_update; fi
install_apt
install_pure
install_mysqldb
log "ready"
