// SPDX-License-Identifier: MIT
// Out-of-memory walks over the text, path and stream operations, the small
// transport helpers and a set's AddAll.  Each walk compares every run that
// failed an allocation with the run that failed none (ExpectWholeOrFailed),
// whose outcome is written out here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "oom_walk.h"
#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

using oom::Op;
using oom::StatusText;

// There are three outcomes: a null pointer, a String that is not set, or the quoted text. The text
// is built from ps->length, so embedded zero bytes are kept.
std::string Text(const String* ps) {
  if (ps == nullptr) return "null";
  if (!String_IsSet(ps)) return "unset";
  return "\"" + std::string(ps->string, ps->length) + "\"";
}

// The tests use dir_ and WalkOp from oom::WalkTest, where WalkOp takes an operation and the
// outcome of the run that failed no allocation.
class TextOomTest : public oom::WalkTest {
 protected:
  // Walks `call` on Strings made fresh for each run from `inputs`; the
  // outcome is the status and every String's text afterwards.
  void WalkOnStrings(const std::vector<const char*>& inputs,
                     const std::function<int(std::vector<String*>&)>& call,
                     const std::string& success) {
    // The strings vector is reused across runs; release empties it, so each prepare builds a fresh
    // set. A nullptr input gives an empty String_New to serve as an output.
    std::vector<String*> strings;
    int status = 0;
    WalkOp({.prepare =
                [&] {
                  for (const char* text : inputs) {
                    strings.push_back(text == nullptr ? String_New() : String_NewFrom(text));
                  }
                },
            .run = [&] { status = call(strings); },
            .outcome =
                [&] {
                  std::string out = StatusText(status) + ";";
                  for (const String* s : strings) out += " " + Text(s);
                  return out;
                },
            .release =
                [&] {
                  // Every status, whether OK or not, goes to Error_Discard before it is zeroed.
                  // ErrorsTheyReport shows that a status can name an Error found with
                  // Error_Lookup.
                  Error_Discard(status);
                  status = 0;
                  for (String* s : strings) String_Destroy(s);
                  strings.clear();
                }},
           success);
  }
};

TEST_F(TextOomTest, StringOperations) {
  SCOPED_TRACE("String_SplitAt");
  // Splits at '=' into s[1] and s[2] and leaves s[0] unchanged.
  WalkOnStrings(
      {"key=value", nullptr, nullptr},
      [](std::vector<String*>& s) { return String_SplitAt(s[0], '=', s[1], s[2]); },
      "OK; \"key=value\" \"key\" \"value\"");
  SCOPED_TRACE("String_WrapWidth");
  // With width 10, "one two three" would be 13 characters, so the first line stops at "one two"
  // (7). "four five" (9) fits. Lines are joined by CRLF.
  WalkOnStrings(
      {"one two three four five six"},
      [](std::vector<String*>& s) { return String_WrapWidth(s[0], 10); },
      "OK; \"one two\r\nthree\r\nfour five\r\nsix\"");
  SCOPED_TRACE("Path_Parent");
  WalkOnStrings(
      {nullptr}, [](std::vector<String*>& s) { return Path_Parent("/a/b/c", s[0]); },
      "OK; \"/a/b\"");
  SCOPED_TRACE("Path_Resolve");
  WalkOnStrings(
      {nullptr}, [](std::vector<String*>& s) { return Path_Resolve(s[0], "c.txt", "/a/b/"); },
      "OK; \"/a/b/c.txt\"");
  SCOPED_TRACE("Net_AddressToText");
  WalkOnStrings(
      {nullptr},
      [](std::vector<String*>& s) {
        // Four address bytes are formatted as dotted decimal text.
        const uint8_t address[4] = {127, 0, 0, 1};
        return Net_AddressToText(address, s[0]);
      },
      "OK; \"127.0.0.1\"");
  SCOPED_TRACE("Hex64_Format");
  // The expected text comes from one call made outside any walk. The cast wraps i*37 modulo 256.
  uint8_t bytes[ZOLT_SIG_LEN];
  std::string hex;
  for (int i = 0; i < ZOLT_SIG_LEN; i++) bytes[i] = static_cast<uint8_t>(i * 37);
  {
    String* clean = String_NewFrom("sig=");
    ASSERT_EQ(Hex64_Format(clean, bytes), ZOLT_ERR_OK);
    hex = Text(clean);
    String_Destroy(clean);
  }
  // This is 2 quotes, plus the 4 characters of "sig=", plus 160 hex digits appended after the
  // existing text.
  ASSERT_EQ(hex.size(), 2u + 4 + 160);
  WalkOnStrings(
      {"sig="}, [&](std::vector<String*>& s) { return Hex64_Format(s[0], bytes); }, "OK; " + hex);
}

