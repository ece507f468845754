// SPDX-License-Identifier: MIT
// Every exported function, classified: walked by an out-of-memory walk (the
// test is named, and must exist in this binary), reached only through
// another operation that a walk covers, or allocating nothing of the
// library's.  An export missing from the table, or a row for a name that is
// no longer exported, fails the check, so a new public operation cannot slip
// past the walks unnoticed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "util/alloc.h"
#include "zolt/zolt.h"

namespace {

// Sorts every exported name into one of three classes, and each class decides what the listing
// test requires of its row. kWalked and kThrough rows must name a test registered in this binary.
// kThrough and kNone rows must give a non-empty reason. The second test also runs each kNone row
// under an armed allocator.
enum class Kind {
  kWalked,   // a walk calls it directly
  kThrough,  // it allocates only by calling what `walk` covers
  kNone,     // it allocates nothing through the library's allocator
};

// One classification per exported name. The table is keyed by name, so two rows with the same name
// fail the first test. A name must also appear in the exported list, or the reverse check fails.
struct Row {
  // Must match an entry of exported_symbols.txt exactly, byte for byte. For kNone rows it must
  // also match a probe name in the second test.
  const char* name;
  Kind kind;
  const char* walk;  // "Suite.Test" for kWalked and kThrough
  // Ignored for kWalked rows, which pass "". An empty string here fails the check for kThrough and
  // kNone rows.
  const char* why;   // for kThrough and kNone
};

// One-letter aliases keep each table row on one line. They are only shorthands for the enum
// values.
constexpr Kind W = Kind::kWalked;
constexpr Kind T = Kind::kThrough;
constexpr Kind N = Kind::kNone;

// Reasons shared by many rows.
constexpr char kError[] = "allocates only the error it registers (Error_Register)";
// Rows that use this reason point their walk at OomTest.LogWrite, which covers the line-writing
// path they reach.
constexpr char kLine[] = "allocates only a log line it writes (Log_Write)";
// The remaining shared reasons are used by kNone rows. They only describe the row; the second test
// checks the claim by running the call.
constexpr char kFrees[] = "frees or closes";
constexpr char kReads[] = "reads fields or compares";
constexpr char kSync[] = "platform synchronisation, no library block";
constexpr char kSets[] = "sets a field or a global";

// Kept sorted by name for reading only. Neither test depends on the order, because the first test
// indexes the rows through a std::map and the second looks names up in a map of probe results.
const Row kRows[] = {
    {"Assert_Fail", T, "OomTest.LogWrite", kLine},
    {"CleanupList_Add", W, "OomTest.CleanupListAdd", ""},
    {"CodeName_Copy", W, "DateCodeNameOomTest.CodeNameConstructors", ""},
    {"CodeName_Equal", N, "", kReads},
    {"CodeName_Free", N, "", kFrees},
    {"CodeName_FromCode", W, "DateCodeNameOomTest.CodeNameConstructors", ""},
    {"CodeName_FromString", W, "DateCodeNameOomTest.CodeNameConstructors", ""},
    {"CodeName_GetSymbol", N, "", kReads},
    {"CodeName_New", W, "DateCodeNameOomTest.CodeNameConstructors", ""},
    {"CodeName_SetSymbol", W, "TextOomTest.ErrorsTheyReport", ""},
    {"CodeName_ToString", W, "DateCodeNameOomTest.CodeNameToString", ""},
    {"Condition_Destroy", N, "", kSync},
    {"Condition_Init", N, "", kSync},
    {"Condition_Signal", N, "", kSync},
    {"Condition_TimedWait", N, "", kSync},
    {"Condition_Wait", N, "", kSync},
    {"Counter_Decrement", N, "", kSync},
    {"Counter_Destroy", N, "", kSync},
    {"Counter_GetValue", N, "", kSync},
    {"Counter_Increment", N, "", kSync},
    {"Counter_Init", N, "", kSync},
    {"Date_CurrentYear", N, "", "reads the clock"},
    {"Date_Format", W, "DateCodeNameOomTest.DateFormat", ""},
    {"Date_FormatToday", W, "DateCodeNameOomTest.DateFormatToday", ""},
    {"Date_MonthFromName", W, "TextOomTest.ErrorsTheyReport", ""},
    {"Date_MonthName", W, "DateCodeNameOomTest.DateMonthName", ""},
    {"Date_Parse", W, "DateCodeNameOomTest.DateParse", ""},
    {"Date_YearOf", N, "", kReads},
    {"Dir_List", W, "TextOomTest.SplitWrapAndList", ""},
    {"ErrorStore_Count", N, "", kReads},
    {"ErrorStore_Free", N, "", kFrees},
    {"ErrorStore_Get", N, "", kReads},
    {"ErrorStore_Init", N, "", kSync},
    {"Error_Combine", N, "", "keeps one of two registered errors, discards the other"},
    {"Error_CreateFriendly", W, "OomTest.ErrorCreate", ""},
    {"Error_CreateInternal", W, "OomTest.ErrorCreate", ""},
    {"Error_Describe", W, "DescribeOomTest.ErrorReference", ""},
    {"Error_Destroy", N, "", kFrees},
    {"Error_Discard", N, "", kFrees},
    {"Error_IsError", N, "", kReads},
    {"Error_Lookup", N, "", kReads},
    {"Error_Register", W, "OomTest.ErrorRegister", ""},
    {"Error_Release", N, "", "takes an error out of the store"},
    {"Error_Trace", T, "OomTest.LogWrite", kLine},
    {"EventObject_Equal", N, "", kReads},
    {"EventObject_Free", N, "", kFrees},
    {"EventObject_New", W, "OomTest.EventObjectNew", ""},
    {"Event_Destroy", N, "", kSync},
    {"Event_Init", N, "", kSync},
    {"Event_Set", N, "", kSync},
    {"Event_TimedWait", N, "", kSync},
    {"Event_Wait", N, "", kSync},
    {"FileHandle_Destroy", N, "", kFrees},
    {"FileHandle_New", W, "TextOomTest.StreamsAndHandles", ""},
    {"Hex64_Format", W, "TextOomTest.StringOperations", ""},
    {"Hex64_Parse", W, "TextOomTest.StreamsAndHandles", ""},
    {"LinkSocket_Close", T, "OomTest.LogWrite", "frees; a trace line at the debug threshold"},
    {"LinkSocket_Connect", W, "NetOomTest.LinkSocketOpenAndConnect", ""},
    {"LinkSocket_Free", N, "", kFrees},
    {"LinkSocket_InitTls", W, "NetOomTest.LinkSocketInitTls", ""},
    {"LinkSocket_InitTlsUnlocked", W, "NetOomTest.LinkSocketInitTls", ""},
    {"LinkSocket_New", W, "TextOomTest.StreamsAndHandles", ""},
    {"LinkSocket_Open", W, "NetOomTest.LinkSocketOpenAndConnect", ""},
    {"LinkSocket_PeerIdentity", W, "NetOomTest.PeerIdentity", ""},
    {"LinkSocket_Poll", T, "OomTest.ErrorRegister", kError},
    {"LinkSocket_ReadPacket", W, "NetOomTest.PacketReceiveAndRead", ""},
    {"LinkSocket_Receive", W, "NetOomTest.PacketReceiveAndRead", ""},
    {"LinkSocket_ReceiveReply", W, "NetOomTest.ErrorReplies", ""},
    {"LinkSocket_Send", W, "NetOomTest.PacketSendAndWrite", ""},
    {"LinkSocket_SendError", W, "NetOomTest.ErrorReplies", ""},
    {"LinkSocket_SetKeepAlive", W, "TextOomTest.ErrorsTheyReport", ""},
    {"LinkSocket_SetPacketDeadline", N, "", kSets},
    {"LinkSocket_SetPeerName", W, "TextOomTest.SmallTransportRecords", ""},
    // The handshakes are walked where they run: the server's inside
    // Tls_AnswerSetupRequest ("TLS accepted"), the client's inside
    // ServerConn_StartTls and ServerConn_Open.
    {"LinkSocket_TlsAccept", T, "NetOomTest.AnswerSetupRequest", "the server's handshake"},
    {"LinkSocket_TlsAcceptUnlocked", T, "NetOomTest.AnswerSetupRequest", "the server's handshake"},
    {"LinkSocket_TlsActive", N, "", kReads},
    {"LinkSocket_TlsConnect", T, "NetOomTest.ServerConnStartTls", "the client's handshake"},
    {"LinkSocket_TlsConnectUnlocked", T, "NetOomTest.ServerConnStartTls", "the client's handshake"},
    {"LinkSocket_Write", W, "NetOomTest.PacketSendAndWrite", ""},
    {"Listener_Accept", W, "NetOomTest.Listener", ""},
    {"Listener_Destroy", N, "", kFrees},
    {"Listener_Open", W, "NetOomTest.Listener", ""},
    {"Listener_Port", N, "", kReads},
    {"Log_Debug", T, "OomTest.LogWrite", kLine},
    {"Log_GetLevel", N, "", kReads},
    {"Log_Init", N, "", kSync},
    {"Log_RaiseLevel", N, "", kSets},
    {"Log_SetDefaultLevel", N, "", kSets},
    {"Log_SetEcho", N, "", kSets},
    {"Log_SetHandler", N, "", kSets},
    {"Log_SetMaxSize", N, "", kSets},
    {"Log_SetPath", W, "OomTest.LogSetPath", ""},
    {"Log_Shutdown", N, "", kFrees},
    {"Log_Write", W, "OomTest.LogWrite", ""},
    {"Log_WriteV", T, "OomTest.LogWrite", "Log_Write is Log_WriteV over its arguments"},
    {"MemBlock_Free", N, "", kFrees},
    {"MemBlock_New", W, "OomTest.MemBlockNew", ""},
    {"MemBlock_Resize", W, "OomTest.MemBlockResize", ""},
    {"Mutex_Destroy", N, "", kSync},
    {"Mutex_Init", N, "", kSync},
    {"Mutex_Lock", N, "", kSync},
    {"Mutex_Unlock", N, "", kSync},
    {"NetError_Create", W, "TextOomTest.StreamsAndHandles", ""},
    {"NetError_Describe", N, "", "copies from a static table"},
    {"Net_AddressToText", W, "TextOomTest.StringOperations", ""},
    {"Net_GetDefaultPort", N, "", kReads},
    {"Net_LookupHost", T, "OomTest.ErrorRegister", kError},
    {"Net_ParseErrorReply", W, "NetOomTest.ErrorReplies", ""},
    {"Net_SetConnectTimeout", N, "", kSets},
    {"Net_SetDefaultPort", N, "", kSets},
    {"Net_Startup", N, "", "start-up hook with nothing to make"},
    {"ObjectSet_Free", N, "", kFrees},
    {"ObjectSet_New", W, "SetOomTest.ObjectSetNew", ""},
    {"Path_Exists", N, "", "stat(2) only"},
    {"Path_IsDirectory", N, "", "stat(2) only"},
    {"Path_Parent", W, "TextOomTest.StringOperations", ""},
    {"Path_Resolve", W, "TextOomTest.StringOperations", ""},
    {"Random_Init", N, "", kSync},
    {"Random_Next", T, "OomTest.ErrorRegister", kError},
    {"Random_Shutdown", N, "", kFrees},
    {"ServerConn_Close", N, "", kFrees},
    {"ServerConn_Destroy", N, "", kFrees},
    {"ServerConn_New", W, "OomTest.ServerConnNew", ""},
    {"ServerConn_Open", W, "NetOomTest.ServerConnOpenInEveryMode", ""},
    {"ServerConn_OpenWithRetries", W, "NetOomTest.ServerConnOpenWithRetries", ""},
    {"ServerConn_StartTls", W, "NetOomTest.ServerConnStartTls", ""},
    {"Signature_Destroy", N, "", kFrees},
    {"Signature_New", W, "TextOomTest.StreamsAndHandles", ""},
    {"Signature_Sign", T, "OomTest.ErrorRegister", kError},
    {"Signature_Verify", N, "", "arithmetic on the stack"},
    {"Socket_Destroy", N, "", kFrees},
    {"Socket_New", W, "TextOomTest.SmallTransportRecords", ""},
    {"StreamHandle_Destroy", N, "", kFrees},
    {"StreamHandle_New", W, "TextOomTest.StreamsAndHandles", ""},
    {"Stream_Destroy", N, "", kFrees},
    {"Stream_GetLastLine", W, "TextOomTest.StreamReaders", ""},
    {"Stream_IsEof", N, "", kReads},
    {"Stream_NewFile", W, "TextOomTest.StreamsAndHandles", ""},
    {"Stream_NewHandle", W, "TextOomTest.StreamsAndHandles", ""},
    {"Stream_NewString", W, "TextOomTest.StreamsAndHandles", ""},
    {"Stream_ReadLine", W, "TextOomTest.StreamReaders", ""},
    {"Stream_ReadLogicalLine", W, "TextOomTest.StreamReaders", ""},
    {"Stream_Validate", T, "OomTest.LogWrite", "reports a bad stream through Assert_Fail"},
    {"StringBagElem_Compare", N, "", kReads},
    {"StringBagElem_Destroy", N, "", kFrees},
    {"StringBagElem_New", W, "StringMapOomTest.StringBagElemNew", ""},
    {"StringBag_Add", W, "StringMapOomTest.StringBagAdd", ""},
    {"StringBag_Destroy", N, "", kFrees},
    {"StringBag_Length", N, "", kReads},
    {"StringBag_New", W, "StringMapOomTest.StringBagNew", ""},
    {"StringBag_Sort", N, "", "qsort(3) in place"},
    {"StringMap_Clear", W, "StringMapOomTest.StringMapClearOfALargeArray", ""},
    {"StringMap_Copy", W, "StringMapOomTest.StringMapCopy", ""},
    {"StringMap_Count", N, "", kReads},
    {"StringMap_Destroy", N, "", kFrees},
    {"StringMap_Get", N, "", kReads},
    {"StringMap_GetKeyAt", N, "", kReads},
    {"StringMap_Hash", N, "", kReads},
    {"StringMap_New", W, "StringMapOomTest.StringMapNew", ""},
    {"StringMap_Set", W, "StringMapOomTest.StringMapSet", ""},
    {"String_Append", W, "OomTest.StringSetters", ""},
    {"String_AppendChar", W, "OomTest.StringSetters", ""},
    {"String_AppendFormat", W, "OomTest.StringSetters", ""},
    {"String_AppendN", W, "OomTest.StringSetters", ""},
    {"String_ChompLineEnd", N, "", "edits in place"},
    {"String_Clear", N, "", kFrees},
    {"String_CollapseSpaces", N, "", "edits in place"},
    {"String_Compare", N, "", kReads},
    {"String_Copy", W, "OomTest.StringConstructors", ""},
    {"String_DeleteRange", N, "", "edits in place"},
    {"String_Destroy", N, "", kFrees},
    {"String_EndsWith", N, "", kReads},
    {"String_Equal", N, "", kReads},
    {"String_EqualIgnoreCase", N, "", kReads},
    {"String_Find", N, "", kReads},
    {"String_Format", W, "OomTest.StringConstructors", ""},
    {"String_FormatInto", W, "OomTest.StringSetters", ""},
    {"String_FormatV", T, "OomTest.StringSetters",
     "String_FormatInto is String_FormatV over its arguments"},
    {"String_Hash", N, "", kReads},
    {"String_IsSet", N, "", kReads},
    {"String_Join", W, "TextOomTest.StringJoin", ""},
    {"String_Length", N, "", kReads},
    {"String_New", W, "OomTest.StringConstructors", ""},
    {"String_NewFrom", W, "OomTest.StringConstructors", ""},
    {"String_Set", W, "OomTest.StringSetters", ""},
    {"String_SetN", W, "OomTest.StringSetters", ""},
    {"String_Split", W, "TextOomTest.SplitWrapAndList", ""},
    {"String_SplitAt", W, "TextOomTest.StringOperations", ""},
    {"String_StartsWith", N, "", kReads},
    {"String_Substring", W, "OomTest.StringConstructors", ""},
    {"String_ToLower", N, "", "edits in place"},
    {"String_Trim", N, "", "edits in place"},
    {"String_Truncate", N, "", "edits in place"},
    {"String_Validate", T, "OomTest.LogWrite", "reports a bad String through Assert_Fail"},
    {"String_Wrap", W, "TextOomTest.SplitWrapAndList", ""},
    {"String_WrapWidth", W, "TextOomTest.StringOperations", ""},
    {"Thread_CreateDetached", N, "",
     "pthread_create(3) only; a joinable thread's record is not made"},
    {"Thread_CreateJoinable", W, "SyncOomTest.ThreadCreateJoinable", ""},
    {"Thread_GetCurrentThreadID", N, "", kReads},
    {"Thread_HasExited", N, "", kReads},
    {"Thread_IsSuspended", N, "", kReads},
    {"Thread_Join", N, "", kFrees},
    {"Tls_AnswerSetupRequest", W, "NetOomTest.AnswerSetupRequest", ""},
    {"Tls_CompareVersions", N, "", kReads},
    {"Tls_IsAvailable", N, "", kReads},
    {"Tls_LoadLibraries", T, "OomTest.LogWrite", "dlopen(3); a line when OpenSSL is missing"},
    {"Tls_ParseMode", T, "OomTest.LogWrite", "a level-1 line for a text it does not know"},
    {"Tls_SetCredentialFiles", W, "CredentialsOomTest.SetCredentialFiles", ""},
    {"Tls_SetCredentials", W, "CredentialsOomTest.SetCredentials", ""},
    {"Tls_UnloadLibraries", N, "", kFrees},
    {"Vector_Clear", N, "", kFrees},
    {"Vector_Free", N, "", kFrees},
    {"Vector_Lock", N, "", kSync},
    {"Vector_LockedLength", N, "", kReads},
    {"Vector_New", W, "OomTest.VectorNew", ""},
    {"Vector_NewOwning", W, "OomTest.VectorNew", ""},
    {"Vector_SetPossessContents", N, "", kSets},
    {"Vector_SetSynchronized", W, "OomTest.SetSynchronized", ""},
    {"Vector_Sort", N, "", "qsort(3) in place"},
    {"Vector_Unlock", N, "", kSync},
    {"Zolt_Version", N, "", kReads},
    {"safe_read", W, "TextOomTest.ErrorsTheyReport", ""},
};

// Reads the exported symbol list, one name per line. It returns the names as a set, so a name
// listed twice collapses into one.
std::set<std::string> Exported() {
  // Built from __FILE__, so the list is looked for at tests/oom/../capi/exported_symbols.txt next
  // to this source file rather than relative to the run directory. This holds only when the
  // compiler records an absolute path.
  const std::filesystem::path list =
      std::filesystem::path(__FILE__).parent_path() / ".." / "capi" / "exported_symbols.txt";
  std::ifstream in(list);
  // A non-fatal expectation, so an unreadable file still returns an empty set. The caller's
  // ASSERT_FALSE then stops the test before the reverse check can blame every row.
  EXPECT_TRUE(in.good()) << "cannot read " << list;
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped. Other lines are taken as they are, with no trimming, so a trailing
    // space or carriage return would make a name no row matches.
    if (!line.empty()) names.insert(line);
  }
  return names;
}

