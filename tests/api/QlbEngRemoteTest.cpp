// The engine API's session, database, table and cursor entries on a remote
// session, against the stand-in server: each entry's exact request bytes and
// the decoding of its reply through the public entry (handles made the
// client's, fixed records through their codecs, data read straight from the
// pipe and cut to the caller's buffer); values the wire cannot carry are
// refused before a byte is sent; a malformed reply leaves the caller's
// record as it was and the next request works.
//
// The server answers the login with server session id 7, so a relation
// handle goes out as 6 * 256 + slot whatever the client's session number.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SeqPacketTestServer.h"
#include "api/QlbEng.h"
#include "api/QlbRemSess.h"
#include "api/WireTestSupport.h"
#include "foundation/QlbEngine.h"

namespace qlb {
namespace {

using qlb::testing::TMessage;
using qlb::testing::TSeqPacketTestServer;
using namespace QlbEng;

using qlb::testing::Reply;
using qlb::testing::Request;
using qlb::testing::TWire;
// If the client's own session number were 7 as well, client and server relation handles would be
// the same number and a handle sent untranslated would go unnoticed. Slot 3 is 1539 for the
// server, but 3 for a client session numbered 1.
constexpr int16_t kServerSession = 7;
// Starts a request that addresses a session: the command, then the server's id for it, not the
// client's number. Requests about a table or a cursor start from Request(code) alone, because
// their handle or slot already names the object.
TWire Session(uint16_t code) { return Request(code).W(kServerSession); }
// Relation slot 3 as the server knows it.
constexpr int32_t kServerRelation = (kServerSession - 1) * 256 + 3;

// The handles a test uses, made from the client's session number.
struct THandles {
  // These are client handles, as a caller of the API holds them; what goes over the wire is worked
  // out from them by the entry under test.
  int16_t Session = 0;
  int16_t Relation = 0;  // slot 3
  int16_t Other = 0;     // slot 2
  int16_t Cursor = 0;    // server cursor 3
  int16_t Master = 0;    // server cursor 5
};

// Relation handles count sessions from 0 and cursor handles from 1. Session 1 gives Relation 3,
// Other 2, Cursor 259 and Master 261. 259 is also slot 3 of session 2 read as a relation handle,
// so a number alone does not tell its kind: each entry must be given the right field. The cursor
// handles fit 16 bits up to session 127.
THandles HandlesOf(int32_t number) {
  return {static_cast<int16_t>(number), static_cast<int16_t>((number - 1) * 256 + 3),
          static_cast<int16_t>((number - 1) * 256 + 2), static_cast<int16_t>(number * 256 + 3),
          static_cast<int16_t>(number * 256 + 5)};
}

// Writes each UTF-16 unit low byte first, with neither a length nor a closing zero: u"Hi" becomes
// 48 00 69 00 in hexadecimal. Tests that need a length or a byte count in front add it themselves.
TMessage Utf16Bytes(std::u16string_view text) {
  TMessage bytes;
  for (const char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// One entry call: the requests it sends, the replies the server gives, and
// its result.
struct TEntryCase {
  // Printed when a check fails, so it also says what is special about the case.
  const char* Name;
  // The call is kept as a function because it must not run while the table is built: RunCases
  // builds the table twice and runs only the second one.
  std::function<int32_t()> Run;
  // In the order they are sent. It is empty for an entry that works in the client alone, and holds
  // two for FindKey, which asks for the record size first.
  std::vector<TMessage> Requests;
  // Needs one reply for each request of the case. The server hands replies out in sequence, so one
  // too many or too few would shift the answers of the cases that follow.
  std::vector<TMessage> Replies;
  // What the public entry returns, which need not be the number in the reply: a slot or cursor
  // number may come back as a client handle, while a negative code passes unchanged.
  int32_t Result;
};

// Ties one client session to a scripted server. Connect queues the login reply and then the test's
// own, the test calls the API entries, and Requests gives back what arrived, for comparison with
// the expected bytes. A test calls Connect, or RunCases which does so, before it uses a handle.
class EngRemoteTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The session may be gone already, since the FreeSession case removes it, and number_ is 0 or
    // an error code when none was opened. A session that is still listed is taken out here, before
    // the members, the server among them, are destroyed.
    if (number_ > 0 && FindRemoteSession(number_) != nullptr) SessionList().Remove(number_);
  }

  // Logs in, then the servers gives the replies in order; the handles of the
  // session that was opened.
  THandles Connect(std::vector<TMessage> replies) {
    // CreateSession itself sends the login, so its reply must be the first in the queue; otherwise
    // the login would use up the answer meant for the first entry.
    replies.insert(replies.begin(), Reply(0x01).W(kServerSession));
    server_.Start(std::move(replies));
    // The server has to be started by now, since this call already waits for the login reply. The
    // result is the client's session number, or a code below 1 on failure.
    number_ = CreateSession("testhost;data/shop.qdb");
    // An ASSERT cannot be used in a function that returns a value. The callers therefore check
    // number_ again before they use the handles, which mean nothing after a failed login.
    EXPECT_GE(number_, 1);
    return HandlesOf(number_);
  }

  // The requests after the login.
  std::vector<TMessage> Requests() {
    // The server's list goes back to the login each time it is asked, so a test may call this more
    // than once and gets all its requests so far.
    std::vector<TMessage> requests = server_.Requests();
    if (!requests.empty()) {
      // The login carries only the part of the location after the semicolon; "testhost" is not
      // sent.
      EXPECT_EQ(requests.front(), TMessage(Request(0x01).A("data/shop.qdb")));
      requests.erase(requests.begin());
    }
    return requests;
  }

  // Runs the cases, made for the session that the login gives, and checks
  // each one's result and request bytes.
  void RunCases(const std::function<std::vector<TEntryCase>(const THandles&)>& cases) {
    // The replies must be queued before the login, but the handles are known only after it. So the
    // table is first built for a made-up session 1, just to collect its replies, and built again
    // with the real handles. Replies must therefore not depend on the handles, and building the
    // table must change nothing.
    std::vector<TMessage> replies;
    for (const TEntryCase& c : cases(HandlesOf(1))) replies.insert(replies.end(), c.Replies.begin(), c.Replies.end());
    const THandles handles = Connect(replies);
    // This leaves RunCases only. The test body goes on to its own checks of the buffers, which
    // then fail as well.
    ASSERT_GE(number_, 1);
    const std::vector<TEntryCase> run = cases(handles);
    std::vector<TMessage> expected;
    // The cases run in table order against one session, so an entry that ends the session has to
    // stand last, and the output buffers keep what the calls left in them for the checks after
    // RunCases.
    for (const TEntryCase& c : run) {
      EXPECT_EQ(c.Run(), c.Result) << c.Name;
      expected.insert(expected.end(), c.Requests.begin(), c.Requests.end());
    }
    const std::vector<TMessage> requests = Requests();
    // Fatal because the loop below indexes by position: with a request missing it would read past
    // the end, and with an extra one each later comparison would be off by one.
    ASSERT_EQ(requests.size(), expected.size());
    size_t n = 0;
    for (const TEntryCase& c : run) {
      // The bytes are compared case by case, although the flat list was built above for its size,
      // so that a difference is reported under the name of the entry that sent it.
      for (const TMessage& request : c.Requests) EXPECT_EQ(requests[n++], request) << c.Name;
    }
  }

  // Declared first, so it is set up before the server and destroyed after it.
  TEngineApiUse api_;
  TSeqPacketTestServer server_;
  // Stays 0 until Connect has run, and holds the error code if the login failed; a session exists
  // only when it is 1 or more.
  int32_t number_ = 0;
};

// ---------------------------------------------------------------------------
// The column description record

// Column 2 "Name", flags 5, calculation "@A+1", extra text "Red,Green",
// type 12, length 40, record offset 9, size 41; the unused bytes 558-559
// and the rest of each text field zero.
TMessage ColumnFixture() {
  // Laid out by hand rather than with WriteColumnInfo, so that the writer and the reader are both
  // measured against bytes that neither of them made. The numbers are all below 256: only their
  // low byte is set, and the zero fill supplies the higher ones.
  TMessage record(kColumnInfoSize, 0);
  // Copies a text without its closing zero, which the zero-filled record already holds. The fields
  // join without gaps: 2 + 41 = 43 for the flags, 44 + 256 = 300 for the extra text, 300 + 256 =
  // 556 for the type.
  auto put = [&](size_t offset, std::string_view text) {
    std::memcpy(record.data() + offset, text.data(), text.size());
  };
  record[0] = 2;          // column number
  put(2, "Name");         // name, 41 bytes
  record[43] = 5;         // flags
  put(44, "@A+1");        // calculation text, 256 bytes
  put(300, "Red,Green");  // extra text, 256 bytes
  record[556] = 12;       // type
  record[560] = 40;       // length, 32-bit
  record[564] = 9;        // record offset
  record[566] = 41;       // size
  return record;
}

// Checks each direction separately against the fixture. A writer and a reader that shared the same
// wrong offset would agree with each other in a round trip, but not with these bytes.
TEST(ColumnInfoRecordTest, WritesAndReadsTheFixtureFieldByField) {
  TQlbColumnInfo info;
  info.ColumnNumber = 2;
  std::strcpy(info.Name, "Name");
  info.Flags = 5;
  std::strcpy(info.CalculationText, "@A+1");
  std::strcpy(info.ExtraText, "Red,Green");
  info.Type = 12;
  info.Length = 40;
  info.RecordOffset = 9;
  info.Size = 41;
  std::array<uint8_t, kColumnInfoSize> record;
  // Fills the record with a value the fixture never uses, so a byte that the writer leaves alone,
  // such as the unused pair 558-559 or the tail of a text, shows up as 0xEE instead of the
  // expected 0.
  record.fill(0xEE);
  WriteColumnInfo(info, record);
  const TMessage fixture = ColumnFixture();
  for (size_t i = 0; i < kColumnInfoSize; ++i) EXPECT_EQ(record[i], fixture[i]) << "byte " << i;

  const TQlbColumnInfo read =
      ReadColumnInfo(std::span<const uint8_t, kColumnInfoSize>(fixture.data(), kColumnInfoSize));
  EXPECT_EQ(read.ColumnNumber, 2);
  EXPECT_STREQ(read.Name, "Name");
  EXPECT_EQ(read.Flags, 5);
  EXPECT_STREQ(read.CalculationText, "@A+1");
  EXPECT_STREQ(read.ExtraText, "Red,Green");
  EXPECT_EQ(read.Type, 12);
  EXPECT_EQ(read.Length, 40);
  EXPECT_EQ(read.RecordOffset, 9);
  EXPECT_EQ(read.Size, 41);
}

// The name field has 41 bytes, 40 characters and a zero. Both directions must keep that zero even
// when their source has none, or a reader of the text would run on into the next field.
TEST(ColumnInfoRecordTest, TextsWithoutTheirZeroAreCutToTheirField) {
  TQlbColumnInfo info;
  // Leaves no zero anywhere in the array, so a writer that looked for the end of the text would
  // run past it.
  std::memset(info.Name, 'n', sizeof info.Name);
  std::array<uint8_t, kColumnInfoSize> record{};
  WriteColumnInfo(info, record);
  // The string is built up to the first zero, which must be at offset 42, the field's last byte.
  // 40 characters show that the writer put it there.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 2)), std::string(40, 'n'));
  // The first byte after the name field, part of the flags: the long name must not spill into it.
  EXPECT_EQ(record[43], 0);

  // A record whose name field has no zero reads as its first 40 characters.
  std::memset(record.data() + 2, 'm', 41);
  // Byte 42 now holds an 'm' too, so the zero that ends the result has to come from the reader.
  EXPECT_EQ(std::string(ReadColumnInfo(record).Name), std::string(40, 'm'));
}

// ---------------------------------------------------------------------------
// Entries

TEST_F(EngRemoteTest, SessionAndDatabaseEntriesSendTheirFieldsAndDecodeTheirReplies) {
  // The server's session parameters, with a stray byte in the alignment that
  // the codec does not carry over.
  TQlbSessionParams serverParams;
  serverParams.ModeText = "AUTO";
  serverParams.PrivateDirectory = "/srv/private";
  serverParams.SessionId = 123456;
  serverParams.ConnectionName = "Shop";
  serverParams.SecondText = "second";
  std::array<uint8_t, kSessionParamsSize> serverRecord{};
  WriteSessionParams(serverParams, serverRecord);
  // Goes into the record after the codec has written it, to tell a decoded copy from a plain one:
  // a plain copy would bring 0xEE to the caller.
  serverRecord[386] = 0xEE;
  std::array<uint8_t, kSessionParamsSize> params;
  // Together with the stray byte this makes three outcomes distinct at offset 386: 0x55 means the
  // entry did not write it, 0xEE that it copied the reply as it came, and 0 that it went through
  // the codec, as is expected below.
  params.fill(0x55);

  // What the caller hands over: the alignment bytes are not sent as they are.
  TQlbSessionParams callerParams;
  callerParams.PrivateDirectory = "/home/me/private";
  callerParams.SessionId = 42;
  std::array<uint8_t, kSessionParamsSize> callerRecord{};
  WriteSessionParams(callerParams, callerRecord);
  // The copy must be taken before the stray byte goes in on the next line, because it is what the
  // server is expected to receive.
  std::array<uint8_t, kSessionParamsSize> sentRecord = callerRecord;
  callerRecord[690] = 0xEE;

  std::array<uint8_t, kDatabaseInfoSize> info{};

  // The test's buffers are taken by reference and outlive the run, but each inner lambda copies h,
  // since the calls happen after this function has returned its table.
  RunCases([&](const THandles& h) -> std::vector<TEntryCase> {
    // A location is split at its first semicolon only: "testhost;data/shop.qdb;v2" sends
    // "data/shop.qdb;v2", and "shop.qdb" sends an empty path. Where a reply of 3 is a table slot,
    // the caller gets (number - 1) * 256 + 3, while a negative reply such as -12 is passed on as
    // it is and not turned into a handle. CloseDatabase and FreeSession come last because the
    // other cases need the session.
    return {
        {"GetSessionParams", [&, h] { return GetSessionParams(h.Session, params); },
         {Session(0xc8)}, {Reply(0xc8).W(0).B(serverRecord)}, 0},
        {"SetSessionParams", [&, h] { return SetSessionParams(h.Session, callerRecord); },
         {Session(0xc9).B(sentRecord)}, {Reply(0xc9).W(0)}, 0},
        {"SetPasswordCallback sends nothing", [h] { return SetPasswordCallback(h.Session, nullptr); }, {}, {}, 0},
        {"SetDatabaseSizes", [h] { return SetDatabaseSizes(h.Session, 8192, 1024); },
         {Session(0x11).I(8192).I(1024)}, {Reply(0x11).W(0)}, 0},
        {"OpenDatabase sends the path after the location's first semicolon",
         [h] { return OpenDatabase(h.Session, "testhost;data/shop.qdb;v2", u"me", u"secret", 3); },
         {Session(0x05).A("data/shop.qdb;v2").U(u"me").U(u"secret").W(3)}, {Reply(0x05).W(0)}, 0},
        {"OpenDatabase without a semicolon sends an empty path",
         [h] { return OpenDatabase(h.Session, "shop.qdb", u"", u"", 0); },
         {Session(0x05).A("").U(u"").U(u"").W(0)}, {Reply(0x05).W(-58)}, -58},
        {"GetDatabaseInfo", [&, h] { return GetDatabaseInfo(h.Session, info); },
         {Session(0x1e)}, {Reply(0x1e).W(0).B(TMessage{1, 0, 5, 0})}, 0},
        {"SetSessionOptions", [h] { return SetSessionOptions(h.Session, 1, 0); },
         {Session(0x122).W(1).W(0)}, {Reply(0x122).W(0)}, 0},
        {"SetLogLevel sends nothing", [h] { return SetLogLevel(h.Session, 3); }, {}, {}, 0},
        {"IsSingleFileDatabase", [h] { return IsSingleFileDatabase(h.Session); },
         {Session(0x08)}, {Reply(0x08).W(1)}, 1},
        {"TableExists", [h] { return TableExists(h.Session, "Orders"); },
         {Session(0x1a).A("Orders")}, {Reply(0x1a).W(1)}, 1},
        {"GetRelationHandle gives the client's relation handle",
         [h] { return GetRelationHandle(h.Session, u"Orders"); },
         {Session(0x11f).U(u"Orders")}, {Reply(0x11f).W(3)}, h.Relation},
        {"OpenTable gives the client's relation handle",
         [h] { return OpenTable(h.Session, u"Orders", u"pw", 0x10, 1, 0); },
         {Session(0x0f).U(u"Orders").U(u"pw").W(0x10).W(1).W(0)}, {Reply(0x0f).W(3)}, h.Relation},
        {"a refused OpenTable passes its result", [h] { return OpenTable(h.Session, u"Nope", u"", 0, 0, 0); },
         {Session(0x0f).U(u"Nope").U(u"").W(0).W(0).W(0)}, {Reply(0x0f).W(-12)}, -12},
        {"CloseTable sends the server's relation handle", [h] { return CloseTable(h.Relation); },
         {Request(0xdc).W(kServerRelation)}, {Reply(0xdc).W(0)}, 0},
        {"DeleteTable sends the name as a wide text", [h] { return DeleteTable(h.Session, "Old", u"pw"); },
         {Session(0x19).U(u"Old").U(u"pw")}, {Reply(0x19).W(0)}, 0},
        {"CloseUnusedTables", [h] { return CloseUnusedTables(h.Session); },
         {Session(0x18)}, {Reply(0x18).W(0)}, 0},
        {"CloseDatabase", [h] { return CloseDatabase(h.Session); }, {Session(0x06)}, {Reply(0x06).W(0)}, 0},
        {"FreeSession", [h] { return FreeSession(h.Session); }, {Session(0x07)}, {Reply(0x07).W(0)}, 0},
    };
  });

  const TQlbSessionParams read = ReadSessionParams(params);
  EXPECT_EQ(read.ModeText, "AUTO");
  EXPECT_EQ(read.PrivateDirectory, "/srv/private");
  EXPECT_EQ(read.SessionId, 123456);
  EXPECT_EQ(read.ConnectionName, "Shop");
  EXPECT_EQ(read.SecondText, "second");
  EXPECT_EQ(params[386], 0);
  EXPECT_EQ(info, (std::array<uint8_t, kDatabaseInfoSize>{1, 0, 5, 0}));
  // FreeSession disconnected the session and removed it.
  EXPECT_EQ(FindRemoteSession(number_), nullptr);
  // The number of a removed session is no longer known as any kind, so a handle kept beyond
  // FreeSession is not taken for a live one.
  EXPECT_EQ(SessionKind(static_cast<int16_t>(number_)), -1);
}

TEST_F(EngRemoteTest, TableEntriesSendTheirFieldsAndDecodeTheirReplies) {
  TQlbTableInfo serverInfo;
  serverInfo.Name = "/srv/data/Orders.qdt";
  serverInfo.Level = 5;
  serverInfo.LanguageDriver = "ANS";
  serverInfo.Capacity = 1000;
  std::array<uint8_t, kTableInfoSize> serverInfoRecord{};
  WriteTableInfo(serverInfo, serverInfoRecord);
  std::array<uint8_t, kCheckRecordSize> serverCheck{};
  WriteCheckRecord({"Positive", u"Amount > 0"}, serverCheck);
  std::array<uint8_t, kForeignKeyRecordSize> serverKey{};
  WriteForeignKeyRecord({"ToCustomer", "Customers", "No", "CustNo", 3, 1}, serverKey);
  std::array<uint8_t, kFulltextRecordSize> serverFulltext{};
  WriteFulltextRecord({"Words", "Text", "Dictionary"}, serverFulltext);

  std::array<uint8_t, kTableInfoSize> info{};
  std::array<uint8_t, kCheckRecordSize> check{};
  std::array<uint8_t, kForeignKeyRecordSize> key{};
  std::array<uint8_t, kFulltextRecordSize> fulltext{};
  // Room for three characters and the zero. The request therefore asks for 3, and although the
  // server answers with all of "Orders.qdt", the caller must get "Ord" and nothing beyond the
  // buffer.
  std::array<char, 4> shortName{};
  std::array<char, 32> indexNames{};
  std::array<char, 32> indexFields{};
  std::array<char, 16> masterText{};
  std::array<char, 16> detailText{};
  std::array<char, 16> kindMaster{};
  std::array<char, 16> kindDetail{};
  std::array<char, 32> fileName{};
  std::array<char, 16> columnNames{};
  // The reply is a list of texts with zeros inside. The fill shows whether the entry adds its own
  // closing zero: without it the sixth character would still be an 'x'.
  columnNames.fill('x');

  RunCases([&](const THandles& h) -> std::vector<TEntryCase> {
    // A relation handle is sent in one of two forms, and the server reads each command in its own:
    // the bare slot, 3, for GetTableInfo, GetTableName, GetMasterLink and GetRelationFileName, and
    // the server's full handle, 1539, for the others. GetRelationColumnNames mixes them, with the
    // first table as the server's handle and the second as the client's. Text buffers are
    // announced without their closing zero, so 32 characters go out as 31. A cursor reply of 3
    // becomes number * 256 + 3.
    return {
        {"GetTableInfo sends the slot", [&, h] { return GetTableInfo(h.Relation, info); },
         {Request(0x31).W(3)}, {Reply(0x31).W(0).B(serverInfoRecord)}, 0},
        {"GetTableName sends the slot and cuts the name", [&, h] { return GetTableName(h.Relation, shortName, true); },
         {Request(0x2b).W(3).W(3).W(1)}, {Reply(0x2b).W(0).A("Orders.qdt")}, 0},
        {"GetTableRecordCount", [h] { return GetTableRecordCount(h.Relation); },
         {Request(0x3b).W(kServerRelation)}, {Reply(0x3b).I(1234)}, 1234},
        {"GetCheckCount", [h] { return GetCheckCount(h.Relation); },
         {Request(0x27).W(kServerRelation)}, {Reply(0x27).W(1)}, 1},
        {"GetCheckDesc", [&, h] { return GetCheckDesc(h.Relation, 0, check); },
         {Request(0x28).W(kServerRelation).W(0)}, {Reply(0x28).W(0).B(serverCheck)}, 0},
        {"GetForeignKeyCount", [h] { return GetForeignKeyCount(h.Relation); },
         {Request(0x33).W(kServerRelation)}, {Reply(0x33).W(1)}, 1},
        {"GetForeignKeyDesc", [&, h] { return GetForeignKeyDesc(h.Relation, 1, key); },
         {Request(0x34).W(kServerRelation).W(1)}, {Reply(0x34).W(0).B(serverKey)}, 0},
        {"GetIndexNames", [&, h] { return GetIndexNames(h.Relation, indexNames); },
         {Request(0x2c).W(kServerRelation).W(31)}, {Reply(0x2c).W(0).A("ByNo,ByName")}, 0},
        {"GetIndexInfo", [&, h] { return GetIndexInfo(h.Relation, "ByName", indexFields, 1, 0); },
         {Request(0x2d).W(kServerRelation).A("ByName").W(31).W(1).W(0)}, {Reply(0x2d).W(1).A("Name")}, 1},
        {"CreateIndex sends neither capacity nor progress",
         [h] { return CreateIndex(h.Relation, "ByCity", "City", 0, 500, nullptr); },
         {Request(0x2e).W(kServerRelation).A("ByCity").A("City").W(0)}, {Reply(0x2e).W(0)}, 0},
        {"GetFulltextIndexCount", [h] { return GetFulltextIndexCount(h.Relation); },
         {Request(0x29).W(kServerRelation)}, {Reply(0x29).W(1)}, 1},
        {"GetFulltextIndexDesc", [&, h] { return GetFulltextIndexDesc(h.Relation, 1, fulltext); },
         {Request(0x2a).W(kServerRelation).W(1)}, {Reply(0x2a).W(0).B(serverFulltext)}, 0},
        {"CreateFulltextIndex", [h] { return CreateFulltextIndex(h.Relation, "Words", "Text", "Dictionary", nullptr); },
         {Request(0x39).W(kServerRelation).A("Words").A("Text").A("Dictionary")}, {Reply(0x39).W(0)}, 0},
        // The detail text comes first; the result is the server's own.
        {"GetMasterLink sends the slot", [&, h] { return GetMasterLink(h.Relation, masterText, detailText); },
         {Request(0x23).W(3).W(15).W(15)}, {Reply(0x23).W(2).A("CustNo").A("No")}, 2},
        {"GetLinkKind sends both relation handles",
         [&, h] { return GetLinkKind(h.Relation, h.Other, kindMaster, kindDetail); },
         {Request(0x35).W(kServerRelation).W(kServerRelation - 1)}, {Reply(0x35).W(2).A("Lines").A("")}, 2},
        {"GetRelationFileName sends the slot", [&, h] { return GetRelationFileName(h.Relation, "Lines", fileName); },
         {Request(0xfb).W(3).A("Lines").W(31)}, {Reply(0xfb).W(0).A("Orders_Lines.rel")}, 0},
        {"GetRelationColumnNames sends the other table as given",
         [&, h] { return GetRelationColumnNames(h.Relation, h.Other, columnNames); },
         {Request(0x3c).W(kServerRelation).W(h.Other).W(15)},
         {Reply(0x3c).W(0).A(std::string_view("A\0Bc\0", 5))}, 0},
        {"OpenCursor gives the client's cursor handle", [h] { return OpenCursor(h.Relation, "acc"); },
         {Request(0x3d).W(kServerRelation).A("acc")}, {Reply(0x3d).W(3)}, h.Cursor},
    };
  });

  const TQlbTableInfo readInfo = ReadTableInfo(info);
  EXPECT_EQ(readInfo.Name, "/srv/data/Orders.qdt");
  EXPECT_EQ(readInfo.Level, 5);
  EXPECT_EQ(readInfo.LanguageDriver, "ANS");
  EXPECT_EQ(readInfo.Capacity, 1000);
  EXPECT_STREQ(shortName.data(), "Ord");
  EXPECT_EQ(ReadCheckRecord(check).Name, "Positive");
  EXPECT_EQ(ReadCheckRecord(check).ConditionText, u"Amount > 0");
  const TQlbForeignKeyRecord readKey = ReadForeignKeyRecord(key);
  EXPECT_EQ(readKey.ParentTable, "Customers");
  EXPECT_EQ(readKey.ChildColumns, "CustNo");
  EXPECT_EQ(readKey.UpdateAction, 3);
  EXPECT_EQ(readKey.DeleteAction, 1);
  EXPECT_STREQ(indexNames.data(), "ByNo,ByName");
  EXPECT_STREQ(indexFields.data(), "Name");
  EXPECT_EQ(ReadFulltextRecord(fulltext).Dictionary, "Dictionary");
  // The texts arrive in the opposite order to the parameters: "CustNo" is first in the reply but
  // belongs to the last argument. Decoding them in parameter order would swap the two sides of the
  // link.
  EXPECT_STREQ(masterText.data(), "No");
  EXPECT_STREQ(detailText.data(), "CustNo");
  // GetLinkKind has the same reversed order: the first text of its reply, "Lines", goes to the
  // last argument.
  EXPECT_STREQ(kindDetail.data(), "Lines");
  EXPECT_STREQ(kindMaster.data(), "");
  EXPECT_STREQ(fileName.data(), "Orders_Lines.rel");
  // Compared by length, because a comparison as a C string would stop after "A". The five bytes of
  // the reply must be there, followed by one more zero that ends the list.
  EXPECT_EQ(std::string(columnNames.data(), 6), std::string("A\0Bc\0\0", 6));
}

TEST_F(EngRemoteTest, CreateTableSendsItsDescriptionsThroughTheirCodecs) {
  TQlbTableInfo table;
  table.Name = "Orders";
  table.Level = 5;
  std::array<uint8_t, kTableInfoSize> infoRecord{};
  WriteTableInfo(table, infoRecord);
  // Bytes the codec does not carry: the alignment byte and the check
  // record's first 16 bits.
  std::array<uint8_t, kTableInfoSize> callerInfo = infoRecord;
  // Set in the caller's copy only. The request is expected to hold infoRecord, so the entry has to
  // decode and rewrite the record instead of sending the caller's bytes.
  callerInfo[263] = 0xEE;
  std::array<uint8_t, kCheckRecordSize> checkRecord{};
  WriteCheckRecord({"Positive", u"Amount > 0"}, checkRecord);
  std::array<uint8_t, kCheckRecordSize> callerCheck = checkRecord;
  callerCheck[0] = 0xEE;
  std::array<uint8_t, kForeignKeyRecordSize> keyRecord{};
  WriteForeignKeyRecord({"ToCustomer", "Customers", "No", "CustNo", 3, 1}, keyRecord);
  TQlbColumnInfo columns[2];
  // The span points into a temporary that lives until the end of this statement. That is enough,
  // because the record's texts are copied into the result's own arrays.
  const TQlbColumnInfo fixture = ReadColumnInfo(
      std::span<const uint8_t, kColumnInfoSize>(ColumnFixture().data(), kColumnInfoSize));
  columns[0] = fixture;
  columns[1] = fixture;
  columns[1].ColumnNumber = 3;
  TMessage secondColumn = ColumnFixture();
  // The second column differs from the first in its number alone, which is enough to show that
  // both descriptions are sent and in which order.
  secondColumn[0] = 3;

  RunCases([&](const THandles& h) -> std::vector<TEntryCase> {
    // Each list goes out as a count followed by its records: columns, then checks, then foreign
    // keys. An empty list still sends its 0, as the second case shows with three of them. The
    // password and the candidate keys have no place in this request, which is why both are empty
    // here.
    return {
        {"CreateTable", [&, h] {
           return CreateTable(h.Session, callerInfo, u"", columns, 0, {}, 1, callerCheck, 1, keyRecord);
         },
         {Session(0x125).B(infoRecord).W(2).B(ColumnFixture()).B(secondColumn).W(1).B(checkRecord).W(1).B(keyRecord)},
         {Reply(0x125).W(0)}, 0},
        {"a failed CreateTable passes its result", [&, h] {
           return CreateTable(h.Session, infoRecord, u"", {}, 0, {}, 0, {}, 0, {});
         },
         {Session(0x125).B(infoRecord).W(0).W(0).W(0)}, {Reply(0x125).W(-14)}, -14},
    };
  });
}

TEST_F(EngRemoteTest, CursorEntriesSendTheirFieldsAndDecodeTheirReplies) {
  TQlbColumnInfo column;
  // A number that the reply does not use, so that the 2 expected after GetFieldDesc must have come
  // from the server.
  column.ColumnNumber = 77;
  std::array<uint8_t, 6> record{};
  const std::array<uint8_t, 3> newRecord = {9, 8, 7};
  const std::array<uint8_t, 4> keyRecord = {1, 2, 3, 4};
  // FindKey reads this flag and may write it. Sent as 0, it takes over the word at the end of the
  // reply, here 1.
  uint8_t nearest = 0;
  // Sent as 1, the flag keeps its value: the reply to this call ends with 0, and the caller must
  // still see 1.
  uint8_t exact = 1;
  TMessage blob(100);
  // Each byte equals its own position, so a part taken from the wrong place in the blob would be
  // noticed.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 10> blobPart{};
  // Four units are 8 bytes, and 8 is what the request asks for: the length is in bytes and leaves
  // no room for a closing zero. The result of 5 is the memo's full length in characters, which
  // tells the caller that "Hell" is only a part.
  std::array<char16_t, 4> memoPart{};
  std::array<char16_t, 8> linkText{};
  uint16_t matchKind = 0;
  std::array<char, 16> tableName{};
  std::array<uint8_t, kFulltextSearchRecordSize> search{};
  search[0] = 'W';

  RunCases([&](const THandles& h) -> std::vector<TEntryCase> {
    const int16_t c = h.Cursor;
    // Only the cursor's own number, 3, is sent. In return, replies that name a new cursor become
    // client handles: 4 gives h.Cursor + 1 and 6 gives h.Cursor + 3. Two handles stay as they are:
    // GetCursorRelation returns the server's, and SetMasterLink sends the master as the client's,
    // whereas BeginInsertLinked sends just 5. FindKey and OpenRelationCursor ask for the record
    // size on each call and send no more than that: of the four key bytes all go out for a size of
    // 6, and two for a size of 2.
    return {
        {"GotoFirst", [c] { return GotoFirst(c); }, {Request(0x50).W(3)}, {Reply(0x50).I(1)}, 1},
        {"GotoLast", [c] { return GotoLast(c); }, {Request(0x51).W(3)}, {Reply(0x51).I(-11)}, -11},
        {"Skip", [c] { return Skip(c, -2); }, {Request(0x52).W(3).I(-2)}, {Reply(0x52).I(0)}, 0},
        {"GetRecordCount", [c] { return GetRecordCount(c); }, {Request(0x4c).W(3)}, {Reply(0x4c).I(12)}, 12},
        {"GetRecordId", [c] { return GetRecordId(c); }, {Request(0x53).W(3)}, {Reply(0x53).I(8)}, 8},
        {"GotoRecordId", [c] { return GotoRecordId(c, 8); }, {Request(0x55).W(3).I(8)}, {Reply(0x55).I(8)}, 8},
        {"GetSequenceNo", [c] { return GetSequenceNo(c); }, {Request(0x123).W(3)}, {Reply(0x123).I(4)}, 4},
        {"GotoRecordNo", [c] { return GotoRecordNo(c, 4); }, {Request(0x124).W(3).I(4)}, {Reply(0x124).I(4)}, 4},
        {"CompareBookmarks", [c] { return CompareBookmarks(c, "ByName", 5, 9); },
         {Request(0x5e).W(3).A("ByName").I(5).I(9)}, {Reply(0x5e).W(0)}, 0},
        {"FindKey asks for the record size and tells whether the key is equal",
         [&, c] { return FindKey(c, "ByName", keyRecord, nearest); },
         {Request(0xfd).W(3), Request(0x78).W(3).A("ByName").I(4).B(keyRecord).W(0)},
         {Reply(0xfd).W(6), Reply(0x78).I(5).W(1)}, 5},
        {"FindKey for an equal key keeps the flag", [&, c] { return FindKey(c, "ByName", keyRecord, exact); },
         {Request(0xfd).W(3), Request(0x78).W(3).A("ByName").I(2).B(TMessage{1, 2}).W(1)},
         {Reply(0xfd).W(2), Reply(0x78).I(0).W(0)}, 0},
        {"OpenRelationCursor sends the record cut to the record size",
         [&, c] { return OpenRelationCursor(c, keyRecord, "Lines"); },
         {Request(0xfd).W(3), Request(0x80).W(3).I(2).B(TMessage{1, 2}).A("Lines")},
         {Reply(0xfd).W(2), Reply(0x80).W(4)}, h.Cursor + 1},
        {"GetCursorRelation keeps the server's handle", [c] { return GetCursorRelation(c); },
         {Request(0x71).W(3)}, {Reply(0x71).W(kServerRelation)}, kServerRelation},
        {"RefreshCursor", [c] { return RefreshCursor(c, true); }, {Request(0x5b).W(3)}, {Reply(0x5b).W(1)}, 1},
        {"BeginInsert", [c] { return BeginInsert(c); }, {Request(0x3f).W(3)}, {Reply(0x3f).W(0)}, 0},
        {"CancelInsert", [c] { return CancelInsert(c); }, {Request(0x41).W(3)}, {Reply(0x41).W(0)}, 0},
        {"BeginInsertCopy", [c] { return BeginInsertCopy(c); }, {Request(0xa4).W(3)}, {Reply(0xa4).W(0)}, 0},
        {"BeginInsertLinked", [h] { return BeginInsertLinked(h.Cursor, h.Master); },
         {Request(0x59).W(3).W(5)}, {Reply(0x59).W(0)}, 0},
        {"PostInsert", [c] { return PostInsert(c); }, {Request(0x40).W(3)}, {Reply(0x40).W(-25)}, -25},
        {"BeginEdit", [c] { return BeginEdit(c); }, {Request(0x43).W(3)}, {Reply(0x43).W(0)}, 0},
        {"CancelEdit", [c] { return CancelEdit(c); }, {Request(0x45).W(3)}, {Reply(0x45).W(0)}, 0},
        {"PostEdit", [c] { return PostEdit(c); }, {Request(0x44).W(3)}, {Reply(0x44).W(0)}, 0},
        {"DeleteRecord", [c] { return DeleteRecord(c); }, {Request(0x42).W(3)}, {Reply(0x42).W(-20)}, -20},
        {"CanModify", [c] { return CanModify(c); }, {Request(0x106).W(3)}, {Reply(0x106).W(1)}, 1},
        {"GetFieldCount", [c] { return GetFieldCount(c); }, {Request(0x4b).W(3)}, {Reply(0x4b).W(6)}, 6},
        {"GetFieldType", [c] { return GetFieldType(c, 2); }, {Request(0x107).W(3).W(2)}, {Reply(0x107).W(12)}, 12},
        {"GetFieldDesc reads the record through its codec", [&, c] { return GetFieldDesc(c, 2, column); },
         {Request(0x56).W(3).W(2)}, {Reply(0x56).W(0).B(ColumnFixture())}, 0},
        {"GetFieldNo", [c] { return GetFieldNo(c, "City"); }, {Request(0x7f).W(3).A("City")}, {Reply(0x7f).W(4)}, 4},
        {"GetRecordSize", [c] { return GetRecordSize(c); }, {Request(0xfd).W(3)}, {Reply(0xfd).W(6)}, 6},
        {"GetRecordBuffer asks for the buffer's size and keeps to it",
         [&, c] { return GetRecordBuffer(c, record); },
         {Request(0xfe).W(3).I(6)}, {Reply(0xfe).W(0).B(TMessage{1, 2, 3, 4, 5, 6, 7, 8})}, 0},
        {"SetRecordBuffer", [&, c] { return SetRecordBuffer(c, newRecord); },
         {Request(0x100).W(3).I(3).B(newRecord)}, {Reply(0x100).W(0)}, 0},
        {"GetCursorKind", [c] { return GetCursorKind(c); }, {Request(0x10b).W(3)}, {Reply(0x10b).W(1)}, 1},
        {"GetTableLevel", [c] { return GetTableLevel(c); }, {Request(0xde).W(3)}, {Reply(0xde).W(5)}, 5},
        {"GetCursorTableName", [&, c] { return GetCursorTableName(c, tableName, false); },
         {Request(0x7d).W(3).W(15).W(0)}, {Reply(0x7d).W(0).A("Orders")}, 0},
        {"GetEnumOrdinal sends the text's length with its zero", [c] { return GetEnumOrdinal(c, 5, "Red"); },
         {Request(0x103).W(3).W(5).W(4).A("Red")}, {Reply(0x103).W(2)}, 2},
        {"GetLinkText", [&, c] { return GetLinkText(c, 4, 77, linkText); },
         {Request(0xa6).W(3).W(4).I(77).W(7)}, {Reply(0xa6).W(0).U(u"M\u00fcller")}, 0},
        {"GetAutoIncValue", [c] { return GetAutoIncValue(c); }, {Request(0x73).W(3)}, {Reply(0x73).I(501)}, 501},
        {"SetAutoIncValue", [c] { return SetAutoIncValue(c, 500); },
         {Request(0x109).W(3).W(500)}, {Reply(0x109).W(0)}, 0},
        {"Locate sends no progress", [c] { return Locate(c, u"A=1", 4, nullptr); },
         {Request(0x54).W(3).U(u"A=1").W(4)}, {Reply(0x54).I(1)}, 1},
        {"FindLinkedRecord", [&, c] { return FindLinkedRecord(c, 4, u"K", matchKind); },
         {Request(0x46).W(3).W(4).U(u"K")}, {Reply(0x46).I(12).W(2)}, 12},
        {"SetWordFilter sends the index name", [c] { return SetWordFilter(c, "Words", u"red", 1); },
         {Request(0x62).W(3).A("Words").U(u"red").W(1)}, {Reply(0x62).W(0)}, 0},
        {"GetBlobData cuts to the buffer and gives the full length", [&, c] { return GetBlobData(c, 2, blobPart); },
         {Request(0x82).W(3).W(2).I(10)},
         {Reply(0x82).I(100).I(10).Raw(TMessage(blob.begin(), blob.begin() + 10))}, 100},
        {"GetWideMemoData asks for the buffer's bytes", [&, c] { return GetWideMemoData(c, 3, memoPart); },
         {Request(0x70).W(3).W(3).I(8)}, {Reply(0x70).I(5).I(8).Raw(Utf16Bytes(u"Hell"))}, 5},
        {"PutBlobData", [c] { return PutBlobData(c, 2, TMessage{1, 2, 3}); },
         {Request(0x10a).W(3).W(2).I(3).B(TMessage{1, 2, 3})}, {Reply(0x10a).W(0)}, 0},
        {"PutWideMemoData", [c] { return PutWideMemoData(c, 3, u"Hi"); },
         {Request(0x61).W(3).W(3).B(Utf16Bytes(u"Hi"))}, {Reply(0x61).W(0)}, 0},
        {"SetIndexName", [c] { return SetIndexName(c, "ByName"); },
         {Request(0x120).W(3).A("ByName")}, {Reply(0x120).W(-16)}, -16},
        {"SetOrder", [c] { return SetOrder(c, "ByName", true); },
         {Request(0x6f).W(3).A("ByName").W(1)}, {Reply(0x6f).W(0)}, 0},
        {"SetFilter", [c] { return SetFilter(c, u"Amount > 5", 2); },
         {Request(0x121).W(3).U(u"Amount > 5").W(2)}, {Reply(0x121).W(0)}, 0},
        {"ActivateFilter", [c] { return ActivateFilter(c, true); },
         {Request(0x10d).W(3).W(1)}, {Reply(0x10d).W(0)}, 0},
        {"GotoMarked", [c] { return GotoMarked(c, -1, true); },
         {Request(0x67).W(3).I(-1).W(1)}, {Reply(0x67).I(1)}, 1},
        {"SetFulltextFilter sends the record as given", [&, c] { return SetFulltextFilter(c, search, true, nullptr); },
         {Request(0x86).W(3).B(search).W(1)}, {Reply(0x86).I(3)}, 3},
        {"SortMarks", [c] { return SortMarks(c, "Name"); }, {Request(0xbc).W(3).A("Name")}, {Reply(0xbc).W(0)}, 0},
        {"SetMasterLink answers a cursor handle", [h] { return SetMasterLink(h.Cursor, h.Master, 70, "A", "B"); },
         {Request(0x87).W(3).W(h.Master).W(70).A("A").A("B")}, {Reply(0x87).W(6)}, h.Cursor + 3},
        {"ChangeRelationEntry", [c] { return ChangeRelationEntry(c, 1, 0, 2); },
         {Request(0x84).W(3).I(1).I(0).I(2)}, {Reply(0x84).W(0)}, 0},
        {"CloseCursor", [c] { return CloseCursor(c); }, {Request(0x3e).W(3)}, {Reply(0x3e).W(0)}, 0},
    };
  });

  EXPECT_EQ(nearest, 1);
  EXPECT_EQ(exact, 1);
  EXPECT_EQ(column.ColumnNumber, 2);
  EXPECT_STREQ(column.Name, "Name");
  EXPECT_STREQ(column.ExtraText, "Red,Green");
  EXPECT_EQ(column.Length, 40);
  EXPECT_EQ(column.Size, 41);
  // The reply holds 8 bytes although 6 were asked for. The last two must be dropped, not written
  // past the caller's buffer.
  EXPECT_EQ(record, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(TMessage(blobPart.begin(), blobPart.end()), TMessage(blob.begin(), blob.begin() + 10));
  // Built with an explicit length, since the text fills the whole buffer and has no zero at its
  // end. The link text below is asked for with 7 of its 8 characters and does end with one.
  EXPECT_EQ(std::u16string(memoPart.data(), memoPart.size()), u"Hell");
  EXPECT_EQ(std::u16string(linkText.data()), u"M\u00fcller");
  EXPECT_EQ(matchKind, 2);
  EXPECT_STREQ(tableName.data(), "Orders");
}

TEST_F(EngRemoteTest, ValuesTheWireCannotCarryAreRefusedAndNothingIsSent) {
  // The single reply is meant for the one call that is allowed through at the end. A refused call
  // that was sent after all would use it up.
  const THandles h = Connect({Reply(0x10a).W(0)});
  ASSERT_GE(number_, 1);
  // More than 16 bits can count: cut to 16 bits, 70000 would become 4464 and the server would
  // store a fragment. The case of 65520 bytes shows that the limit lies lower still, since that
  // number alone would fit.
  const std::vector<uint8_t> blob(70000, 7);
  // 32760 characters of 2 bytes each make 65520 bytes, the same size as the second blob case, so
  // the memo's limit is tested in bytes and not in characters.
  const std::u16string memo(32760, u'm');
  std::array<uint8_t, kTableInfoSize> info{};
  // All zero, and used twice: as a candidate key, for which the request has no field, and as a
  // check array that is too short to hold the one check its count promises.
  std::array<uint8_t, kCandidateKeyRecordSize> candidate{};
  // The reasons differ, and so do the codes. Numbers too large for their field and features
  // without a field give kApiNotSupported; cut to 16 bits, a master record of 65536 would arrive
  // as 0. A master cursor must belong to the same session, because only its cursor number is sent:
  // h.Cursor + 256 is cursor 3 of the next session and would be taken for cursor 3 of this one.
  const struct {
    const char* Name;
    std::function<TQlbResult()> Run;
    TQlbResult Result;
  } refusals[] = {
      {"a blob of 70000 bytes", [&] { return PutBlobData(h.Cursor, 1, blob); }, kApiNotSupported},
      {"a blob of 65520 bytes", [&] { return PutBlobData(h.Cursor, 1, std::span(blob).first(65520)); },
       kApiNotSupported},
      {"a memo of 65520 bytes", [&] { return PutWideMemoData(h.Cursor, 1, memo); }, kApiNotSupported},
      {"a record id above 16 bits", [&] { return SetAutoIncValue(h.Cursor, 70000); }, kApiNotSupported},
      {"a master record above 16 bits", [&] { return SetMasterLink(h.Cursor, h.Master, 65536, "A", "B"); },
       kApiNotSupported},
      {"a candidate key", [&] { return CreateTable(h.Session, info, u"", {}, 1, candidate, 0, {}, 0, {}); },
       kApiNotSupported},
      {"a table password", [&] { return CreateTable(h.Session, info, u"secret", {}, 0, {}, 0, {}, 0, {}); },
       kApiNotSupported},
      {"a check array shorter than its count",
       [&] { return CreateTable(h.Session, info, u"", {}, 0, {}, 1, candidate, 0, {}); }, -14},
      {"a master cursor of no session", [&] { return BeginInsertLinked(h.Cursor, 0); }, kApiInvalidCursor},
      {"a master cursor of another session",
       [&] { return BeginInsertLinked(h.Cursor, static_cast<int16_t>(h.Cursor + 256)); }, kApiInvalidCursor},
      {"a column above 16 bits", [&] { return GetFieldType(h.Cursor, 70000); }, kApiNotSupported},
  };
  for (const auto& refusal : refusals) EXPECT_EQ(refusal.Run(), refusal.Result) << refusal.Name;
  // The result codes alone would not show where a call was refused. An empty list proves that each
  // of them was stopped in the client.
  EXPECT_TRUE(Requests().empty());
  // A value that fits goes through.
  EXPECT_EQ(PutBlobData(h.Cursor, 1, std::span(blob).first(3)), 0);
  const std::vector<TMessage> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Shows that the session is still usable after the refusals, and that the cut blob goes out with
  // its own length of 3.
  EXPECT_EQ(requests[0], TMessage(Request(0x10a).W(3).W(1).I(3).B(TMessage{7, 7, 7})));
}

TEST_F(EngRemoteTest, MalformedRepliesLeaveTheCallersRecordsAndTheNextRequestWorks) {
  // Announces a column record of 568 bytes, but only the 10 added on the next line follow. The
  // entry has to compare the announced length with what arrived before it decodes anything.
  TMessage shortColumn = Reply(0x56).W(0).I(568);
  shortColumn.resize(shortColumn.size() + 10, 'x');
  std::array<uint8_t, kSessionParamsSize> serverParams{};
  WriteSessionParams({"AUTO", "", 5, "Shop", ""}, serverParams);
  // The replies are used up in this order. The third answers a GetSessionParams call with the
  // command of SetSessionParams and an otherwise complete record, so only the command word gives
  // it away. The fifth breaks off in the middle of the 32-bit data length.
  const THandles h = Connect({shortColumn, Reply(0x56).W(0).B(ColumnFixture()),
                              Reply(0xc9).W(0).B(serverParams), Reply(0xc8).W(0).B(serverParams),
                              Reply(0x82).I(0).Raw(TMessage{5, 0}), Reply(0x4b).W(6)});
  ASSERT_GE(number_, 1);

  TQlbColumnInfo column;
  column.ColumnNumber = 77;
  EXPECT_EQ(GetFieldDesc(h.Cursor, 2, column), kApiCommunicationError);
  // The caller's record must keep its 77: nothing may be written to it until the whole reply has
  // been accepted.
  EXPECT_EQ(column.ColumnNumber, 77);
  // The same call again gets the second reply, so the failed one left nothing behind that would be
  // read as the start of this answer.
  EXPECT_EQ(GetFieldDesc(h.Cursor, 2, column), 0);
  EXPECT_EQ(column.ColumnNumber, 2);

  // A reply that echoes another command.
  std::array<uint8_t, kSessionParamsSize> params;
  params.fill(0x55);
  EXPECT_EQ(GetSessionParams(h.Session, params), kApiCommunicationError);
  // The rejected reply held a full parameter record, so a byte other than 0x55 would mean that it
  // was decoded before its command was checked.
  EXPECT_EQ(params[0], 0x55);
  EXPECT_EQ(GetSessionParams(h.Session, params), 0);
  EXPECT_EQ(ReadSessionParams(params).ConnectionName, "Shop");

  // Data whose length is cut short.
  std::array<uint8_t, 4> data{};
  // Two of the four length bytes arrive. The request after it still gets its own answer, 6, so a
  // broken data reply does not end the session.
  EXPECT_EQ(GetBlobData(h.Cursor, 2, data), kApiCommunicationError);
  EXPECT_EQ(GetFieldCount(h.Cursor), 6);
}

// Both halves stay on the client's side: with the listener closed a login cannot succeed, and a
// handle whose session is not open has to be refused before a connection is tried.
TEST_F(EngRemoteTest, NoServerGivesServerUnreachableAndHandlesOfNoSessionAreInvalid) {
  server_.CloseListener();
  EXPECT_EQ(CreateSession("testhost;db"), kApiServerUnreachable);
  EXPECT_EQ(CreateSession("../testhost;db"), kApiServerUnreachable);
  // A remote-looking handle of a session nobody opened.
  constexpr int16_t kUnopened = 99 * 256 + 3;
  std::array<uint8_t, 8> record{};
  EXPECT_EQ(GotoFirst(kUnopened), kApiInvalidCursor);
  EXPECT_EQ(GetRecordBuffer(kUnopened, record), kApiInvalidCursor);
  // 98 * 256 + 3 is slot 3 of session 99, since relation handles count sessions from 0. For the
  // same bad handle this entry reports an invalid cursor and GetCheckCount an invalid relation;
  // callers see that difference, so it has to stay.
  EXPECT_EQ(GetTableRecordCount(98 * 256 + 3), kApiInvalidCursor);
  EXPECT_EQ(GetCheckCount(98 * 256 + 3), kApiInvalidRelation);
  EXPECT_EQ(CloseDatabase(99), kApiInvalidSession);
  // Confirms that no call above reached the server, neither the two logins nor the calls with
  // unknown handles.
  EXPECT_EQ(server_.Connections(), 0);
}

}  // namespace
}  // namespace qlb
