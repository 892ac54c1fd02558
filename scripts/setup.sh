#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# Installs what the build, the tests and the main job need on Debian 12.
# Safe to run again: every step checks first and does nothing when done.
# Each download and build writes a log of its own; when one fails, its last
# lines are shown and every log is kept.
#
# What comes from where, all from the machine's own apt mirror:
# - Debian 12: the compilers, CMake, the MariaDB server and client, galera-4
#   and rsync (the tests' three-node cluster), nftables and iproute2 (a node
#   cut off in a network namespace), systemd-nspawn and mmdebstrap (the
#   units' test), the Python 3 side: 3.11, its debug interpreter, requests,
#   MySQLdb (APT_PKGS below);
# - Debian 11's suite, added and pinned low so that nothing of Debian 12
#   moves: Python 2.7 and its debug interpreter;
# - Debian 11's pure-Python builds of requests 2.25.1, urllib3 1.26.5,
#   chardet 4.0.0, idna 2.10, certifi 2020.06.20 and six 1.16.0, copied into
#   /usr/local/lib/python2.7/dist-packages (PURE_LIBS below); they count as
#   installed only in these versions, so a run mends a site holding others;
# - Debian 12's mysqlclient source, built here: MySQLdb for 2.7 and its debug
#   interpreter, the debug extension for python3.11-dbg, and MySQLdb for
#   each other CPython 3 that pyenv keeps (with Debian's requests copied).
set -euo pipefail
shopt -s inherit_errexit
source "$(dirname "$0")/pythons.sh"
source "$(dirname "$0")/mirror.sh"

SITE=/usr/local/lib/python2.7/dist-packages
OLD_LIST=/etc/apt/sources.list.d/bullseye-python2.sources
PIN=/etc/apt/preferences.d/bullseye-python2
TAIL_LINES=30

if [ "$(id -u)" = 0 ]; then SUDO=(); else SUDO=(sudo); fi
log() { echo "setup: $*"; }
die() {
    echo "setup: $*" >&2
    exit 1
}

# The one scratch folder of a run: downloads, unpacked sources, builds and
# the logs. Removed at the end, unless the run failed.
work=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-setup.XXXXXX")
logs=$work/logs
mkdir "$logs"
cleanup() {
    local rc=$?
    if [ "$rc" = 0 ]; then
        rm -rf "$work"
    else
        echo "setup: the logs of this run are kept in $logs" >&2
    fi
}
trap cleanup EXIT

# logged NAME COMMAND...: runs the command with its output in NAME.log;
# when it fails, shows the log's last lines and stops.
logged() {
    local name=$1 file=$logs/$1.log
    shift
    if ! "$@" >>"$file" 2>&1; then
        echo "setup: failed: $*" >&2
        echo "setup: the last $TAIL_LINES lines of $file:" >&2
        tail -n "$TAIL_LINES" "$file" | sed 's/^/  | /' >&2
        die "$name failed"
    fi
}

add_sources() {
    [ -f "$OLD_LIST" ] && [ -f "$PIN" ] && return
    local main sec
    main=$(main_uri)
    sec=$(security_uri)
    [ -n "$main" ] || die "no Debian mirror found in the apt sources"
    log "adding the Debian 11 suite of $main, pinned low"
    {
        printf 'Types: deb\nURIs: %s\nSuites: bullseye\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' "$main"
        if [ -n "$sec" ]; then
            printf 'Types: deb\nURIs: %s\nSuites: bullseye-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n' "$sec"
        fi
        printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$main"
    } | "${SUDO[@]}" tee "$OLD_LIST" >/dev/null
    printf 'Package: *\nPin: release n=bullseye\nPin-Priority: 100\n\nPackage: *\nPin: release n=bullseye-security\nPin-Priority: 100\n' \
        | "${SUDO[@]}" tee "$PIN" >/dev/null
    # New sources: the package lists are read afresh.
    apt_ready=0
}

# Python 3 comes from Debian 12's own suite, unpinned: it brings a maintained
# requests/urllib3 and mysqlclient. python3.11-dbg lifts the python3.11
# runtime packages to its own point release.
APT_PKGS=(python2.7 python2.7-dev python2.7-dbg python-setuptools
          python3.11-dev python3.11-dbg python3-requests python3-mysqldb
          python3-setuptools py3c-dev
          python3-venv python3-pip python3-wheel python3-build python3-mypy
          g++ cmake make dpkg-dev default-libmysqlclient-dev mariadb-server
          mariadb-client openssl tzdata cython3 ca-certificates
          # The tests' three-node cluster: the Galera library and the state
          # transfer's tool, named though mariadb-server pulls them in today.
          galera-4 rsync
          # A node whose packets are dropped, in a network namespace of a
          # test's own (iproute2 brings its loopback up).
          nftables iproute2
          # The units' test under a real systemd: a Debian 12 root booted
          # by systemd-nspawn (scripts/boot-root.sh).
          systemd-container mmdebstrap)

