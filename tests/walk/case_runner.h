// SPDX-License-Identifier: MIT
// One case of the walk from start to judgement: a relay with the case's
// fault between a fresh client and a fresh server thread, a watchdog that
// turns a hang into a failure, and the checks every case must pass whatever
// the fault did to the conversation.
#ifndef ZOLT_TESTS_WALK_CASE_RUNNER_H
#define ZOLT_TESTS_WALK_CASE_RUNNER_H

#include <cstdint>
#include <string>
#include <vector>

#include "conversation.h"
#include "relay.h"

namespace walk {

struct CaseOutcome {
  ClientResult client;
  ServerResult server;
  bool hung = false;           // the watchdog had to shut the relay down
  bool fault_reached = false;  // the stream got as far as the offset
  std::string relay_trouble;
  std::string bytes[2];  // what each direction carried, before the fault
  int fds_before = 0;
  int fds_after = 0;
  int64_t live_blocks = 0;  // the library's blocks still allocated
  long errors_added = 0;    // growth of the error store
  std::string log_trouble;  // log lines that betray a fault in the library
  int64_t ms = 0;
};

// The listeners and log file that all cases of one test share.
class Bench {
 public:
  Bench();
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  bool ok() const { return front_.ok() && back_.ok(); }
  // Runs one conversation in `mode` through a relay applying `injection`.
  // `what` names the case in the watchdog's messages.
  CaseOutcome Run(int mode, const Injection& injection, const Limits& limits,
                  const std::string& what);

 private:
  Listener front_;  // where the relay takes the client's connection
  Listener back_;   // where the server takes the relay's
  std::string log_path_;
};

// Everything wrong with a case; empty when it passed.  A call that took too
// long is reported as kTooSlow followed by the call.
constexpr char kTooSlow[] = "too slow";
std::vector<std::string> Judge(const CaseOutcome& outcome, int mode, const Limits& limits);

int OpenDescriptorCount();

}  // namespace walk

#endif  // ZOLT_TESTS_WALK_CASE_RUNNER_H
