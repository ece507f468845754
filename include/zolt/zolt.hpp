// SPDX-License-Identifier: MIT
// zolt for C++17: owning handles, statuses as values and standard strings,
// header-only over the C interface.  Nothing here throws except what
// std::string itself throws when memory runs out.
//
//   zolt::Connection conn;
//   zolt::Status st = conn.open("127.0.0.1", 27100, TLS_MODE_AUTO, 3);
//   if (st.ok()) st = conn.send("ECHO hello");
//   zolt::Result<std::string> reply = conn.receive_reply();
//   if (!reply.ok()) std::cerr << reply.status().to_string() << "\n";
#ifndef ZOLT_ZOLT_HPP
#define ZOLT_ZOLT_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "zolt.hpp needs C++17 or later; C and older C++ use zolt.h"
#endif

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zolt/zolt.h"

namespace zolt {

// How a Handle frees what it holds: a record that begins with `ftbl` through
// its descriptor; the opaque listener through Listener_Destroy.
template <class T, class = void>
struct Deleter;

template <class T>
struct Deleter<T, std::void_t<decltype(std::declval<T*>()->ftbl->Destroy)>> {
  static void destroy(T* object) noexcept { object->ftbl->Destroy(object); }
};

template <>
struct Deleter<::Listener> {
  static void destroy(::Listener* listener) noexcept { Listener_Destroy(listener); }
};

// Sole owner of one library object: Handle<String>, Handle<ObjectVector>,
// Handle<LinkSocket>, Handle<Listener>, ...  Move-only; destroys the object
// when it goes out of scope.
template <class T>
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(T* object) noexcept : object_(object) {}
  Handle(Handle&& other) noexcept : object_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Gives up ownership without destroying; the caller destroys the object.
  [[nodiscard]] T* release() noexcept { return std::exchange(object_, nullptr); }
  // Destroys the object held, if any, and holds `object` instead.
  void reset(T* object = nullptr) noexcept {
    T* old = std::exchange(object_, object);
    if (old != nullptr) Deleter<T>::destroy(old);
  }

 private:
  T* object_ = nullptr;
};

// The text of a String; empty when it is null or unset.
inline std::string to_string(const ::String* text) {
  if (text == nullptr || text->string == nullptr) return std::string();
  return std::string(text->string, static_cast<size_t>(text->length));
}

// A new String holding `text`.  Empty when memory runs out, or when the text
// holds a zero byte or is too long, which a String cannot carry.
inline Handle<::String> make_string(std::string_view text) noexcept {
  if (text.find('\0') != std::string_view::npos || text.size() > INT_MAX) return {};
  Handle<::String> s(String_New());
  if (!s) return s;
  int status = String_SetN(s.get(), text.data(), static_cast<int>(text.size()));
  if (status != ZOLT_ERR_OK) {
    Error_Discard(status);
    s.reset();
  }
  return s;
}

// The library's words for a status, as Error_Describe gives them; the status
// stays with the caller.
inline std::string describe(int status) {
  Handle<::String> text(String_New());
  if (!text) return "out of memory";
  int described = Error_Describe(status, text.get());
  if (described != ZOLT_ERR_OK) {
    Error_Discard(described);
    return "out of memory";
  }
  return to_string(text.get());
}

// The version of the loaded library (ZOLT_VERSION_STRING is the headers').
inline std::string_view version() noexcept { return Zolt_Version(); }

// A status as a value.  Built from an error reference it takes the error out
// of the store and owns it, so nothing is left behind however it ends.
class Status {
 public:
  Status() noexcept : code_(ZOLT_ERR_OK), error_() {}  // ok
  explicit Status(int status) noexcept : code_(status), error_() {
    if (status > 0 && (status & ERROR_COMPLEX_BIT) != 0 && Error_IsError(status)) {
      error_.reset(Error_Release(status));
    }
  }
  // A new internal error with `message`.
  static Status internal(std::string_view message) noexcept {
    Handle<::String> text = make_string(message);
    ::Error* e = Error_CreateInternal("%s", text ? text->string : "");
    return Status(Error_Register(e));
  }

