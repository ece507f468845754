#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints each one's ratio to its baseline.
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
