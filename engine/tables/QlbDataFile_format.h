// What the data file's translation units share: the header's field widths
// and offsets, the engine messages they raise, small layout and text helpers,
// the writer of header fields and the file-backed reader of them (the
// memory-backed one is the foundation's). Private to the data file
// (QlbDataFile.cpp and QlbDataFile_*.cpp); nothing else includes it.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbByteSource.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/vrMemory.h"
#include "tables/QlbDataFile.h"

namespace qlb {
namespace data_file_format {

inline constexpr std::u16string_view kCreationError = u"Internal file creation error";
inline constexpr int kInfoLength = 40;
inline constexpr int kLevel4InfoRecordSize = 7;
inline constexpr int kLevel4InfoColumnCount = 31;
inline constexpr int kPasswordBlockLength = 40;
inline constexpr int64_t kLevel5IndexOffset = 23;
inline constexpr int64_t kLevel5LengthOffset = 4525;
inline constexpr int64_t kLevel5Granule = 8192;
inline constexpr int64_t kLevel5Slack = 16384;
inline constexpr int kLevel5IndexSlots = 50;
inline constexpr int kLevel5IndexSlotUnits = 44;
inline constexpr int kSideFileSlots = 10;
inline constexpr int kLevel1HeaderSlots = 5;
inline constexpr int kShortNameLength = 12;
inline constexpr int kLongNameLength = 44;
inline constexpr int kProtectionTextLength = 10;
inline constexpr int kEnumValueLength = 20;
inline constexpr int kMaxEnumValues = 15;
inline constexpr int kLegacyExpressionLength = 255;

[[noreturn]] inline void Corrupt(TvrSourceLocation where = TvrSourceLocation::current()) {
  RaiseDamageError(kMsgUnknownTableVersion, {}, where);
}

inline int64_t IndexBlockOffset(int level) {
  return level == 1 ? 8 : level == 2 ? 14 : level == 3 ? 18 : 22;
}

inline int64_t IndexBlockSize(int level) { return level == 1 ? 67 : level == 4 ? 2252 : 677; }

inline bool IsLinkType(uint8_t type) { return type == kColumnLink || type == kColumnRelation; }

// The most characters a String or WideString column of this entry holds.
inline int TextLength(const TQlbDataColumn& c) { return MaxTextLength(c.Type, c.RecordBytes(), c.HasNullByte()); }

inline std::string UpperAnsi(std::string text) {
  for (char& c : text) c = UpCaseAnsiChar(c);
  return text;
}

inline std::string Cut(std::string text, size_t n) {
  if (text.size() > n) text.resize(n);
  return text;
}

inline std::u16string StripAt(std::u16string_view text) {
  if (!text.empty() && text.front() == u'@') text.remove_prefix(1);
  return std::u16string(text);
}

inline std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(u'\n', start);
    out.emplace_back(
        text.substr(start, p == std::u16string_view::npos ? std::u16string_view::npos : p - start));
    if (p == std::u16string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Appends the header's fields, little-endian, through the memory codecs.
class TByteSink {
 public:
  std::vector<uint8_t> Bytes;

  size_t Size() const { return Bytes.size(); }
  uint8_t* Grow(size_t n) {
    const size_t at = Bytes.size();
    Bytes.resize(at + n);
    return Bytes.data() + at;
  }
  void U8(uint8_t v) { Bytes.push_back(v); }
  void U16(uint16_t v) { TvrMemory::PutWord(Grow(2), 0, v); }
  void U32(uint32_t v) { TvrMemory::PutUInt32(Grow(4), 0, v); }
  void F64(double v) { TvrMemory::PutDouble(Grow(8), 0, v); }
  void Raw(const void* p, size_t n) {
    if (n > 0) std::memcpy(Grow(n), p, n);
  }
  void Zeros(size_t n) { Grow(n); }
  // One length byte, then exactly n bytes.
  void Counted(int n, std::string_view text) {
    const size_t len = std::min(text.size(), static_cast<size_t>(n));
    U8(static_cast<uint8_t>(len));
    Raw(text.data(), len);
    Zeros(static_cast<size_t>(n) - len);
  }
  void Str8(std::string_view text) {
    const size_t len = std::min<size_t>(text.size(), 0xFFFF);
    U16(static_cast<uint16_t>(len));
    Raw(text.data(), len);
  }
  void Units(std::u16string_view text) {
    uint8_t* p = Grow(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) TvrMemory::PutWord(p, i * 2, text[i]);
  }
  void Str16(std::u16string_view text) {
    const size_t len = std::min<size_t>(text.size(), 0xFFFF);
    U16(static_cast<uint16_t>(len));
    Units(text.substr(0, len));
  }
  // Count, units, zero units up to the slot's maximum.
  void WideFixed(std::u16string_view text, int maximum) {
    const size_t len = std::min(text.size(), static_cast<size_t>(maximum));
    U16(static_cast<uint16_t>(len));
    Units(text.substr(0, len));
    Zeros((static_cast<size_t>(maximum) - len) * 2);
  }
};

}  // namespace data_file_format

// The header of levels 1-4, read field by field at a running position.
class TDataFileSource final : public TByteSource {
 public:
  TDataFileSource(TQlbDataFile1& file, int64_t position) : file_(file), Position(position) {}
  void Read(void* buffer, size_t count) override {
    file_.ReadHeaderBytes(Position, buffer, count);
    Position += static_cast<int64_t>(count);
  }

 private:
  TQlbDataFile1& file_;

 public:
  int64_t Position;
};

}  // namespace qlb
