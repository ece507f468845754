#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formatting and static checks of the library's own sources.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
sources=$(git ls-files 'object/*.cpp' 'sync/*.cpp' 'util/*.cpp' 'net/*.cpp' 'tls/*.cpp')
headers=$(git ls-files 'include/*.h' 'object/*.h' 'sync/*.h' 'util/*.h' 'net/*.h' 'tls/*.h')
clang-format --dry-run --Werror $sources $headers
clang-tidy --quiet --warnings-as-errors='*' -p build/default $sources

# Every source, header, script and build file carries the licence line.
unlicensed=$(git ls-files '*.cpp' '*.h' '*.hpp' '*.c' '*.S' '*.sh' '*.py' '*.in' '*.cmake' \
               '*CMakeLists.txt' .ci/run |
             while read -r f; do head -3 "$f" | grep -q 'SPDX-License-Identifier: MIT' || echo "$f"; done)
if [ -n "$unlicensed" ]; then
  echo "lint: no SPDX-License-Identifier line in:" $unlicensed >&2
  exit 1
fi
# The assembly is generated: it must be what its generator writes.
python3 tools/gen_mont_x86.py | cmp -s - net/mont_x86.S ||
  { echo "lint: net/mont_x86.S differs from tools/gen_mont_x86.py's output" >&2; exit 1; }
echo "lint: clean"
