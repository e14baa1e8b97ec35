// The remote session against the stand-in server: the request bytes the
// command table gives, the decoding of replies, handle translation, the data
// commands that read straight from the pipe, login, the registry and the
// frame's remote branch, and the faults: malformed replies give -108 and the
// next request works, values the wire cannot carry are refused before
// anything is sent, no server gives -106.
//
// The session logs in as session number 2 and the server answers server
// session id 2, so relation handles read the same on both sides.
#include "api/QlbRemSess.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SeqPacketTestServer.h"
#include "api/QlbEng.h"
#include "api/WireTestSupport.h"
#include "foundation/QlbEngine.h"

namespace qlb {
namespace rem_sess_test {

using qlb::testing::TMessage;
using qlb::testing::TSeqPacketTestServer;

using qlb::testing::Reply;
using qlb::testing::Request;
using qlb::testing::TWire;
// Begins the expected request of a command addressed to the session itself: marker, command code,
// then server session id 2.
TWire Session(uint16_t code) { return Request(code).W(2); }

constexpr int16_t kServerSession = 2;
constexpr uint16_t kSessionNumber = 2;
// The login's result word is the server's session id; a negative word there is a refusal, as a
// later test shows.
const TMessage kLoginReply = Reply(0x01).W(kServerSession);
const TMessage kLoginRequest = Request(0x01).A("db;more");

// Walks a request as the server would, by the command table's request
// fields: true when they take up the message exactly.
bool DecodesByTheTable(const TMessage& request) {
  // A request starts with the marker word 1 and the command code, both low byte first, so the
  // fields begin at offset 4.
  if (request.size() < 4 || request[0] != 1 || request[1] != 0) return false;
  const TQlbRemoteCommand* command = FindRemoteCommand(static_cast<uint16_t>(request[2] | request[3] << 8));
  if (command == nullptr) return false;
  size_t at = 4;
  auto length = [&]() -> int64_t {
    if (at + 4 > request.size()) return -1;
    // The top byte is widened to unsigned before the shift, so a byte of 0x80 or more does not run
    // into the sign of an int. The length is then returned as a non-negative 64-bit number.
    const uint32_t n = request[at] | request[at + 1] << 8 | request[at + 2] << 16 | static_cast<uint32_t>(request[at + 3]) << 24;
    at += 4;
    return n;
  };
  // The letter decides how far to move: 'i' takes 4 bytes, 'a' and 'b' a length and that many
  // bytes, 'u' a length counted in 2-byte characters, 'B' a word count and then that many blocks
  // with lengths, and other letters one word. The login request for "db;more" goes from 4 to 8 and
  // then to 15, its full size.
  for (const char field : command->Request) {
    switch (field) {
      case 'i':
        at += 4;
        break;
      case 'a':
      case 'b':
        at += static_cast<size_t>(std::max<int64_t>(length(), 0));
        break;
      case 'u':
        at += 2 * static_cast<size_t>(std::max<int64_t>(length(), 0));
        break;
      case 'B': {
        if (at + 2 > request.size()) return false;
        const int32_t count = request[at] | request[at + 1] << 8;
        at += 2;
        for (int32_t n = 0; n < count; ++n) at += static_cast<size_t>(std::max<int64_t>(length(), 0));
        break;
      }
      default:
        at += 2;
        break;
    }
    // Checked after each field, because a length taken from the message can move the offset far
    // past its end.
    if (at > request.size()) return false;
  }
  return at == request.size();
}

class RemSessTest : public ::testing::Test {
 protected:
  // Connects with the login answered, then the given replies in order.
  void Connect(std::vector<TMessage> replies) {
    // The server gives its replies in order and the login is the first request, so its answer has
    // to stand in front of the test's own.
    replies.insert(replies.begin(), kLoginReply);
    server_.Start(std::move(replies));
    // An ASSERT that fails in a helper leaves just the helper, so the test body would still run
    // on.
    ASSERT_EQ(session_.Connect(kSessionNumber), kServerSession);
    ASSERT_TRUE(session_.IsConnected());
  }
  // The requests after the login, each checked against the table.
  std::vector<TMessage> Requests() {
    std::vector<TMessage> requests = server_.Requests();
    for (const TMessage& request : requests) EXPECT_TRUE(DecodesByTheTable(request));
    if (!requests.empty()) {
      EXPECT_EQ(requests.front(), kLoginRequest);
      // With the login taken out, index 0 is the test's first own command.
      requests.erase(requests.begin());
    }
    return requests;
  }

