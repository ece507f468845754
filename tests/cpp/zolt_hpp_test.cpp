// SPDX-License-Identifier: MIT
// The C++17 layer as a user sees it, linked with libzolt.so: handles that
// destroy through the descriptor exactly once, statuses that own their
// error, texts in and out, and a client connection against a real server on
// 127.0.0.1 (echo, an error reply, a refused connect).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "zolt/zolt.hpp"

namespace {

// Handles, statuses and connections can only be moved, never copied, so no two owners can destroy
// the same object.
static_assert(!std::is_copy_constructible_v<zolt::Handle<String>>);
static_assert(!std::is_copy_assignable_v<zolt::Handle<String>>);
static_assert(std::is_nothrow_move_constructible_v<zolt::Handle<String>>);
static_assert(!std::is_copy_constructible_v<zolt::Status>);
static_assert(!std::is_copy_constructible_v<zolt::Connection>);
static_assert(std::is_move_constructible_v<zolt::Connection>);

// A record of the caller's own kind, to watch its descriptor's Destroy.
struct Probe {
  // The descriptor pointer leads the record, as it does in library objects, so a Handle can reach
  // Destroy through it.
  const FunctionTable* ftbl;
  int* destroyed;
};

// Counts each destruction before freeing, so the tests can see how many times a handle destroyed
// its object.
void DestroyProbe(void* object) {
  auto* probe = static_cast<Probe*>(object);
  ++*probe->destroyed;
  delete probe;
}

// Size, name and Destroy are filled in; the three remaining slots are null.
const FunctionTable kProbeTable = {sizeof(Probe), "Probe", DestroyProbe, nullptr, nullptr, nullptr};

TEST(Handle, DestroysThroughTheDescriptorExactlyOnce) {
  int destroyed = 0;
  {
    zolt::Handle<Probe> a(new Probe{&kProbeTable, &destroyed});
    zolt::Handle<Probe> b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    zolt::Handle<Probe> c;
    c = std::move(b);
    // A self-move must keep the object: the count is still 0 after it.
    c = std::move(c);  // self-move keeps the object
    EXPECT_TRUE(c);
    EXPECT_EQ(destroyed, 0);
  }
  // Only c still held the object when the scope closed, so exactly one destruction happened.
  EXPECT_EQ(destroyed, 1);

  zolt::Handle<Probe> d(new Probe{&kProbeTable, &destroyed});
  // Resetting to a new object destroys the old one, which raises the count to 2.
  d.reset(new Probe{&kProbeTable, &destroyed});
  EXPECT_EQ(destroyed, 2);
  // Releasing hands the object back without destroying it, and resetting the now empty handle
  // destroys nothing, so the object is freed by hand below.
  Probe* raw = d.release();
  EXPECT_FALSE(d);
  d.reset();
  EXPECT_EQ(destroyed, 2);
  DestroyProbe(raw);
}

// Every kind of library object fits a handle; the sanitizer build's leak
// check shows each one destroyed.
TEST(Handle, HoldsEveryObjectKind) {
  int status = 0;
  // With port 0 a free port is taken; if opening fails, the status is described in the failure
  // message.
  zolt::Handle<Listener> listener(Listener_Open("127.0.0.1", 0, 0, &status));
  ASSERT_TRUE(listener) << zolt::describe(status);
  uint64_t code = 0;
  zolt::Handle<String> s(String_NewFrom("x"));
  zolt::Handle<Error> e(Error_CreateFriendly(3, "e"));
  zolt::Handle<MemBlock> m(MemBlock_New(16));
  zolt::Handle<EventObject> eo(EventObject_New(1));
  zolt::Handle<ObjectVector> v(Vector_NewOwning());
  zolt::Handle<ObjectSet> set(ObjectSet_New());
  zolt::Handle<Stream> st(Stream_NewString("a\nb"));
  zolt::Handle<StreamHandle> sh(StreamHandle_New(-1));
  zolt::Handle<StringBag> bag(StringBag_New());
  zolt::Handle<StringBagElem> elem(StringBagElem_New("n", 1));
  zolt::Handle<StringMap> map(StringMap_New());
  zolt::Handle<CodeName> cn(CodeName_FromCode(&code));
  zolt::Handle<Signature> sig(Signature_New(ZOLT_SIGNATURE_TRANSPORT));
  zolt::Handle<LinkSocket> ls(LinkSocket_New(-1));
  zolt::Handle<ServerConn> sc(ServerConn_New(nullptr, TLS_MODE_NEVER));
  EXPECT_TRUE(s && e && m && eo && v && set && st && sh && bag && elem && map && cn && sig && ls &&
              sc);
  // The appended String belongs to the vector and goes when the vector's handle destroys it, not
  // through a handle of its own.
  ASSERT_NE(Vector_Append(v.get(), String_NewFrom("owned by the vector")), nullptr);
}

TEST(Text, StringViewInStdStringOut) {
  // The view covers only "abc" of "abc def", so make_string must follow the view's length instead
  // of reading up to a zero byte.
  zolt::Handle<String> s = zolt::make_string(std::string_view("abc def", 3));
  ASSERT_TRUE(s);
  EXPECT_EQ(zolt::to_string(s.get()), "abc");
  EXPECT_EQ(zolt::to_string(zolt::make_string("").get()), "");
  // An unset String, like a null pointer two lines below, converts to an empty std::string.
  zolt::Handle<String> unset(String_New());
  EXPECT_EQ(zolt::to_string(unset.get()), "");
  EXPECT_EQ(zolt::to_string(nullptr), "");
  // A String cannot carry a zero byte: refused, not cut short.
  EXPECT_FALSE(zolt::make_string(std::string_view("a\0b", 3)));
  EXPECT_EQ(zolt::version(), ZOLT_VERSION_STRING);
}

TEST(StatusValue, TakesTheErrorOutOfTheStore) {
  // Counts are taken relative to the start, since other tests may leave entries in the store.
  size_t before = ErrorStore_Count();
  int ref = Error_Register(Error_CreateFriendly(12, "empty %s", "input"));
  ASSERT_EQ(ErrorStore_Count(), before + 1);
  // Building the Status takes the error out of the store, so the count drops back at once.
  zolt::Status status(ref);
  EXPECT_EQ(ErrorStore_Count(), before);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.code(), ref);
  EXPECT_EQ(status.id(), 12);
  EXPECT_TRUE(status.friendly());
  EXPECT_EQ(status.message(), "empty input");
  EXPECT_EQ(status.to_string(), "friendly 12: empty input");

