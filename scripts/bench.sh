#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks (Release) and prints each one's ratio to its baseline,
# then the goals' ratios, then instruction counts under callgrind, which are
# deterministic where times on a shared machine are not.  Extra arguments go
# to every benchmark binary (e.g. --benchmark_repetitions=9; ratios use the
# medians).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
cd build/bench/bench
for b in ./*_bench; do
  echo "== ${b#./}"
  python3 ../../../bench/ratios.py "$b" "$@"
done

if ! command -v valgrind >/dev/null 2>&1; then
  echo "== instruction counts: valgrind not installed, skipped"
  exit 0
fi
echo "== instruction counts (callgrind)"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Instructions collected by callgrind for `instr_count args...`, in total and
# inclusive of the functions named after --.
count() {
  local file="$out/cg.$RANDOM"
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$file" \
    ./instr_count "$@" >/dev/null 2>&1
  echo "$file"
}
total() { callgrind_annotate "$1" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'; }
inclusive() {
  callgrind_annotate --inclusive=yes "$1" |
    awk -v f="$2" '$0 ~ (":" f " ") || $0 ~ (":" f "$") {gsub(",", "", $1); s += $1} END {print s + 0}'
}
n=200
for op in sign verify; do
  adx=$(total "$(count "$op" adx $n)")
  portable=$(total "$(count "$op" portable $n)")
  python3 - "$op" "$adx" "$portable" "$n" <<'EOF'
import sys
op, adx, portable, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
goal = "  (goal <= 100,000)" if op == "sign" else ""
print(f"{op:8} assembly {adx / n:10,.0f}   portable {portable / n:10,.0f}   "
      f"ratio {adx / portable:.3f}{goal}")
EOF
done
rt=$(count roundtrip $n)
fr=$(count framing $n)
python3 - "$(total "$rt")" "$(inclusive "$rt" Signature_Sign)" \
  "$(inclusive "$rt" Signature_Verify)" "$(total "$fr")" "$n" <<'EOF'
import sys
total, sign, verify, framing, n = (int(x) for x in sys.argv[1:])
outside = total - sign - verify
print(f"round trip (both ends) {total / n:10,.0f}   in the signer {(sign + verify) / n:10,.0f}   "
      f"outside it {outside / n:8,.0f}")
print(f"minimal unsigned framing of the same bytes {framing / n:8,.0f}   "
      f"ratio {outside / framing:.3f}  (goal <= 1.2)")
EOF
