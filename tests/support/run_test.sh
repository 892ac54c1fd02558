#!/usr/bin/env bash
# Runs one test file under the interpreter the modules were built for; in a
# sanitizer build the runtime is preloaded into that interpreter only.
set -eu
if [ -n "${SANITIZER_PRELOAD:-}" ]; then
    export LD_PRELOAD="$SANITIZER_PRELOAD"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    # Python 3 then hands every object to malloc, so the sanitizer sees a
    # freed object being used; 2.7 has no such switch and ignores it.
    export PYTHONMALLOC="${PYTHONMALLOC:-malloc}"
fi
exec "$PYTHON" "$@"
