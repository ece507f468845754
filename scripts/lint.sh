#!/usr/bin/env bash
# Formatting and static checks of the library's own sources.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
sources=$(git ls-files 'object/*.cpp' 'sync/*.cpp' 'util/*.cpp' 'net/*.cpp' 'tls/*.cpp')
headers=$(git ls-files 'include/*.h' 'object/*.h' 'sync/*.h' 'util/*.h' 'net/*.h' 'tls/*.h')
clang-format --dry-run --Werror $sources $headers
clang-tidy --quiet --warnings-as-errors='*' -p build/default $sources
echo "lint: clean"
