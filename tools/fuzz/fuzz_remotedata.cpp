// Arbitrary bytes as a hostile server's replies to the remote session, over a
// real socket: after a fixed login answer, each reply is a 2-byte length and
// that many bytes. The first byte of a reply's frame chooses the request it
// answers: a data read (0x70 or 0x82, into a buffer of a size the byte gives)
// or a plain call. Nothing may be stored past a buffer, and a data read's
// count never passes it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SeqPacketTestServer.h"
#include "api/QlbRemSess.h"
#include "api/WireTestSupport.h"

namespace {

struct TStep {
  uint8_t Choice;
  qlb::testing::TMessage Reply;
};

std::vector<TStep> Steps(const uint8_t* data, size_t size) {
  std::vector<TStep> steps;
  size_t at = 0;
  while (at + 3 <= size && steps.size() < 16) {
    const uint8_t choice = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | (size_t{data[at + 2]} << 8), size - at - 3);
    steps.push_back({choice, qlb::testing::TMessage(data + at + 3, data + at + 3 + length)});
    at += 3 + length;
  }
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<TStep> steps = Steps(data, size);
  if (steps.empty()) return 0;
  std::vector<qlb::testing::TMessage> replies{qlb::testing::Reply(0x01).W(2)};
  for (const TStep& step : steps) replies.push_back(step.Reply);
  qlb::testing::TSeqPacketTestServer server;
  server.Start(replies);
  qlb::TQlbRemoteSession session("testhost;db");
  if (session.Connect(2) != 2) return 0;
  std::array<uint8_t, 256> buffer{};
  for (const TStep& step : steps) {
    if ((step.Choice & 1) != 0) {
      const size_t wanted = step.Choice >> 1;  // 0..127
      int32_t count = -1;
      const uint16_t code = (step.Choice & 2) != 0 ? 0x70 : 0x82;
      const int32_t result = session.GetData(code, 515, 1, std::span(buffer.data(), wanted), count);
      if (count < 0 || static_cast<size_t>(count) > wanted) std::abort();
      if (result == qlb::kApiCommunicationError && count != 0) std::abort();
    } else {
      session.Call(0x4b, {515});
    }
  }
  session.Disconnect();
  return 0;
}
