#!/usr/bin/env bash
# The calendar job on local defaults: sets the machine up, builds, and runs
# corvanta's main driver (September to December 2017) against a private
# MariaDB and a local stand-in of the calendar service, both stopped at the
# end. BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

bash scripts/setup.sh
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)"
exec /usr/bin/python2.7 scripts/main_job.py "$build"
