# shellcheck shell=bash disable=SC2034  # used by the scripts that source this
# The interpreters, by full path: pyenv shims may come first on PATH.
# Sourced by the other scripts. PYTHON is the one the main job runs on.
PYTHON2=/usr/bin/python2.7
PYTHON2_DBG=/usr/bin/python2.7-dbg
PYTHON3=/usr/bin/python3
PYTHON3_DBG=/usr/bin/python3.11-dbg
PYTHON=${PYTHON:-$PYTHON2}

# The other CPython 3 releases (3.8 on, besides Debian's 3.11) that pyenv
# keeps, one executable a line; none where there is no pyenv.
pyenv_pythons3() {
    local exe ver
    for exe in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3; do
        [ -x "$exe" ] || continue
        ver=$("$exe" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
        case $ver in 3.[0-7].*|3.11.*) continue ;; esac
        echo "$exe"
    done
}

# True when exe has the headers and the shared libpython a build needs.
can_build_for() {
    "$1" -c 'import os, sys, sysconfig as s
sys.exit(not (s.get_config_var("Py_ENABLE_SHARED") and
              os.path.exists(os.path.join(s.get_config_var("INCLUDEPY"), "Python.h"))))'
}
