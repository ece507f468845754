#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the build and the tests need, if it is missing (Debian).
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd g++ || need+=(g++)
have_cmd cc || need+=(gcc)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
have_file /usr/include/benchmark/benchmark.h || need+=(libbenchmark-dev)
have_file /usr/include/openssl/evp.h || need+=(libssl-dev)
have_cmd openssl || need+=(openssl)
have_cmd clang-format || need+=(clang-format)
have_cmd clang-tidy || need+=(clang-tidy)
have_cmd python3 || need+=(python3)
have_cmd pkg-config || need+=(pkg-config)
have_cmd nm || need+=(binutils)
# scripts/bench.sh counts instructions under callgrind; its header marks the
# measured loops.
have_file /usr/include/valgrind/callgrind.h || need+=(valgrind)
# ip and tc for the tests that cut a connection silently in a network
# namespace of their own.
have_cmd ip || need+=(iproute2)
have_cmd tc || need+=(iproute2)
have_cmd unshare || need+=(util-linux)

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${need[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${need[@]}"