missing_pkgs() {
    local p
    for p in "${APT_PKGS[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

apt_ready=0
apt_update() {
    [ "$apt_ready" = 1 ] && return
    logged apt-update "${SUDO[@]}" apt-get update
    apt_ready=1
}

install_apt() {
    local need
    mapfile -t need < <(missing_pkgs)
    [ "${#need[@]}" = 0 ] && return
    log "installing ${need[*]}"
    apt_update
    logged apt-install "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${need[@]}"
}

# Pure-Python libraries from Debian 11's python3 packages; these builds
# still run on 2.7 (the later urllib3 security build does not). Each is
# named by suite or version: Debian 12's python3-requests pulls its own
# chardet, idna and certifi, and an installed version wins over a plain
# `-t bullseye`, so those Python-3-only files would land in the 2.7 site.
#        module   version it reports  package to download
PURE_LIBS=(requests 2.25.1            python3-requests/bullseye
           urllib3  1.26.5            python3-urllib3=1.26.5-1~exp1
           chardet  4.0.0             python3-chardet/bullseye
           idna     2.10              python3-idna/bullseye
           certifi  2020.06.20        python3-certifi/bullseye
           six      1.16.0            python3-six/bullseye)

# Done only when each module imports on 2.7 with the version installed
# here, so a site holding other builds (Debian 12's) is installed again.
pure_installed() {
    local i check='import sys'
    for ((i = 0; i < ${#PURE_LIBS[@]}; i += 3)); do
        check+="; import ${PURE_LIBS[i]}; sys.exit(${PURE_LIBS[i]}.__version__ != '${PURE_LIBS[i + 1]}')"
    done
    (cd / && "$PYTHON2" -c "$check") 2>/dev/null
}

install_pure() {
    pure_installed && return
    log "installing requests and its dependencies for Python 2.7"
    apt_update
    local tmp=$work/pure i pkgs=() deb m
    mkdir -p "$tmp"
    for ((i = 2; i < ${#PURE_LIBS[@]}; i += 3)); do pkgs+=("${PURE_LIBS[i]}"); done
    logged pure-download env -C "$tmp" apt-get download "${pkgs[@]}"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
    "${SUDO[@]}" mkdir -p "$SITE"
    local d=$tmp/root/usr/lib/python3/dist-packages
    # Each module a package folder, or a single file (six.py).
    for ((i = 0; i < ${#PURE_LIBS[@]}; i += 3)); do
        m=${PURE_LIBS[i]}
        [ -d "$d/$m" ] || m=$m.py
        "${SUDO[@]}" rm -rf "${SITE:?}/$m"
        "${SUDO[@]}" cp -r "$d/$m" "$SITE/$m"
    done
    find "$SITE" -name __pycache__ -prune -exec "${SUDO[@]}" rm -rf {} +
    pure_installed || die "requests and its dependencies do not import on Python 2.7 with the versions installed"
}

# mysqlclient's source as Debian 12 ships it, unpacked once per run.
mysqldb_src=
mysqldb_source() {
    [ -n "$mysqldb_src" ] && return
    apt_update
    local dir=$work/mysqldb
    mkdir -p "$dir"
    logged mysqldb-source env -C "$dir" apt-get source --download-only python-mysqldb/bookworm
    logged mysqldb-source env -C "$dir" sh -c 'dpkg-source -x --skip-patches ./*.dsc src'
    mysqldb_src=$dir/src
}

# mysqldb_build PYTHON [NAME=VALUE...]: builds the unpacked source for
# PYTHON, with those variables set; the log is named for PYTHON's path.
mysqldb_build() {
    local exe=$1
    shift
    logged "mysqldb${exe//\//-}" env -C "$mysqldb_src" "$@" "$exe" setup.py build
}

install_mysqldb2() {
    local have_rel=0 have_dbg=0 lib
    "$PYTHON2" -c 'import MySQLdb' 2>/dev/null && have_rel=1
    "$PYTHON2_DBG" -c 'import MySQLdb' 2>/dev/null && have_dbg=1
    [ "$have_rel" = 1 ] && [ "$have_dbg" = 1 ] && return
    log "building MySQLdb (mysqlclient) for Python 2.7"
    mysqldb_source
    rm -rf "$mysqldb_src/build"
    mysqldb_build "$PYTHON2"
    mysqldb_build "$PYTHON2_DBG"
    # Plain files, not a zipped egg: an egg unpacks itself into $HOME at every import.
    "${SUDO[@]}" rm -rf "$SITE/MySQLdb"
    "${SUDO[@]}" mkdir -p "$SITE/MySQLdb"
    for lib in "$mysqldb_src"/build/lib.*; do "${SUDO[@]}" cp -r "$lib/MySQLdb/." "$SITE/MySQLdb/"; done
    "$PYTHON2" -c 'import MySQLdb' || die "MySQLdb does not import"
    "$PYTHON2_DBG" -c 'import MySQLdb' || die "MySQLdb does not import into the debug interpreter"
}

# Debian 12 has no debug build of _mysql for Python 3, and the debug
# interpreter would otherwise load the release one, whose reference traffic
# it does not count. Only the extension file with the debug interpreter's
# own suffix is added, beside Debian's python3-mysqldb and built from the
# same source version: the debug interpreter prefers that suffix, the
# release one never looks at it, and no file of the package changes.
# The byte-code of what was copied into the 2.7 site, as Debian's own
# install writes it: a job whose user cannot write there would otherwise
# compile requests, chardet and idna again at every start (about 0.1 s).
# compileall writes only what is missing or older than its source.
compile_site2() {
    logged compile-site2 "${SUDO[@]}" "$PYTHON2" -m compileall -q "$SITE"
}

# MySQLdb checks at import that both halves are of one version, so an
# upgrade of the package shows up here.
install_mysqldb3_dbg() {
    local check='import MySQLdb, sys, sysconfig
sys.exit(not MySQLdb._mysql.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX")))'
    (cd / && "$PYTHON3_DBG" -c "$check") 2>/dev/null && return
    log "building the debug MySQLdb extension (mysqlclient) for $PYTHON3_DBG"
    mysqldb_source
    local suffix pkg
    suffix=$("$PYTHON3_DBG" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
    rm -rf "$mysqldb_src/build"
    mysqldb_build "$PYTHON3_DBG"
    pkg=$(cd / && "$PYTHON3" -c 'import MySQLdb, os; print(os.path.dirname(MySQLdb.__file__))')
    "${SUDO[@]}" cp "$mysqldb_src"/build/lib.*/MySQLdb/_mysql"$suffix" "$pkg/"
    (cd / && "$PYTHON3_DBG" -c "$check") \
        || die "the debug MySQLdb extension does not load into $PYTHON3_DBG"
}

# The other CPython 3 releases that pyenv keeps run the whole suite too:
# MySQLdb built for each from the same Debian source, into its own site
# folder, and Debian 12's pure-Python requests stack copied beside it (not
# its folder on the path, which holds 3.11's compiled modules). A stamp
# names the Debian versions copied, so an update of them is copied again.
PURE3_DIR=/usr/lib/python3/dist-packages
PURE3=(requests urllib3 idna certifi charset_normalizer chardet six.py)
PURE3_DEBS=(python3-requests python3-urllib3 python3-idna python3-certifi
            python3-charset-normalizer python3-chardet python3-six)
PURE3_STAMP=corvanta-debian-requests.txt
APT_PKGS+=("${PURE3_DEBS[@]}")

install_mysqldb_pyenv() {
    local exe=$1 site=$2 tools=
    (cd / && "$exe" -c 'import MySQLdb') 2>/dev/null && return
    log "building MySQLdb (mysqlclient) for $exe"
    mysqldb_source
    # From 3.12 pyenv leaves setuptools out; Debian's builds for them too.
    if ! "$exe" -c 'import setuptools' 2>/dev/null; then
        tools=$work/setuptools
        if [ ! -d "$tools" ]; then
            mkdir "$tools"
            cp -r "$PURE3_DIR"/{setuptools,pkg_resources,_distutils_hack} "$tools/"
        fi
    fi
    rm -rf "$mysqldb_src/build"
    mysqldb_build "$exe" PYTHONPATH="$tools"
    rm -rf "${site:?}/MySQLdb"
    mkdir -p "$site/MySQLdb"
    cp -r "$mysqldb_src"/build/lib.*/MySQLdb/. "$site/MySQLdb/"
    (cd / && "$exe" -c 'import MySQLdb') || die "MySQLdb does not import into $exe"
}

install_requests_pyenv() {
    local exe=$1 site=$2 versions m
    versions=$(dpkg-query -W -f='${Package} ${Version}\n' "${PURE3_DEBS[@]}")
    [ -f "$site/$PURE3_STAMP" ] && [ "$(cat "$site/$PURE3_STAMP")" = "$versions" ] && return
    # A requests of its own, installed by someone else, is left alone.
    [ -f "$site/$PURE3_STAMP" ] || ! (cd / && "$exe" -c 'import requests') 2>/dev/null || return 0
    log "copying Debian's requests and its dependencies for $exe"
    for m in "${PURE3[@]}"; do
        rm -rf "${site:?}/$m"
        cp -r "$PURE3_DIR/$m" "$site/$m"
    done
    find "$site" -name __pycache__ -prune -exec rm -rf {} +
    echo "$versions" >"$site/$PURE3_STAMP"
    (cd / && "$exe" -c 'import requests') || die "requests does not import into $exe"
}

install_pyenv_deps() {
    local exes exe site
    exes=$(pyenv_pythons3)
    while IFS= read -r exe; do
        [ -n "$exe" ] || continue
        can_build_for "$exe" || continue
        site=$("$exe" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
        install_mysqldb_pyenv "$exe" "$site"
        install_requests_pyenv "$exe" "$site"
    done <<<"$exes"
}

add_sources
install_apt
install_pure
install_mysqldb2
compile_site2
install_mysqldb3_dbg
install_pyenv_deps
log "ready"