  // Declared before session_ and so destroyed after it: the server outlives its client.
  TSeqPacketTestServer server_;
  TQlbRemoteSession session_{"testhost;db;more"};
};

TEST_F(RemSessTest, LocationSplitsAtItsFirstSemicolon) {
  Connect({});
  EXPECT_EQ(session_.DatabasePath(), "db;more");
  EXPECT_EQ(session_.ServerSessionId(), kServerSession);
  EXPECT_TRUE(Requests().empty());
  session_.Disconnect();
  EXPECT_FALSE(session_.IsConnected());
  // Disconnecting also clears the id the server gave at login.
  EXPECT_EQ(session_.ServerSessionId(), 0);
}

TEST_F(RemSessTest, HandlesAreTranslatedBothWays) {
  Connect({});
  // Cursor handles are session number * 256 + slot, here 2 * 256 + 3 = 515. Relation handles use
  // the session number less 1, so slot 3 gives 1 * 256 + 3 = 259. Zero and negative values are
  // results and pass unchanged in both directions.
  EXPECT_EQ(session_.ClientHandle(3), 515);
  EXPECT_EQ(session_.ClientRelationHandle(3), 259);
  EXPECT_EQ(session_.ClientHandle(0), 0);
  EXPECT_EQ(session_.ClientHandle(-11), -11);
  EXPECT_EQ(session_.ClientRelationHandle(-17), -17);
  EXPECT_EQ(session_.ServerHandle(515), 3);
  EXPECT_EQ(session_.ServerHandle(-3), -3);
  // With session 2 on both sides a full relation handle maps to itself, and a bare slot of 3 is
  // completed to 259.
  EXPECT_EQ(session_.ServerRelationHandle(259), 259);
  EXPECT_EQ(session_.ServerRelationHandle(3), 259);
}

// One command with its whole exchange: Run makes the call, Request is what the server must have
// received, Reply is what it answers, and Result is what the caller must get back.
struct TCommandCase {
  const char* Name;
  std::function<int32_t(TQlbRemoteSession&)> Run;
  TMessage Request;
  TMessage Reply;
  int32_t Result;
};

TEST_F(RemSessTest, CommandsSendTheirFieldsAndDecodeTheirReplies) {
  // Room for three characters and the terminator, so the server's "abcdef" must arrive as "abc".
  std::array<char, 4> name{};
  int32_t rows = 0;
  int32_t position = 0;
  std::array<char16_t, 8> key{};
  std::array<uint8_t, 8> record{};
  int32_t recordBytes = 0;
  int16_t lastCode = 0;
  // The 16 places are sent as a maximum of 15, which leaves one for the terminator; "Wrong
  // password" needs 14.
  std::array<char, 16> lastText{};
  const std::array<uint8_t, 2> table = {0xAA, 0xBB};
  const std::array<uint8_t, 1> column1 = {0x01};
  const std::array<uint8_t, 2> column2 = {0x02, 0x03};
  // Views of the two arrays above, which must live until CreateTable has been run from the table
  // of cases.
  const std::span<const uint8_t> columns[] = {column1, column2};

  const std::vector<TCommandCase> cases = {
      {"OpenDatabase",
       [](TQlbRemoteSession& s) {
         // The view types pick the encoding: a string_view goes as 8-bit text, a u16string_view as
         // UTF-16 and a plain number as the integer the command's field asks for.
         return s.Call(0x05, {std::string_view("db"), std::u16string_view(u"pw"), std::u16string_view(u""), 1});
       },
       Session(0x05).A("db").U(u"pw").U(u"").W(1), Reply(0x05).W(0), 0},
      {"OpenTable gives a relation handle",
       [](TQlbRemoteSession& s) {
         return s.Call(0x0f, {std::u16string_view(u"T"), std::u16string_view(u""), 0, 1, 0});
       },
       Session(0x0f).U(u"T").U(u"").W(0).W(1).W(0), Reply(0x0f).W(3), 259},
      {"OpenCursor gives a cursor handle",
       [](TQlbRemoteSession& s) { return s.Call(0x3d, {259, std::string_view("acc")}); },
       Request(0x3d).W(259).A("acc"), Reply(0x3d).W(3), 515},
      {"a failed OpenCursor passes its result",
       [](TQlbRemoteSession& s) { return s.Call(0x3d, {259, std::string_view("acc")}); },
       Request(0x3d).W(259).A("acc"), Reply(0x3d).W(-17), -17},
      {"GetTableName sends the slot and cuts the name",
       [&](TQlbRemoteSession& s) { return s.Call(0x2b, {259, 3, 1}, {std::span<char>(name)}); },
       Request(0x2b).W(3).W(3).W(1), Reply(0x2b).W(0).A("abcdef"), 0},
      {"Skip has 32-bit fields",
       [](TQlbRemoteSession& s) { return s.Call(0x52, {515, -5}); },
       Request(0x52).W(3).I(-5), Reply(0x52).I(-5), -5},
      {"GetStatementInfo",
       [&](TQlbRemoteSession& s) { return s.Call(0x89, {515}, {&rows, &position}); },
       Request(0x89).W(3), Reply(0x89).W(0).I(7).I(9), 0},
      {"GetLinkText reads a UTF-16 text",
       [&](TQlbRemoteSession& s) { return s.Call(0xa6, {515, 2, 70, 7}, {std::span<char16_t>(key)}); },
       Request(0xa6).W(3).W(2).I(70).W(7), Reply(0xa6).W(0).U(u"K\u00e9y"), 0},
      {"GetRecordBuffer reads a block",
       [&](TQlbRemoteSession& s) { return s.Call(0xfe, {515, 8}, {TQlbBlockOut{record, &recordBytes}}); },
       Request(0xfe).W(3).I(8), Reply(0xfe).W(0).B({1, 2, 3}), 0},
      {"GetCursorRelation keeps the server's handle",
       [](TQlbRemoteSession& s) { return s.Call(0x71, {515}); },
       Request(0x71).W(3), Reply(0x71).W(3), 3},
      // The master cursor goes as the entry gives it.
      {"SetMasterLink answers a cursor handle",
       [](TQlbRemoteSession& s) {
         // Cursor 515 is sent as the server's 3, while 516 goes out unchanged. The 4 in the reply
         // becomes 2 * 256 + 4 = 516.
         return s.Call(0x87, {515, 516, 70, std::string_view("A"), std::string_view("B")});
       },
       Request(0x87).W(3).W(516).W(70).A("A").A("B"), Reply(0x87).W(4), 516},
      {"AllocStatement",
       [](TQlbRemoteSession& s) { return s.Call(0x116); },
       Session(0x116), Reply(0x116).W(5), 517},
      {"GetTableRecordCount sends the relation handle",
       [](TQlbRemoteSession& s) { return s.Call(0x3b, {259}); },
       Request(0x3b).W(259), Reply(0x3b).I(100000), 100000},
      {"CreateTable sends its descriptions",
       [&](TQlbRemoteSession& s) { return s.CreateTable(table, columns, {}, {}, 0, ""); },
       Session(0x125).B({0xAA, 0xBB}).W(2).B({0x01}).B({0x02, 0x03}).W(0).W(0), Reply(0x125).W(0), 0},
      {"PutWideMemoData sends two bytes a character",
       [](TQlbRemoteSession& s) { return s.PutWideMemoData(515, 2, u"A\u20ac"); },
       Request(0x61).W(3).W(2).B({0x41, 0x00, 0xAC, 0x20}), Reply(0x61).W(0), 0},
      {"GetLastError",
       [&](TQlbRemoteSession& s) { return s.GetLastError(lastCode, lastText); },
       Session(0x0d).W(15), Reply(0x0d).W(0).W(-12).A("Wrong password"), 0},
  };
  // All cases share one connection, and the nth request gets the nth reply. The calls must
  // therefore run in the order of the table.
  std::vector<TMessage> replies;
  for (const TCommandCase& c : cases) replies.push_back(c.Reply);
  Connect(replies);
  for (const TCommandCase& c : cases) EXPECT_EQ(c.Run(session_), c.Result) << c.Name;
  const std::vector<TMessage> requests = Requests();
  // Stops here when the counts differ, since the loop below indexes both lists.
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t n = 0; n < cases.size(); ++n) EXPECT_EQ(requests[n], cases[n].Request) << cases[n].Name;

