// SPDX-License-Identifier: MIT
// Line streams over a text, a real file and real pipes and sockets; logical
// lines; the owning file and descriptor handles; and the diagnostics a
// caller finds in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/alloc.h"
#include "tests/support/util_test_support.h"
#include "zolt/zolt.h"

namespace {

using utiltest::ReadLogLines;
using utiltest::StringPtr;

namespace fs = std::filesystem;

// The lines an allocation failure inside these operations may leave.
bool IsAllocationFailureLine(const std::string& line) {
  // The same three fixed messages that a failed constructor of a String, an ObjectVector or a
  // Stream writes to the log.
  for (const char* fixed : {"Unable to allocate String ps", "Unable to allocate ObjectVector vec",
                            "Unable to allocate Stream stream"}) {
    if (line == fixed) return true;
  }
  unsigned long bytes = 0, at = 0;
  int used = 0;
  // A scan that stops before %n leaves used at 0, which never equals a non-empty line's size, so
  // partial matches are rejected.
  return sscanf(line.c_str(), "Unable to malloc %lu bytes at util:%lu%n", &bytes, &at, &used) ==
             2 &&
         static_cast<size_t>(used) == line.size();
}

// True when lines[at] reports `text` from util/stream.cpp at a line that
// holds the check, followed by the empty line its own line feed leaves.
testing::AssertionResult IsAssertion(const std::vector<std::string>& lines, size_t at,
                                     const std::string& text) {
  // Both lines[at] and the empty line after it must exist before either is read.
  if (lines.size() < at + 2) return testing::AssertionFailure() << "log has " << lines.size();
  const std::string head = "Assertion failed: " + text + " in file util on line ";
  const std::string& line = lines[at];
  if (line.compare(0, head.size(), head) != 0) {
    return testing::AssertionFailure() << "line is \"" << line << "\"";
  }
  std::string number = line.substr(head.size());
  // Whatever follows the head must be a non-empty run of digits, the number of the source line
  // reported.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return testing::AssertionFailure() << "no line number in \"" << line << "\"";
  }
  if (!lines[at + 1].empty()) return testing::AssertionFailure() << "no empty line after it";
  // The source is found relative to this file's path through __FILE__, so the check needs
  // util/stream.cpp at that relative place in the tree.
  std::ifstream in(fs::path(__FILE__).parent_path() / "../../util/stream.cpp");
  std::vector<std::string> source;
  for (std::string l; std::getline(in, l);) source.push_back(l);
  size_t n = std::stoul(number);
  // The reported number counts from one, so it is range-checked before indexing, and that source
  // line must hold the check text in quotes.
  if (n >= 1 && n <= source.size() && source[n - 1].find("\"" + text + "\"") != std::string::npos) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "util/stream.cpp:" << n << " does not hold the text";
}