TEST_F(TextOomTest, StringJoin) {
  ObjectVector* parts = nullptr;
  String* out = nullptr;
  int status = 0;
  WalkOp({.prepare =
              [&] {
                parts = Vector_NewOwning();
                // Each part is a fresh String, and parts is rebuilt for every run.
                for (const char* part : {"a", "bb", "ccc"}) {
                  ASSERT_NE(Vector_Append(parts, String_NewFrom(part)), nullptr);
                }
                out = String_New();
              },
          .run = [&] { status = String_Join(parts, ", ", out); },
          .outcome = [&] { return StatusText(status) + "; " + Text(out); },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                Vector_Free(parts);
                String_Destroy(out);
              }},
         "OK; \"a, bb, ccc\"");
}

// Each reader on a text in memory and, for the physical lines, on a file.
TEST_F(TextOomTest, StreamReaders) {
  const std::string path = dir_ + "/lines.txt";
  // The second line ends with a backslash and a newline. ReadLogicalLine joins it with the next
  // line, dropping that line's leading spaces ("second part"), while the stream's last line stays
  // the raw "   part".
  const char kLines[] = "first line\nsecond \\\n   part\nthird\n";
  FILE* written = fopen(path.c_str(), "w");
  ASSERT_NE(written, nullptr);
  fputs(kLines, written);
  fclose(written);

  const struct {
    const char* name;
    bool file;
    bool read_first;  // the first line is read before the run
    int (*read)(Stream*, String*);
    const char* success;
  } cases[] = {
      {"ReadLine on a string", false, false, Stream_ReadLine,
       "OK; \"first line\", last \"first line\""},
      {"ReadLine on a file", true, false, Stream_ReadLine,
       "OK; \"first line\", last \"first line\""},
      {"ReadLogicalLine on a string", false, true, Stream_ReadLogicalLine,
       "OK; \"second part\", last \"   part\""},
      {"GetLastLine", false, true,
       [](Stream* s, String* line) { return Stream_GetLastLine(s, line); },
       "OK; \"first line\", last \"first line\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* file = nullptr;
    Stream* stream = nullptr;
    String* line = nullptr;
    int status = 0;
    WalkOp({.prepare =
                [&] {
                  // The file case opens the file again in every prepare, and release closes it.
                  if (c.file) {
                    file = fopen(path.c_str(), "r");
                    stream = Stream_NewFile(file);
                  } else {
                    stream = Stream_NewString(kLines);
                  }
                  ASSERT_NE(stream, nullptr);
                  if (c.read_first) {
                    String* first = String_New();
                    ASSERT_EQ(Stream_ReadLine(stream, first), ZOLT_ERR_OK);
                    String_Destroy(first);
                  }
                  line = String_New();
                },
            .run = [&] { status = c.read(stream, line); },
            .outcome =
                [&] {
                  // The outcome also reads the stream's last line. If that read fails, its status
                  // is reported in place of the text.
                  String* last = String_New();
                  const int got = Stream_GetLastLine(stream, last);
                  std::string out = StatusText(status) + "; " + Text(line) + ", last " +
                                    (got == ZOLT_ERR_OK ? Text(last) : StatusText(got));
                  String_Destroy(last);
                  return out;
                },
            .release =
                [&] {
                  Error_Discard(status);
                  status = 0;
                  String_Destroy(line);
                  Stream_Destroy(stream);
                  if (file != nullptr) fclose(file);
                  file = nullptr;
                }},
           c.success);
  }
}

TEST_F(TextOomTest, SmallTransportRecords) {
  SCOPED_TRACE("Socket_New");
  Socket* s = nullptr;
  // There are three results: no record, a record with a descriptor, or a record whose fd is
  // negative.
  WalkOp({.run = [&] { s = Socket_New(AF_INET, SOCK_STREAM, 0); },
          .outcome = [&] { return s == nullptr ? "null"
                                  : s->fd >= 0 ? "a socket"
                                               : "no fd"; },
          .release =
              [&] {
                if (s != nullptr) Socket_Destroy(s);
                s = nullptr;
              }},
         "a socket");

  SCOPED_TRACE("LinkSocket_SetPeerName");
  LinkSocket* ls = nullptr;
  int status = 0;
  WalkOp({.prepare = [&] { ls = LinkSocket_New(-1); },
          .run = [&] { status = LinkSocket_SetPeerName(ls, "peer.example.test"); },
          .outcome = [&] { return StatusText(status) + "; " + Text(ls->peerName); },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                LinkSocket_Free(ls);
              }},
         "OK; \"peer.example.test\"");
}