  EXPECT_STREQ(name.data(), "abc");
  EXPECT_EQ(rows, 7);
  EXPECT_EQ(position, 9);
  EXPECT_EQ(std::u16string(key.data()), u"K\u00e9y");
  // The block's real length, which is less than the 8 bytes of room in record.
  EXPECT_EQ(recordBytes, 3);
  EXPECT_EQ(TMessage(record.begin(), record.begin() + 3), TMessage({1, 2, 3}));
  EXPECT_EQ(lastCode, -12);
  EXPECT_STREQ(lastText.data(), "Wrong password");
}

TEST_F(RemSessTest, DataCommandsReadTheirBytesStraightFromThePipe) {
  const TMessage data = {10, 20, 30, 40, 50};
  Connect({Reply(0x82).I(0).I(5).Raw(data), Reply(0x70).I(0).I(5).Raw(data), Reply(0x82).I(-11),
           Reply(0x82).I(0).Raw({5, 0}), Reply(0x4b).W(6)});
  std::array<uint8_t, 10> whole{};
  int32_t count = -1;
  EXPECT_EQ(session_.GetData(0x82, 515, 2, whole, count), 0);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(TMessage(whole.begin(), whole.begin() + 5), data);
  // More than the caller asked for is a fault of the server, not cut short.
  std::array<uint8_t, 3> part{};
  // The span has 3 bytes and the reply announces 5. The call fails and count is reset to 0, so the
  // caller does not take a partial value for the whole.
  EXPECT_EQ(session_.GetData(0x70, 515, 1, part, count), kApiCommunicationError);
  EXPECT_EQ(count, 0);
  // A failed read answers its result and no data; a length cut short is a
  // communication error.
  EXPECT_EQ(session_.GetData(0x82, 515, 2, whole, count), -11);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(session_.GetData(0x82, 515, 2, whole, count), kApiCommunicationError);
  EXPECT_EQ(count, 0);
  // A plain command after the faults must get its own reply, with nothing left over from the
  // broken one.
  EXPECT_EQ(session_.Call(0x4b, {515}), 6);
  const std::vector<TMessage> requests = Requests();
  ASSERT_EQ(requests.size(), 5u);
  // The size asked for is that of the caller's span: 10 bytes for whole and, in the next request,
  // 3 for part.
  EXPECT_EQ(requests[0], TMessage(Request(0x82).W(3).W(2).I(10)));
  EXPECT_EQ(requests[1], TMessage(Request(0x70).W(3).W(1).I(3)));
}

TEST_F(RemSessTest, FindKeyAndOpenRelationCursorAskForTheRecordSizeFirst) {
  const std::array<uint8_t, 4> record = {1, 2, 3, 4};
  // Replies in order of use: record size 3 and a hit for the first FindKey, a failed size for
  // OpenRelationCursor, then a failed size and a failed search for the second FindKey.
  Connect({Reply(0xfd).W(3), Reply(0x78).I(0).W(1), Reply(0xfd).W(-101), Reply(0xfd).W(-101), Reply(0x78).I(-11).W(0)});
  int32_t found = -1;
  EXPECT_EQ(session_.FindKey(515, "ByName", record, true, found), 0);
  EXPECT_EQ(found, 1);
  // When the size cannot be had, the call answers that failure and sends no second request.
  // FindKey in the same position goes on to search.
  EXPECT_EQ(session_.OpenRelationCursor(515, record, "Lines"), -101);
  EXPECT_EQ(session_.FindKey(515, "ByName", record, false, found), -11);
  EXPECT_EQ(found, 0);
  const std::vector<TMessage> requests = Requests();
  ASSERT_EQ(requests.size(), 5u);
  // The record is cut to the 3 bytes the server named. In the last request the size was not known,
  // so all 4 bytes go.
  EXPECT_EQ(requests[1], TMessage(Request(0x78).W(3).A("ByName").I(3).B({1, 2, 3}).W(1)));
  EXPECT_EQ(requests[4], TMessage(Request(0x78).W(3).A("ByName").I(4).B({1, 2, 3, 4}).W(0)));
}

TEST_F(RemSessTest, MalformedRepliesAreCommunicationErrorsAndTheNextRequestWorks) {
  // A well-formed reply whose text really has 9000 characters; it is faulty only because it
  // exceeds the session's reply buffer.
  TMessage oversized = Reply(0x2b).W(0).I(9000);
  oversized.resize(oversized.size() + 9000, 'x');
  const std::vector<std::pair<const char*, TMessage>> faults = {
      {"wrong marker", TWire().W(3).W(0x2b).W(0).A("ok")},
      {"wrong echo", Reply(0x2c).W(0).A("ok")},
      {"header only", Reply(0x2b)},
      {"shorter than a header", TMessage({2, 0, 0x2b})},
      {"negative length", Reply(0x2b).W(0).I(-1)},
      {"length past the end", Reply(0x2b).W(0).I(16).A("abc")},
      {"over the buffer", oversized},
  };
  std::vector<TMessage> replies;
  // Each faulty reply is followed by a good one, so every fault is tested together with the
  // recovery from it.
  for (const auto& fault : faults) {
    replies.push_back(fault.second);
    replies.push_back(Reply(0x2b).W(0).A("next"));
  }
  Connect(replies);
  for (const auto& fault : faults) {
    std::array<char, 8> name = {'u', 'n', 't', 'o', 'u', 'c', 'h', 0};
    EXPECT_EQ(session_.Call(0x2b, {259, 7, 0}, {std::span<char>(name)}), kApiCommunicationError) << fault.first;
    EXPECT_EQ(session_.Call(0x2b, {259, 7, 0}, {std::span<char>(name)}), 0) << fault.first;
    EXPECT_STREQ(name.data(), "next") << fault.first;
  }
}

TEST_F(RemSessTest, ValuesTheWireCannotCarryAreRefusedAndNothingIsSent) {
  // One reply is prepared, for the call at the end, since none of the refused ones may reach the
  // server.
  Connect({Reply(0x10a).W(0)});
  const std::vector<uint8_t> blob(70000, 7);
  // 32760 characters take 65520 bytes, the same size as the blob refused above, so the limit holds
  // for bytes and not for characters.
  const std::u16string memo(32760, u'm');
  const std::array<uint8_t, 2> table = {0, 0};
  EXPECT_EQ(session_.PutBlobData(515, 1, blob), kApiNotSupported);
  EXPECT_EQ(session_.PutBlobData(515, 1, std::span(blob).first(65520)), kApiNotSupported);
  EXPECT_EQ(session_.PutWideMemoData(515, 1, memo), kApiNotSupported);
  // 70000 does not fit a 16-bit field, and neither does 65536 in the next call, the first value
  // past its range. They are refused and not cut to their low word.
  EXPECT_EQ(session_.Call(0x109, {515, 70000}), kApiNotSupported);
  EXPECT_EQ(session_.Call(0x87, {515, 516, 65536, std::string_view("A"), std::string_view("B")}), kApiNotSupported);
  // The same call with 0 and an empty text at the end is accepted in the command test; changing
  // either of the two makes it unsupported.
  EXPECT_EQ(session_.CreateTable(table, {}, {}, {}, 1, ""), kApiNotSupported);
  EXPECT_EQ(session_.CreateTable(table, {}, {}, {}, 0, "secret"), kApiNotSupported);
  EXPECT_TRUE(Requests().empty());
  // A value that fits goes through.
  EXPECT_EQ(session_.PutBlobData(515, 1, std::span(blob).first(3)), 0);
  const std::vector<TMessage> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], TMessage(Request(0x10a).W(3).W(1).I(3).B({7, 7, 7})));
}

