#!/usr/bin/env bash
# Runs every benchmark on Python 2.7 and on Python 3, then prints the ratios
# (and the memory growth of the long run) side by side. Asserts nothing.
#
#   bash bench/run_all.sh            # lookups, storage, the slow links and the long run
#   QUICK=1 bash bench/run_all.sh    # without the long run
#   ONLY=bench_store_link.py bash bench/run_all.sh   # those named (space-separated) only
#
# Build folders: BUILD_PY2 (default build/) and BUILD_PY3 (default
# build-py3/); an interpreter whose folder has no modules is left out.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHONS=(/usr/bin/python2.7 /usr/bin/python3)
declare -A BUILD=([/usr/bin/python2.7]="${BUILD_PY2:-build}" [/usr/bin/python3]="${BUILD_PY3:-build-py3}")
BENCHES=(bench_xpathbox.py bench_parse_items.py bench_collect_progress.py bench_store_link.py
         bench_backfill_link.py)
[ -n "${QUICK:-}" ] || BENCHES+=(memory_flat.py)
[ -z "${ONLY:-}" ] || read -r -a BENCHES <<<"$ONLY"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# "key<TAB>value" for each figure a benchmark printed: its ratios, the
# round trips and TLS handshakes it counted, and the memory growth of the
# long run.
figures() {
    awk '
        # The figure follows the last ": " (a label may hold one itself).
        function last_colon(s,    i, j) { i = 0; while ((j = index(substr(s, i + 1), ": ")) > 0) i += j; return i }
        /^ratio / { line = substr($0, 7); i = last_colon(line);
                    print substr(line, 1, i - 1) "\t" substr(line, i + 2) }
        /^(round trips|handshakes) / { i = last_colon($0);
                                       print substr($0, 1, i - 1) "\t" substr($0, i + 2) }
        / growth / { label = $0; sub(/ +rss before.*/, "", label);
                     print "memory growth, " label "\t" $(NF - 1) " " $NF }
    ' "$@"
}

ran=()
for py in "${PYTHONS[@]}"; do
    dir=${BUILD[$py]}
    name=$(basename "$py")
    if ! compgen -G "$dir/quillery*.so" >/dev/null || ! compgen -G "$dir/corvanta*.so" >/dev/null; then
        echo "== $name: no modules in $dir/, left out"
        continue
    fi
    ran+=("$name")
    for bench in "${BENCHES[@]}"; do
        echo "== $name bench/$bench"
        MODULE_DIR="$dir" PYTHONDONTWRITEBYTECODE=1 "$py" "bench/$bench" | tee -a "$logs/$name.log"
    done
    figures "$logs/$name.log" >"$logs/$name.tsv"
done

[ ${#ran[@]} -gt 0 ] || { echo "no build to measure" >&2; exit 1; }
echo
echo "== side by side"
awk -F'\t' -v names="${ran[*]}" '
    BEGIN { n = split(names, col, " "); printf "%-52s", ""; for (c = 1; c <= n; c++) printf "  %-28s", col[c]; print "" }
    FNR == 1 { for (a = 1; a < ARGC; a++) if (ARGV[a] == FILENAME) file = a }
    { if (!($1 in seen)) { seen[$1] = 1; keys[++k] = $1 } value[$1, file] = $2 }
    END { for (i = 1; i <= k; i++) {
              printf "%-52s", keys[i]
              for (c = 1; c <= n; c++) printf "  %-28s", ((keys[i], c) in value) ? value[keys[i], c] : "-"
              print ""
          } }
' $(for name in "${ran[@]}"; do echo "$logs/$name.tsv"; done)
