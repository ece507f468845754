#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and its example server and client, starts zolt-server on
# a free port and runs zolt-client against it twice: once requiring TLS, once
# plain.  Then stops the server with SIGTERM.  Programs and their log files
# stay in build/default/examples.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zolt-server zolt-client
cd build/default/examples

server_pid=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

rm -f zolt-server.log zolt-client.log zolt-server.out
./zolt-server --port 0 >zolt-server.out &
server_pid=$!

# The server's first line names the port it was given.
port=""
for _ in $(seq 1 100); do
  line=$(head -n 1 zolt-server.out 2>/dev/null || true)
  if [[ "$line" =~ 127\.0\.0\.1:([0-9]+) ]]; then
    port="${BASH_REMATCH[1]}"
    break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: zolt-server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: zolt-server did not report its port" >&2
  exit 1
fi
echo "$line"

echo
echo "\$ zolt-client --port $port --tls always --count 200"
./zolt-client --port "$port" --tls always --count 200
echo
echo "\$ zolt-client --port $port --tls never"
./zolt-client --port "$port" --tls never

echo
echo "\$ kill -TERM $server_pid"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
tail -n +2 zolt-server.out
if [ "$status" -ne 0 ]; then
  echo "demo: zolt-server exited with status $status" >&2
  exit 1
fi

echo
echo "--- $(pwd)/zolt-server.log ---"
cat zolt-server.log