TEST_F(RemSessTest, RefusedLoginLeavesTheSessionUnconnected) {
  // Started directly and not through Connect, which expects the login to succeed.
  server_.Start({Reply(0x01).W(-12)});
  EXPECT_EQ(session_.Connect(kSessionNumber), -12);
  EXPECT_FALSE(session_.IsConnected());
  EXPECT_EQ(session_.Call(0x4b, {515}), kApiServerUnreachable);
  // The login is the one request the server saw; the call after it failed without sending
  // anything.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(RemSessTest, LostServerGivesServerUnreachable) {
  // The server hangs up after the login.
  Connect({});
  EXPECT_EQ(session_.Call(0x4b, {515}), kApiServerUnreachable);
}

TEST(RemSessRegistryTest, NoServerGivesServerUnreachable) {
  TSeqPacketTestServer server;
  EXPECT_EQ(OpenRemoteSession("otherhost;db"), kApiServerUnreachable);
  EXPECT_EQ(OpenRemoteSession("../testhost;db"), kApiServerUnreachable);
  server.CloseListener();
  EXPECT_EQ(OpenRemoteSession("testhost;db"), kApiServerUnreachable);
  // A failed open must not leave an entry in the registry, whatever number it would have had.
  for (int32_t number = 1; number <= TSessionList::kMaxSessions; ++number) {
    EXPECT_EQ(FindRemoteSession(number), nullptr);
  }
}

