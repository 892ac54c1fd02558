# The interpreters, by full path: pyenv shims may come first on PATH.
# Sourced by the other scripts. PYTHON is the one the main job runs on.
PYTHON2=/usr/bin/python2.7
PYTHON2_DBG=/usr/bin/python2.7-dbg
PYTHON3=/usr/bin/python3
PYTHON3_DBG=/usr/bin/python3.11-dbg
PYTHON=${PYTHON:-$PYTHON2}
