// SPDX-License-Identifier: MIT
// hello-client in C++17: the same request through zolt.hpp, statuses as
// values and nothing to free by hand.  Usage: hello-client-cpp [HOST [PORT]]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zolt/zolt.hpp"

int main(int argc, char** argv) {
  std::string host = argc > 1 ? argv[1] : "127.0.0.1";
  auto port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : ZOLT_DEFAULT_PORT);

  zolt::Connection conn;
  zolt::Status status = conn.open(host, port, TLS_MODE_AUTO, 3);
  if (!status.ok()) {
    std::fprintf(stderr, "hello-client-cpp: %s\n", status.to_string().c_str());
    return 1;
  }
  zolt::Result<std::string> reply = conn.request("ECHO hello");
  if (!reply.ok()) {
    std::fprintf(stderr, "hello-client-cpp: %s\n", reply.status().to_string().c_str());
    return 1;
  }
  std::printf("%s (TLS %s, zolt %s)\n", reply.value().c_str(), conn.tls_active() ? "on" : "off",
              Zolt_Version());
  return 0;
}
