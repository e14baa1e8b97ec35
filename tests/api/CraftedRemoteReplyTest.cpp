// A hostile server's data replies: the length a 0x70 or 0x82 reply declares
// must be what arrives and no more than the client asked for. Each bad reply
// is a communication error that stores nothing, and the next request works.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "SeqPacketTestServer.h"
#include "api/QlbEng.h"
#include "api/QlbRemSess.h"
#include "api/WireTestSupport.h"

namespace qlb {
namespace {

using qlb::testing::Reply;
using qlb::testing::TMessage;
using qlb::testing::TSeqPacketTestServer;

TEST(CraftedRemoteReplyTest, DataLengthsThatDisagreeAreCommunicationErrors) {
  constexpr int32_t kBuffer = 100;
  const TMessage small(2, 7);
  const TMessage exact(kBuffer, 7);
  const TMessage huge(150 * 1024, 7);
  const struct {
    const char* Reply;
    TMessage Message;
    int32_t Result;
    int32_t Count;
  } cases[] = {
      {"negative length, data follows", Reply(0x82).I(0).I(-5).Raw(huge), kApiCommunicationError, 0},
      {"negative length, no data", Reply(0x82).I(0).I(-5), kApiCommunicationError, 0},
      {"length past the buffer", Reply(0x82).I(0).I(kBuffer + 1).Raw(huge), kApiCommunicationError, 0},
      {"declares 100, sends 150 KB", Reply(0x70).I(0).I(kBuffer).Raw(huge), kApiCommunicationError, 0},
      {"declares 100, sends 2", Reply(0x82).I(0).I(kBuffer).Raw(small), kApiCommunicationError, 0},
      {"declares 0, sends 2", Reply(0x82).I(0).I(0).Raw(small), kApiCommunicationError, 0},
      {"length cut short", Reply(0x82).I(0).Raw({5, 0}), kApiCommunicationError, 0},
      {"declares 2, sends 2", Reply(0x82).I(0).I(2).Raw(small), 0, 2},
      {"declares 100, sends 100", Reply(0x70).I(0).I(kBuffer).Raw(exact), 0, kBuffer},
      {"declares 0, sends none", Reply(0x82).I(0).I(0), 0, 0},
      {"a failure with data", Reply(0x82).I(-11).I(2).Raw(small), kApiCommunicationError, 0},
      {"a failure without data", Reply(0x82).I(-11), -11, 0},
  };
  std::vector<TMessage> replies{Reply(0x01).W(2)};
  for (const auto& c : cases) {
    replies.push_back(c.Message);
    replies.push_back(Reply(0x4b).W(6));
  }
  TSeqPacketTestServer server;
  server.Start(replies);
  TQlbRemoteSession session("testhost;db");
  ASSERT_EQ(session.Connect(2), 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    std::array<uint8_t, kBuffer> buffer{};
    buffer.fill(0xEE);
    int32_t count = -1;
    const uint16_t code = c.Message[2] == 0x70 ? 0x70 : 0x82;
    EXPECT_EQ(session.GetData(code, 515, 1, buffer, count), c.Result);
    EXPECT_EQ(count, c.Count);
    // A refused reply stores nothing; an accepted one exactly its bytes.
    for (size_t i = 0; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], i < static_cast<size_t>(c.Count) ? 7 : 0xEE) << i;
    }
    EXPECT_EQ(session.Call(0x4b, {515}), 6);
  }
}

}  // namespace
}  // namespace qlb
