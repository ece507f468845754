// SPDX-License-Identifier: MIT
// The transport under load: many connections exchanging at once through a
// threaded server, and several threads sending through one record.  Nothing
// may be lost, repeated or reordered, every descriptor must be returned, and
// the ThreadSanitizer build must stay quiet.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_support.h"

namespace {

using nettest::LinkedPair;
using nettest::Listener;
using nettest::NetTest;
using nettest::Take;

// Collects the first few failures seen by any thread.
class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++count_ <= 10) text_ += what + "\n";
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
  std::string text_;
};

// Request and reply bodies name the connection and the exchange, with some
// filler whose length varies so that packets are not all of one size.
std::string Body(const char* kind, int conn, int i) {
  return std::string(kind) + " " + std::to_string(conn) + " " + std::to_string(i) + " " +
         std::string(static_cast<size_t>(i * 37 % 500), static_cast<char>('a' + i % 26));
}

class NetLoadTest : public NetTest {};

TEST_F(NetLoadTest, SixtyFourClientsExchangeTwoThousandTimesEach) {
  constexpr int kClients = 64;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer slows each exchange by an order of magnitude; the
  // concurrency under test is the same with fewer rounds.
  constexpr int kExchanges = 500;
#else
  constexpr int kExchanges = 2000;
#endif
  const int fds_before = nettest::OpenDescriptorCount();
  Failures failures;
  std::atomic<long> served{0}, answered{0};
  {
    Listener listener;
    std::vector<std::thread> handlers;
    std::thread acceptor([&] {
      for (int n = 0; n < kClients; n++) {
        int fd = listener.Accept(60);
        if (fd < 0) {
          failures.Add("accept gave up");
          return;
        }
        handlers.emplace_back([fd, &failures, &served] {
          LinkSocket* ls = LinkSocket_New(fd);
          String* body = String_New();
          if (ls == nullptr || body == nullptr) {
            failures.Add("server record");
            return;
          }
          int conn = -1;
          for (int i = 0; i < kExchanges; i++) {
            std::string status = Take(LinkSocket_Receive(ls, body, 60));
            if (status != "status 0") {
              failures.Add("server receive " + std::to_string(i) + ": " + status);
              break;
            }
            // The first request says which connection this is.
            if (i == 0) conn = atoi(body->string + 4);
            if (Body("req", conn, i) != body->string) {
              failures.Add("request out of place: " + std::string(body->string).substr(0, 40));
              break;
            }
            status = Take(LinkSocket_Send(ls, Body("rep", conn, i).c_str()));
            if (status != "status 0") {
              failures.Add("server send: " + status);
              break;
            }
            served++;
          }
          // Nothing beyond the last request: the client's close comes next.
          std::string end = Take(LinkSocket_Receive(ls, body, 60));
          if (end != "status 1") failures.Add("after the last request: " + end);
          String_Destroy(body);
          LinkSocket_Free(ls);
        });
      }
    });

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++) {
      clients.emplace_back([c, &listener, &failures, &answered] {
        LinkSocket* ls = LinkSocket_New(-1);
        String* body = String_New();
        std::string status = ls != nullptr && body != nullptr
                                 ? Take(LinkSocket_Open(ls, "127.0.0.1", listener.port()))
                                 : "no record";
        if (status != "status 0") failures.Add("open: " + status);
        for (int i = 0; i < kExchanges && status == "status 0"; i++) {
          status = Take(LinkSocket_Send(ls, Body("req", c, i).c_str()));
          if (status == "status 0") status = Take(LinkSocket_ReceiveReply(ls, body));
          if (status != "status 0") {
            failures.Add("client " + std::to_string(i) + ": " + status);
          } else if (Body("rep", c, i) != body->string) {
            failures.Add("reply out of place: " + std::string(body->string).substr(0, 40));
            status = "wrong reply";
          } else {
            answered++;
          }
        }
        if (body != nullptr) String_Destroy(body);
        if (ls != nullptr) LinkSocket_Free(ls);
      });
    }
    for (auto& t : clients) t.join();
    acceptor.join();
    for (auto& t : handlers) t.join();
  }
  EXPECT_EQ(failures.count(), 0) << failures.text();
  EXPECT_EQ(served.load(), static_cast<long>(kClients) * kExchanges);
  EXPECT_EQ(answered.load(), static_cast<long>(kClients) * kExchanges);
  EXPECT_EQ(nettest::OpenDescriptorCount(), fds_before);
}

// The record's mutex covers a whole packet: packets of several threads
// interleave as wholes, each thread's in its own order.
TEST_F(NetLoadTest, SendersSharingARecordNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 250;
  Listener listener;
  LinkedPair pair(listener);
  ASSERT_TRUE(pair.ok());
  Failures failures;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([t, &pair, &failures] {
      for (int i = 0; i < kPackets; i++) {
        std::string status = Take(LinkSocket_Send(pair.client, Body("t", t, i * 7 + 1000).c_str()));
        if (status != "status 0") failures.Add("send: " + status);
      }
    });
  }
  String* body = String_New();
  ASSERT_NE(body, nullptr);
  int next[kThreads] = {};
  for (int n = 0; n < kThreads * kPackets; n++) {
    std::string status = Take(LinkSocket_Receive(pair.server, body, 30));
    if (status != "status 0") {
      failures.Add("receive " + std::to_string(n) + ": " + status);
      break;
    }
    int t = atoi(body->string + 2);
    if (t < 0 || t >= kThreads || Body("t", t, next[t] * 7 + 1000) != body->string) {
      failures.Add("packet out of place: " + std::string(body->string).substr(0, 40));
      break;
    }
    next[t]++;
  }
  for (auto& s : senders) s.join();
  String_Destroy(body);
  EXPECT_EQ(failures.count(), 0) << failures.text();
  EXPECT_EQ(pair.client->sendSeq, static_cast<uint32_t>(kThreads * kPackets));
  EXPECT_EQ(pair.server->recvSeq, static_cast<uint32_t>(kThreads * kPackets));
}

}  // namespace
