// Arbitrary bytes as a server's reply, read value by value as the remote
// session's decoder does: the first bytes choose the kinds and maximums, the
// rest is the message. Nothing may be read past it; a short message may only
// raise the stream's read error.
#include <cstddef>
#include <cstdint>

#include "api/QlbNPipeComm.h"
#include "foundation/QlbErrors.h"
#include "foundation/vrClasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t plan = 4;
  qlb::TvrMemoryStream stream;
  stream.Write(data + plan, static_cast<int32_t>(size - plan));
  stream.SetPosition(0);
  qlb::TQlbFormatter formatter(stream);
  char text[64];
  char16_t wide[64];
  uint8_t block[64];
  try {
    for (size_t step = 0; step < 32; ++step) {
      const uint8_t choice = data[step % plan] >> (2 * (step / plan % 4));
      const int32_t maximum = static_cast<int32_t>(data[(step + 1) % plan] % 63);
      switch (choice & 3) {
        case 0:
          formatter.ReadInteger();
          break;
        case 1:
          formatter.ReadAnsiText(text, maximum);
          break;
        case 2:
          formatter.ReadWideText(wide, maximum);
          break;
        default:
          formatter.ReadBlock(block, maximum);
          break;
      }
    }
  } catch (const qlb::EReadError&) {
  }
  return 0;
}
