// The program's MD5 routines: the digests of the check values it sends to the
// cart service (the mail relay's check field, the administration page's
// token). A thin procedural face over the engine's MD5 hash (TQlbMD5), which
// holds the rounds; the e-mail and preferences windows call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QlbCipher.h"

class QString;

namespace kestrix {

// The RFC 1321 context: the engine's hash holds the four state words, the bit
// count and the 64-byte input buffer.
struct MD5Context {
  qlb::TQlbMD5 Hash;
};

// 16 bytes in RFC 1321's order (A's low byte first).
using MD5Digest = std::array<uint8_t, qlb::TQlbMD5::kDigestBytes>;

void MD5Init(MD5Context& context);
void MD5Update(MD5Context& context, const void* buffer, size_t length);
// Wipes the context afterwards; MD5Init starts it again.
void MD5Final(MD5Context& context, MD5Digest& digest);

// The digest of the text's bytes as they are: 8-bit (Windows-1252) text,
// exactly its length, no terminator.
MD5Digest MD5String(std::string_view text);
// The same for screen text, hashed as its Windows-1252 bytes.
MD5Digest MD5String(const QString& text);

// 32 lower-case hexadecimal digits, two per byte in digest order.
std::string MD5Print(const MD5Digest& digest);

}  // namespace kestrix
