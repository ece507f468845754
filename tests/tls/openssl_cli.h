// SPDX-License-Identifier: MIT
// The openssl command line as an outside peer of the TLS suites.
#ifndef ZOLT_TESTS_TLS_OPENSSL_CLI_H
#define ZOLT_TESTS_TLS_OPENSSL_CLI_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/net_support.h"

namespace tlstest {

// `openssl` with `args` as a child process whose input is a pipe held here
// and whose output and errors go to a file.  A watchdog kills it after 30 s,
// so that neither it nor a library side waiting on it can hang.
class Openssl {
 public:
  explicit Openssl(const std::vector<std::string>& args)
      : output_(nettest::TempPath("zolt_openssl")) {
    std::vector<char*> argv = {const_cast<char*>("openssl")};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(output_.c_str(), O_WRONLY | O_TRUNC);
      if (out < 0 || dup2(in[0], 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
      execvp("openssl", argv.data());
      _exit(127);
    }
    close(in[0]);
    input_ = in[1];
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      return;
    }
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!ended_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return ended_; })) {
        kill(pid_, SIGKILL);
      }
    });
  }
  ~Openssl() {
    Stop();
    unlink(output_.c_str());
  }
  Openssl(const Openssl&) = delete;
  Openssl& operator=(const Openssl&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return nettest::ReadFile(output_); }

  // Whether `text` shows up in the output within 10 s.
  bool WaitForOutput(const std::string& text) const {
    for (int i = 0; i < 1000; i++) {
      if (Output().find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }

  // The port `openssl s_server -accept 127.0.0.1:0` took, or 0.
  uint16_t ServerPort() const {
    const std::string accepting = "ACCEPT 127.0.0.1:";
    if (!WaitForOutput(accepting)) return 0;
    const std::string output = Output();
    return static_cast<uint16_t>(atoi(output.c_str() + output.find(accepting) + accepting.size()));
  }

  // Writes `text` to the child's input.
  void Write(const std::string& text) {
    EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Freezes the process where it stands; Stop thaws it before ending it.
  void Freeze() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }

  // Closes the child's input, waits for its end and gives its exit code, or
  // -1 when a signal ended it.
  int Wait() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ <= 0) return -1;
    // Seen ended but not yet reaped, so that the watchdog can never signal a
    // process that has taken over the number.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    ended_cv_.notify_all();
    watchdog_.join();
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends a child that would otherwise go on serving (frozen or not).
  int Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
    }
    return Wait();
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread watchdog_;
};

}  // namespace tlstest

#endif  // ZOLT_TESTS_TLS_OPENSSL_CLI_H
