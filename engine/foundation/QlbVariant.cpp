/*
 * Implements the tagged value record that carries integers, reals, text, dates, object handles,
 * byte strings and integer lists, together with GUID text and stack queries. The tag decides which
 * members hold the value, so setters clear the record before storing a new kind, except where the
 * old storage can be reused. Copies run through QlbVarAssign, which dispatches on the source tag;
 * moves take the members over and reset the source to empty. Readers switch on the tag and leave
 * the record alone, apart from QlbVarNegate, which works in place.
 */
#include "foundation/QlbVariant.h"

#include "platform/PlatformStack.h"

#include "foundation/vrMemory.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"

namespace qlb {
namespace {

// The payload is bit-cast to int64_t and double, while PayloadLow32 reads the low half at offset
// 0; the two agree only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "the payload and value buffers are little-endian");

constexpr int32_t kMemoryReserve = 10'000;
// The unit count takes 2 bytes and the units 2 bytes each, so 2 + 2 * 255 = 512 fills
// kQlbValueBufferSize exactly.
constexpr size_t kBufferTextMax = 255;

// Releases what the record holds, leaving the tag alone.
void Release(TQlbVariant& v) {
  if (v.IntList.Head) IntListClear(v.IntList);
  v.Payload.fill(0);
  v.Word = 0;
  v.Text.clear();
  v.Interface.reset();
}

// Bytes packed two to a unit, the first byte in the low half.
void PackBytes(std::u16string& text, const uint8_t* data, size_t count, size_t firstUnit) {
  // Rounds up so an odd last byte gets its own unit, and keeps the units before firstUnit. Bytes
  // 41 42 43 (hexadecimal) become 0x4241 and 0x0043.
  text.resize(firstUnit + (count + 1) / 2);
  for (size_t i = 0; i + 1 < count; i += 2) {
    text[firstUnit + i / 2] = static_cast<char16_t>(data[i] | data[i + 1] << 8);
  }
  if (count % 2 == 1) text[firstUnit + count / 2] = data[count - 1];
}

void SetTaggedInt64(TQlbVariant& v, TEasyType tag, int64_t value) {
  if (v.Tag != tag) {
    QlbVarClear(v);
    v.Tag = tag;
  }
  v.SetPayloadInt64(value);
}

int Sign(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

bool IsObjectType(TEasyType tag) { return tag == etObject || tag >= kFirstClassId; }

// ---------------------------------------------------------------------------
// Integer list

TQlbIntList::TQlbIntList(TQlbIntList&& other) noexcept
    : Count(other.Count), Head(std::move(other.Head)), Tail(other.Tail) {
  // The moved Head is already null; Count and Tail must follow, or an append to the source would
  // write through a node that this list now owns.
  other.Count = 0;
  other.Tail = nullptr;
}

TQlbIntList& TQlbIntList::operator=(TQlbIntList&& other) noexcept {
  if (this != &other) {
    // Clearing first frees the old chain node by node; assigning over Head would release it
    // recursively.
    IntListClear(*this);
    Count = other.Count;
    Head = std::move(other.Head);
    Tail = other.Tail;
    other.Count = 0;
    other.Tail = nullptr;
  }
  return *this;
}


int IntListAdd(TQlbIntList& list, int32_t value) {
  if (FreeMemoryAvailable() <= kMemoryReserve) return kMsgNotEnoughMemory;
  auto node = std::make_unique<TQlbIntNode>();
  node->Value = value;
  TQlbIntNode* added = node.get();
  // Tail is a plain pointer to the last node, which its predecessor or Head owns, so an append
  // needs no walk. It is null when the list is empty.
  if (list.Tail) list.Tail->Next = std::move(node);
  else list.Head = std::move(node);
  list.Tail = added;
  ++list.Count;
  return 0;
}

void IntListClear(TQlbIntList& list) {
  // One node at a time: a recursive release of a long chain would exhaust
  // the stack.
  std::unique_ptr<TQlbIntNode> node = std::move(list.Head);
  while (node) node = std::move(node->Next);
  list.Tail = nullptr;
  list.Count = 0;
}

void IntListCopy(const TQlbIntList& source, TQlbIntList& destination) {
  if (&source == &destination) return;
  IntListClear(destination);
  for (const TQlbIntNode* n = source.Head.get(); n; n = n->Next.get()) {
    IntListAdd(destination, n->Value);
  }
}

// ---------------------------------------------------------------------------
// The record

TQlbVariant::TQlbVariant(const TQlbVariant& other) { QlbVarAssign(*this, other); }

TQlbVariant& TQlbVariant::operator=(const TQlbVariant& other) {
  QlbVarAssign(*this, other);
  return *this;
}

TQlbVariant::TQlbVariant(TQlbVariant&& other) noexcept
    : Text(std::move(other.Text)),
      Interface(std::move(other.Interface)),
      Tag(other.Tag),
      Word(other.Word),
      Payload(other.Payload),
      IntList(std::move(other.IntList)) {
  // Moving copies Tag, Word and Payload and may leave a string's contents unspecified, so the
  // source is reset by hand to a true etEmpty.
  Release(other);
  other.Tag = etEmpty;
}

TQlbVariant& TQlbVariant::operator=(TQlbVariant&& other) noexcept {
  if (this != &other) {
    Text = std::move(other.Text);
    Interface = std::move(other.Interface);
    Tag = other.Tag;
    Word = other.Word;
    Payload = other.Payload;
    IntList = std::move(other.IntList);
    Release(other);
    other.Tag = etEmpty;
  }
  return *this;
}

int32_t TQlbVariant::PayloadLow32() const { return static_cast<int32_t>(TvrMemory::GetUInt32(Payload.data(), 0)); }

// ---------------------------------------------------------------------------
// Setters

void QlbVarInit(TQlbVariant& v) { v.Tag = etEmpty; }

void QlbVarReleaseOwned(TQlbVariant& v) {
  IntListClear(v.IntList);
  v.Text.clear();
  v.Interface.reset();
}

void QlbVarDone(TQlbVariant& v) { QlbVarClear(v); }

// The record is cleared before the text is copied, so the view must not point into v.Text. An
// empty text with isNull false gives etString, which is distinct from etNothing.
void QlbVarSetString(TQlbVariant& v, std::u16string_view text, bool isNull) {
  QlbVarClear(v);
  if (isNull) {
    v.Tag = etNothing;
    return;
  }
  v.Tag = etString;
  v.Text.assign(text);
}

void QlbVarSetTime(TQlbVariant& v, int64_t ticks) { SetTaggedInt64(v, etTime, ticks); }

void QlbVarSetDate(TQlbVariant& v, int64_t dayNumber) { SetTaggedInt64(v, etDate, dayNumber); }

void QlbVarSetDateTime(TQlbVariant& v, const TQlbTimeStamp& stamp) {
  if (v.Tag != etDateTime) {
    QlbVarClear(v);
    v.Tag = etDateTime;
  }
  // The packed date goes into Word and the milliseconds into the low half of the payload; going
  // through uint32_t keeps the high half zero instead of sign-extended.
  v.Word = static_cast<uint32_t>(stamp.Date);
  v.SetPayloadInt64(static_cast<uint32_t>(stamp.Time));
}

// The record holds only the handle and releases nothing it names. The tag is not checked, so the
// caller has to pass etObject or a class id.
void QlbVarSetObject(TQlbVariant& v, TEasyType tag, uint32_t handle, bool isNull) {
  QlbVarClear(v);
  if (isNull) {
    v.Tag = etNothing;
    return;
  }
  v.Tag = tag;
  v.Word = handle;
}

void QlbVarSetOleObject(TQlbVariant& v, TQlbAutomationRef object, bool isNull) {
  QlbVarClear(v);
  if (isNull) {
    v.Tag = etNothing;
    return;
  }
  v.Tag = etOleObject;
  v.Interface = std::move(object);
}

void QlbVarSetBytes(TQlbVariant& v, const void* data, size_t count, bool isNull) {
  // A text or byte record keeps its text storage for the new bytes.
  if (isNull || (v.Tag != etString && v.Tag != etBytes)) QlbVarClear(v);
  if (isNull) {
    v.Tag = etNothing;
    return;
  }
  if (!data) count = 0;
  PackBytes(v.Text, static_cast<const uint8_t*>(data), count, 0);
  v.Tag = etBytes;
  // The exact count has to be kept, since the text size only gives it rounded up: 5 and 6 bytes
  // both take 3 units.
  v.SetPayloadInt64(static_cast<int64_t>(count));
}

void QlbVarSetPrefixedBytes(TQlbVariant& v, std::u16string_view text, uint16_t header,
                            bool isNull, size_t byteCount) {
  if (isNull || (v.Tag != etString && v.Tag != etBytes)) QlbVarClear(v);
  if (isNull) {
    v.Tag = etNothing;
    return;
  }
  // Never more than the text holds: the count comes from the caller.
  byteCount = std::min(byteCount, text.size() * 2);
  // Copied out first, because the text may be a view of v.Text, which the next line overwrites.
  // With byteCount 3, units 0x1234 and 0x5678 are taken and end up as 0x1234 and 0x0078 behind the
  // header, with a payload of 5.
  const std::u16string units(text.substr(0, (byteCount + 1) / 2));
  v.Text.assign(1, static_cast<char16_t>(header));
  v.Text.append(units);
  if (byteCount % 2 == 1) v.Text.back() &= 0x00FF;  // the unused high half
  v.Tag = etBytes;
  v.SetPayloadInt64(static_cast<int64_t>(byteCount + 2));
}

void QlbVarSetDefault(TQlbVariant& v, TEasyType tag) {
  switch (tag) {
    case etEmpty: QlbVarClear(v); break;
    case etInteger: QlbVarSetInteger(v, false, 0); break;
    case etReal: QlbVarSetRaw(v, false, etReal, 0); break;  // 0.0 is all zero bits
    case etString: QlbVarSetString(v, u"", false); break;
    case etTime: QlbVarSetTime(v, 0); break;
    case etDate: QlbVarSetDate(v, 0); break;
    case etDateTime: QlbVarSetDateTime(v, TQlbTimeStamp{DayNumberToPacked(0), 0}); break;
    case etObject: QlbVarSetObject(v, etObject, 0, false); break;
    case etOleObject: QlbVarSetOleObject(v, nullptr, false); break;
    case etBytes: QlbVarSetBytes(v, nullptr, 0, false); break;
    // The record becomes an ordinary etInteger 0 and does not keep the etAny tag.
    case etAny: QlbVarSetInteger(v, false, 0); break;
    case etNothing: QlbVarSetNull(v); break;
    default:
      if (tag >= kFirstClassId) QlbVarSetObject(v, tag, 0, false);
      break;  // etIntegerList, etBit and unknown tags: unchanged
  }
}

// Clears the destination, then copies just the members the source tag uses. Text gets its own copy
// and a list its own nodes, but an interface is shared and an object handle is copied as a number,
// so both records then name the same object.
void QlbVarAssign(TQlbVariant& destination, const TQlbVariant& source) {
  if (&destination == &source) return;
  QlbVarClear(destination);
  switch (source.Tag) {
    case etEmpty: break;
    case etInteger:
    case etReal:
    case etTime:
    case etDate:
    case etDateTime:
    case etBytes:
      destination.Tag = source.Tag;
      destination.Word = source.Word;
      destination.Payload = source.Payload;
      destination.Text = source.Text;
      break;
    case etString: QlbVarSetString(destination, source.Text, false); break;
    case etOleObject: QlbVarSetOleObject(destination, source.Interface, false); break;
    case etIntegerList:
      IntListCopy(source.IntList, destination.IntList);
      destination.Tag = etIntegerList;
      break;
    case etAny: destination.Tag = etAny; break;
    case etNothing: destination.Tag = etNothing; break;
    default:
      if (IsObjectType(source.Tag)) QlbVarSetObject(destination, source.Tag, source.Word, false);
      break;  // etBit and unknown tags: the destination stays empty
  }
}

// ---------------------------------------------------------------------------
// Readers

bool QlbVarIsEmpty(const TQlbVariant& v) { return v.Tag == etEmpty; }

bool QlbVarIsNull(const TQlbVariant& v) { return v.Tag == etNothing; }

double QlbVarAsFloat(const TQlbVariant& v) {
  // Integers beyond 2^53 can lose precision: 9007199254740993 becomes 9007199254740992.
  if (v.Tag == etInteger) return static_cast<double>(v.PayloadInt64());
  if (v.Tag == etReal) return v.PayloadDouble();
  return 0;
}

bool QlbVarNegate(TQlbVariant& v) {
  switch (v.Tag) {
    case etInteger:
      // Subtracting as unsigned avoids signed overflow: 5 gives -5, and the smallest 64-bit
      // integer wraps to itself.
      v.SetPayloadInt64(static_cast<int64_t>(0 - static_cast<uint64_t>(v.PayloadInt64())));
      return true;
    case etReal:
      v.Payload = std::bit_cast<std::array<uint8_t, 8>>(-v.PayloadDouble());
      return true;
    case etNothing: return true;
    default: return false;
  }
}

std::string QlbVarToText(const TQlbVariant& v) {
  switch (v.Tag) {
    case etEmpty: return std::string();
    case etInteger: return std::to_string(v.PayloadInt64());
    case etReal: return FloatToShortText(-1, v.PayloadDouble());
    case etString: return WideToAnsi(v.Text);
    case etTime: return TicksToTimeText(4, v.PayloadInt64());
    case etDate: return PackedDateToFixedText(DayNumberToPacked(static_cast<int32_t>(v.PayloadInt64())));
    case etDateTime: return TimeStampToFixedText(QlbVarToTimeStamp(v), 4);
    case etOleObject: return v.Interface ? "<OleObject>" : "<Null>";
    case etNothing: return "<null>";
    default:
      if (IsObjectType(v.Tag)) return std::to_string(v.Word);
      // Lists, bits, bytes and etAny have no text form.
      return std::string();
  }
}

TQlbTimeStamp QlbVarToTimeStamp(const TQlbVariant& v) {
  switch (v.Tag) {
    // A plain time gets date 0, and the division drops the ticks below a whole millisecond.
    case etTime: return TQlbTimeStamp{0, static_cast<int32_t>(v.PayloadInt64() / kTicksPerMs)};
    case etDate: return TQlbTimeStamp{DayNumberToPacked(static_cast<int32_t>(v.PayloadInt64())), 0};
    case etDateTime: return TQlbTimeStamp{static_cast<int32_t>(v.Word), v.PayloadLow32()};
    default: throw EvrException("Variant is not a date/time value");
  }
}

bool QlbVarToBuffer(const TQlbVariant& v, uint16_t& kind,
                    std::span<uint8_t, kQlbValueBufferSize> buffer, bool& isNull) {
  switch (v.Tag) {
    case etEmpty:
    case etNothing:
      kind = v.Tag == etEmpty ? 0 : 255;
      // These two kinds clear the whole buffer; the others write only their own bytes and leave
      // the rest as the caller had it.
      std::fill(buffer.begin(), buffer.end(), uint8_t{0});
      isNull = v.Tag == etNothing;
      return true;
    case etInteger:
    case etReal:
      kind = v.Tag == etInteger ? 1 : 2;
      std::copy(v.Payload.begin(), v.Payload.end(), buffer.begin());
      isNull = false;
      return true;
    case etString: {
      kind = 3;
      // Longer text is cut without notice: of 300 units the first 255 are stored, and the call
      // still returns true.
      const size_t n = std::min(v.Text.size(), kBufferTextMax);
      TvrMemory::PutWord(buffer.data(), 0, static_cast<uint16_t>(n));
      for (size_t i = 0; i < n; ++i) TvrMemory::PutWord(buffer.data(), 2 + 2 * i, v.Text[i]);
      isNull = false;
      return true;
    }
    case etDateTime:
      // The day number with the time of day as fraction: the same double as
      // every other place where a date-time travels as a real number, so the
      // date is not lost.
      kind = 2;
      TvrMemory::PutDouble(buffer.data(), 0, TimeStampToFloat(QlbVarToTimeStamp(v)));
      isNull = false;
      return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// GUIDs

int CompareGuids(std::span<const uint8_t, 16> a, std::span<const uint8_t, 16> b) {
  if (int s = Sign(TvrMemory::GetUInt32(a.data(), 0), TvrMemory::GetUInt32(b.data(), 0))) return s;
  if (int s = Sign(TvrMemory::GetWord(a.data(), 4), TvrMemory::GetWord(b.data(), 4))) return s;
  if (int s = Sign(TvrMemory::GetWord(a.data(), 6), TvrMemory::GetWord(b.data(), 6))) return s;
  // Read as a little-endian word, so byte 9 weighs more than byte 8: bytes 01 00 sort before 00
  // 01, the reverse of their order in the text form.
  if (int s = Sign(TvrMemory::GetWord(a.data(), 8), TvrMemory::GetWord(b.data(), 8))) return s;
  for (int i = 15; i >= 10; --i) {
    if (int s = Sign(a[i], b[i])) return s;
  }
  return 0;
}

// The first three fields are read as numbers and printed from the highest digit, so leading bytes
// 78 56 34 12 appear as 12345678. The last eight bytes are printed in memory order.
std::string GuidToText(std::span<const uint8_t, 16> guid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(38);
  auto hex = [&out](uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (4 * i)) & 15];
  };
  out += '{';
  hex(TvrMemory::GetUInt32(guid.data(), 0), 8);
  out += '-';
  hex(TvrMemory::GetWord(guid.data(), 4), 4);
  out += '-';
  hex(TvrMemory::GetWord(guid.data(), 6), 4);
  out += '-';
  hex(guid[8], 2);
  hex(guid[9], 2);
  out += '-';
  for (int i = 10; i < 16; ++i) hex(guid[i], 2);
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// Resources

int32_t FreeMemoryAvailable() { return 2'147'483'646; }

int32_t FreeStackAvailable() {
  const int64_t room = platform::StackRoomLeft();
  if (room < 0) return kStackRoomUnknown;
  // Room inside the reserve counts as 0, and the upper limit stays one below kStackRoomUnknown so
  // a measured value is never taken for unknown. With the 64 KB reserve, 100000 bytes of room give
  // 100000 - 65536 = 34464.
  return static_cast<int32_t>(std::clamp<int64_t>(room - kStackCallReserve, 0, kStackRoomUnknown - 1));
}

// The new block is zero-filled and allocated before the old one is released, so block keeps its
// old memory if the allocation throws.
void GetMemBlock(std::unique_ptr<uint8_t[]>& block, size_t size) {
  block = std::make_unique<uint8_t[]>(size);
}

void FreeMemBlock(std::unique_ptr<uint8_t[]>& block) { block.reset(); }

namespace {

int HexDigitOf(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

// The registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal
// digits of either case); the first three fields are little-endian in memory.
bool TextToGuid(std::u16string_view text, TGuid& guid) {
  if (text.size() != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
      text[19] != u'-' || text[24] != u'-') {
    return false;
  }
  // Adds one digit at a time from the left, as 2F gives 2 and then 2 * 16 + 15 = 47. At most 8
  // digits are asked for, which fills 32 bits exactly.
  auto hex = [&text](size_t position, int digits, uint32_t& out) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      const int d = HexDigitOf(text[position + static_cast<size_t>(i)]);
      if (d < 0) return false;
      out = out << 4 | static_cast<uint32_t>(d);
    }
    return true;
  };
  uint32_t field;
  TGuid parsed;
  if (!hex(1, 8, field)) return false;
  TvrMemory::PutUInt32(parsed.Bytes.data(), 0, field);
  if (!hex(10, 4, field)) return false;
  TvrMemory::PutWord(parsed.Bytes.data(), 4, static_cast<uint16_t>(field));
  if (!hex(15, 4, field)) return false;
  TvrMemory::PutWord(parsed.Bytes.data(), 6, static_cast<uint16_t>(field));
  // Start of each digit pair for bytes 8 to 15; the jump from 22 to 25 steps over the hyphen at
  // 24.
  static constexpr size_t kBytePositions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!hex(kBytePositions[i], 2, field)) return false;
    parsed.Bytes[8 + i] = static_cast<uint8_t>(field);
  }
  // Assigned only after every digit has parsed, so a failed call leaves the caller's guid
  // untouched.
  guid = parsed;
  return true;
}

}  // namespace qlb
