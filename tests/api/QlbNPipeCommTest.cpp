#include "api/QlbNPipeComm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "SeqPacketTestServer.h"
#include "foundation/QlbErrors.h"

namespace qlb {
namespace {

using qlb::testing::TMessage;
using qlb::testing::TSeqPacketTestServer;

constexpr const char* kPipe = TSeqPacketTestServer::kPipeName;

// Takes ints so that hex values and character literals can be mixed in one list without narrowing
// errors; each is then cut to a byte.
TMessage Bytes(std::initializer_list<int> values) {
  TMessage m;
  for (int v : values) m.push_back(static_cast<uint8_t>(v));
  return m;
}

// Copies from the start of the stream to its size, wherever its position stands. The result stays
// valid when the stream is overwritten.
TMessage Contents(const TvrMemoryStream& stream) {
  return TMessage(stream.Memory(), stream.Memory() + stream.Size());
}

// A stream holding `bytes`, positioned at its start, as a reply is.
void Load(TvrMemoryStream& stream, const TMessage& bytes) {
  stream.SetSize(0);
  // An empty message is skipped because data() of an empty vector may be null.
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  // Writing leaves the position behind the last byte, so without this step the first read would
  // find nothing.
  stream.SetPosition(0);
}

// One value of each kind, in this order.
const TMessage kEveryKind = Bytes({
    0x34, 0x12,                                      // word 0x1234
    0xFE, 0xFF,                                      // small integer -2
    0xEB, 0x32, 0xA4, 0xF8,                          // integer -123456789
    0x03, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F,        // block of 3 bytes
    0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c',           // 8-bit text "abc"
    0x00, 0x00, 0x00, 0x00,                          // 8-bit text ""
    0x02, 0x00, 0x00, 0x00, 0x41, 0x00, 0xAC, 0x20,  // UTF-16 text "A" U+20AC
    0x00, 0x00, 0x00, 0x00,                          // UTF-16 text ""
});

// Numbers go low byte first: -123456789 is 0xF8A432EB and is written EB 32 A4 F8. Blocks and texts
// have a 4-byte length in front, which for UTF-16 counts characters: "A" and U+20AC give 2,
// followed by 4 bytes. A null 8-bit text is written like an empty one.
TEST(QlbFormatterTest, EveryKindIsWrittenInItsLayout) {
  TvrMemoryStream stream;
  TQlbFormatter f(stream);
  f.WriteWord(0x1234);
  f.WriteSmallInt(-2);
  f.WriteInteger(-123456789);
  const uint8_t block[3] = {0x00, 0xFF, 0x7F};
  f.WriteBlock(block, 3);
  f.WriteAnsiText("abc");
  f.WriteAnsiText(nullptr);
  f.WriteWideText(u"A\u20ac");
  f.WriteWideText(u"");
  EXPECT_EQ(Contents(stream), kEveryKind);
}

TEST(QlbFormatterTest, EveryKindReadsBack) {
  TvrMemoryStream stream;
  Load(stream, kEveryKind);
  TQlbFormatter f(stream);
  EXPECT_EQ(f.ReadWord(), 0x1234);
  EXPECT_EQ(f.ReadSmallInt(), -2);
  EXPECT_EQ(f.ReadInteger(), -123456789);
  uint8_t block[8] = {};
  // The maximum may be the whole array, since a block gets no terminator. The result is the number
  // of bytes stored.
  ASSERT_EQ(f.ReadBlock(block, 8), 3);
  EXPECT_EQ(TMessage(block, block + 3), Bytes({0x00, 0xFF, 0x7F}));
  // Filled with z so that a missing terminator would show in the comparison. The maximum of 7
  // leaves the eighth place for it.
  char text[8] = "zzzzzzz";
  f.ReadAnsiText(text, 7);
  EXPECT_STREQ(text, "abc");
  f.ReadAnsiText(text, 7);
  EXPECT_STREQ(text, "");
  char16_t wide[8] = u"zzzzzzz";
  f.ReadWideText(wide, 7);
  EXPECT_EQ(std::u16string(wide), u"A\u20ac");
  f.ReadWideText(wide, 7);
  EXPECT_EQ(std::u16string(wide), u"");
  // All values together must use up the stream exactly; a wrong step in one of them would leave
  // bytes over.
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(QlbFormatterTest, ExtremeValuesRoundTrip) {
  TvrMemoryStream stream;
  TQlbFormatter f(stream);
  const std::string longText(5000, 'q');
  f.WriteWord(0xFFFF);
  f.WriteSmallInt(-32768);
  f.WriteInteger(INT32_MIN);
  f.WriteInteger(INT32_MAX);
  f.WriteAnsiText(longText.c_str());
  // Writing and reading share the stream's one position, so it has to go back to the start before
  // the values are read.
  stream.SetPosition(0);
  EXPECT_EQ(f.ReadWord(), 0xFFFF);
  EXPECT_EQ(f.ReadSmallInt(), -32768);
  EXPECT_EQ(f.ReadInteger(), INT32_MIN);
  EXPECT_EQ(f.ReadInteger(), INT32_MAX);
  // One more than the text, because the maximum passed to ReadAnsiText does not count the
  // terminator.
  std::vector<char> text(longText.size() + 1);
  f.ReadAnsiText(text.data(), static_cast<int32_t>(longText.size()));
  EXPECT_EQ(std::string(text.data()), longText);
}

// A value longer than the caller's maximum is cut, and the integer 0x11223344
// after it is still read from its own place.
TEST(QlbFormatterTest, ValueLongerThanTheMaximumIsCutAndItsRestSkipped) {
  TvrMemoryStream stream;
  TQlbFormatter f(stream);

  // The length is 10 and the maximum 4: "abcd" is stored, the other 6 bytes are skipped, and the
  // integer is read at offset 4 + 10 = 14.
  Load(stream, Bytes({10, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0x44, 0x33, 0x22, 0x11}));
  char text[5] = "zzzz";
  f.ReadAnsiText(text, 4);
  EXPECT_STREQ(text, "abcd");
  EXPECT_EQ(f.ReadInteger(), 0x11223344);

  // Maximum and length both count characters here. Of 3 characters 2 are stored, and the third is
  // skipped as 2 bytes.
  Load(stream, Bytes({3, 0, 0, 0, 'x', 0, 'y', 0, 'z', 0, 0x44, 0x33, 0x22, 0x11}));
  char16_t wide[3] = u"qq";
  f.ReadWideText(wide, 2);
  EXPECT_EQ(std::u16string(wide), u"xy");
  EXPECT_EQ(f.ReadInteger(), 0x11223344);

  Load(stream, Bytes({4, 0, 0, 0, 1, 2, 3, 4, 0x44, 0x33, 0x22, 0x11}));
  uint8_t block[4] = {9, 9, 9, 9};
  // The result is the count stored, 1, and not the length of 4 in the stream. The 9s behind it
  // show that nothing was written past the maximum.
  EXPECT_EQ(f.ReadBlock(block, 1), 1);
  EXPECT_EQ(TMessage(block, block + 4), Bytes({1, 9, 9, 9}));
  EXPECT_EQ(f.ReadInteger(), 0x11223344);

  // A maximum of 0 or below stores nothing but the terminator.
  Load(stream, Bytes({2, 0, 0, 0, 'a', 'b', 0x44, 0x33, 0x22, 0x11}));
  char empty[1] = {'z'};
  f.ReadAnsiText(empty, -5);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(f.ReadInteger(), 0x11223344);
}

// Each case must end in EReadError with the same message, whether the value is cut short, its
// length is negative, or its length is too large for the bytes there. For example, a block length
// of 0x7FFFFFFF added to offset 4 passes the 32-bit limit, so a check by plain 32-bit addition
// could let it through.
TEST(QlbFormatterTest, ValuesThatAreNotAllThereCannotBeRead) {
  struct Case {
    const char* what;
    TMessage bytes;
    std::function<void(TQlbFormatter&)> read;
  };
  // Shared by the cases through reference captures, so these arrays have to outlive the table
  // below. The maximum of 15 leaves one place for a terminator.
  char text[16];
  char16_t wide[16];
  uint8_t block[16];
  const std::vector<Case> cases = {
      {"word from 1 byte", Bytes({1}), [](TQlbFormatter& f) { f.ReadWord(); }},
      {"small integer from nothing", {}, [](TQlbFormatter& f) { f.ReadSmallInt(); }},
      {"integer from 3 bytes", Bytes({1, 2, 3}), [](TQlbFormatter& f) { f.ReadInteger(); }},
      {"length from 2 bytes", Bytes({1, 0}), [&](TQlbFormatter& f) { f.ReadAnsiText(text, 15); }},
      {"text of 5 with 4 there", Bytes({5, 0, 0, 0, 'a', 'b', 'c', 'd'}),
       [&](TQlbFormatter& f) { f.ReadAnsiText(text, 15); }},
      // The part beyond the maximum must be there as well.
      {"cut text of 5 with 4 there", Bytes({5, 0, 0, 0, 'a', 'b', 'c', 'd'}),
       [&](TQlbFormatter& f) { f.ReadAnsiText(text, 2); }},
      {"block of 2 with 1 there", Bytes({2, 0, 0, 0, 7}), [&](TQlbFormatter& f) { f.ReadBlock(block, 15); }},
      {"wide text of 2 with 3 bytes there", Bytes({2, 0, 0, 0, 'a', 0, 'b'}),
       [&](TQlbFormatter& f) { f.ReadWideText(wide, 15); }},
      {"negative text length", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
       [&](TQlbFormatter& f) { f.ReadAnsiText(text, 15); }},
      {"negative block length", Bytes({0x00, 0x00, 0x00, 0x80}), [&](TQlbFormatter& f) { f.ReadBlock(block, 15); }},
      {"negative wide count", Bytes({0xFE, 0xFF, 0xFF, 0xFF}), [&](TQlbFormatter& f) { f.ReadWideText(wide, 15); }},
      // 2 x 0x40000001 overflows 32 bits.
      {"wide count beyond 32-bit bytes", Bytes({0x01, 0x00, 0x00, 0x40, 'a', 0}),
       [&](TQlbFormatter& f) { f.ReadWideText(wide, 15); }},
      {"block length beyond the reply", Bytes({0xFF, 0xFF, 0xFF, 0x7F, 1, 2}),
       [&](TQlbFormatter& f) { f.ReadBlock(block, 15); }},
  };
  for (const Case& c : cases) {
    TvrMemoryStream stream;
    Load(stream, c.bytes);
    TQlbFormatter f(stream);
    try {
      c.read(f);
      // Records the failure and goes on, so one wrong case does not hide the ones after it.
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const EReadError& e) {
      EXPECT_EQ(e.Message(), "Cannot read") << c.what;
    }
    // A failed read must not push the position past the end of the stream either.
    EXPECT_LE(stream.Position(), stream.Size()) << c.what;
  }
}

TEST(QlbFormatterTest, TextsAreWrittenWithoutTheirTerminator) {
  TvrMemoryStream stream;
  TQlbFormatter f(stream);
  f.WriteAnsiText("");
  f.WriteWideText(nullptr);
  f.WriteBlock(nullptr, 0);
  // Three lengths of 0 at 4 bytes each make 12 zero bytes: null and empty are written alike, and
  // no terminator is added.
  EXPECT_EQ(Contents(stream), TMessage(12, 0));
}

// ----- Named pipe through a stand-in server

class QlbClientNamedPipeTest : public ::testing::Test {
 protected:
  // Sends `request` and reads the whole reply into the stream, as the remote
  // session does.
  int32_t Transact(TQlbClientNamedPipe& pipe, const TMessage& request) {
    pipe.Write(request.data(), static_cast<int32_t>(request.size()));
    // The stream is opened to its full capacity first so that the pipe can write straight into its
    // memory. Afterwards it is cut to the n bytes received, otherwise the formatter could read on
    // into bytes of an earlier message.
    stream_.SetSize(stream_.Capacity());
    const int32_t n = pipe.Read(stream_.Memory(), stream_.Capacity());
    stream_.SetSize(n);
    stream_.SetPosition(0);
    return n;
  }

  // Must stay declared before formatter_, which is built on it. Its capacity is also the largest
  // reply that Transact can take in one read.
  TvrMemoryStream stream_{8192};
  TQlbFormatter formatter_{stream_};
};

TEST_F(QlbClientNamedPipeTest, RequestAndReplyTravelWhole) {
  TSeqPacketTestServer server;
  // The reply is word 2, word 1, small integer 7 and the text "db1" with its length: 2 + 2 + 2 + 4
  // + 3 = 13 bytes.
  const TMessage reply = Bytes({2, 0, 1, 0, 7, 0, 3, 0, 0, 0, 'd', 'b', '1'});
  server.Start({reply});
  TQlbClientNamedPipe pipe("testhost", kPipe);
  pipe.Open();
  ASSERT_TRUE(pipe.IsOpen());

  stream_.SetSize(0);
  formatter_.WriteWord(1);
  formatter_.WriteWord(1);
  formatter_.WriteAnsiText("C:\\data\\orders");
  // Copied now, because Transact puts the reply into the same stream and the request is compared
  // with the server's record at the end.
  const TMessage request = Contents(stream_);
  ASSERT_EQ(Transact(pipe, request), static_cast<int32_t>(reply.size()));
  EXPECT_FALSE(pipe.MoreData());
  EXPECT_EQ(formatter_.ReadWord(), 2);
  EXPECT_EQ(formatter_.ReadWord(), 1);
  EXPECT_EQ(formatter_.ReadSmallInt(), 7);
  char text[8];
  formatter_.ReadAnsiText(text, 7);
  EXPECT_STREQ(text, "db1");

  pipe.Close();
  EXPECT_FALSE(pipe.IsOpen());
  server.Stop();
  EXPECT_EQ(server.Requests(), std::vector<TMessage>{request});
}

// Blob and memo data: marker, echo and result first, then the length, then
// the data, each read straight from the pipe.
TEST_F(QlbClientNamedPipeTest, ReplyIsReadInPieces) {
  TSeqPacketTestServer server;
  // The reply has 8 bytes of head, 4 of length and 100 of data, although the request asks for 50.
  // After reads of 8, 4 and 50 bytes, 50 are left and MoreData stays true.
  TMessage blobReply = Bytes({2, 0, 0x82, 0, 100, 0, 0, 0, 100, 0, 0, 0});
  for (int i = 0; i < 100; ++i) blobReply.push_back(static_cast<uint8_t>(i));
  server.Start({blobReply, Bytes({2, 0, 0x4c, 0, 5, 0, 0, 0})});
  TQlbClientNamedPipe pipe("testhost", kPipe);
  pipe.Open();

  const TMessage request = Bytes({1, 0, 0x82, 0, 3, 0, 2, 0, 50, 0, 0, 0});
  pipe.Write(request.data(), static_cast<int32_t>(request.size()));
  uint8_t head[8];
  ASSERT_EQ(pipe.Read(head, 8), 8);
  EXPECT_TRUE(pipe.MoreData());
  EXPECT_EQ(TMessage(head, head + 8), Bytes({2, 0, 0x82, 0, 100, 0, 0, 0}));
  uint8_t length[4];
  ASSERT_EQ(pipe.Read(length, 4), 4);
  EXPECT_EQ(TMessage(length, length + 4), Bytes({100, 0, 0, 0}));
  std::vector<uint8_t> data(50);
  ASSERT_EQ(pipe.Read(data.data(), 50), 50);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[49], 49);
  EXPECT_TRUE(pipe.MoreData());

  // The 50 bytes the caller did not take are not the next reply.
  ASSERT_EQ(Transact(pipe, Bytes({1, 0, 0x4c, 0, 3, 0})), 8);
  EXPECT_EQ(formatter_.ReadWord(), 2);
  EXPECT_EQ(formatter_.ReadWord(), 0x4c);
  EXPECT_EQ(formatter_.ReadInteger(), 5);
}

TEST_F(QlbClientNamedPipeTest, ReplyOverTheBufferIsCutAndTheNextRequestWorks) {
  TSeqPacketTestServer server;
  TMessage longReply = Bytes({2, 0, 0x10, 0});
  // 9000 bytes against a capacity of 8192: the read fills the stream and 808 bytes remain, which
  // must be gone before the reply to the next request is read.
  longReply.resize(9000, 0xAB);
  server.Start({longReply, Bytes({2, 0, 0x11, 0, 1, 0})});
  TQlbClientNamedPipe pipe("testhost", kPipe);
  pipe.Open();

  EXPECT_EQ(Transact(pipe, Bytes({1, 0, 0x10, 0})), 8192);
  EXPECT_TRUE(pipe.MoreData());
  EXPECT_EQ(platform::LastError(), platform::kErrorMoreData);

  ASSERT_EQ(Transact(pipe, Bytes({1, 0, 0x11, 0})), 6);
  EXPECT_FALSE(pipe.MoreData());
  EXPECT_EQ(formatter_.ReadWord(), 2);
  EXPECT_EQ(formatter_.ReadWord(), 0x11);
  EXPECT_EQ(formatter_.ReadSmallInt(), 1);
}

TEST_F(QlbClientNamedPipeTest, ShortReplyCannotBeReadAndTheNextRequestWorks) {
  TSeqPacketTestServer server;
  // The reply promises a text of 40 characters and holds 2.
  server.Start({Bytes({2, 0, 0x20, 0, 40, 0, 0, 0, 'a', 'b'}), Bytes({2, 0, 0x21, 0, 9, 0})});
  TQlbClientNamedPipe pipe("testhost", kPipe);
  pipe.Open();

  ASSERT_EQ(Transact(pipe, Bytes({1, 0, 0x20, 0})), 10);
  formatter_.ReadWord();
  formatter_.ReadWord();
  char text[64];
  EXPECT_THROW(formatter_.ReadAnsiText(text, 63), EReadError);
  // Reading on finds the end of the message, not the next reply.
  uint8_t byte;
  // The 10 bytes were all taken by Transact, so this read gives 0; it neither waits nor reaches
  // into the second prepared reply.
  EXPECT_EQ(pipe.Read(&byte, 1), 0);

  ASSERT_EQ(Transact(pipe, Bytes({1, 0, 0x21, 0})), 6);
  formatter_.ReadWord();
  EXPECT_EQ(formatter_.ReadWord(), 0x21);
  EXPECT_EQ(formatter_.ReadSmallInt(), 9);
}

TEST_F(QlbClientNamedPipeTest, NoServerIsAClearFailure) {
  // The server is not started, and the pipe names a different host as well.
  TSeqPacketTestServer server;
  TQlbClientNamedPipe pipe("otherhost", kPipe);
  try {
    pipe.Open();
    FAIL() << "opened";
  } catch (const EvrException& e) {
    EXPECT_EQ(e.Message(), "The system cannot find the file specified");
  }
  EXPECT_FALSE(pipe.IsOpen());
}

TEST_F(QlbClientNamedPipeTest, BadServerNamesAndOpenFoldersSendNothing) {
  TSeqPacketTestServer server;
  server.Start({});
  // Names with a path step or a backslash are refused as names. The last one would lead back to
  // "testhost" if it were resolved as a path, so it must fail before any lookup.
  for (const char* name : {"..", "testhost/..", "a\\b", "x/../testhost"}) {
    TQlbClientNamedPipe pipe(name, kPipe);
    try {
      pipe.Open();
      ADD_FAILURE() << name << " opened";
    } catch (const EvrException& e) {
      EXPECT_EQ(e.Message(), "The filename, directory name, or volume label syntax is incorrect") << name;
    }
  }
  // With its folder opened to the group, even the correct name is refused.
  ASSERT_EQ(::chmod(server.Folder().c_str(), 0770), 0);
  TQlbClientNamedPipe pipe("testhost", kPipe);
  try {
    pipe.Open();
    ADD_FAILURE() << "opened";
  } catch (const EvrException& e) {
    EXPECT_EQ(e.Message(), "Access is denied");
  }
  server.Stop();
  // Counted after the server has stopped: none of the refused opens may have got as far as
  // connecting.
  EXPECT_EQ(server.Connections(), 0);
}

// A server that listens as another user (nobody) in the user's own folder:
// the child reports 0 when a connection came and carried no byte.
TEST_F(QlbClientNamedPipeTest, ServerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to listen as another user";
  constexpr uid_t kNobody = 65534;
  TSeqPacketTestServer server;
  const std::string path = server.Folder() + "/Impostor";
  qlb::testing::Pipe ready;
  qlb::testing::Pipe done;
  // The child's exit code tells the outcomes apart: 3 when it could not listen, 4 when it was not
  // told to go on, 2 when accepting failed, 1 when a byte arrived and 0 for a connection without
  // data.
  qlb::testing::Child child([&] {
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The peer's credentials are those of the listening socket when it starts listening.
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::listen(listener, 1) != 0) {
      return 3;
    }
    // The parent waits for this byte, so it does not try to open the pipe before the socket is
    // listening.
    ready.Send('r');
    if (done.Receive() != 'd') return 4;
    // The flag makes the accepted connection non-blocking, so recv returns at once when nothing
    // was sent instead of holding up the child.
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (connection < 0) return 2;
    char byte;
    return ::recv(connection, &byte, 1, 0) > 0 ? 1 : 0;
  });
  ASSERT_EQ(ready.Receive(), 'r');
  TQlbClientNamedPipe pipe("testhost", "Impostor");
  try {
    pipe.Open();
    ADD_FAILURE() << "opened";
  } catch (const EvrException& e) {
    EXPECT_EQ(e.Message(), "Access is denied");
  }
  EXPECT_FALSE(pipe.IsOpen());
  // Sent after Open has failed, so anything it might have written is already waiting when the
  // child looks.
  done.Send('d');
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(QlbClientNamedPipeTest, FailedWriteNamesNoRequestBytes) {
  TSeqPacketTestServer server;
  server.Start({});
  TQlbClientNamedPipe pipe("testhost", kPipe);
  pipe.Open();
  server.Stop();  // the server hangs up
  stream_.SetSize(0);
  formatter_.WriteWord(1);
  formatter_.WriteWord(1);
  formatter_.WriteAnsiText("s3cret-password");
  // Compared as a whole below, so no part of the request, such as the password text, can appear in
  // the message. It stays empty if nothing is thrown, which fails the comparison too.
  std::string failure;
  try {
    Transact(pipe, Contents(stream_));
  } catch (const EvrException& e) {
    failure = e.Message();
  }
  EXPECT_EQ(failure, "The pipe has been ended");
}

// The pipe was not opened at all; both directions must throw and not report a count.
TEST_F(QlbClientNamedPipeTest, TransfersOnAClosedPipeFail) {
  TQlbClientNamedPipe pipe("testhost", kPipe);
  uint8_t byte = 0;
  EXPECT_THROW(pipe.Write(&byte, 1), EvrException);
  EXPECT_THROW(pipe.Read(&byte, 1), EvrException);
}

}  // namespace
}  // namespace qlb