  // Moved, then handed back to C code: the store holds it again, once.
  zolt::Status moved = std::move(status);
  // release() returns the reference to the store, with one entry again, and leaves the moved
  // Status ok.
  int back = moved.release();
  EXPECT_TRUE(moved.ok());
  EXPECT_EQ(ErrorStore_Count(), before + 1);
  EXPECT_EQ(zolt::describe(back), "friendly 12: empty input");
  Error_Discard(back);
  EXPECT_EQ(ErrorStore_Count(), before);
}

TEST(StatusValue, PlainStatuses) {
  struct Case {
    int code;
    bool ok;
    int id;
    std::string text;
  };
  // Plain codes have no entry in the store: -1 is a generic failure with id 0, while
  // ZOLT_ERR_NOMEM reports id 997.
  const Case cases[] = {
      {ZOLT_ERR_OK, true, 0, "ok"},
      {-1, false, 0, "failure"},
      {ZOLT_ERR_NOMEM, false, 997, "out of memory"},
      {NET_PEER_CLOSED, false, 0, "peer closed"},
      {NET_TIMED_OUT, false, 0, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    zolt::Status status(c.code);
    EXPECT_EQ(status.ok(), c.ok);
    EXPECT_EQ(static_cast<bool>(status), c.ok);
    EXPECT_EQ(status.id(), c.id);
    EXPECT_EQ(status.to_string(), c.text);
  }
  zolt::Status internal = zolt::Status::internal("broken");
  EXPECT_EQ(internal.to_string(), "internal 999: broken");
  EXPECT_FALSE(internal.friendly());
}

TEST(ResultValue, HoldsAValueOrAStatusThatIsNeverOk) {
  zolt::Result<std::string> value(std::string("body"));
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "body");
  EXPECT_TRUE(value.status().ok());
  zolt::Result<std::string> failed(zolt::Status(NET_TIMED_OUT));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), NET_TIMED_OUT);
  // A Result built from an ok Status holds no value, so it must still report a status that is not
  // ok.
  zolt::Result<std::string> odd{zolt::Status()};
  EXPECT_FALSE(odd.ok());
  EXPECT_FALSE(odd.status().ok());
}