// Collects "Suite.Test" for every test compiled into this binary, in the same form as Row::walk.
// Because it walks the total counts of GoogleTest's registry rather than the tests selected to
// run, a walk named by a row still counts when a --gtest_filter leaves it out.
std::set<std::string> RegisteredTests() {
  std::set<std::string> tests;
  const testing::UnitTest* unit = testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); i++) {
    const testing::TestSuite* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); j++) {
      tests.insert(std::string(suite->name()) + "." + suite->GetTestInfo(j)->name());
    }
  }
  return tests;
}

// Checks the table against the exported list in both directions. Every export needs a row, every
// row needs an export, and each row's fields must fit its kind. It reports each problem with a
// non-fatal failure, so one run lists all of them.
TEST(WalkListing, EveryExportIsWalkedOrAllocatesNothing) {
  const std::set<std::string> exported = Exported();
  // Stops here on an empty list. Without this, every row would be reported as "not exported" by
  // the loop at the end.
  ASSERT_FALSE(exported.empty());
  const std::set<std::string> tests = RegisteredTests();
  // Indexes the table by name. It points into kRows, which is static, so the pointers stay valid
  // for the whole test.
  std::map<std::string, const Row*> rows;
  for (const Row& row : kRows) {
    // emplace returns false in .second when the name is already present. For example, a second
    // "String_New" row fails here, and the first row stays the one the later checks use.
    EXPECT_TRUE(rows.emplace(row.name, &row).second) << "two rows for " << row.name;
  }
  for (const std::string& name : exported) {
    auto it = rows.find(name);
    if (it == rows.end()) {
      ADD_FAILURE() << "exported but not classified: " << name
                    << " (add a row to kRows: walked by which test, or why it allocates nothing)";
      // Goes on to the next export, so a single run reports every unclassified name rather than
      // only the first.
      continue;
    }
    const Row& row = *it->second;
    // kNone rows only need a reason. Their walk field is not looked up, and the second test is
    // what tries them.
    if (row.kind == Kind::kNone) {
      EXPECT_STRNE(row.why, "") << name << ": say why it allocates nothing";
    } else {
      // The set holds each test name at most once, so the count is 0 or 1. A misspelled or renamed
      // walk gives 0 and fails.
      EXPECT_EQ(tests.count(row.walk), 1u) << name << ": no test " << row.walk << " here";
      if (row.kind == Kind::kThrough) {
        // A kThrough row must say which path it reaches the walked code through. It is held to the
        // same non-empty rule as kNone.
        EXPECT_STRNE(row.why, "") << name;
      }
    }
  }
  // The reverse check catches rows left behind after an export is removed or renamed.
  for (const Row& row : kRows) {
    EXPECT_EQ(exported.count(row.name), 1u)
        << "a row for " << row.name << ", which is not exported";
  }
}

