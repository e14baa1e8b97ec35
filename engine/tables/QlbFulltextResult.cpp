/*
 * Holds a search's hits as one bit per record, bit n standing for record n + 1, and combines them
 * bytewise with other bit sets. Two sets may differ in length, so every combination is cut to the
 * shorter one's bit count through a shared mask. The finished hits are then replayed, in ascending
 * record order, into a bookmark list.
 */
#include "tables/QlbFulltextResult.h"

#include <algorithm>
#include <bit>

namespace qlb {

namespace {

// Mask of the bits of byte `byteIndex` that stand below `bitCount`.
uint8_t LiveMask(int32_t bitCount, int32_t byteIndex) {
  // With 13 bits, byte 1 has 5 live bits and gives 0x1F; byte 2 gives 0.
  const int32_t live = bitCount - byteIndex * 8;
  if (live >= 8) return 0xFF;
  if (live <= 0) return 0;
  return static_cast<uint8_t>((1u << live) - 1);
}

}  // namespace

TQlbFulltextResult::TQlbFulltextResult(std::string_view name, std::u16string_view searchText,
                                       int32_t recordCount)
    : name_(name), searchText_(searchText), hits_(std::max(recordCount, 0)) {}

void TQlbFulltextResult::UnionWith(const TQlbFulltextResult& other) {
  uint8_t* mine = hits_.Bytes();
  const uint8_t* theirs = other.hits_.Bytes();
  const int32_t common = std::min(hits_.ByteCount(), other.hits_.ByteCount());
  const int32_t limit = std::min(hits_.BitCount(), other.hits_.BitCount());
  // Hits beyond the other result's bit count stay as they are.
  for (int32_t i = 0; i < common; ++i) mine[i] |= static_cast<uint8_t>(theirs[i] & LiveMask(limit, i));
}

void TQlbFulltextResult::IntersectWithBits(const TQlbBitArray& bits) {
  uint8_t* mine = hits_.Bytes();
  const uint8_t* theirs = bits.Bytes();
  const int32_t limit = std::min(hits_.BitCount(), bits.BitCount());
  for (int32_t i = 0; i < hits_.ByteCount(); ++i) {
    const uint8_t mask = LiveMask(limit, i);
    // A zero mask is tested first, so theirs is not read past its end; hits beyond its length are
    // cleared.
    mine[i] = mask == 0 ? 0 : static_cast<uint8_t>(mine[i] & theirs[i] & mask);
  }
}

void TQlbFulltextResult::CopyFromBits(const TQlbBitArray& bits) {
  uint8_t* mine = hits_.Bytes();
  const uint8_t* theirs = bits.Bytes();
  const int32_t limit = std::min(hits_.BitCount(), bits.BitCount());
  for (int32_t i = 0; i < hits_.ByteCount(); ++i) {
    const uint8_t mask = LiveMask(limit, i);
    mine[i] = mask == 0 ? 0 : static_cast<uint8_t>(theirs[i] & mask);
  }
}

void TQlbFulltextResult::ApplyToBookmarks(TQlbBookmarkList& list, int32_t mode) const {
  // An unknown mode leaves before the list is touched.
  if (mode != kReplaceBookmarks && mode != kToggleBookmarks && mode != kRemoveBookmarks) return;
  if (mode == kReplaceBookmarks) list.Clear();
  const uint8_t* bytes = hits_.Bytes();
  for (int32_t i = 0; i < hits_.ByteCount(); ++i) {
    uint8_t byte = bytes[i];
    while (byte != 0) {
      const int bit = std::countr_zero(byte);
      // Drops the lowest set bit, so the loop runs once per hit.
      byte = static_cast<uint8_t>(byte & (byte - 1));
      // Byte 2, bit 3 is record 20.
      const int32_t recordNumber = i * 8 + bit + 1;
      switch (mode) {
        case kReplaceBookmarks:
          list.Add(recordNumber);
          break;
        case kToggleBookmarks:
          list.Toggle(recordNumber);
          break;
        default:
          list.Remove(recordNumber);
          break;
      }
    }
  }
}

}  // namespace qlb
