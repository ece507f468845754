#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Uses zolt the ways a downstream project would, after scripts/test.sh has
# built build/default: installs it into a scratch prefix and builds tiny
# consumers through find_package (C and C++) and pkg-config (C); embeds it
# with add_subdirectory as a static library where GoogleTest cannot be
# found, then installs that static build and links against it too; and runs
# the first-program examples against each other.  Usage: scripts/consumers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/default
[ -f "$build/CMakeCache.txt" ] || { echo "consumers: build/default first (scripts/test.sh)" >&2; exit 1; }
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n== consumers: %s\n' "$*"; }
fail() { echo "consumers: FAILED: $*" >&2; exit 1; }
configure() { cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$work/last.log" || { cat "$work/last.log"; fail "configure $*"; }; }

step "install build/default into a scratch prefix"
shared=$work/shared
cmake --build "$build" >/dev/null
cmake --install "$build" --prefix "$shared" >/dev/null
for f in include/zolt/zolt.h include/zolt/zolt.hpp include/zolt/version.h \
         lib/libzolt.so.1.0.0 lib/libzolt.so.1 lib/libzolt.so \
         lib/cmake/zolt/zoltConfig.cmake lib/cmake/zolt/zoltConfigVersion.cmake \
         lib/cmake/zolt/zoltTargets.cmake lib/pkgconfig/zolt.pc; do
  [ -e "$shared/$f" ] || fail "not installed: $f"
done
echo "installed: headers, libzolt.so.1.0.0 and links, CMake package, zolt.pc"

step "find_package(zolt 1.0) from C and C++ (shared)"
configure -S tests/consumers/find_package -B "$work/fp-shared" -DCMAKE_PREFIX_PATH="$shared"
cmake --build "$work/fp-shared" >/dev/null
"$work/fp-shared/consumer_c"
"$work/fp-shared/consumer_cpp"

step "pkg-config from C (shared)"
export PKG_CONFIG_PATH=$shared/lib/pkgconfig
cc -std=c11 -Wall -Wextra -Werror tests/consumers/app.c $(pkg-config --cflags --libs zolt) \
   -o "$work/pc-shared"
LD_LIBRARY_PATH=$shared/lib "$work/pc-shared"
unset PKG_CONFIG_PATH

step "top level without GoogleTest: the tests turn off, the configure succeeds"
configure -S . -B "$work/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
grep -q "GoogleTest not found, tests are off" "$work/last.log" || fail "no message about the tests"
[ ! -e "$work/no-gtest/tests" ] || fail "tests configured without GoogleTest"
echo "configured, tests off"

step "add_subdirectory, static, GoogleTest not found"
configure -S tests/consumers/subproject -B "$work/sub" -DZOLT_SOURCE_DIR="$root" \
          -DBUILD_SHARED_LIBS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
          -DCMAKE_EXPORT_COMPILE_COMMANDS=ON --no-warn-unused-cli
cmake --build "$work/sub" >/dev/null
[ -f "$work/sub/zolt/libzolt.a" ] || fail "no libzolt.a in the embedded build"
[ ! -e "$work/sub/zolt/examples" ] || fail "the embedded zolt built its examples"
tests=$(cd "$work/sub" && ctest -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 1 ] || fail "the parent has $tests tests, expected its own 1"
# zolt's standard and warning flags stay on zolt's own targets.
python3 - "$work/sub/compile_commands.json" <<'PY' || fail "zolt's flags reached the parent"
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("consumers/app.c"):
        bad = [f for f in ("-std=", "-Wshadow", "-fvisibility", "ZOLT_BUILDING") if f in entry["command"]]
        sys.exit(1 if bad else 0)
sys.exit(1)
PY
(cd "$work/sub" && ctest --output-on-failure >/dev/null) || fail "parent_app"
"$work/sub/parent_app"

step "find_package(zolt) and pkg-config --static against the installed static build"
static=$work/static
cmake --install "$work/sub" --prefix "$static" >/dev/null
[ -f "$static/lib/libzolt.a" ] || fail "libzolt.a not installed"
configure -S tests/consumers/find_package -B "$work/fp-static" -DCMAKE_PREFIX_PATH="$static"
cmake --build "$work/fp-static" >/dev/null
"$work/fp-static/consumer_c"
"$work/fp-static/consumer_cpp"
PKG_CONFIG_PATH=$static/lib/pkgconfig
export PKG_CONFIG_PATH
cc -std=c11 tests/consumers/app.c $(pkg-config --static --cflags --libs zolt) -o "$work/pc-static"
unset PKG_CONFIG_PATH
"$work/pc-static"

step "the first program: hello-server and hello-client"
(cd "$work" && exec "$build/examples/hello-server" 0 >"$work/server.out" 2>&1) &
server_pid=$!
for _ in $(seq 50); do grep -q listening "$work/server.out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/server.out")
[ -n "$port" ] || fail "hello-server did not start: $(cat "$work/server.out")"
(cd "$work" && "$build/examples/hello-client" 127.0.0.1 "$port")
(cd "$work" && "$build/examples/hello-client-cpp" 127.0.0.1 "$port")

echo
echo "consumers: all passed"