struct StreamDeleter {
  void operator()(Stream* s) const { Stream_Destroy(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

StringPtr Own(const char* text) {
  // A null text yields an unset String from String_New, which Text shows as kUnset.
  String* ps = text != nullptr ? String_NewFrom(text) : String_New();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_NE(ps, nullptr);
  return StringPtr(ps);
}

constexpr char kUnset[] = "<unset>";

std::string Text(const String* ps) {
  if (!ps->bIsSet) return kUnset;
  // Comparing strlen with length also requires the text to hold no zero byte, which none of the
  // lines read here do.
  EXPECT_EQ(strlen(ps->string), ps->length) << "length field out of step with the text";
  return std::string(ps->string, ps->length);
}

std::string Show(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  // Long texts are shortened to the first 30 characters of the shown form plus the real byte
  // count, so 1,500 a's and "\nz" show as the quote and 29 a's, then "...1502 bytes".
  if (out.size() > 40) out = out.substr(0, 30) + "..." + std::to_string(text.size()) + " bytes";
  return out + "\"";
}

// One read: the line as it stands afterwards and the end flag.
struct Read {
  std::string line;
  int eof;
  bool operator==(const Read& o) const { return line == o.line && eof == o.eof; }
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "{" << Show(r.line) << ", eof " << r.eof << "}";
}

constexpr char kSentinel[] = "?";  // what a read that leaves the line alone shows

// Reads `n` times, each into a fresh String holding kSentinel, so a read that
// does not touch the line is told from one that stores the empty text.
std::vector<Read> ReadN(Stream* s, size_t n) {
  std::vector<Read> reads;
  for (size_t i = 0; i < n; i++) {
    // A fresh String per read, so one read's result cannot leak into the next.
    StringPtr line = Own(kSentinel);
    EXPECT_EQ(Stream_ReadLine(s, line.get()), ZOLT_ERR_OK);
    reads.push_back({Text(line.get()), Stream_IsEof(s)});
  }
  return reads;
}

std::vector<Read> ReadLogicalN(Stream* s, size_t n) {
  std::vector<Read> reads;
  for (size_t i = 0; i < n; i++) {
    StringPtr out = Own(kSentinel);
    EXPECT_EQ(Stream_ReadLogicalLine(s, out.get()), ZOLT_ERR_OK);
    reads.push_back({Text(out.get()), Stream_IsEof(s)});
  }
  return reads;
}

// Whether `fd` names an open descriptor.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A pipe whose write end has delivered `bytes` and been closed.
struct FilledPipe {
  // All bytes are written before anyone reads, so they must fit in the pipe's buffer or this write
  // would block; the inputs here are at most about a thousand bytes.
  explicit FilledPipe(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd = fds[0];
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the write end lets the reader see end of file right after the bytes.
    close(fds[1]);
  }
  ~FilledPipe() { close(read_fd); }
  // Copies are deleted so the read end cannot be closed twice.
  FilledPipe(const FilledPipe&) = delete;
  FilledPipe& operator=(const FilledPipe&) = delete;
  int read_fd = -1;
};

// A temporary directory for files, with the log pointed at a file in it so
// each test reads only its own lines; anything left unread is a fault.
class StreamTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "zolt_stream_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Inside dir_, so remove_all in TearDown deletes the log with everything else.
    log_ = dir_ + "/test.log";
    ASSERT_EQ(Log_SetPath(log_.c_str()), ZOLT_ERR_OK);
  }
  void TearDown() override {
    zolt::AllocTest_FailAt(0);
    zolt::AllocTest_Track(false);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});
    Log_SetPath(nullptr);
    fs::remove_all(dir_);
  }
  std::vector<std::string> TakeLog() const {
    std::vector<std::string> lines = ReadLogLines(log_);
    std::ofstream(log_, std::ios::trunc);
    return lines;
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) const {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps every byte, CR included, exactly as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
  std::string log_;
};