// A server on 127.0.0.1 that answers the set-up exchange, echoes requests
// and answers "FAIL ..." with friendly error 43, for one connection.
class EchoServer {
 public:
  // If the listener cannot open, the port stays 0 and no thread starts; the test checks for that
  // port.
  EchoServer() {
    int status = 0;
    listener_.reset(Listener_Open("127.0.0.1", 0, 0, &status));
    if (!listener_) return;
    port_ = Listener_Port(listener_.get());
    thread_ = std::thread([this] { Serve(); });
  }
  // Joining here cannot wait forever: Serve returns after a failed accept, which has a 10000
  // limit, or after any failed receive or send.
  ~EchoServer() {
    if (thread_.joinable()) thread_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void Serve() {
    LinkSocket* raw = nullptr;
    if (Listener_Accept(listener_.get(), &raw, 10000) != ZOLT_ERR_OK) return;
    zolt::Handle<LinkSocket> socket(raw);
    zolt::Handle<String> body(String_New());
    for (;;) {
      // Any receive failure, including the peer closing, ends the serving loop.
      zolt::Status status(LinkSocket_Receive(socket.get(), body.get(), 10));
      if (!status.ok()) return;
      int handled = 0;
      status = zolt::Status(
          Tls_AnswerSetupRequest(socket.get(), body->string, ZOLT_PROTOCOL_VERSION, 1, &handled));
      if (!status.ok()) return;
      if (handled) continue;
      std::string request = zolt::to_string(body.get());
      // rfind with position 0 tests for a prefix: a request starting with "FAIL" is answered with
      // friendly error 43 quoting it, and any other request is echoed.
      int sent = request.rfind("FAIL", 0) == 0
                     ? LinkSocket_SendError(socket.get(), Error_Register(Error_CreateFriendly(
                                                              43, "refused: %s", request.c_str())))
                     : LinkSocket_Send(socket.get(), request.c_str());
      if (!zolt::Status(sent).ok()) return;
    }
  }

  zolt::Handle<Listener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ConnectionTest, RequestsRepliesAndErrorReplies) {
  // Both modes run against a fresh server each, since a server serves one connection; TLS is
  // active only in automatic mode when TLS is available.
  for (int mode : {TLS_MODE_NEVER, TLS_MODE_AUTO}) {
    SCOPED_TRACE(mode);
    EchoServer server;
    ASSERT_NE(server.port(), 0);
    zolt::Connection conn;
    zolt::Status opened = conn.open("127.0.0.1", server.port(), mode, 0);
    ASSERT_TRUE(opened.ok()) << opened.to_string();
    EXPECT_TRUE(conn.is_open());
    EXPECT_EQ(conn.tls_active(), mode == TLS_MODE_AUTO && Tls_IsAvailable() != 0);
    EXPECT_EQ(conn.server_version(), ZOLT_PROTOCOL_VERSION);

    zolt::Status sent = conn.send("ECHO hello");
    ASSERT_TRUE(sent.ok()) << sent.to_string();
    zolt::Result<std::string> reply = conn.receive_reply();
    ASSERT_TRUE(reply.ok()) << reply.status().to_string();
    EXPECT_EQ(reply.value(), "ECHO hello");

    zolt::Result<std::string> refused = conn.request("FAIL now");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().id(), 43);
    EXPECT_TRUE(refused.status().friendly());
    EXPECT_EQ(refused.status().message(), "refused: FAIL now");

    // A zero byte is refused before anything is sent; the connection stays
    // usable.
    zolt::Status zero = conn.send(std::string_view("A\0B", 3));
    // The refusal is an internal error with its own text, and the echo that follows shows the
    // connection still works.
    EXPECT_FALSE(zero.ok());
    EXPECT_EQ(zero.to_string(), "internal 999: a packet body cannot hold a zero byte");
    EXPECT_EQ(conn.request("ECHO again").value(), "ECHO again");

    zolt::Connection moved = std::move(conn);
    // After the move only the new Connection is open; the old one reports closed.
    EXPECT_FALSE(conn.is_open());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.request("ECHO moved").value(), "ECHO moved");
  }
}

TEST(ConnectionTest, RefusedConnectAndUseWhileClosed) {
  // The listener closes when the block ends, so connecting to its port should be refused, with
  // friendly id 14.
  uint16_t port = 0;
  {
    // A port that was just free: nothing listens there now.
    int status = 0;
    zolt::Handle<Listener> listener(Listener_Open("127.0.0.1", 0, 0, &status));
    ASSERT_TRUE(listener);
    port = Listener_Port(listener.get());
  }
  zolt::Connection conn;
  zolt::Status status = conn.open("127.0.0.1", port, TLS_MODE_NEVER, 0);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.id(), 14);
  EXPECT_TRUE(status.friendly());
  EXPECT_EQ(status.message().rfind("Unable to connect to server '127.0.0.1'", 0), 0u)
      << status.message();
  EXPECT_FALSE(conn.is_open());
  // Sending on a closed connection fails with an internal error instead of reaching any socket.
  EXPECT_EQ(conn.send("ECHO x").to_string(), "internal 999: the connection is not open");
  EXPECT_FALSE(conn.receive_reply().ok());
  // A host name with a zero byte in it is refused.
  EXPECT_FALSE(conn.open(std::string_view("local\0host", 10), port).ok());
}

}  // namespace
