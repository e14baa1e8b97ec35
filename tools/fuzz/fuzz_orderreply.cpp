// The order server's reply on arbitrary bytes. Split: each half is lines ended
// by CR LF, and every line is a whole line of the reply, all in the reply's
// order (orders before items); split again in pieces of sizes the first byte
// chooses, it gives the same bytes. The first byte pair onwards is also read
// as an Mstatus value: a number read is printed back to the same number.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/FormMain.h"

using namespace kestrix;

namespace {

// Finds each CR LF ended line of the half as a whole line of the reply at or
// after pos; pos moves past it.
void CheckHalf(std::string_view half, std::string_view reply, size_t& pos) {
  size_t start = 0;
  while (start < half.size()) {
    const size_t end = half.find("\r\n", start);
    if (end == std::string_view::npos) std::abort();
    const std::string_view line = half.substr(start, end - start);
    if (line.find('\n') != std::string_view::npos) std::abort();
    bool found = false;
    while (pos <= reply.size()) {
      const size_t at = reply.find(line, pos);
      if (at == std::string_view::npos) break;
      const bool startsLine = at > 0 && reply[at - 1] == '\n';
      const size_t after = at + line.size();
      const bool endsLine = after == reply.size() || reply[after] == '\n' ||
                            (reply[after] == '\r' && (after + 1 == reply.size() || reply[after + 1] == '\n'));
      if (startsLine && endsLine) {
        pos = after;
        found = true;
        break;
      }
      pos = at + 1;
    }
    if (!found) std::abort();
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  std::string orders;
  std::string items;
  TFormMain::SplitReply(reply, orders, items);
  size_t pos = 0;
  CheckHalf(orders, reply, pos);
  CheckHalf(items, reply, pos);

  std::string pieceOrders;
  std::string pieceItems;
  TReplySplitter splitter([&](std::string_view bytes) { pieceOrders.append(bytes); },
                          [&](std::string_view bytes) { pieceItems.append(bytes); });
  const size_t most = size == 0 ? 1 : 1 + data[0] % 32;
  for (size_t at = 0, step = 0; at < reply.size(); ++step) {
    // Sizes from 1 to most, by the bytes of the reply itself.
    const size_t piece = std::min(reply.size() - at, 1 + static_cast<size_t>(data[step % size]) % most);
    splitter.Take(reply.substr(at, piece));
    at += piece;
  }
  splitter.Finish();
  if (pieceOrders != orders || pieceItems != items) std::abort();

  const std::string value(reply.substr(0, 40));
  if (const std::optional<int64_t> code = TFormMain::MstatusCode(value)) {
    if (*code < INT32_MIN || *code > INT32_MAX) std::abort();
    if (TFormMain::MstatusCode(std::to_string(*code)) != code) std::abort();
    if (TFormMain::ReplyCodeToText(*code).isEmpty()) std::abort();
  }
  return 0;
}
