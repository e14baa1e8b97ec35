/*
 * Runs the engine's hash through its init, update and final steps and turns the 16-byte result
 * into hexadecimal text.
 */
#include "app/md5.h"

#include "app/platform/CodePage.h"

namespace kestrix {

void MD5Init(MD5Context& context) { context.Hash.Init(); }

void MD5Update(MD5Context& context, const void* buffer, size_t length) { context.Hash.Update(buffer, length); }

void MD5Final(MD5Context& context, MD5Digest& digest) { context.Hash.Final(digest.data()); }

MD5Digest MD5String(std::string_view text) {
  MD5Context context;
  MD5Init(context);
  MD5Update(context, text.data(), text.size());
  MD5Digest digest{};
  MD5Final(context, digest);
  return digest;
}

// The converted string is a temporary that lives until the inner call returns, so the view of it
// stays valid.
MD5Digest MD5String(const QString& text) { return MD5String(QStringToAnsi(text)); }

std::string MD5Print(const MD5Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const uint8_t b : digest) {
    // The high four bits go first: 0x4F gives "4", then "f".
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

}  // namespace kestrix
