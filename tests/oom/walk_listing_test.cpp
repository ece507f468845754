// SPDX-License-Identifier: MIT
// Every exported function, classified: walked by an out-of-memory walk (the
// test is named, and must exist in this binary), reached only through
// another operation that a walk covers, or allocating nothing of the
// library's.  An export missing from the table, or a row for a name that is
// no longer exported, fails the check, so a new public operation cannot slip
// past the walks unnoticed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

enum class Kind {
  kWalked,   // a walk calls it directly
  kThrough,  // it allocates only by calling what `walk` covers
  kNone,     // it allocates nothing through the library's allocator
};

struct Row {
  const char* name;
  Kind kind;
  const char* walk;  // "Suite.Test" for kWalked and kThrough
  const char* why;   // for kThrough and kNone
};

constexpr Kind W = Kind::kWalked;
constexpr Kind T = Kind::kThrough;
constexpr Kind N = Kind::kNone;

// Reasons shared by many rows.
constexpr char kError[] = "allocates only the error it registers (Error_Register)";
constexpr char kLine[] = "allocates only a log line it writes (Log_Write)";
constexpr char kFrees[] = "frees or closes";
constexpr char kReads[] = "reads fields or compares";
constexpr char kSync[] = "platform synchronisation, no library block";
constexpr char kSets[] = "sets a field or a global";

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
    {"CodeName_SetSymbol", T, "OomTest.ErrorRegister", kError},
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
    {"Date_MonthFromName", N, "", kReads},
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
    {"LinkSocket_SetKeepAlive", T, "OomTest.ErrorRegister", kError},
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
    {"safe_read", T, "OomTest.ErrorRegister", kError},
};

std::set<std::string> Exported() {
  const std::filesystem::path list =
      std::filesystem::path(__FILE__).parent_path() / ".." / "capi" / "exported_symbols.txt";
  std::ifstream in(list);
  EXPECT_TRUE(in.good()) << "cannot read " << list;
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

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

TEST(WalkListing, EveryExportIsWalkedOrAllocatesNothing) {
  const std::set<std::string> exported = Exported();
  ASSERT_FALSE(exported.empty());
  const std::set<std::string> tests = RegisteredTests();
  std::map<std::string, const Row*> rows;
  for (const Row& row : kRows) {
    EXPECT_TRUE(rows.emplace(row.name, &row).second) << "two rows for " << row.name;
  }
  for (const std::string& name : exported) {
    auto it = rows.find(name);
    if (it == rows.end()) {
      ADD_FAILURE() << "exported but not classified: " << name
                    << " (add a row to kRows: walked by which test, or why it allocates nothing)";
      continue;
    }
    const Row& row = *it->second;
    if (row.kind == Kind::kNone) {
      EXPECT_STRNE(row.why, "") << name << ": say why it allocates nothing";
    } else {
      EXPECT_EQ(tests.count(row.walk), 1u) << name << ": no test " << row.walk << " here";
      if (row.kind == Kind::kThrough) {
        EXPECT_STRNE(row.why, "") << name;
      }
    }
  }
  for (const Row& row : kRows) {
    EXPECT_EQ(exported.count(row.name), 1u)
        << "a row for " << row.name << ", which is not exported";
  }
}

}  // namespace