TEST_F(TextOomTest, SplitWrapAndList) {
  ObjectVector* out = nullptr;
  String* text = nullptr;
  int status = 0;
  // Shared by String_Split and Dir_List, this lists the status and then each String in the output
  // vector in index order.
  auto listed = [&] {
    std::string got = StatusText(status) + ";";
    for (int64_t i = 0; i < Vector_Length(out); i++) {
      got += " " + Text(static_cast<String*>(Vector_GetAt(out, i)));
    }
    return got;
  };
  SCOPED_TRACE("String_Split");
  // The empty field between the two commas of "a,,bc" is kept as "".
  WalkOp({.prepare = [&] { out = Vector_NewOwning(); },
          .run = [&] { status = String_Split("a,,bc", ',', out); },
          .outcome = listed,
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                Vector_Free(out);
              }},
         "OK; \"a\" \"\" \"bc\"");

  SCOPED_TRACE("Dir_List");
  const std::string listed_dir = dir_ + "/listed";
  // The directory and its two files are made once; the runs only list them.
  ASSERT_EQ(mkdir(listed_dir.c_str(), 0700), 0);
  for (const char* name : {"one", "two"}) {
    FILE* f = fopen((listed_dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  WalkOp({.prepare = [&] { out = Vector_NewOwning(); },
          .run = [&] { status = Dir_List(listed_dir.c_str(), out); },
          .outcome =
              [&] {
                // Sorting makes the expected order independent of the order in which the directory
                // yields its entries.
                Vector_Sort(out);
                return listed();
              },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                Vector_Free(out);
              }},
         "OK; \"one\" \"two\"");

  SCOPED_TRACE("String_Wrap");
  // The result wraps the text onto three CRLF-separated lines and starts each continuation line
  // with the "> " prefix.
  WalkOp({.prepare = [&] { text = String_NewFrom("alpha beta gamma delta"); },
          .run = [&] { status = String_Wrap(text, 12, 8, "> "); },
          .outcome = [&] { return StatusText(status) + "; " + Text(text); },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                String_Destroy(text);
              }},
         "OK; \"alpha beta\r\n> gamma\r\n> delta\"");
}

