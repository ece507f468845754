// SPDX-License-Identifier: MIT
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace walk {

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kStall:
      return "stall";
    case Fault::kClose:
      return "close";
    case Fault::kFlip:
      return "flip";
  }
  return "?";
}

const char* DirectionName(int direction) {
  return direction == kClientToServer ? "client->server" : "server->client";
}

namespace {

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The relay passes on whatever arrives at once: Nagle's wait for an
// acknowledgement would add tens of milliseconds to a case whose time
// limits are tens of milliseconds.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// strerror's buffer is shared by all threads; the relay runs beside others.
std::string ErrnoText(int number) {
  char buf[128];
  return strerror_r(number, buf, sizeof buf);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

int Listener::Accept(int wake_fd, int ms) const {
  const int64_t deadline = NowMs() + ms;
  for (;;) {
    struct pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int64_t left = deadline - NowMs();
    if (left < 0) return -1;
    int rc = poll(pfd, 2, static_cast<int>(left));
    if (rc < 0 && errno != EINTR) return -1;
    if (rc > 0 && (pfd[0].revents & POLLIN) != 0) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) return -1;
      continue;
    }
    if (rc > 0 && pfd[1].revents != 0) return -1;
  }
}

void Listener::Drain() const {
  for (;;) {
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    close(fd);
  }
}

// One direction of the connection.
struct Relay::Channel {
  size_t count = 0;       // bytes read from the source so far
  std::string out;        // bytes waiting for the destination
  bool src_done = false;  // the source ended or failed
  bool eof_sent = false;  // the destination was told with SHUT_WR
  bool dst_dead = false;  // the destination refused a write
};

Relay::Relay(const Listener& front, uint16_t server_port, const Injection& injection)
    : front_(front), server_port_(server_port), injection_(injection) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

Relay::~Relay() {
  Finish();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Relay::Finish() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
}

void Relay::ShutDownAll() {
  {
    std::lock_guard<std::mutex> lock(ends_mu_);
    for (int fd : ends_) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void Relay::CloseEnds() {
  std::lock_guard<std::mutex> lock(ends_mu_);
  for (int& fd : ends_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void Relay::Forward(Channel* ch, int direction, const char* data, size_t size) {
  seen_[direction].append(data, size);
  const bool faulty = direction == injection_.direction;
  size_t keep = size;
  if (faulty && (injection_.fault == Fault::kStall || injection_.fault == Fault::kClose)) {
    keep = ch->count >= injection_.offset ? 0 : std::min(size, injection_.offset - ch->count);
  }
  ch->out.append(data, keep);
  if (faulty && injection_.fault == Fault::kFlip && injection_.offset >= ch->count &&
      injection_.offset < ch->count + size) {
    char& byte = ch->out[ch->out.size() - size + (injection_.offset - ch->count)];
    byte = static_cast<char>(static_cast<unsigned char>(byte) ^ injection_.mask);
    reached_.store(true);
  }
  ch->count += size;
}

void Relay::Run() {
  // The watchdog ends a case by writing wake_fd_, so no wait here needs a
  // limit of its own beyond a generous one.
  constexpr int kAcceptMs = 60000;
  int client = front_.Accept(wake_fd_, kAcceptMs);
  if (client < 0) {
    trouble_ = "the client never connected to the relay";
    return;
  }
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server_port_);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    trouble_ = std::string("the relay cannot reach the server: ") + ErrnoText(errno);
    if (server >= 0) close(server);
    close(client);
    return;
  }
  for (int fd : {client, server}) {
    SetNonBlocking(fd);
    SetNoDelay(fd);
  }
  {
    std::lock_guard<std::mutex> lock(ends_mu_);
    ends_[0] = client;
    ends_[1] = server;
  }

  Channel ch[2];
  Channel& faulty = ch[injection_.direction];
  const bool stalls = injection_.fault == Fault::kStall;
  const bool closes = injection_.fault == Fault::kClose;
  char buf[16384];
  for (;;) {
    if ((stalls || closes) && faulty.count >= injection_.offset) reached_.store(true);
    // A close fault fires once bytes [0, k) are out of the relay.
    if (closes && faulty.count >= injection_.offset && (faulty.out.empty() || faulty.dst_dead))
      break;
    for (int d = 0; d < 2; d++) {
      Channel& c = ch[d];
      // A stalled direction keeps even its end to itself: the receiver
      // must find out by waiting, not by a closed connection.
      bool stalled = stalls && d == injection_.direction && c.count >= injection_.offset;
      if (c.src_done && c.out.empty() && !c.eof_sent && !c.dst_dead && !stalled) {
        shutdown(ends_[1 - d], SHUT_WR);
        c.eof_sent = true;
      }
    }
    bool ended = true;
    for (const Channel& c : ch) ended = ended && c.src_done && (c.out.empty() || c.dst_dead);
    if (ended) break;

    struct pollfd pfd[3] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    for (int e = 0; e < 2; e++) {
      short events = 0;
      if (!ch[e].src_done) events |= POLLIN;
      if (!ch[1 - e].out.empty() && !ch[1 - e].dst_dead) events |= POLLOUT;
      pfd[1 + e].fd = events != 0 ? ends_[e] : -1;
      pfd[1 + e].events = events;
    }
    int rc = poll(pfd, 3, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      trouble_ = std::string("poll in the relay: ") + ErrnoText(errno);
      break;
    }
    if (pfd[0].revents != 0) break;  // Finish or ShutDownAll
    for (int e = 0; e < 2; e++) {
      const short got = pfd[1 + e].revents;
      if (got == 0) continue;
      Channel& out = ch[1 - e];  // the direction that writes to end e
      if ((pfd[1 + e].events & POLLOUT) != 0 && (got & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        ssize_t n = send(ends_[e], out.out.data(), out.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          out.out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          out.dst_dead = true;
          out.out.clear();
        }
      }
      Channel& in = ch[e];  // the direction that reads from end e
      if ((pfd[1 + e].events & POLLIN) != 0 && (got & (POLLIN | POLLERR | POLLHUP)) != 0) {
        ssize_t n = recv(ends_[e], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          Forward(&in, e, buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          // A reset counts as the end of what that side sends.
          in.src_done = true;
        }
      }
    }
  }
  CloseEnds();
}

}  // namespace walk