// Thread entry used by the thread probes. It returns its argument untouched, so the thread exits
// at once with nothing to clean up.
void* NoOp(void* arg) { return arg; }

// Each "allocates nothing" row tried: the objects are made first, then the
// call runs with the next allocation armed to fail, which it must not reach.
// The calls run in a child process, since several change settings of the
// whole process and the last ones shut the library's parts down.
TEST(WalkListing, WhatAllocatesNothingAllocatesNothing) {
  // The objects live outside the probes so that a probe's make, call and clean lambdas, which
  // capture by reference, share them. What make builds, call uses and clean releases. All of them
  // start as null or default values.
  String* s = nullptr;
  String* t = nullptr;
  ObjectVector* v = nullptr;
  StringMap* map = nullptr;
  StringBag* bag = nullptr;
  StringBagElem* elem = nullptr;
  CodeName* cn = nullptr;
  EventObject* eo = nullptr;
  Error* error = nullptr;
  int ref = 0;
  // Held by value on the stack. The probes bring them up with the library's Init calls and take
  // them down with the matching Destroy calls.
  Mutex m;
  Condition c;
  Event e;
  Counter k;
  Thread th;
  LinkSocket* ls = nullptr;
  Listener* listener = nullptr;
  Signature* sig = nullptr;
  ServerConn* conn = nullptr;
  Stream* stream = nullptr;
  Socket* sock = nullptr;
  FileHandle* fh = nullptr;
  StreamHandle* sh = nullptr;
  MemBlock* mem = nullptr;
  ObjectSet* set = nullptr;
  // A zero-filled buffer of the signature length for Signature_Verify. The probe discards the
  // result, since only whether an allocation happens is checked.
  uint8_t signature[ZOLT_SIG_LEN] = {};
  // Makes two strings whose text gives the in-place edits work to do: leading and doubled spaces,
  // mixed case and a CRLF ending. It runs in make because String_NewFrom allocates.
  auto text = [&] {
    s = String_NewFrom("  Some  Text here\r\n");
    t = String_NewFrom("some text");
  };
  // Frees both strings. It serves as clean for the String_Compare group and as call for the
  // String_Destroy probe.
  auto texts_gone = [&] {
    String_Destroy(s);
    String_Destroy(t);
  };
  // Creates and registers an internal error before arming, leaving its reference in ref for the
  // call and clean steps that take it.
  auto registered = [&] { ref = Error_Register(Error_CreateInternal("%s", "probe")); };
  // make runs before the next allocation is armed to fail, call runs while it is armed, and clean
  // runs after it is disarmed. Anything that allocates must therefore be in make or clean. name
  // must equal a kNone row's name for the result to count.
  struct Probe {
    const char* name;
    std::function<void()> make;
    std::function<void()> call;
    std::function<void()> clean;
  };
  // Stands for an empty step. A probe whose call is none allocates nothing by construction, so it
  // reports "none". Those probes exist to give a result to rows that another probe's call already
  // covers, as the trailing comments say.
  auto none = [] {};
  // Run in order, one after another, in the child process. The shutdown and restart probes sit at
  // the end so that no later probe runs with those parts freshly re-initialised.
  const Probe probes[] = {
      {"CodeName_Equal", [&] { cn = CodeName_FromString("abc"); },
       [&] { (void)CodeName_Equal(cn, cn); }, [&] { CodeName_Free(cn); }},
      {"CodeName_Free", [&] { cn = CodeName_New(); }, [&] { CodeName_Free(cn); }, none},
      {"CodeName_GetSymbol", none, [] { (void)CodeName_GetSymbol(12345, 1); }, none},
      {"Condition_Init", none, [&] { (void)Condition_Init(&c); }, [&] { Condition_Destroy(&c); }},
      {"Condition_Signal", [&] { (void)Condition_Init(&c); }, [&] { Condition_Signal(&c); },
       [&] { Condition_Destroy(&c); }},
      {"Condition_Wait", [&] { (void)Condition_Init(&c), Condition_Signal(&c); },
       [&] { (void)Condition_Wait(&c); }, [&] { Condition_Destroy(&c); }},
      {"Condition_TimedWait", [&] { (void)Condition_Init(&c); },
       [&] { (void)Condition_TimedWait(&c, 0); }, [&] { Condition_Destroy(&c); }},
      {"Condition_Destroy", [&] { (void)Condition_Init(&c); }, [&] { Condition_Destroy(&c); },
       none},
      {"Counter_Init", none, [&] { (void)Counter_Init(&k); }, [&] { Counter_Destroy(&k); }},
      {"Counter_Increment", [&] { (void)Counter_Init(&k); },
       [&] { Counter_Increment(&k), (void)Counter_GetValue(&k), Counter_Decrement(&k); },
       [&] { Counter_Destroy(&k); }},
      {"Counter_Decrement", none, none, none},  // with Counter_Increment
      {"Counter_GetValue", none, none, none},   // with Counter_Increment
      {"Counter_Destroy", [&] { (void)Counter_Init(&k); }, [&] { Counter_Destroy(&k); }, none},
      {"Date_CurrentYear", none, [] { (void)Date_CurrentYear(); }, none},
      {"Date_YearOf", none, [] { (void)Date_YearOf(1700000000); }, none},
      {"ErrorStore_Count", registered, [] { (void)ErrorStore_Count(); },
       [&] { Error_Discard(ref); }},
      {"ErrorStore_Get", registered, [] { (void)ErrorStore_Get(); }, [&] { Error_Discard(ref); }},
      {"Error_Combine",
       [&] {
         registered();
         // The second error is created in make, before arming, so the call only combines it with
         // the first error.
         error = Error_CreateInternal("%s", "second");
       },
       [&] { ref = Error_Combine(ref, Error_Register(error)); }, [&] { Error_Discard(ref); }},
      {"Error_Destroy", [&] { error = Error_CreateInternal("%s", "x"); },
       [&] { Error_Destroy(error); }, none},
      {"Error_Discard", registered, [&] { Error_Discard(ref); }, none},
      {"Error_IsError", registered, [&] { (void)Error_IsError(ref); }, [&] { Error_Discard(ref); }},
      {"Error_Lookup", registered, [&] { (void)Error_Lookup(ref); }, [&] { Error_Discard(ref); }},
      {"Error_Release", registered, [&] { error = Error_Release(ref); },
       [&] { Error_Destroy(error); }},
      {"EventObject_Equal", [&] { eo = EventObject_New(3); },
       [&] { (void)EventObject_Equal(eo, eo); }, [&] { EventObject_Free(eo); }},
      {"EventObject_Free", [&] { eo = EventObject_New(3); }, [&] { EventObject_Free(eo); }, none},
      {"Event_Init", none, [&] { (void)Event_Init(&e); }, [&] { Event_Destroy(&e); }},
      {"Event_Set", [&] { (void)Event_Init(&e); },
       [&] { Event_Set(&e, 1), (void)Event_Wait(&e), (void)Event_TimedWait(&e, 0); },
       [&] { Event_Destroy(&e); }},
      {"Event_Wait", none, none, none},       // with Event_Set
      {"Event_TimedWait", none, none, none},  // with Event_Set
      {"Event_Destroy", [&] { (void)Event_Init(&e); }, [&] { Event_Destroy(&e); }, none},
      {"FileHandle_Destroy", [&] { fh = FileHandle_New("/dev/null", "r"); },
       [&] { FileHandle_Destroy(fh); }, none},
      {"LinkSocket_Free", [&] { ls = LinkSocket_New(-1); }, [&] { LinkSocket_Free(ls); }, none},
      {"LinkSocket_SetPacketDeadline", [&] { ls = LinkSocket_New(-1); },
       [&] { LinkSocket_SetPacketDeadline(ls, 5), (void)LinkSocket_TlsActive(ls); },
       [&] { LinkSocket_Free(ls); }},
      {"LinkSocket_TlsActive", none, none, none},  // with LinkSocket_SetPacketDeadline
      {"Listener_Destroy", [&] { listener = Listener_Open("127.0.0.1", 0, 1, nullptr); },
       [&] { (void)Listener_Port(listener), Listener_Destroy(listener); }, none},
      {"Listener_Port", none, none, none},  // with Listener_Destroy
      {"Log_GetLevel", none,
       [] {
         // Each setter is given the value just read, so the rest of the child keeps running at the
         // same log level after this probe.
         const int level = Log_GetLevel();
         Log_RaiseLevel(level);
         Log_SetDefaultLevel(level);
         Log_SetEcho(0);
         Log_SetMaxSize(0);
       },
       none},
      {"Log_RaiseLevel", none, none, none},       // with Log_GetLevel
      {"Log_SetDefaultLevel", none, none, none},  // with Log_GetLevel
      {"Log_SetEcho", none, none, none},          // with Log_GetLevel
      {"Log_SetHandler", none, [] { Log_SetHandler(nullptr, nullptr); }, none},
      {"Log_SetMaxSize", none, none, none},  // with Log_GetLevel
      {"MemBlock_Free", [&] { mem = MemBlock_New(8); }, [&] { MemBlock_Free(mem); }, none},
      {"Mutex_Init", none,
       [&] {
         (void)Mutex_Init(&m);
         // Lock, unlock and destroy run inside the same call as init, so the whole mutex lifetime
         // is tried while the allocator is armed.
         Mutex_Lock(&m);
         Mutex_Unlock(&m);
         Mutex_Destroy(&m);
       },
       none},
      {"Mutex_Lock", none, none, none},     // with Mutex_Init
      {"Mutex_Unlock", none, none, none},   // with Mutex_Init
      {"Mutex_Destroy", none, none, none},  // with Mutex_Init
      {"NetError_Describe", none,
       [] {
         // Fixed stack buffers with their sizes passed in, so the description is copied into
         // memory the probe already owns.
         char name[32];
         char what[128];
         int level = 0;
         // A standard errno value chosen so that the lookup has a real entry to copy. The name,
         // text and level it writes are not checked.
         NetError_Describe(ECONNREFUSED, name, sizeof name, what, sizeof what, &level);
       },
       none},
      {"Net_GetDefaultPort", none,
       [] {
         // Writes back the port just read, so later network code in the child sees the same
         // default.
         Net_SetDefaultPort(Net_GetDefaultPort());
         Net_SetConnectTimeout(0);
       },
       none},
      {"Net_SetConnectTimeout", none, none, none},  // with Net_GetDefaultPort
      {"Net_SetDefaultPort", none, none, none},     // with Net_GetDefaultPort
      {"ObjectSet_Free", [&] { set = ObjectSet_New(); }, [&] { ObjectSet_Free(set); }, none},
      {"Path_Exists", none, [] { (void)Path_Exists("/tmp"), (void)Path_IsDirectory("/tmp"); },
       none},
      {"Path_IsDirectory", none, none, none},  // with Path_Exists
      {"ServerConn_Close", [&] { conn = ServerConn_New(nullptr, TLS_MODE_NEVER); },
       [&] { ServerConn_Close(conn), ServerConn_Destroy(conn); }, none},
      {"ServerConn_Destroy", none, none, none},  // with ServerConn_Close
      {"Signature_Verify", [&] { sig = Signature_New(ZOLT_SIGNATURE_TRANSPORT); },
       [&] { (void)Signature_Verify(sig, "text", signature); }, [&] { Signature_Destroy(sig); }},
      {"Signature_Destroy", [&] { sig = Signature_New(ZOLT_SIGNATURE_TRANSPORT); },
       [&] { Signature_Destroy(sig); }, none},
      {"Socket_Destroy", [&] { sock = Socket_New(AF_INET, SOCK_STREAM, 0); },
       [&] { Socket_Destroy(sock); }, none},
      {"StreamHandle_Destroy", [&] { sh = StreamHandle_New(-1); },
       [&] { StreamHandle_Destroy(sh); }, none},
      {"Stream_Destroy", [&] { stream = Stream_NewString("a"); },
       [&] { (void)Stream_IsEof(stream), Stream_Destroy(stream); }, none},
      {"Stream_IsEof", none, none, none},  // with Stream_Destroy
      {"StringBagElem_Compare", [&] { elem = StringBagElem_New("a", 1); },
       [&] { (void)StringBagElem_Compare(&elem, &elem); }, [&] { StringBagElem_Destroy(elem); }},
      {"StringBagElem_Destroy", [&] { elem = StringBagElem_New("a", 1); },
       [&] { StringBagElem_Destroy(elem); }, none},
      {"StringBag_Sort",
       [&] {
         // The bag and both adds are in make because StringBag_Add is a walked, allocating call.
         // The sort then has two elements out of order to work on.
         bag = StringBag_New();
         (void)StringBag_Add(bag, "b", 1);
         (void)StringBag_Add(bag, "a", 1);
       },
       [&] { StringBag_Sort(bag), (void)StringBag_Length(bag), StringBag_Destroy(bag); }, none},
      {"StringBag_Length", none, none, none},   // with StringBag_Sort
      {"StringBag_Destroy", none, none, none},  // with StringBag_Sort
      {"StringMap_Get",
       [&] {
         // Set in make because StringMap_Set allocates. It gives the reads one key to find, at
         // index 0.
         map = StringMap_New();
         (void)StringMap_Set(map, "k", "v");
       },
       [&] {
         (void)StringMap_Get(map, "k");
         (void)StringMap_Count(map);
         (void)StringMap_GetKeyAt(map, 0);
         (void)StringMap_Hash("k");
         // Destroyed inside call rather than in clean, so StringMap_Destroy is tried under the
         // armed allocator as well.
         StringMap_Destroy(map);
       },
       none},
      {"StringMap_Count", none, none, none},     // with StringMap_Get
      {"StringMap_GetKeyAt", none, none, none},  // with StringMap_Get
      {"StringMap_Hash", none, none, none},      // with StringMap_Get
      {"StringMap_Destroy", none, none, none},   // with StringMap_Get
      {"String_Compare", text,
       [&] {
         (void)String_Compare(&s, &t);
         (void)String_Equal(s, t);
         (void)String_EqualIgnoreCase(s, t);
         (void)String_Find(s, "Text");
         (void)String_Hash(s);
         (void)String_IsSet(s);
         (void)String_Length(s);
         (void)String_StartsWith(s, "  ");
         (void)String_EndsWith(s, "\n");
         // The reads run before the edits, and the edits run in an order where each leaves text
         // for the next. For example, the CRLF is chomped before Trim, and DeleteRange(0, 1) runs
         // before Truncate to 3 characters.
         String_ChompLineEnd(s);
         String_Trim(s);
         String_CollapseSpaces(s);
         String_ToLower(s);
         String_DeleteRange(s, 0, 1);
         String_Truncate(s, 3);
         // Clears t, not s, so String_Clear is tried on a string that none of the earlier edits
         // have changed.
         String_Clear(t);
       },
       texts_gone},
      {"String_Destroy", text, texts_gone, none},
      {"String_ChompLineEnd", none, none, none},     // with String_Compare
      {"String_Clear", none, none, none},            // with String_Compare
      {"String_CollapseSpaces", none, none, none},   // with String_Compare
      {"String_DeleteRange", none, none, none},      // with String_Compare
      {"String_EndsWith", none, none, none},         // with String_Compare
      {"String_Equal", none, none, none},            // with String_Compare
      {"String_EqualIgnoreCase", none, none, none},  // with String_Compare
      {"String_Find", none, none, none},             // with String_Compare
      {"String_Hash", none, none, none},             // with String_Compare
      {"String_IsSet", none, none, none},            // with String_Compare
      {"String_Length", none, none, none},           // with String_Compare
      {"String_StartsWith", none, none, none},       // with String_Compare
      {"String_ToLower", none, none, none},          // with String_Compare
      {"String_Trim", none, none, none},             // with String_Compare
      {"String_Truncate", none, none, none},         // with String_Compare
      {"Thread_CreateDetached", none, [&] { (void)Thread_CreateDetached(&th, NoOp, nullptr); },
       none},
      {"Thread_GetCurrentThreadID", none, [] { (void)Thread_GetCurrentThreadID(); }, none},
      {"Thread_HasExited", [&] { (void)Thread_CreateJoinable(&th, NoOp, nullptr); },
       [&] {
         (void)Thread_HasExited(th);
         (void)Thread_IsSuspended(th);
         // Joining inside call tries Thread_Join under the armed allocator. It also means no
         // thread is left running for later probes.
         Thread_Join(th);
       },
       none},
      {"Thread_IsSuspended", none, none, none},  // with Thread_HasExited
      {"Thread_Join", none, none, none},         // with Thread_HasExited
      {"Tls_CompareVersions", none,
       [] { (void)Tls_CompareVersions("3.4.0", "3.10.0"), (void)Tls_IsAvailable(); }, none},
      {"Tls_IsAvailable", none, none, none},  // with Tls_CompareVersions
      {"Vector_Sort",
       [&] {
         // The vector is made and switched to synchronized in make, because both of those calls
         // are walked allocating operations. That leaves call with only the lock, sort, clear and
         // free steps.
         v = Vector_New();
         (void)Vector_SetSynchronized(v, 1);
       },
       [&] {
         // Lock and Unlock wrap LockedLength and run on the synchronized vector from make.
         Vector_Lock(v);
         (void)Vector_LockedLength(v);
         Vector_Unlock(v);
         // Sorts an empty vector, since nothing was added in make.
         Vector_Sort(v);
         // Turned off before Vector_Clear and Vector_Free, so those steps run on a vector set not
         // to possess its contents.
         Vector_SetPossessContents(v, 0);
         Vector_Clear(v);
         // Freed in call, so the Vector_Free row has a result from the armed run.
         Vector_Free(v);
       },
       none},
      {"Vector_Lock", none, none, none},                // with Vector_Sort
      {"Vector_Unlock", none, none, none},              // with Vector_Sort
      {"Vector_LockedLength", none, none, none},        // with Vector_Sort
      {"Vector_SetPossessContents", none, none, none},  // with Vector_Sort
      {"Vector_Clear", none, none, none},               // with Vector_Sort
      {"Vector_Free", none, none, none},                // with Vector_Sort
      {"Zolt_Version", none, [] { (void)Zolt_Version(); }, none},
      // Shutting down and starting again, last.
      {"Random_Shutdown", none, [] { Random_Shutdown(), (void)Random_Init(); }, none},
      {"Random_Init", none, none, none},  // with Random_Shutdown
      {"Net_Startup", none, [] { (void)Net_Startup(); }, none},
      {"Tls_UnloadLibraries", none, [] { Tls_UnloadLibraries(); }, none},
      {"ErrorStore_Free", none, [] { ErrorStore_Free(), (void)ErrorStore_Init(); }, none},
      {"ErrorStore_Init", none, none, none},  // with ErrorStore_Free
      {"Log_Shutdown", none, [] { Log_Shutdown(), (void)Log_Init(); }, none},
      {"Log_Init", none, none, none},  // with Log_Shutdown
  };
  // The child writes one line per probe into this pipe. O_CLOEXEC keeps the descriptors from
  // leaking into anything the library might exec.
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  // Flushes every stdio stream before forking, so output buffered in the parent is not written a
  // second time by the child.
  fflush(nullptr);
  // Runs the probes in a child so that the process-wide settings they change, and the parts they
  // shut down, never reach the parent or later tests.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Child branch. It reports only through the pipe and its exit status, never through GoogleTest
  // assertions.
  if (pid == 0) {
    // The child only writes, so it drops its copy of the read end.
    close(report[0]);
    for (const Probe& probe : probes) {
      // Builds whatever the probe needs while allocation still works.
      probe.make();
      // Arms the next allocation to fail. If the call reaches the library's allocator even once,
      // the flag read below is set.
      zolt::AllocTest_FailAt(1);
      probe.call();
      const bool fired = zolt::AllocTest_Fired();
      // Disarmed before clean, so the frees and destroys in clean run normally and the next
      // probe's make starts with a working allocator.
      zolt::AllocTest_FailAt(0);
      probe.clean();
      // One line per probe, in the form "<name> allocated" or "<name> none". For example:
      // "Path_Exists none".
      const std::string line = std::string(probe.name) + (fired ? " allocated\n" : " none\n");
      if (write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        // A short or failed write ends the child with status 2, which the parent's status check
        // reports.
        _exit(2);
      }
    }
    // _exit skips static destructors and atexit handlers in the child, so the parent's GoogleTest
    // state and stdio buffers are not torn down or written from this copy of the process.
    _exit(0);
  }
  // The parent closes its copy of the write end. Once the child exits, the read loop then sees end
  // of file instead of blocking.
  close(report[1]);
  std::string got;
  char buffer[4096];
  // Drains the pipe until end of file or an error. Reading everything before waitpid means the
  // child can never block on a full pipe while the parent waits for it to exit.
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(report[0]);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Any status other than a normal exit with 0 fails the test, whether the child crashed in a
  // probe, was killed, or exited with 2 on a short write.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  // Parses each reported line into a name and a result. "Vector_Sort none\n" becomes
  // seen["Vector_Sort"] = "none". A name reported twice keeps its last result.
  std::map<std::string, std::string> seen;
  // Each line is split at its first space and its newline, and scanning resumes after the newline.
  for (size_t at = 0; at < got.size();) {
    const size_t space = got.find(' ', at);
    const size_t end = got.find('\n', at);
    seen[got.substr(at, space - at)] = got.substr(space + 1, end - space - 1);
    at = end + 1;
  }
  // Only kNone rows are checked. kWalked and kThrough rows are expected to allocate, and their
  // walks cover them.
  for (const Row& row : kRows) {
    if (row.kind != Kind::kNone) continue;
    auto it = seen.find(row.name);
    if (it == seen.end()) {
      // A kNone row with no probe of the same name fails. Every claim that a function allocates
      // nothing is therefore tried at least once.
      ADD_FAILURE() << row.name << " is said to allocate nothing: add a probe that tries it";
    } else {
      // "allocated" here means the call reached the armed failure. That fails the row, which must
      // then be reclassified or its reason corrected.
      EXPECT_EQ(it->second, "none") << row.name;
    }
  }
}

}  // namespace