// The constructors of streams and handles, and the signature reader on a
// stream.
TEST_F(TextOomTest, StreamsAndHandles) {
  const std::string path = dir_ + "/sig.txt";
  std::string hex;
  {
    uint8_t bytes[ZOLT_SIG_LEN];
    // The signature file holds the hex text of bytes 255 - i plus a newline, and hex keeps that
    // text for comparison.
    for (int i = 0; i < ZOLT_SIG_LEN; i++) bytes[i] = static_cast<uint8_t>(255 - i);
    String* clean = String_New();
    ASSERT_EQ(Hex64_Format(clean, bytes), ZOLT_ERR_OK);
    hex = clean->string;
    String_Destroy(clean);
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs((hex + "\n").c_str(), f);
    fclose(f);
  }
  FILE* file = nullptr;
  // A single duplicate of descriptor 2 serves every Stream_NewHandle run and is closed after the
  // loop.
  const int fd = dup(2);
  ASSERT_GE(fd, 0);
  const struct {
    const char* name;
    // make returns void* so that one table can hold constructors of different types, and destroy
    // casts the pointer back to its own type.
    std::function<void*()> make;
    std::function<void(void*)> destroy;
  } cases[] = {
      {"Stream_NewString", [] { return static_cast<void*>(Stream_NewString("text")); },
       [](void* p) { Stream_Destroy(static_cast<Stream*>(p)); }},
      {"Stream_NewFile", [&] { return static_cast<void*>(Stream_NewFile(file)); },
       [](void* p) { Stream_Destroy(static_cast<Stream*>(p)); }},
      {"Stream_NewHandle", [&] { return static_cast<void*>(Stream_NewHandle(fd)); },
       [](void* p) { Stream_Destroy(static_cast<Stream*>(p)); }},
      {"FileHandle_New", [&] { return static_cast<void*>(FileHandle_New(path.c_str(), "r")); },
       [](void* p) { FileHandle_Destroy(static_cast<FileHandle*>(p)); }},
      {"StreamHandle_New", [] { return static_cast<void*>(StreamHandle_New(-1)); },
       [](void* p) { StreamHandle_Destroy(static_cast<StreamHandle*>(p)); }},
      {"Signature_New", [] { return static_cast<void*>(Signature_New(ZOLT_SIGNATURE_TRANSPORT)); },
       [](void* p) { Signature_Destroy(static_cast<Signature*>(p)); }},
      {"LinkSocket_New", [] { return static_cast<void*>(LinkSocket_New(-1)); },
       [](void* p) { LinkSocket_Free(static_cast<LinkSocket*>(p)); }},
      {"NetError_Create", [] { return static_cast<void*>(NetError_Create(ECONNRESET, "recv")); },
       [](void* p) { Error_Destroy(static_cast<Error*>(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* made = nullptr;
    // The file is opened in every prepare and closed in every release, even for cases that never
    // use it.
    WalkOp({.prepare = [&] { file = fopen(path.c_str(), "r"); },
            .run = [&] { made = c.make(); },
            .outcome = [&] { return made == nullptr ? "null" : "made"; },
            .release =
                [&] {
                  if (made != nullptr) c.destroy(made);
                  made = nullptr;
                  fclose(file);
                }},
           "made");
  }
  close(fd);

  SCOPED_TRACE("Hex64_Parse");
  Stream* stream = nullptr;
  uint8_t parsed[ZOLT_SIG_LEN];
  int status = 0;
  WalkOp({.prepare =
              [&] {
                file = fopen(path.c_str(), "r");
                stream = Stream_NewFile(file);
              },
          .run = [&] { status = Hex64_Parse(stream, parsed); },
          .outcome =
              [&] {
                String* again = String_New();
                std::string out = StatusText(status) + "; ";
                // The parsed bytes are formatted back to hex and compared with the text written to
                // the file.
                if (status == 0 && Hex64_Format(again, parsed) == ZOLT_ERR_OK) {
                  out += again->string == hex ? "the bytes written" : "other bytes";
                }
                String_Destroy(again);
                return out;
              },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                Stream_Destroy(stream);
                fclose(file);
              }},
         "OK; the bytes written");
}

// Operations that allocate only the error they report, walked on the way to
// that error: the whole result is the error itself.
TEST_F(TextOomTest, ErrorsTheyReport) {
  // This is a directory descriptor, shared by all cases and closed once at the end.
  const int dir_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const struct {
    const char* name;
    std::function<int(LinkSocket*)> call;
  } cases[] = {
      {"Date_MonthFromName", [](LinkSocket*) { return Date_MonthFromName("Smarch"); }},
      {"CodeName_SetSymbol",
       [](LinkSocket*) {
         uint64_t code = 0;
         return CodeName_SetSymbol(&code, 99, 1);
       }},
      // Neither a socket nor readable: each system call fails for real.
      {"LinkSocket_SetKeepAlive", [](LinkSocket* ls) { return LinkSocket_SetKeepAlive(ls, 10); }},
      {"safe_read",
       [](LinkSocket* ls) {
         char buffer[8];
         return safe_read(ls, buffer, 4, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSocket* ls = nullptr;
    int status = 0;
    auto outcome = [&] {
      const Error* e = Error_Lookup(status);
      return e == nullptr ? StatusText(status) + ";" : "error " + std::string(e->message->string);
    };
    auto prepare = [&] {
      ls = LinkSocket_New(-1);
      ls->sock = dir_fd;  // borrowed: given back before the record is freed
    };
    auto release = [&] {
      Error_Discard(status);
      status = 0;
      ls->sock = -1;
      LinkSocket_Free(ls);
    };
    // The whole outcome comes from one plain run outside the walk. It must begin with "error ",
    // and it then becomes the expected result for every walked run.
    prepare();
    status = c.call(ls);
    const std::string whole = outcome();
    // rfind with start position 0 checks only for a prefix, so 0 means the outcome starts with
    // "error ".
    ASSERT_EQ(whole.rfind("error ", 0), 0u) << whole;
    release();
    WalkOp({.prepare = prepare,
            .run = [&] { status = c.call(ls); },
            .outcome = outcome,
            .release = release},
           whole);
  }
  close(dir_fd);
}

// A test element whose Hash is its own field.
struct Key {
  const FunctionTable* ftbl;
  int32_t id;
};
void DestroyKey(void*) {}
// The hash is the id, so the twelve keys have the distinct hashes 0 to 11.
int32_t HashKey(const void* obj) { return static_cast<const Key*>(obj)->id; }
int EqualIds(const void* probe, const void* element) {
  return static_cast<const Key*>(probe)->id == static_cast<const Key*>(element)->id;
}
constexpr FunctionTable kKeyType = {sizeof(Key), "Key", DestroyKey, EqualIds, nullptr, HashKey};

// Enough elements that the set doubles on the way.
TEST_F(TextOomTest, ObjectSetAddAll) {
  std::vector<Key> keys;
  for (int32_t i = 0; i < 12; i++) keys.push_back(Key{&kKeyType, i});
  ObjectSet* set = nullptr;
  ObjectVector* v = nullptr;
  int status = 0;
  auto found = [&] {
    int n = 0;
    // A key counts only when Find returns that same address, so a different element with an equal
    // id would not count.
    for (Key& k : keys) n += ObjectSet_Find(set, &k) == &k ? 1 : 0;
    return std::to_string(n) + " found";
  };
  WalkOp({.prepare =
              [&] {
                set = ObjectSet_New();
                v = Vector_New();
                ASSERT_NE(set, nullptr);
                ASSERT_NE(v, nullptr);
                for (Key& k : keys) ASSERT_NE(Vector_Append(v, &k), nullptr);
              },
          .run = [&] { status = ObjectSet_AddAll(set, v); },
          .outcome = [&] { return StatusText(status) + "; " + found(); },
          .after =
              [&](bool failed) {
                // What was added stays; adding all again completes the set.
                if (!failed) return;
                // After a failed run, the keys already added stay in the set. Adding all twelve
                // again must succeed despite those duplicates and leave all twelve findable.
                EXPECT_EQ(ObjectSet_AddAll(set, v), ZOLT_ERR_OK);
                EXPECT_EQ(found(), "12 found");
              },
          .release =
              [&] {
                Error_Discard(status);
                status = 0;
                ObjectSet_Free(set);
                Vector_Free(v);
              }},
         "OK; 12 found");
}

}  // namespace