TEST(RemSessRegistryTest, FrameSendsRemoteHandlesToTheServer) {
  TSeqPacketTestServer server;
  server.Start({kLoginReply, Reply(0x3d).W(3), Reply(0x3e).W(0), Reply(0x116).W(4), Reply(0x115).W(0),
                Reply(0x0d).W(0).W(-58).A("Database not found")});
  // The registry chooses the session number, so the handles below are computed from it.
  const int32_t number = OpenRemoteSession("testhost;db");
  ASSERT_GE(number, 1);
  // Relation handles are passed number - 1 as their session part, cursors and statements the
  // number itself.
  const auto handle = [](int32_t sessionPart, int32_t low) { return static_cast<int16_t>(sessionPart * 256 + low); };
  EXPECT_EQ(QlbEng::SessionKind(static_cast<int16_t>(number)), 2);
  EXPECT_EQ(QlbEng::RelationKind(handle(number - 1, 3)), 2);
  EXPECT_EQ(QlbEng::CursorKind(handle(number, 3)), 2);
  EXPECT_EQ(QlbEng::StatementKind(handle(number, 3)), 2);

  // If the number is 1, relation handle 3 goes out as 259 for server session 2, and the server's
  // cursor 3 comes back as 1 * 256 + 3 = 259.
  EXPECT_EQ(QlbEng::OpenCursor(handle(number - 1, 3), "acc"), handle(number, 3));
  EXPECT_EQ(QlbEng::CloseCursor(handle(number, 3)), 0);
  EXPECT_EQ(QlbEng::AllocStatement(static_cast<int16_t>(number)), handle(number, 4));
  EXPECT_EQ(QlbEng::FreeStatement(handle(number, 4)), 0);
  int16_t code = 0;
  std::array<char, 32> text{};
  EXPECT_EQ(QlbEng::GetLastError(static_cast<int16_t>(number), code, text), 0);
  EXPECT_EQ(code, -58);
  EXPECT_STREQ(text.data(), "Database not found");

  const std::vector<TMessage> requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  // These bytes carry the server's handles, so they are the same whichever number the session got
  // here.
  EXPECT_EQ(requests[1], TMessage(Request(0x3d).W(259).A("acc")));
  EXPECT_EQ(requests[2], TMessage(Request(0x3e).W(3)));
  EXPECT_EQ(requests[4], TMessage(Request(0x115).W(4)));
  // The session stays in the registry until it is removed, and would otherwise still be found by
  // tests that expect none.
  SessionList().Remove(number);
  EXPECT_EQ(QlbEng::SessionKind(static_cast<int16_t>(number)), -1);
}

}  // namespace rem_sess_test
}  // namespace qlb