TEST_F(StreamTest, StringStreamLines) {
  struct Case {
    const char* text;  // null: an unset text
    std::vector<Read> reads;
  };
  // At the end a string stream leaves the caller's line alone, so the sentinel shows, and it keeps
  // a CR before the line feed; a null text reads like an empty one.
  const Case cases[] = {
      {"a\nb", {{"a", 0}, {"b", 0}, {kSentinel, 1}, {kSentinel, 1}}},
      {"a\n\nb", {{"a", 0}, {"", 0}, {"b", 0}, {kSentinel, 1}}},
      // An empty line that is the last byte is the end, not a line.
      {"a\n\n", {{"a", 0}, {kSentinel, 1}, {kSentinel, 1}}},
      {"a\r\n", {{"a\r", 0}, {kSentinel, 1}}},
      {"a\n", {{"a", 0}, {kSentinel, 1}}},
      {"\n\nx", {{"", 0}, {"", 0}, {"x", 0}, {kSentinel, 1}}},
      {"\n", {{kSentinel, 1}, {kSentinel, 1}}},
      {"", {{kSentinel, 1}}},
      {nullptr, {{kSentinel, 1}, {kSentinel, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? Show(c.text) : kUnset);
    StreamPtr s(Stream_NewString(c.text));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, STRING_STREAM);
    EXPECT_EQ(ReadN(s.get(), c.reads.size()), c.reads);
  }
}

TEST_F(StreamTest, FileStreamLines) {
  struct Case {
    std::string bytes;
    std::vector<Read> reads;
  };
  // With 1,500 a's the first read takes 1,023 and the second the remaining 477; with 1,023 a's and
  // a line feed the line feed arrives alone on the next read, as an empty line.
  const std::string a1022(1022, 'a'), a1023(1023, 'a');
  // A file stream stores the empty text on the read that first finds the end and leaves the line
  // alone after that; its CR stays too.
  const Case cases[] = {
      {"x\r\n", {{"x\r", 0}, {"", 1}, {kSentinel, 1}}},
      {"a\nb", {{"a", 0}, {"b", 0}, {"", 1}}},
      {"a\n\nb\n", {{"a", 0}, {"", 0}, {"b", 0}, {"", 1}}},
      {"", {{"", 1}, {kSentinel, 1}}},
      // Pieces of at most 1,023 bytes.
      {std::string(1500, 'a') + "\nz", {{a1023, 0}, {std::string(477, 'a'), 0}, {"z", 0}, {"", 1}}},
      {a1022 + "\nz", {{a1022, 0}, {"z", 0}, {"", 1}}},
      {a1023 + "\n", {{a1023, 0}, {"", 0}, {"", 1}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.bytes));
    FILE* f = fopen(WriteFile("f" + std::to_string(n++), c.bytes).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    StreamPtr s(Stream_NewFile(f));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, FILE_STREAM);
    EXPECT_EQ(ReadN(s.get(), c.reads.size()), c.reads);
    // The stream is destroyed first so the check below shows the FILE outlived it; the test closes
    // it itself.
    s.reset();
    EXPECT_TRUE(IsOpen(fileno(f))) << "the stream closed a FILE it does not own";
    EXPECT_EQ(fclose(f), 0);
  }
}

TEST_F(StreamTest, HandleStreamLines) {
  struct Case {
    std::string bytes;
    std::vector<Read> reads;
  };
  const std::string h200(200, 'h'), t300(300, 't'), a127(127, 'a'), a128(128, 'a');
  // A handle stream strips CR, stores the empty text on the first read at the end and then leaves
  // the line unset rather than untouched.
  const Case cases[] = {
      {"x\r\n", {{"x", 0}, {"", 1}, {kUnset, 1}}},
      {"a\nb\n", {{"a", 0}, {"b", 0}, {"", 1}}},
      // An unterminated last line is a line; the read after it finds the end.
      {"y", {{"y", 0}, {"", 1}, {kUnset, 1}}},
      {"a\ny", {{"a", 0}, {"y", 0}, {"", 1}}},
      {"", {{"", 1}, {kUnset, 1}}},
      {"\n", {{"", 0}, {"", 1}}},
      // Every trailing CR and LF goes; an unterminated last line keeps its CR.
      {"a\r\r\n\nb\r", {{"a", 0}, {"", 0}, {"b\r", 0}, {"", 1}}},
      // Lines longer than one 128-byte read, and line feeds at the seams.
      {h200 + "\n" + t300, {{h200, 0}, {t300, 0}, {"", 1}}},
      {a127 + "\nb\n", {{a127, 0}, {"b", 0}, {"", 1}}},
      {a128 + "\n", {{a128, 0}, {"", 1}}},
      {std::string(1000, 'l') + "\r\n", {{std::string(1000, 'l'), 0}, {"", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.bytes));
    FilledPipe p(c.bytes);
    StreamPtr s(Stream_NewHandle(p.read_fd));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->type, HANDLE_STREAM);
    EXPECT_EQ(ReadN(s.get(), c.reads.size()), c.reads);
    s.reset();
    EXPECT_TRUE(IsOpen(p.read_fd)) << "the stream closed a descriptor it does not own";
  }
}

// The peer sends its bytes in pieces that split lines; the reader assembles
// them across several reads, blocking in between.
TEST_F(StreamTest, HandleStreamAssemblesLinesFromPiecesOfASocket) {
  int sv[2];
  // The writer's shutdown of its sending side gives the reader end of file while sv[1] stays open
  // until the end.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread writer([fd = sv[1]] {
    for (const char* piece : {"hel", "lo\nwor", "ld"}) {
      EXPECT_EQ(write(fd, piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    shutdown(fd, SHUT_WR);
  });
  StreamPtr s(Stream_NewHandle(sv[0]));
  ASSERT_NE(s, nullptr);
  // "hello" joins "hel" and "lo"; "world" joins "wor" and "ld" and ends, without a line feed, at
  // the shutdown.
  EXPECT_EQ(ReadN(s.get(), 3), (std::vector<Read>{{"hello", 0}, {"world", 0}, {"", 1}}));
  writer.join();
  close(sv[0]);
  close(sv[1]);
}

// Atomic because the handler runs on the reader thread while the test thread polls it.
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals++; }

// A signal that interrupts the blocking read does not end the stream.
TEST_F(StreamTest, HandleStreamRetriesAReadInterruptedByASignal) {
  g_signals = 0;
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: read fails with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  StreamPtr s(Stream_NewHandle(fds[0]));
  ASSERT_NE(s, nullptr);

  std::atomic<pid_t> tid{0};
  // eof starts at -1, so a read that never finished is visible in the comparison.
  Read result{"", -1};
  std::thread reader([&] {
    // The kernel thread id, needed for the /proc/self/task path below.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    StringPtr line = Own(kSentinel);
    EXPECT_EQ(Stream_ReadLine(s.get(), line.get()), ZOLT_ERR_OK);
    result = {Text(line.get()), Stream_IsEof(s.get())};
  });
  // Wait until the reader sleeps, which after publishing its id it only does
  // inside read().
  while (tid == 0) std::this_thread::yield();
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  auto state = [&] {
    std::ifstream in(stat);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state is the first character after the last ")"; rfind is used because the command name
    // inside the parentheses may itself hold ")".
    size_t paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() ? all[paren + 2] : '?';
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // State 'S' is an interruptible sleep; the wait is bounded at 30 seconds.
  while (state() != 'S' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(state(), 'S');
  ASSERT_EQ(pthread_kill(reader.native_handle(), SIGUSR1), 0);
  while (g_signals == 0) std::this_thread::yield();
  // Data is written only after the handler has run, so the line can arrive only through a read
  // retried after the EINTR.
  ASSERT_EQ(write(fds[1], "z\n", 2), 2);
  reader.join();
  EXPECT_EQ(result, (Read{"z", 0}));
  close(fds[0]);
  close(fds[1]);
  // The previous SIGUSR1 handler is put back for the tests that follow.
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(StreamTest, ReadersReportTheLineLength) {
  const std::string bytes = "ab\r\n\ncde";
  FILE* f = fopen(WriteFile("len", bytes).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  FilledPipe p(bytes);
  struct Kind {
    const char* name;
    Stream* stream;
    std::vector<int> lengths;
  };
  // The string and file readers count the CR ("ab\r" is 3) and the handle reader strips it (2);
  // the fourth read of each finds the end and reports 0.
  const Kind kinds[] = {
      {"string", Stream_NewString(bytes.c_str()), {3, 0, 3, 0}},
      {"file", Stream_NewFile(f), {3, 0, 3, 0}},
      {"handle", Stream_NewHandle(p.read_fd), {2, 0, 3, 0}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(k.stream, nullptr);
    for (int want : k.lengths) {
      StringPtr line = Own(kSentinel);
      int length = -1;
      // readLine is called through the stream's function pointer, the only way shown to reach the
      // length out-parameter.
      EXPECT_EQ(k.stream->readLine(k.stream, line.get(), &length), ZOLT_ERR_OK);
      EXPECT_EQ(length, want);
    }
    EXPECT_EQ(Stream_IsEof(k.stream), 1);
    Stream_Destroy(k.stream);
  }
  fclose(f);
}

TEST_F(StreamTest, GetLastLineCopiesTheLineLastReturned) {
  StreamPtr s(Stream_NewString("first\n"));
  ASSERT_NE(s, nullptr);
  StringPtr out = Own("old");
  EXPECT_EQ(Stream_GetLastLine(s.get(), out.get()), ZOLT_ERR_OK);
  // Before any read lastLine is unset, and the copy makes out unset too, replacing "old".
  EXPECT_EQ(Text(out.get()), kUnset) << "nothing read yet";

  StringPtr line = Own(nullptr);
  ASSERT_EQ(Stream_ReadLine(s.get(), line.get()), ZOLT_ERR_OK);
  EXPECT_EQ(Stream_GetLastLine(s.get(), out.get()), ZOLT_ERR_OK);
  EXPECT_EQ(Text(out.get()), "first");
  // The copy and lastLine each have a buffer of their own, apart from the caller's line.
  EXPECT_NE(out->string, line->string) << "a copy, not the caller's buffer";
  EXPECT_NE(s->lastLine->string, line->string);

  // At the end the reader leaves the line as it is: a set line is copied...
  StringPtr kept = Own("kept");
  // At the end the reader leaves "kept" as it is, and lastLine takes that text.
  ASSERT_EQ(Stream_ReadLine(s.get(), kept.get()), ZOLT_ERR_OK);
  ASSERT_EQ(Stream_IsEof(s.get()), 1);
  EXPECT_EQ(Stream_GetLastLine(s.get(), out.get()), ZOLT_ERR_OK);
  EXPECT_EQ(Text(out.get()), "kept");
  // ...and an unset one clears lastLine.
  StringPtr unset = Own(nullptr);
  ASSERT_EQ(Stream_ReadLine(s.get(), unset.get()), ZOLT_ERR_OK);
  EXPECT_EQ(Stream_GetLastLine(s.get(), out.get()), ZOLT_ERR_OK);
  EXPECT_EQ(Text(out.get()), kUnset);
}

TEST_F(StreamTest, LogicalLinesJoinBackslashContinuations) {
  struct Case {
    const char* text;
    std::vector<Read> reads;
  };
  // Lines are trimmed; a backslash with a line feed joins the next non-blank line with one space;
  // a backslash inside a line becomes a space, a run of them one space; inner runs of spaces stay.
  const Case cases[] = {
      {"a \\\n   \nb", {{"a b", 0}, {"", 1}}},
      {"x \\ y", {{"x y", 0}, {"", 1}}},
      {"  p  ", {{"p", 0}, {"", 1}}},
      {"\\\nq", {{"q", 0}, {"", 1}}},
      {"\nabc", {{"", 0}, {"abc", 0}, {"", 1}}},
      {"   \nabc", {{"", 0}, {"abc", 0}, {"", 1}}},
      {"a \\\n b\nc", {{"a b", 0}, {"c", 0}, {"", 1}}},
      {"\ta\t\\\n\n\t\n\tb\t", {{"a b", 0}, {"", 1}}},
      {"a\\b\\\\c", {{"a b c", 0}, {"", 1}}},
      {"one  two \\\nthree", {{"one  two three", 0}, {"", 1}}},
      // A continuation at the very end: the stream ends with the line.
      {"a \\", {{"a", 1}}},
      {"a \\\n\n  \n", {{"a", 1}}},
      {"", {{"", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.text));
    StreamPtr s(Stream_NewString(c.text));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReadLogicalN(s.get(), c.reads.size()), c.reads);
  }
  // Over a descriptor, whose last line arrives unterminated.
  FilledPipe p("a \\\n  \n b \\\nc");
  StreamPtr h(Stream_NewHandle(p.read_fd));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ReadLogicalN(h.get(), 2), (std::vector<Read>{{"a b c", 0}, {"", 1}}));
}

TEST_F(StreamTest, MisuseIsReportedWithTheCheckText) {
  FILE* f = fopen(WriteFile("misuse", "line\n").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  FilledPipe p("line\n");
  // no_file holds no FILE, and zero_handle uses descriptor 0, which the handle check rejects.
  StreamPtr str(Stream_NewString("line\n")), file(Stream_NewFile(f)),
      handle(Stream_NewHandle(p.read_fd)), no_file(Stream_NewFile(nullptr)),
      zero_handle(Stream_NewHandle(0));
  ASSERT_TRUE(str && file && handle && no_file && zero_handle);
  // Left unset throughout, so any case that wrote to it fails the check below.
  StringPtr line = Own(nullptr);
  int length = 0;
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* check;
  };
  const Case cases[] = {
      {"ReadLine of null", [&] { return Stream_ReadLine(nullptr, line.get()); }, "stream != NULL"},
      {"GetLastLine of null", [&] { return Stream_GetLastLine(nullptr, line.get()); },
       "stream != NULL"},
      {"ReadLogicalLine of null", [&] { return Stream_ReadLogicalLine(nullptr, line.get()); },
       "stream != NULL"},
      {"file stream without a FILE", [&] { return Stream_ReadLine(no_file.get(), line.get()); },
       "stream->file != NULL"},
      {"handle stream on descriptor 0",
       [&] { return Stream_ReadLine(zero_handle.get(), line.get()); }, "stream->handle != 0"},
      {"string stream without its text",
       [&] {
         // The text is removed only for this call and put back, so the stream still reads and
         // destroys normally afterwards.
         String* text = str->string;
         str->string = nullptr;
         int status = Stream_ReadLine(str.get(), line.get());
         str->string = text;
         return status;
       },
       "stream->string != NULL"},
      {"stream of no kind",
       [&] {
         // Type 0 matches no kind; the check logged reads just "0".
         str->type = 0;
         int status = Stream_ReadLine(str.get(), line.get());
         str->type = STRING_STREAM;
         return status;
       },
       "0"},
      {"text reader on a file stream",
       [&] { return str->readLine(file.get(), line.get(), &length); },
       "stream->type == STRING_STREAM"},
      {"file reader on a handle stream",
       [&] { return file->readLine(handle.get(), line.get(), &length); },
       "stream->type == FILE_STREAM"},
      {"handle reader on a text stream",
       [&] { return handle->readLine(str.get(), line.get(), &length); },
       "stream->type == HANDLE_STREAM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
    std::vector<std::string> log = TakeLog();
    // The assertion line and the empty line its own line feed leaves.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(IsAssertion(log, 0, c.check));
    EXPECT_EQ(Text(line.get()), kUnset) << "the line was touched";
  }
  // None of the misuse moved the streams: each still reads its first line.
  for (Stream* s : {str.get(), file.get(), handle.get()}) {
    // Stream_Validate reports 1 for each stream after the misuse.
    EXPECT_EQ(Stream_Validate(s), 1);
    EXPECT_EQ(ReadN(s, 1), (std::vector<Read>{{"line", 0}}));
  }
  // Destroying null logs the same check instead of acting on it.
  Stream_Destroy(nullptr);
  std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(IsAssertion(log, 0, "stream != NULL"));
  fclose(f);
}

TEST_F(StreamTest, HandlesCloseWhatTheyOwn) {
  // A FileHandle closes its FILE, flushing what was written.
  const std::string path = dir_ + "/owned";
  FileHandle* fh = FileHandle_New(path.c_str(), "w");
  ASSERT_NE(fh, nullptr);
  ASSERT_NE(fh->file, nullptr);
  EXPECT_STREQ(fh->ftbl->typeName, "FileHandle");
  int file_fd = fileno(fh->file);
  // Buffered by stdio, so the text reaches the file only if destroying the handle flushes and
  // closes it.
  fputs("flushed", fh->file);
  FileHandle_Destroy(fh);
  EXPECT_FALSE(IsOpen(file_fd));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "flushed");

  // A failed open still yields a handle, with no FILE.
  FileHandle* missing = FileHandle_New((dir_ + "/no/such/file").c_str(), "r");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->file, nullptr);
  FileHandle_Destroy(missing);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  StreamHandle* sh = StreamHandle_New(fds[0]);
  ASSERT_NE(sh, nullptr);
  EXPECT_STREQ(sh->ftbl->typeName, "StreamHandle");
  EXPECT_EQ(sh->fd, fds[0]);
  // The handle closes the descriptor it was given and leaves the other end of the pipe open.
  StreamHandle_Destroy(sh);
  EXPECT_FALSE(IsOpen(fds[0]));
  EXPECT_TRUE(IsOpen(fds[1]));

  // A negative descriptor is not closed.
  StreamHandle* none = StreamHandle_New(-1);
  ASSERT_NE(none, nullptr);
  StreamHandle_Destroy(none);

  // On a cleanup list, both die with the list.
  ObjectVector* cleanup = nullptr;
  // The list starts null; CleanupList_Add creates it through the pointer to it and returns the
  // object added.
  auto* listed_file =
      static_cast<FileHandle*>(CleanupList_Add(&cleanup, FileHandle_New(path.c_str(), "r")));
  ASSERT_NE(listed_file, nullptr);
  ASSERT_NE(listed_file->file, nullptr);
  int listed_fd = fileno(listed_file->file);
  ASSERT_NE(CleanupList_Add(&cleanup, StreamHandle_New(fds[1])), nullptr);
  // Destroying the list through its table closes the file and fds[1] with it.
  cleanup->ftbl->Destroy(cleanup);
  EXPECT_FALSE(IsOpen(listed_fd));
  EXPECT_FALSE(IsOpen(fds[1]));

  // Each null destroy logs one "s!=NULL" assertion plus its empty line, four lines in all.
  FileHandle_Destroy(nullptr);
  StreamHandle_Destroy(nullptr);
  std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(IsAssertion(log, 0, "s!=NULL"));
  EXPECT_TRUE(IsAssertion(log, 2, "s!=NULL"));
}

TEST_F(StreamTest, ConstructorsReportAllocationFailure) {
  FilledPipe p("");
  struct Case {
    const char* what;
    std::function<void*()> make;
    const char* line;
  };
  const Case cases[] = {
      {"Stream_NewString", [] { return Stream_NewString("text"); },
       "Unable to allocate Stream stream"},
      {"Stream_NewFile", [] { return Stream_NewFile(stdin); }, "Unable to allocate Stream stream"},
      {"Stream_NewHandle", [&] { return Stream_NewHandle(p.read_fd); },
       "Unable to allocate Stream stream"},
      {"FileHandle_New", [this] { return FileHandle_New((dir_ + "/x").c_str(), "w"); },
       "Unable to allocate FileHandle s"},
      {"StreamHandle_New", [&] { return StreamHandle_New(p.read_fd); },
       "Unable to allocate StreamHandle s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Failing the first allocation makes each constructor return null and log one line naming what
    // it could not allocate.
    zolt::AllocTest_FailAt(1);
    EXPECT_EQ(c.make(), nullptr);
    EXPECT_TRUE(zolt::AllocTest_Fired());
    zolt::AllocTest_FailAt(0);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{c.line});
  }
  // FileHandle_New must not have created the file when its allocation failed.
  EXPECT_FALSE(fs::exists(dir_ + "/x")) << "the file was opened though the handle was not made";
  EXPECT_TRUE(IsOpen(p.read_fd));
}

// Fails each allocation in turn: every run reports its failure as -2 or
// null and leaks nothing.
TEST_F(StreamTest, OutOfMemoryWhileBuildingAndReading) {
  // Longer than the handle stream's 128-byte read, so the logical line spans several reads.
  const std::string long_line(300, 'w');
  struct Case {
    const char* what;
    std::function<std::string()> run;  // the outcome of one walked run
    std::string success;
    std::string failure;
  };
  const Case cases[] = {
      {"Stream_NewString",
       [] {
         Stream* s = Stream_NewString("abc\ndef");
         if (s == nullptr) return std::string("null");
         std::string text = Text(s->string);
         Stream_Destroy(s);
         return text;
       },
       "abc\ndef", "null"},
      {"ReadLogicalLine over a descriptor",
       [&] {
         FilledPipe p(long_line + " \\\n  \\\n b\\ c\r\nnext\n");
         Stream* s = Stream_NewHandle(p.read_fd);
         if (s == nullptr) return std::string("null");
         String* out = String_New();
         std::string outcome = "null";
         if (out != nullptr) {
           int status = Stream_ReadLogicalLine(s, out);
           outcome = status == ZOLT_ERR_OK ? Text(out) : "status " + std::to_string(status);
           String_Destroy(out);
         }
         Stream_Destroy(s);
         return outcome;
       },
       long_line + " b c", "status -2"},
  };
  for (const Case& c : cases) {
    // Each case walks n upward until a run completes with no injection fired; 500 bounds the walk.
    for (uint64_t n = 1;; n++) {
      SCOPED_TRACE(testing::Message() << c.what << ", failing allocation " << n);
      // Tracking is on for the whole run, and every object the run makes is destroyed inside it,
      // so no block may remain live.
      zolt::AllocTest_Track(true);
      testing::internal::CaptureStderr();
      // Injection is armed last, so the capture and tracking setup above are not counted among the
      // failing allocations.
      zolt::AllocTest_FailAt(n);
      std::string outcome = c.run();
      bool fired = zolt::AllocTest_Fired();
      zolt::AllocTest_FailAt(0);
      std::string err = testing::internal::GetCapturedStderr();
      // Checked only after FailAt(0), and this holds for the runs that fail as much as for the one
      // that succeeds.
      EXPECT_EQ(zolt::AllocTest_LiveBlocks(), 0) << "blocks leaked or freed twice";
      if (!fired) {
        EXPECT_EQ(outcome, c.success);
        EXPECT_EQ(err, "");
        break;
      }
      // A failure where the stream itself was not made shows as null.
      if (outcome != "null") {
        EXPECT_EQ(outcome, c.failure);
      }
      std::vector<std::string> log = TakeLog();
      // A failed run may leave at most one line in the log, and any line it leaves must be one of
      // the allocation-failure messages.
      EXPECT_LE(log.size(), 1u);
      for (const std::string& line : log) EXPECT_TRUE(IsAllocationFailureLine(line)) << line;
      EXPECT_TRUE(err.empty() || err == "ERROR: malloc failed!\n") << err;
      ASSERT_LT(n, 500u);
    }
  }
}

}  // namespace
