// SPDX-License-Identifier: MIT
// The fault relay of the walk: a man in the middle on 127.0.0.1 that
// forwards a library client's connection to a library server byte for byte
// and, in one direction, stalls, cuts or corrupts the stream at an exact
// offset.  Offsets count the bytes read from each side from 0, so a case
// names the same byte in every run of the same conversation.
#ifndef ZOLT_TESTS_WALK_RELAY_H
#define ZOLT_TESTS_WALK_RELAY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace walk {

// Directions, also the index of the end the bytes are read from: end 0 is
// the client's connection to the relay, end 1 the relay's to the server.
constexpr int kClientToServer = 0;
constexpr int kServerToClient = 1;

enum class Fault {
  kNone,
  kStall,  // forward bytes [0, k), then nothing more that way; the rest flows
  kClose,  // forward bytes [0, k), then close both connections
  kFlip,   // byte k goes through with the bits of `mask` inverted
};

// The fault of one case: what happens to which direction, at which byte.
struct Injection {
  Fault fault = Fault::kNone;
  int direction = kClientToServer;
  size_t offset = 0;
  uint8_t mask = 0x01;  // kFlip only
};

const char* FaultName(Fault fault);
const char* DirectionName(int direction);

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing.
// One per test, reused by every case: the cases' connections already hold
// thousands of ports in TIME_WAIT, and a listener per case would take yet
// more from the same range.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The next connection; -1 when `wake_fd` becomes readable first or `ms`
  // pass.  A connection already queued wins over the wake-up.
  int Accept(int wake_fd, int ms) const;
  // Closes connections that an earlier case left queued.
  void Drain() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One connection through the relay, on a thread of its own from the
// constructor on.  The relay accepts the client on `front`, connects to
// `server_port`, and forwards until both directions have ended, a close
// fault fires, or Finish.
class Relay {
 public:
  Relay(const Listener& front, uint16_t server_port, const Injection& injection);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Both ends are done: closes what is left and waits for the thread.
  void Finish();
  // The watchdog's last resort for a case that hangs: shuts down every
  // socket of the relay, so that any wait of either end on them ends.
  // Safe from any thread, at any time.
  void ShutDownAll();

  // After Finish: the bytes read from each end, before any fault.
  const std::string& seen(int direction) const { return seen_[direction]; }
  // After Finish: whether the stream reached the fault's offset.
  bool fault_reached() const { return reached_.load(); }
  // After Finish: what went wrong inside the relay itself, or empty.
  const std::string& trouble() const { return trouble_; }

 private:
  struct Channel;
  void Run();
  void Forward(Channel* ch, int direction, const char* data, size_t size);
  void CloseEnds();

  const Listener& front_;
  const uint16_t server_port_;
  const Injection injection_;
  int wake_fd_ = -1;    // eventfd: Finish and ShutDownAll write it
  std::mutex ends_mu_;  // guards ends_ against ShutDownAll during a close
  int ends_[2] = {-1, -1};
  std::atomic<bool> reached_{false};
  std::string seen_[2];  // written by the relay thread only
  std::string trouble_;  // written by the relay thread only
  std::thread thread_;
};

}  // namespace walk

#endif  // ZOLT_TESTS_WALK_RELAY_H