  bool ok() const noexcept { return code_ == ZOLT_ERR_OK; }
  explicit operator bool() const noexcept { return ok(); }
  // The status as it was returned: 0, -1, -2, NET_PEER_CLOSED, NET_TIMED_OUT,
  // or the reference the error had in the store (no longer valid there).
  int code() const noexcept { return code_; }
  // The error, for a reference or the out-of-memory status; null otherwise.
  const ::Error* error() const noexcept {
    return code_ == ZOLT_ERR_NOMEM ? Error_Lookup(ZOLT_ERR_NOMEM) : error_.get();
  }
  int id() const noexcept { return error() != nullptr ? error()->id : 0; }
  bool friendly() const noexcept { return error() != nullptr && error()->bFriendly != 0; }
  std::string message() const {
    return error() != nullptr ? zolt::to_string(error()->message) : std::string();
  }
  // "ok", "failure", "out of memory", "friendly N: message", ...
  std::string to_string() const {
    if (!error_) return describe(code_);
    return std::string(error_->bFriendly ? "friendly " : "internal ") + std::to_string(error_->id) +
           ": " + message();
  }
  // Hands the status back to C code: an error goes back into the store, and
  // its new reference is returned for the caller to own.  This Status is ok
  // afterwards.
  [[nodiscard]] int release() noexcept {
    int code = std::exchange(code_, ZOLT_ERR_OK);
    return error_ ? Error_Register(error_.release()) : code;
  }

 private:
  int code_ = ZOLT_ERR_OK;
  Handle<::Error> error_;  // owned error taken out of the store, or none
};

// A value or the Status that prevented it.
template <class T>
class Result {
 public:
  // Implicit both, so that a function returning a Result returns either.
  Result(T value) : value_(std::move(value)), status_() {}
  Result(Status status) noexcept : value_(), status_(std::move(status)) {
    if (status_.ok()) status_ = Status(-1);  // a Result without a value is never ok
  }

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // REQUIRES: ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  // Ok when a value is held.
  const Status& status() const noexcept { return status_; }
  Status take_status() noexcept { return std::move(status_); }

 private:
  std::optional<T> value_;
  Status status_;
};

// The client's side of a connection: open (version exchange and TLS as the
// mode allows), send requests, receive replies.  Move-only.
class Connection {
 public:
  Connection() noexcept : conn_() {}

  // Connects to host:port in `mode` (TLS_MODE_NEVER, _ALWAYS or _AUTO),
  // retrying `retries` more times while the server cannot be reached, and
  // refusing a server older than `min_server_version` when one is given.
  // A connection open before is closed first.
  Status open(std::string_view host, uint16_t port, int mode = TLS_MODE_AUTO, int retries = 0,
              std::string_view min_server_version = {}) {
    conn_.reset();
    Handle<::String> host_text = make_string(host);
    Handle<::String> min_text = make_string(min_server_version);
    if (!host_text || !min_text) return invalid_text(host, min_server_version);
    conn_.reset(ServerConn_New(min_server_version.empty() ? nullptr : min_text->string, mode));
    if (!conn_) return Status(ZOLT_ERR_NOMEM);
    Status status(ServerConn_OpenWithRetries(conn_.get(), host_text->string, port, retries));
    if (!status.ok()) conn_.reset();
    return status;
  }

  bool is_open() const noexcept {
    return conn_ && conn_->socket != nullptr && conn_->socket->sock >= 0;
  }
  bool tls_active() const noexcept { return is_open() && LinkSocket_TlsActive(conn_->socket); }
  // The version the server announced, "0.0.0" before it answered.
  std::string server_version() const {
    return conn_ ? to_string(conn_->serverVersion) : std::string("0.0.0");
  }

  // Signs and sends one request packet.
  Status send(std::string_view body) {
    if (!is_open()) return Status::internal("the connection is not open");
    if (body.find('\0') != std::string_view::npos) {
      return Status::internal("a packet body cannot hold a zero byte");
    }
    std::string text(body);
    return Status(LinkSocket_Send(conn_->socket, text.c_str()));
  }

  // Waits for the reply to the last request: its body, or the status (an
  // error the server replied with is recreated here).
  Result<std::string> receive_reply() {
    if (!is_open()) return Status::internal("the connection is not open");
    Handle<::String> body(String_New());
    if (!body) return Status(ZOLT_ERR_NOMEM);
    Status status(LinkSocket_ReceiveReply(conn_->socket, body.get()));
    if (!status.ok()) return Result<std::string>(std::move(status));
    return to_string(body.get());
  }

  // send, then receive_reply.
  Result<std::string> request(std::string_view body) {
    Status status = send(body);
    if (!status.ok()) return Result<std::string>(std::move(status));
    return receive_reply();
  }

  void close() noexcept { conn_.reset(); }
  ::ServerConn* get() const noexcept { return conn_.get(); }

 private:
  static Status invalid_text(std::string_view host, std::string_view min_version) noexcept {
    bool zero = host.find('\0') != std::string_view::npos ||
                min_version.find('\0') != std::string_view::npos;
    return zero ? Status::internal("a host or version cannot hold a zero byte")
                : Status(ZOLT_ERR_NOMEM);
  }

  Handle<::ServerConn> conn_;
};

}  // namespace zolt

#endif  // ZOLT_ZOLT_HPP
