// TQlbVariant, the one value type that moves between the engine's layers:
// column values, script variables and expression results, SQL values and the
// values of the engine API. A 16-bit tag (TEasyType) says how to read the
// payload. Also here: the integer list an etIntegerList value carries, GUID
// comparison and text, and the interpreter's constant resource queries.
// Builds on the conversions (float text, code pages) and dates modules.
//
// Value buffer of QlbVarToBuffer (kQlbValueBufferSize bytes, little-endian):
//   kind 0 (empty), 255 (null): all 512 bytes zero
//   kind 1 (integer):  offset 0, 8 bytes: signed 64-bit
//   kind 2 (double):   offset 0, 8 bytes: IEEE double; a date-time value is
//                      its engine day number with the time as fraction
//   kind 3 (text):     offset 0, 2 bytes: unit count n (at most 255);
//                      offset 2, 2n bytes: UTF-16 units
// etBytes values keep their bytes in the text field, two to a UTF-16 unit,
// the first byte in the low half.
#pragma once

#include "foundation/vrMemory.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/QlbDates.h"

namespace qlb {

using TEasyType = uint16_t;
enum : TEasyType {
  etEmpty = 0,
  etInteger = 1,
  etReal = 2,
  etString = 3,
  etTime = 4,
  etDate = 5,
  etDateTime = 6,
  etObject = 7,
  etOleObject = 8,
  etIntegerList = 9,
  etBit = 10,
  etBytes = 11,
  etAny = 254,
  etNothing = 255,
};
// Tags from here on are class ids of user classes; the handle is in Word.
constexpr TEasyType kFirstClassId = 1000;

bool IsObjectType(TEasyType tag);

// An automation object. None exists on this platform; the type keeps values
// that name one well-formed.
class IQlbAutomationObject {
 public:
  virtual ~IQlbAutomationObject() = default;
};
using TQlbAutomationRef = std::shared_ptr<IQlbAutomationObject>;

// ---------------------------------------------------------------------------
// Integer list: a singly linked list appended at its tail; owns its nodes.

struct TQlbIntNode {
  int32_t Value = 0;
  std::unique_ptr<TQlbIntNode> Next;
};

class TQlbIntList {
 public:
  TQlbIntList() = default;
  TQlbIntList(const TQlbIntList&) = delete;
  TQlbIntList& operator=(const TQlbIntList&) = delete;
  TQlbIntList(TQlbIntList&& other) noexcept;
  TQlbIntList& operator=(TQlbIntList&& other) noexcept;
  ~TQlbIntList();

  int32_t Count = 0;
  std::unique_ptr<TQlbIntNode> Head;
  TQlbIntNode* Tail = nullptr;
};

// 0, or 99 ("Not enough memory") without appending when the interpreter's
// memory is short.
int IntListAdd(TQlbIntList& list, int32_t value);
void IntListClear(TQlbIntList& list);
// Every value record holds a list, nearly always empty: its end costs no call.
inline TQlbIntList::~TQlbIntList() {
  if (Head) IntListClear(*this);
}
// Clears the destination, then appends every source value in order.
void IntListCopy(const TQlbIntList& source, TQlbIntList& destination);

// ---------------------------------------------------------------------------
// The value record. Copies are deep (as QlbVarAssign); a moved-from record is
// empty.

struct TQlbVariant {
  std::u16string Text;          // etString text; etBytes bytes
  TQlbAutomationRef Interface;  // etOleObject
  TEasyType Tag = etEmpty;
  // Object and class ids: the handle; etDateTime: the packed date.
  uint32_t Word = 0;
  // etInteger, etTime, etDate, etBytes: signed 64-bit (integer, ticks, day
  // number, byte count); etReal: double; etDateTime: low 4 bytes the
  // milliseconds of the day.
  std::array<uint8_t, 8> Payload{};
  // etIntegerList: the list (its nodes do not fit the payload of a 64-bit
  // process, so the record holds it beside the payload).
  TQlbIntList IntList;

  TQlbVariant() = default;
  TQlbVariant(const TQlbVariant& other);
  TQlbVariant& operator=(const TQlbVariant& other);
  TQlbVariant(TQlbVariant&& other) noexcept;
  TQlbVariant& operator=(TQlbVariant&& other) noexcept;
  ~TQlbVariant() = default;

