// SPDX-License-Identifier: MIT
// The other end of a connection for the walks over the transport, each in a
// process of its own, so that none of its allocations lands on the walk's
// count and none of the walk's failures lands on it.
#ifndef ZOLT_TESTS_OOM_OOM_PEERS_H
#define ZOLT_TESTS_OOM_OOM_PEERS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>

#include "../tls/tls_support.h"
#include "zolt/zolt.h"

namespace oom {

// The library's own server side in a process of its own, so that none of its
// allocations lands on the walk's count.
class ForkedSetupServer {
 public:
  ForkedSetupServer() {
    int port_pipe[2];
    int stop_pipe[2];
    if (pipe2(port_pipe, O_CLOEXEC) != 0 || pipe2(stop_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(port_pipe[0]);
      close(stop_pipe[1]);
      Log_SetPath("/dev/null");
      {
        tlstest::SetupServer server;
        uint16_t port = server.port();
        if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(3);
        char c;
        while (read(stop_pipe[0], &c, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(port_pipe[1]);
    close(stop_pipe[0]);
    stop_ = stop_pipe[1];
    if (pid_ < 0 || read(port_pipe[0], &port_, sizeof port_) != sizeof port_) {
      ADD_FAILURE() << "the server process did not start";
    }
    close(port_pipe[0]);
  }
  ~ForkedSetupServer() {
    close(stop_);
    int status = -1;
    if (pid_ > 0) {
      EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server status " << status;
  }
  ForkedSetupServer(const ForkedSetupServer&) = delete;
  ForkedSetupServer& operator=(const ForkedSetupServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
};

// A process that runs `exchange` once for each Go(), one after another, and
// says when it is done; the walk's side waits for that before its next run,
// so that no two runs overlap.  `exchange` returns 0 when it went as the test
// expects; the child's exit status is the first other value.
class ForkedPeer {
 public:
  explicit ForkedPeer(const std::function<int()>& exchange) {
    int go_pipe[2];
    int done_pipe[2];
    if (pipe2(go_pipe, O_CLOEXEC) != 0 || pipe2(done_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(go_pipe[1]);
      close(done_pipe[0]);
      Log_SetPath("/dev/null");
      int first_failure = 0;
      char c;
      while (read(go_pipe[0], &c, 1) == 1) {
        const int result = exchange();
        if (first_failure == 0) first_failure = result;
        if (write(done_pipe[1], &c, 1) != 1) _exit(3);
      }
      _exit(first_failure);
    }
    close(go_pipe[0]);
    close(done_pipe[1]);
    go_ = go_pipe[1];
    done_ = done_pipe[0];
    if (pid_ < 0) ADD_FAILURE() << "no peer process";
  }
  ~ForkedPeer() {
    close(go_);
    close(done_);
    int status = -1;
    if (pid_ > 0) {
      EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
  }
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;

  void Go() {
    if (write(go_, "g", 1) != 1) ADD_FAILURE() << "the peer is gone";
  }
  void Wait() {
    char c;
    if (read(done_, &c, 1) != 1) ADD_FAILURE() << "the peer did not finish its exchange";
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int done_ = -1;
};

}  // namespace oom

#endif  // ZOLT_TESTS_OOM_OOM_PEERS_H
