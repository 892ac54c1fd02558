#!/usr/bin/env bash
# The calendar job on local defaults: sets the machine up, builds, and runs
# corvanta's main driver (September to December 2017) against a private
# MariaDB and a local stand-in of the calendar service, both stopped at the
# end. PYTHON chooses the interpreter (default 2.7; PYTHON=/usr/bin/python3
# runs the job on Python 3), BUILD_DIR the build folder (default build, or
# build-py3 for Python 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

bash scripts/setup.sh
if [ "$("$PYTHON" -c 'import sys; print(sys.version_info[0])')" = 3 ]; then
    build=${BUILD_DIR:-build-py3}
    config=(-DPYTHON3=ON -DPython3_EXECUTABLE="$PYTHON")
else
    build=${BUILD_DIR:-build}
    config=(-DPython2_EXECUTABLE="$PYTHON")
fi
cmake -S . -B "$build" "${config[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
exec "$PYTHON" scripts/main-job.py "$build"