  int64_t PayloadInt64() const { return std::bit_cast<int64_t>(Payload); }
  double PayloadDouble() const { return std::bit_cast<double>(Payload); }
  int32_t PayloadLow32() const;
  void SetPayloadInt64(int64_t value) { Payload = std::bit_cast<std::array<uint8_t, 8>>(value); }
};

// Setters. Each releases what the record held first; with the null flag set
// the record becomes etNothing instead.
void QlbVarInit(TQlbVariant& v);  // tag := etEmpty, nothing released
// Releases the text, list and interface a record holds (the slow half of
// QlbVarClear, kept out of line so that scalar setters inline).
void QlbVarReleaseOwned(TQlbVariant& v);
inline void QlbVarClear(TQlbVariant& v) {
  if (!v.Text.empty() || v.IntList.Head || v.Interface) QlbVarReleaseOwned(v);
  v.Payload.fill(0);
  v.Word = 0;
  v.Tag = etEmpty;
}
void QlbVarDone(TQlbVariant& v);
inline void QlbVarSetInteger(TQlbVariant& v, bool isNull, int64_t value) {
  QlbVarClear(v);
  if (isNull) {
    v.Tag = etNothing;
    return;
  }
  v.Tag = etInteger;
  v.SetPayloadInt64(value);
}
// The given tag with the payload's 8 bytes (little-endian); used for etReal.
inline void QlbVarSetRaw(TQlbVariant& v, bool isNull, TEasyType tag, uint64_t payload) {
  QlbVarClear(v);
  if (isNull) {
    v.Tag = etNothing;
    return;
  }
  v.Tag = tag;
  v.Payload = std::bit_cast<std::array<uint8_t, 8>>(payload);
}
void QlbVarSetString(TQlbVariant& v, std::u16string_view text, bool isNull);
// When the tag already is the same, only the payload changes.
void QlbVarSetTime(TQlbVariant& v, int64_t ticks);
void QlbVarSetDate(TQlbVariant& v, int64_t dayNumber);
void QlbVarSetDateTime(TQlbVariant& v, const TQlbTimeStamp& stamp);
void QlbVarSetObject(TQlbVariant& v, TEasyType tag, uint32_t handle, bool isNull);
void QlbVarSetOleObject(TQlbVariant& v, TQlbAutomationRef object, bool isNull);
void QlbVarSetBytes(TQlbVariant& v, const void* data, size_t count, bool isNull);
// etBytes of the header word followed by the first byteCount bytes of the
// text's units (at most the text's own bytes); payload := byteCount + 2.
void QlbVarSetPrefixedBytes(TQlbVariant& v, std::u16string_view text, uint16_t header,
                            bool isNull, size_t byteCount);
inline void QlbVarSetNull(TQlbVariant& v) {
  QlbVarClear(v);
  v.Tag = etNothing;
}
// The zero value of a tag; etIntegerList, etBit and unknown tags below the
// class ids leave the record unchanged.
void QlbVarSetDefault(TQlbVariant& v, TEasyType tag);
void QlbVarAssign(TQlbVariant& destination, const TQlbVariant& source);

// Readers.
bool QlbVarIsEmpty(const TQlbVariant& v);
bool QlbVarIsNull(const TQlbVariant& v);
// etInteger and etReal as a double; every other tag 0.
double QlbVarAsFloat(const TQlbVariant& v);
// Negates etInteger (two's complement) and etReal in place; etNothing stays
// null. False for every other tag.
bool QlbVarNegate(TQlbVariant& v);
// The display text (ANSI). Tags without a text form give the empty text.
std::string QlbVarToText(const TQlbVariant& v);
// etTime, etDate and etDateTime; any other tag raises EvrException
// "Variant is not a date/time value".
TQlbTimeStamp QlbVarToTimeStamp(const TQlbVariant& v);

constexpr size_t kQlbValueBufferSize = 512;
// The value in a caller's buffer (layout at the top). False, with nothing
// written, for tags that have no buffer form (time, date, objects, lists,
// bytes).
bool QlbVarToBuffer(const TQlbVariant& v, uint16_t& kind,
                    std::span<uint8_t, kQlbValueBufferSize> buffer, bool& isNull);

// ---------------------------------------------------------------------------
// GUIDs: 16 bytes, the first three fields little-endian.

// -1, 0 or 1: the 32-bit field, the two 16-bit fields (unsigned), bytes 8-9
// as one little-endian 16-bit number, then bytes 15 down to 10.
int CompareGuids(std::span<const uint8_t, 16> a, std::span<const uint8_t, 16> b);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string GuidToText(std::span<const uint8_t, 16> guid);
// Reads that form back (hexadecimal digits of either case); false when the
// text is not a GUID.
bool TextToGuid(std::u16string_view text, TGuid& guid);

// ---------------------------------------------------------------------------
// Resources the interpreter's guards ask for.

// A constant on this platform: allocation failures surface as bad_alloc.
int32_t FreeMemoryAvailable();  // 2,147,483,646
// The calling thread's stack room below the current frame less a reserve for
// the deepest engine call the interpreter makes between two of its checks
// (kStackCallReserve); kStackRoomUnknown where the thread's bounds cannot be
// learnt, and the interpreter then bounds its depth instead.
int32_t FreeStackAvailable();
constexpr int32_t kStackRoomUnknown = 2'147'483'647;
#if defined(__SANITIZE_ADDRESS__)
// Frames under the address sanitizer carry red zones: about three times the
// plain build's.
constexpr int32_t kStackCallReserve = 192 * 1024;
#else
constexpr int32_t kStackCallReserve = 64 * 1024;
#endif
void GetMemBlock(std::unique_ptr<uint8_t[]>& block, size_t size);
void FreeMemBlock(std::unique_ptr<uint8_t[]>& block);

}  // namespace qlb
