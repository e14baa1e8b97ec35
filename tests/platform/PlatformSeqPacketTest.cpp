/*
 * These tests drive the socket client end to end against a small server that runs inside the test,
 * and check how host and pipe names become a socket path. A test hands the server its replies in
 * Start(), connects a client by host name, and then exchanges requests and replies as whole
 * messages that Receive() may deliver in pieces. Failures are told through LastError(), which is
 * read right after the call it belongs to. What the server saw, its requests and connections, is
 * compared after Stop().
 */
#include "platform/PlatformSeqPacket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SeqPacketTestServer.h"

namespace qlb::platform {
namespace {

using qlb::testing::ScopedEnv;
using qlb::testing::TMessage;
using qlb::testing::TSeqPacketTestServer;

constexpr const char* kPipe = TSeqPacketTestServer::kPipeName;

TMessage Bytes(std::initializer_list<int> values) {
  TMessage m;
  for (int v : values) m.push_back(static_cast<uint8_t>(v));
  return m;
}

// Values wrap at 256, so a long message still has a predictable byte at every position:
// Filled(9000, 0) holds 8191 mod 256 = 255 at index 8191.
TMessage Filled(size_t size, uint8_t first) {
  TMessage m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(first + i);
  return m;
}

TEST(PlatformSeqPacketTest, PipeNamesAreHostNamesOnly) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The last case passes an explicit length of 3, as a plain literal would end at the NUL and test
  // the valid name "a" instead.
  const std::vector<Case> cases = {
      {"localhost", true},  {"db-1.example_net", true}, {"A", true},        {"10.0.0.7", true},
      {"", false},          {".", false},               {"..", false},      {"a..b", false},
      {"../x", false},      {"a/b", false},             {"/abs", false},    {"a\\b", false},
      {"a b", false},       {"a:b", false},             {"caf\xe9", false}, {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidPipeName(c.name), c.valid) << c.name;
}

TEST(PlatformSeqPacketTest, SocketPathUnderRuntimeFolderElseTemporaryFolder) {
  {
    // The trailing slash is deliberate: the joined path must not hold a double one. Each block
    // restores its variables before the next one sets its own.
    ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/77/");
    EXPECT_EQ(PipeSocketPath("srv", kPipe), "/run/user/77/quillbase/srv/QuillbaseServer");
  }
  // The fallback folder is shared between users, so the path below it carries the effective user
  // id; the runtime folder's path does not.
  const std::string perUser = "/quillbase-" + std::to_string(::geteuid());
  {
    // A relative runtime folder is not used.
    ScopedEnv xdg("XDG_RUNTIME_DIR", "relative");
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(PipeSocketPath("srv", kPipe), "/var/tmp" + perUser + "/srv/QuillbaseServer");
  }
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(PipeSocketPath("srv", kPipe), "/tmp" + perUser + "/srv/QuillbaseServer");
  }
  // This value stays set to the end of the test, so the failures below can only come from the
  // names. An empty path is the failure result, with the reason in LastError().
  ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/77");
  EXPECT_EQ(PipeSocketPath("..", kPipe), "");
  EXPECT_EQ(LastError(), kErrorInvalidName);
  EXPECT_EQ(PipeSocketPath("srv", "a/b"), "");
  EXPECT_EQ(LastError(), kErrorInvalidName);
  // A socket address holds at most 107 characters.
  EXPECT_EQ(PipeSocketPath(std::string(100, 'h'), kPipe), "");
  // The host name is well formed, but the whole path would take 12 + 10 + 101 + 16 = 139
  // characters.
  EXPECT_EQ(LastError(), kErrorFilenameTooLong);
}

TEST(PlatformSeqPacketTest, ReplyIsServedInPiecesAndNothingPastIt) {
  TSeqPacketTestServer server;
  // Ten bytes read through a buffer of four must arrive as 4, 4 and 2.
  server.Start({Filled(10, 1)});
  TSeqPacketClient client;
  ASSERT_TRUE(client.Connect("testhost", kPipe)) << LastError();
  const TMessage request = Bytes({1, 0, 0x70, 0});
  ASSERT_TRUE(client.Send(request.data(), static_cast<int32_t>(request.size())));

  uint8_t piece[4] = {};
  ASSERT_EQ(client.Receive(piece, 4), 4);
  // A positive count and kErrorMoreData go together: the bytes are good, and the code only says
  // that the same message has a rest. The last piece sets kErrorSuccess again.
  EXPECT_EQ(LastError(), kErrorMoreData);
  EXPECT_TRUE(client.MoreData());
  EXPECT_EQ(TMessage(piece, piece + 4), Bytes({1, 2, 3, 4}));
  ASSERT_EQ(client.Receive(piece, 4), 4);
  EXPECT_EQ(TMessage(piece, piece + 4), Bytes({5, 6, 7, 8}));
  ASSERT_EQ(client.Receive(piece, 4), 2);
  EXPECT_EQ(LastError(), kErrorSuccess);
  EXPECT_FALSE(client.MoreData());
  EXPECT_EQ(TMessage(piece, piece + 2), Bytes({9, 10}));
  // The reply is used up: no wait for another message.
  EXPECT_EQ(client.Receive(piece, 4), 0);

  client.Close();
  server.Stop();
  EXPECT_EQ(server.Requests(), std::vector<TMessage>{request});
}

TEST(PlatformSeqPacketTest, NextRequestDropsTheRestOfALongReply) {
  TSeqPacketTestServer server;
  // The first reply exceeds the 8192-byte buffer by 808 bytes, which are left unread on purpose.
  server.Start({Filled(9000, 0), Bytes({2, 0, 7, 0})});
  TSeqPacketClient client;
  ASSERT_TRUE(client.Connect("testhost", kPipe));
  const TMessage request = Bytes({1, 0, 7, 0});
  ASSERT_TRUE(client.Send(request.data(), 4));
  std::vector<uint8_t> buffer(8192);
  ASSERT_EQ(client.Receive(buffer.data(), 8192), 8192);
  EXPECT_TRUE(client.MoreData());
  EXPECT_EQ(buffer[8191], static_cast<uint8_t>(8191));

  // Sending has to discard those 808 bytes, or the next Receive() would hand out the old reply's
  // tail as the answer to this request.
  ASSERT_TRUE(client.Send(request.data(), 4));
  EXPECT_FALSE(client.MoreData());
  ASSERT_EQ(client.Receive(buffer.data(), 8192), 4);
  EXPECT_EQ(TMessage(buffer.begin(), buffer.begin() + 4), Bytes({2, 0, 7, 0}));
}

TEST(PlatformSeqPacketTest, ReceiveBeforeAnyRequestAnswersNothing) {
  TSeqPacketTestServer server;
  // A reply is ready, but no request asks for it. Receive() must return 0 at once, since waiting
  // here would block the test forever.
  server.Start({Bytes({2, 0})});
  TSeqPacketClient client;
  ASSERT_TRUE(client.Connect("testhost", kPipe));
  uint8_t byte = 0;
  EXPECT_EQ(client.Receive(&byte, 1), 0);
}

TEST(PlatformSeqPacketTest, EmptyReplyGivesNothingAndAServerThatHangsUpABrokenPipe) {
  TSeqPacketTestServer server;
  // The single reply is a message of length zero, which is a valid answer and not an error.
  server.Start({TMessage{}});
  TSeqPacketClient client;
  ASSERT_TRUE(client.Connect("testhost", kPipe));
  const uint8_t request[2] = {1, 0};
  ASSERT_TRUE(client.Send(request, 2));
  uint8_t reply[4];
  EXPECT_EQ(client.Receive(reply, 4), 0);
  EXPECT_FALSE(client.MoreData());
  server.Stop();  // the replies are used up: the server has hung up
  EXPECT_FALSE(client.Send(request, 2));
  EXPECT_EQ(LastError(), kErrorBrokenPipe);
  // After the broken pipe there is no reply to wait for, so the result is 0; the -1 of a client
  // that was never connected does not apply here.
  EXPECT_EQ(client.Receive(reply, 4), 0);
}

TEST(PlatformSeqPacketTest, BadServerNamesTouchNothing) {
  TSeqPacketTestServer server;
  server.Start({});
  // Each of these would reach the real server's socket if it were joined to the path.
  for (const std::string name : {"x/../testhost", "./testhost", "testhost/", "../quillbase/testhost", ""}) {
    TSeqPacketClient client;
    EXPECT_FALSE(client.Connect(name, kPipe)) << name;
    EXPECT_EQ(LastError(), kErrorInvalidName) << name;
  }
  TSeqPacketClient client;
  // The pipe name is checked like the host name. Joined unchecked, this one would lead back to the
  // running server's socket.
  EXPECT_FALSE(client.Connect("testhost", "../testhost/QuillbaseServer"));
  EXPECT_EQ(LastError(), kErrorInvalidName);
  server.Stop();
  // The error code alone would not show when the name was refused; a count of zero proves that no
  // connection was made first.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(PlatformSeqPacketTest, FolderOthersMayWriteToIsRefusedBeforeConnecting) {
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // What decides is the write bit of group (020) or others (002). Read and search rights for them,
  // as in 0755, are accepted.
  const std::vector<Case> cases = {{0700, true},  {0750, true},  {0755, true},
                                   {0720, false}, {0702, false}, {0777, false}};
  for (const Case& c : cases) {
    TSeqPacketTestServer server;
    server.Start({});
    ASSERT_EQ(::chmod(server.Folder().c_str(), c.mode), 0);
    TSeqPacketClient client;
    EXPECT_EQ(client.Connect("testhost", kPipe), c.accepted) << std::oct << c.mode;
    if (!c.accepted) {
      EXPECT_EQ(LastError(), kErrorAccessDenied);
    }
    client.Close();
    server.Stop();
    // A refused folder must leave the server without a connection, so the check has to come before
    // the connect and not after it.
    EXPECT_EQ(server.Connections(), c.accepted ? 1 : 0) << std::oct << c.mode;
  }
}

TEST(PlatformSeqPacketTest, FolderThatIsALinkIsRefused) {
  TSeqPacketTestServer server;
  server.Start({});
  // The link sits beside the real folder and leads to it, so the name is valid and the target
  // acceptable. Only the link itself can cause the refusal.
  const std::string link = std::filesystem::path(server.Folder()).parent_path() / "linked";
  ASSERT_EQ(::symlink(server.Folder().c_str(), link.c_str()), 0);
  TSeqPacketClient client;
  EXPECT_FALSE(client.Connect("linked", kPipe));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  server.Stop();
  EXPECT_EQ(server.Connections(), 0);
}

TEST(PlatformSeqPacketTest, NoServerIsFileNotFound) {
  // The server is constructed but not started; the three cases below go one step further each
  // time, and all end in the same error code.
  TSeqPacketTestServer server;
  TSeqPacketClient client;
  // No folder for the server.
  EXPECT_FALSE(client.Connect("otherhost", kPipe));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  // A folder without a socket.
  EXPECT_FALSE(client.Connect("testhost", "OtherPipe"));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  // A socket nobody listens on.
  server.CloseListener();
  EXPECT_FALSE(client.Connect("testhost", kPipe));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_FALSE(client.IsOpen());
}

TEST(PlatformSeqPacketTest, ServerUnderTemporaryFolderIsReached) {
  TSeqPacketTestServer server("testhost", true);
  server.Start({Bytes({2, 0, 1, 0})});
  TSeqPacketClient client;
  ASSERT_TRUE(client.Connect("testhost", kPipe)) << LastError();
  const uint8_t request[4] = {1, 0, 1, 0};
  ASSERT_TRUE(client.Send(request, 4));
  uint8_t reply[8];
  // The count is the message's length, 4, and not the buffer's 8.
  EXPECT_EQ(client.Receive(reply, 8), 4);
}

TEST(PlatformSeqPacketTest, ClosedClientRefusesTransfers) {
  TSeqPacketClient client;
  uint8_t byte = 0;
  EXPECT_FALSE(client.Send(&byte, 1));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  // Receive() keeps -1 for a client without a connection, so callers can tell it from 0, which
  // means that there is nothing to read.
  EXPECT_EQ(client.Receive(&byte, 1), -1);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace qlb::platform
