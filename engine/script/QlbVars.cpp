/*
 * Holds the values and arrays of running scripts and finds them by number or name. A table of raw
 * owning pointers keeps locals in the low slots and globals above them; AddLocal and AddGlobal
 * take ownership, and FreeSlot gives it up. ResolveNumber turns a number, absolute or relative to
 * the current scope, into a slot, and value and array access by number goes through it. A
 * procedure call runs SetActiveUnit, CreateProcedureLocals, EnterScope, the body and then
 * RestoreUnitScope, all sharing localTop_, scopeBase_ and scopeMark_. Alias variables own no
 * storage and work on another variable's value once BindTo has linked them.
 */
#include "script/QlbVars.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformFile.h"

namespace qlb {

namespace {

// Errors travel as negated message codes. That leaves positive results free for slot numbers and
// global ordinals, as AddLocal and AddGlobal return them.
constexpr TQlbResult Fail(int code) { return static_cast<TQlbResult>(-code); }

// Used where the calling code breaks a type rule. Failures a script can cause at run time, such as
// a bad index, come back through Fail instead.
[[noreturn]] void RaiseMisuse(const char* message) { throw EvrException(message); }

void WriteWord(TQlbMemFile& file, uint16_t value) {
  uint8_t bytes[2];
  TvrMemory::PutWord(bytes, 0, value);
  MemFileWrite(file, bytes, 2);
}

void WriteInt64(TQlbMemFile& file, int64_t value) {
  uint8_t bytes[8];
  TvrMemory::PutInt64(bytes, 0, value);
  MemFileWrite(file, bytes, 8);
}

// The buffer starts zeroed, so bytes that a short read leaves untouched count as zero.
int64_t ReadInt64(TQlbMemFile& file) {
  uint8_t bytes[8] = {};
  MemFileRead(file, bytes, 8);
  return TvrMemory::GetInt64(bytes, 0);
}

// The range test relies on the order of the enumerators: a type placed between etInteger and
// etOleObject becomes valid here without further change. etAny is needed for TQlbDefVariable,
// whose type is unknown until its definition has been evaluated.
bool ValidScalarType(TEasyType type) {
  return (type >= etInteger && type <= etOleObject) || type == etAny || IsObjectType(type);
}

// String values are stored as 8-bit text.
std::string TextOfValue(const TQlbVariant& value) { return WideToAnsi(value.Text); }

}  // namespace

// ---------------------------------------------------------------------------
// Variables

void TQlbVariable::SaveToMemFile(TQlbMemFile& file) {
  // The record head is name, two bytes of type and one byte of unit, in this order. The flags are
  // not written, so a reader cannot tell an alias from an owner by it.
  MemFileWriteString(file, name_);
  WriteWord(file, type_);
  MemFileWrite(file, &unit_, 1);
}

// A variable without the alias flag gets its own value and points value_ at it. An alias allocates
// nothing and has no value until BindTo, which is why the accessors below test value_ for null.
TQlbSingleVariable::TQlbSingleVariable(std::string_view name, uint8_t flags, uint8_t unit, TEasyType type)
    : TQlbVariable(name, flags, unit, type) {
  if (!ValidScalarType(type)) RaiseMisuse("Invalid variable data type in TQlbSingleVariable.Create");
  if ((flags & kVarAlias) == 0) {
    owned_ = std::make_unique<TQlbVariant>();
    value_ = owned_.get();
    ResetValue();
  }
}

// Reads back what SaveValue wrote, so the variable must already have the type it was saved with.
// Types outside these three raise here, while SaveValue writes nothing for them.
void TQlbSingleVariable::LoadValue(TQlbMemFile& file) {
  TQlbVariant value;
  switch (Type()) {
    case etInteger:
      QlbVarSetInteger(value, false, ReadInt64(file));
      break;
    case etReal:
      // The eight bytes are the bit pattern of the double and are taken over unconverted.
      QlbVarSetRaw(value, false, etReal, static_cast<uint64_t>(ReadInt64(file)));
      break;
    case etString: {
      std::string text;
      MemFileReadString(file, text);
      QlbVarSetString(value, AnsiToWide(text), false);
      break;
    }
    default:
      RaiseMisuse("Incompatible type");
  }
  SetValue(value);
}

void TQlbSingleVariable::SaveToMemFile(TQlbMemFile& file) {
  Refresh();
  TQlbVariable::SaveToMemFile(file);
  MemFileWrite(file, RelationSet.Bytes.data(), static_cast<int32_t>(RelationSet.Bytes.size()));
}

void TQlbSingleVariable::SaveValue(TQlbMemFile& file) {
  if (value_ == nullptr) return;
  switch (Type()) {
    case etString:
      MemFileWriteString(file, TextOfValue(*value_));
      break;
    case etInteger:
    case etReal:
      WriteInt64(file, value_->PayloadInt64());
      break;
    default:
      break;
  }
}

// Shares the other variable's value instead of copying it, so a write through either one shows in
// both and the other must outlive this one. Because value_ itself is copied, binding to an alias
// links straight to the final value, not to a chain. A variable that is no scalar is ignored.
void TQlbSingleVariable::BindTo(TQlbVariable& other) {
  auto* single = dynamic_cast<TQlbSingleVariable*>(&other);
  if (single == nullptr) return;
  SetTypeTag(single->Type());
  RelationSet = single->RelationSet;
  value_ = single->value_;
}

void TQlbSingleVariable::ResetValue() {
  if (value_ != nullptr) QlbVarSetDefault(*value_, Type());
}

// An alias that is not bound yet reads as a cleared value, not as an error.
void TQlbSingleVariable::GetValue(TQlbVariant& value) {
  Refresh();
  if (value_ != nullptr) {
    value = *value_;
  } else {
    QlbVarClear(value);
  }
}

// The variant is stored with its own tag; nothing converts it to Type() or compares the two.
// Callers have to pass a value of the fitting type.
void TQlbSingleVariable::SetValue(const TQlbVariant& value) {
  Refresh();
  if (value_ != nullptr) *value_ = value;
  Refresh();
}

void TQlbSingleVariable::SetText(std::string_view text) {
  if (Type() != etString) RaiseMisuse("Incompatible types");
  if (value_ != nullptr) QlbVarSetString(*value_, AnsiToWide(text), false);
}

void TQlbSingleVariable::SetReal(double value) {
  if (value_ == nullptr) return;
  if (Type() == etReal) {
    QlbVarSetRaw(*value_, false, etReal, std::bit_cast<uint64_t>(value));
  } else if (Type() == etObject) {
    QlbVarSetObject(*value_, etObject, static_cast<uint32_t>(std::llround(value)), false);
  } else {
    RaiseMisuse("Incompatible types");
  }
}

// The tag has to change first, because ResetValue picks the default value from Type().
void TQlbSingleVariable::SetTypeAndReset(TEasyType type) {
  SetTypeTag(type);
  ResetValue();
}

// The content of such a variable is its definition text, kept beside the ordinary value slot.
// TQlbVariables::Evaluate hands that text to the evaluator on each read, so the result follows the
// state at that moment.
TQlbDefVariable::TQlbDefVariable(std::string_view name, uint8_t unit, std::string_view definition,
                                 const TQlbRelationSet& relations)
    : TQlbSingleVariable(name, kVarConstant, unit, etAny), definition_(definition) {
  RelationSet = relations;
}

void TQlbDefVariable::LoadValue(TQlbMemFile& file) {
  std::string text;
  MemFileReadString(file, text);
  SetText(text);
}

void TQlbDefVariable::SaveValue(TQlbMemFile& file) { MemFileWriteString(file, definition_); }

TQlbStatisticFunction::TQlbStatisticFunction(std::string_view key, uint8_t unit, TEasyType type,
                                             const TQlbRelationSet& relations, int32_t level)
    : TQlbSingleVariable(key, kVarStatistic, unit, type), level_(level) {
  RelationSet = relations;
  // The kind is the key's second byte (the first is the category, 227).
  switch (Kind()) {
    // Elements is the work area of the aggregate and gets its size from the kind. Kinds not listed
    // here leave it empty.
    case kAggregateMaxN:
    case kAggregateMinN:
      Elements.resize(kKeptValuesCount);
      break;
    case kAggregateAvg:
      Elements.resize(kAverageWorkCount);
      break;
    default:
      break;
  }
}

// Unlike the statistic function it carries no flag, so TQlbVariables recognises it by its exact
// class. The object in its ObjectHandle is released by FreeSlot.
TQlbUserAggregate::TQlbUserAggregate(std::string_view key, uint8_t unit, TEasyType type, TEasyType classId,
                                     std::string_view resetCode, std::string_view calculateCode)
    : TQlbSingleVariable(key, 0, unit, type),
      classId_(classId),
      resetCode_(resetCode),
      calculateCode_(calculateCode) {}

// ---------------------------------------------------------------------------
// Arrays

void EncodeArrayDims(const TQlbArrayDims& dims, std::span<uint8_t, kArrayDimsBytes> bytes) {
  // The bounds start at offset 0 in steps of four bytes, followed by the element size at 40, the
  // byte size at 44 and the dimension count at 48. DecodeArrayDims reads the same offsets, so both
  // must change together. The fill gives bytes that no field covers a defined value.
  std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  for (size_t k = 0; k < kMaxArrayDimensions; ++k) {
    TvrMemory::PutUInt32(bytes.data(), 4 * k, static_cast<uint32_t>(dims.UpperBounds[k]));
  }
  TvrMemory::PutUInt32(bytes.data(), 40, static_cast<uint32_t>(dims.ElementSize));
  TvrMemory::PutUInt32(bytes.data(), 44, static_cast<uint32_t>(dims.ByteSize));
  bytes[48] = dims.Count;
}

// The fields are taken over unchecked. CountOf copes with a bad Count by treating zero, or more
// than kMaxArrayDimensions, as an array without elements.
TQlbArrayDims DecodeArrayDims(std::span<const uint8_t, kArrayDimsBytes> bytes) {
  TQlbArrayDims dims;
  for (size_t k = 0; k < kMaxArrayDimensions; ++k) dims.UpperBounds[k] = TvrMemory::GetInteger(bytes.data(), 4 * k);
  dims.ElementSize = TvrMemory::GetInteger(bytes.data(), 40);
  dims.ByteSize = TvrMemory::GetInteger(bytes.data(), 44);
  dims.Count = bytes[48];
  return dims;
}

// The bound is the last valid index, so ArrayDimsOf(9) describes ten elements. The sizes are left
// for CompleteDims to fill in.
TQlbArrayDims ArrayDimsOf(int32_t upperBound) {
  TQlbArrayDims dims;
  dims.UpperBounds[0] = upperBound;
  dims.Count = 1;
  return dims;
}

namespace {

constexpr int64_t kMaxByteSize = std::numeric_limits<int32_t>::max();

// The element count of the bounds; -1 when the block would not fit a 32-bit
// byte size.
int64_t CountOf(const TQlbArrayDims& dims) {
  // Bounds are inclusive and start at 0, so the bounds 2 and 3 give 3 * 4 = 12 elements. A bound
  // below 0 makes the array empty, which is not an error.
  if (dims.Count == 0 || dims.Count > kMaxArrayDimensions) return 0;
  int64_t count = 1;
  for (size_t k = 0; k < dims.Count; ++k) {
    // Widened before the addition, since the largest 32-bit bound plus one would overflow.
    const int64_t extent = int64_t{dims.UpperBounds[k]} + 1;
    if (extent <= 0) return 0;
    // Dividing first keeps the product from leaving the limit. With two bounds of 65535, count is
    // 65536 and 2147483647 / 65536 is 32767, so the second dimension is refused.
    if (count > kMaxByteSize / extent) return -1;
    count *= extent;
  }
  return count;
}

// The size for etString only goes into the dimension record, as the texts themselves live in
// Texts. The size for etBit is nominal too, because CompleteDims packs eight bits into a byte.
int32_t ElementSizeOf(TEasyType type) {
  switch (type) {
    case etInteger:
    case etReal:
      return 8;
    case etString:
      return 4;
    case etBit:
      return 1;
    default:
      RaiseMisuse("Invalid array data type");
  }
}

// The dimension record with element and byte size filled in; false when the
// block would be too large.
bool CompleteDims(TEasyType type, TQlbArrayDims& dims) {
  const int64_t count = CountOf(dims);
  if (count < 0) return false;
  dims.ElementSize = ElementSizeOf(type);
  // Bits are rounded up to whole bytes, so 17 elements take 3. The second limit test is needed for
  // the wider types: 300,000,000 integers pass CountOf but would take 2,400,000,000 bytes.
  const int64_t bytes = type == etBit ? (count + 7) / 8 : count * dims.ElementSize;
  if (bytes > kMaxByteSize) return false;
  dims.ByteSize = static_cast<int32_t>(bytes);
  return true;
}

// Sizes the element store for its (completed) dimension record, keeping what
// fits and zero-filling or emptying the rest.
void Reshape(TEasyType type, TQlbArrayValue& store, const TQlbArrayDims& dims) {
  // Elements are kept by flat position, not by their indexes. Going from bounds 1 and 2 to bounds
  // 1 and 3, the old element (1,0) at position 3 is afterwards found at (0,3). The same holds for
  // the byte block below.
  if (type == etString) {
    store.Texts.resize(static_cast<size_t>(CountOf(dims)));
    store.Texts.shrink_to_fit();
  } else {
    std::unique_ptr<uint8_t[]> block = TvrMemory::Alloc(static_cast<size_t>(dims.ByteSize), true);
    const int32_t kept = std::min(store.Dims.ByteSize, dims.ByteSize);
    if (kept > 0 && store.Block) std::memcpy(block.get(), store.Block.get(), static_cast<size_t>(kept));
    store.Block = std::move(block);
  }
  // Replaced last, because the copy above needs the old byte size to know how much it may take.
  store.Dims = dims;
}

}  // namespace

TQlbArrayVariable::TQlbArrayVariable(std::string_view name, uint8_t flags, uint8_t unit, TEasyType type,
                                     const TQlbArrayDims& dims)
    : TQlbVariable(name, flags, unit, type) {
  // The dimensions are completed before the alias flag is tested, so an alias with an unsupported
  // type or too large a size is refused as well, although it allocates nothing.
  TQlbArrayDims completed = dims;
  if (!CompleteDims(type, completed)) RaiseEngineError(kMsgValueOutOfRange);
  if ((flags & kVarAlias) == 0) {
    owned_ = std::make_unique<TQlbArrayValue>();
    store_ = owned_.get();
    Reshape(type, *store_, completed);
  }
}

// An unbound alias writes an all-zero dimension record, so the record has the same length either
// way. Elements are not part of it.
void TQlbArrayVariable::SaveToMemFile(TQlbMemFile& file) {
  TQlbVariable::SaveToMemFile(file);
  std::array<uint8_t, kArrayDimsBytes> bytes{};
  if (store_ != nullptr) EncodeArrayDims(store_->Dims, bytes);
  MemFileWrite(file, bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TQlbArrayVariable::BindTo(TQlbVariable& other) {
  // Both variables then use one store, and a Redim through one changes the array of the other.
  // Unlike the scalar BindTo this does not take over the type, so the shared elements are read by
  // this variable's own type and the two types have to agree.
  if (auto* array = dynamic_cast<TQlbArrayVariable*>(&other)) store_ = array->store_;
}

void TQlbArrayVariable::ResetValue() {
  if (store_ == nullptr) return;
  if (Type() == etString) {
    // Swapping with a new string also releases the memory of a long text, which clear() may keep.
    for (std::string& text : store_->Texts) std::string().swap(text);
  } else if (store_->Block) {
    std::memset(store_->Block.get(), 0, static_cast<size_t>(store_->Dims.ByteSize));
  }
}

// Worked out from the bounds, since the byte size of a bit array does not tell how many bits of
// its last byte are in use.
int64_t TQlbArrayVariable::ElementCount() const { return store_ == nullptr ? 0 : CountOf(store_->Dims); }

TQlbResult TQlbArrayVariable::ElementIndex(std::span<const int32_t> indexes, int64_t& element) const {
  const int64_t count = ElementCount();
  // A count of zero also covers an alias without a store, so store_ can be dereferenced from here
  // on.
  if (count <= 0 || indexes.empty()) return Fail(kMsgValueOutOfRange);
  const TQlbArrayDims& dims = store_->Dims;
  if (Type() == etBit) {
    // A bit array is addressed by its first index alone, taken as the flat position; further
    // indexes are ignored.
    if (indexes[0] < 0 || indexes[0] >= count) return Fail(kMsgValueOutOfRange);
    element = indexes[0];
    return 0;
  }
  // Too few indexes are refused, while surplus ones are ignored.
  if (indexes.size() < dims.Count) return Fail(kMsgValueOutOfRange);
  int64_t offset = 0;
  for (size_t k = 0; k < dims.Count; ++k) {
    if (indexes[k] < 0 || indexes[k] > dims.UpperBounds[k]) return Fail(kMsgValueOutOfRange);
    // The last index runs fastest. With bounds 2 and 3, the indexes 1 and 2 give first 0 * 3 + 1 =
    // 1 and then 1 * 4 + 2 = 6.
    offset = offset * (int64_t{dims.UpperBounds[k]} + 1) + indexes[k];
  }
  assert(offset < count);
  element = offset;
  return 0;
}

TQlbResult TQlbArrayVariable::GetElement(std::span<const int32_t> indexes, TQlbVariant& value) const {
  int64_t element = 0;
  if (const TQlbResult result = ElementIndex(indexes, element); result != 0) return result;
  // Null for a string array, whose branch below reads Texts and does not touch the block.
  const uint8_t* block = store_->Block.get();
  switch (Type()) {
    case etInteger:
      QlbVarSetInteger(value, false, TvrMemory::GetInt64(block, static_cast<size_t>(element) * 8));
      break;
    case etReal:
      QlbVarSetRaw(value, false, etReal,
                   static_cast<uint64_t>(TvrMemory::GetInt64(block, static_cast<size_t>(element) * 8)));
      break;
    case etString:
      QlbVarSetString(value, AnsiToWide(store_->Texts[static_cast<size_t>(element)]), false);
      break;
    case etBit:
      // The lowest bit of a byte comes first: element 10 is bit 2 of byte 1. SetElement and the
      // bookmark methods use the same layout.
      QlbVarSetInteger(value, false, (block[element >> 3] >> (element & 7)) & 1);
      break;
    default:
      break;
  }
  return 0;
}

TQlbResult TQlbArrayVariable::SetElement(std::span<const int32_t> indexes, const TQlbVariant& value) {
  const TEasyType type = Type();
  const bool numeric = value.Tag == etInteger || value.Tag == etReal;
  // Integer and Real convert into each other, and an Integer may go into a bit, but a Real may
  // not. The second test also refuses a value that is itself tagged etBit. As types are checked
  // before indexes, a call wrong in both respects reports the type mismatch.
  const bool fits = value.Tag == type || (type == etBit && value.Tag == etInteger) ||
                    (type == etReal && value.Tag == etInteger) || (type == etInteger && value.Tag == etReal);
  if (!fits || (type != etString && !numeric)) return Fail(kMsgTypeMismatch);
  int64_t element = 0;
  if (const TQlbResult result = ElementIndex(indexes, element); result != 0) return result;
  uint8_t* block = store_->Block.get();
  const size_t at = static_cast<size_t>(element) * 8;
  switch (type) {
    case etInteger:
      if (value.Tag == etReal) {
        // In the default rounding mode halves go to the even neighbour, so 2.5 is stored as 2 and
        // 3.5 as 4.
        const double rounded = std::nearbyint(value.PayloadDouble());
        // The negated form makes NaN fail too. The upper limit is exclusive because 2^63 is a
        // double but no longer fits a signed 64-bit integer, and converting it would be undefined.
        if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) {
          return Fail(kMsgValueOutOfRange);
        }
        TvrMemory::PutInt64(block, at, static_cast<int64_t>(rounded));
      } else {
        TvrMemory::PutInt64(block, at, value.PayloadInt64());
      }
      break;
    case etReal:
      TvrMemory::PutDouble(block, at,
                           value.Tag == etInteger ? static_cast<double>(value.PayloadInt64()) : value.PayloadDouble());
      break;
    case etString: {
      // Texts are cut to the length that the fixed record in SortStrings has room for.
      // FindInStringArray cuts its search text in the same way.
      std::string text = WideToAnsi(std::u16string_view(value.Text).substr(0, kMaxElementText));
      store_->Texts[static_cast<size_t>(element)] = std::move(text);
      break;
    }
    case etBit: {
      const uint8_t mask = static_cast<uint8_t>(1u << (element & 7));
      // Every non-zero integer sets the bit, negative ones included.
      if (value.PayloadInt64() != 0) {
        block[element >> 3] |= mask;
      } else {
        block[element >> 3] &= static_cast<uint8_t>(~mask);
      }
      break;
    }
    default:
      return Fail(kMsgTypeMismatch);
  }
  return 0;
}

// Dimensions that are too large are refused before the store is touched, so the old array stays
// usable. On a bound alias the reshaping applies to the shared store and shows in the variable it
// is bound to.
TQlbResult TQlbArrayVariable::Redim(const TQlbArrayDims& dims) {
  if (store_ == nullptr) return Fail(kMsgValueOutOfRange);
  TQlbArrayDims completed = dims;
  if (!CompleteDims(Type(), completed)) return Fail(kMsgValueOutOfRange);
  Reshape(Type(), *store_, completed);
  return 0;
}

namespace {

// The sorter's records are counted texts: a length byte, then the characters.
bool CountedTextBefore(void* context, const void* a, const void* b, uint8_t* flag, uint32_t datum) {
  (void)context;
  (void)flag;
  (void)datum;
  // The length byte is read as unsigned, because a plain char may be signed and would turn a
  // length of 200 into -56.
  const auto* x = static_cast<const char*>(a);
  const auto* y = static_cast<const char*>(b);
  return CompareShortFolded(std::string_view(x + 1, static_cast<uint8_t>(x[0])),
                            std::string_view(y + 1, static_cast<uint8_t>(y[0]))) < 0;
}

}  // namespace

// `count` is the last index to sort, not a number of elements: with count 5 and an upper bound of
// 9, elements 0 to 5 are sorted and 6 to 9 stay in place. An unbound alias, another type, a
// negative count or an empty array is left alone and reported as success.
TQlbResult TQlbArrayVariable::SortStrings(int32_t count, TQlbSorter& sorter) {
  if (store_ == nullptr || Type() != etString || count < 0 || store_->Texts.empty()) return 0;
  std::vector<std::string>& texts = store_->Texts;
  // The guard above makes texts.size() - 1 and the first bound non-negative. In an array of
  // several dimensions the first bound still limits the range, so only that many leading flat
  // positions take part.
  const size_t last = std::min({static_cast<size_t>(count), static_cast<size_t>(store_->Dims.UpperBounds[0]),
                                texts.size() - 1});
  try {
    TQlbSorterScope use(sorter);
    std::array<char, 1 + kMaxElementText> record{};
    for (size_t i = 0; i <= last; ++i) {
      assert(texts[i].size() <= kMaxElementText);
      record[0] = static_cast<char>(texts[i].size());
      std::memcpy(record.data() + 1, texts[i].data(), texts[i].size());
      sorter.Add(record.data(), static_cast<int32_t>(1 + texts[i].size()));
    }
    sorter.Sort(&CountedTextBefore, nullptr);
    // The texts come back into a new list first, so that a failure leaves
    // the array as it was.
    std::vector<std::string> sorted;
    sorted.reserve(last + 1);
    while (!sorter.Eof()) {
      sorter.Next(record.data());
      sorted.emplace_back(record.data() + 1, static_cast<uint8_t>(record[0]));
    }
    std::move(sorted.begin(), sorted.end(), texts.begin());
  } catch (const std::bad_alloc&) {
    return kMsgNotEnoughMemory;
  }
  return 0;
}

// Number arrays hold record ids as their elements and add them in element order. In a bit array
// the position is the id, and position 0 is skipped because ids start at 1.
void TQlbArrayVariable::SaveToBookmarks(TQlbBookmarkList& list) const {
  if (store_ == nullptr) return;
  const int64_t count = ElementCount();
  const uint8_t* block = store_->Block.get();
  if (Type() == etInteger || Type() == etReal) {
    for (int64_t i = 0; i < count; ++i) {
      int64_t id = 0;
      if (Type() == etInteger) {
        id = TvrMemory::GetInt64(block, static_cast<size_t>(i) * 8);
      } else {
        const double rounded = std::nearbyint(TvrMemory::GetDouble(block, static_cast<size_t>(i) * 8));
        // The range is tested on the double before the cast, since converting NaN or a huge value
        // would be undefined. Such values become 0 and are dropped by the test below.
        id = rounded > 0 && rounded <= std::numeric_limits<int32_t>::max() ? static_cast<int64_t>(rounded) : 0;
      }
      if (id > 0 && id <= std::numeric_limits<int32_t>::max()) list.Add(static_cast<int32_t>(id));
    }
  } else if (Type() == etBit) {
    for (int64_t i = 1; i < count; ++i) {
      if ((block[i >> 3] >> (i & 7)) & 1) list.Add(static_cast<int32_t>(i));
    }
  }
}

// The reverse of SaveToBookmarks. A number array that is too small grows to one dimension, while a
// larger one keeps its size and the old values behind the last id. A bit array does not grow, and
// bits are only set, so those already set remain.
void TQlbArrayVariable::LoadFromBookmarks(const TQlbBookmarkList& list) {
  if (store_ == nullptr) return;
  if (Type() == etInteger || Type() == etReal) {
    // Five live ids need an upper bound of 4.
    if (ElementCount() < list.LiveCount()) Redim(ArrayDimsOf(list.LiveCount() - 1));
    // Counted again after the resize. If Redim refused, this count still describes the old array
    // and ends the loop in time.
    const int64_t count = ElementCount();
    int64_t i = 0;
    for (int32_t at = list.FirstIndex(); at >= 0 && i < count; at = list.NextIndex(at), ++i) {
      const int32_t id = list.GetItem(at);
      if (Type() == etInteger) {
        TvrMemory::PutInt64(store_->Block.get(), static_cast<size_t>(i) * 8, id);
      } else {
        TvrMemory::PutDouble(store_->Block.get(), static_cast<size_t>(i) * 8, id);
      }
    }
  } else if (Type() == etBit) {
    const int64_t count = ElementCount();
    for (int32_t at = list.FirstIndex(); at >= 0; at = list.NextIndex(at)) {
      const int32_t id = list.GetItem(at);
      // Ids beyond the array are passed over, not reported.
      if (id >= 0 && id < count) store_->Block[static_cast<size_t>(id) >> 3] |= static_cast<uint8_t>(1u << (id & 7));
    }
  }
}

// ---------------------------------------------------------------------------
// The store

namespace {

// Worked out on the first call and kept for the life of the process; initialisation of a local
// static is thread-safe. It stays empty if the platform gives no path.
const std::string& ProgramDirectory() {
  static const std::string directory = [] {
    std::string dir, name, extension;
    const std::string path = platform::ExecutablePath();
    if (!path.empty()) SplitFilePath(platform::ExpandFileName(path), dir, name, extension);
    return dir;
  }();
  return directory;
}

// The constant flag is only reported, by IsConstant; SetValue does not test it. That is how
// SetGlobalInteger can still update such a variable.
std::unique_ptr<TQlbSingleVariable> ConstantScalar(std::string_view name, TEasyType type) {
  return std::make_unique<TQlbSingleVariable>(name, kVarConstant, 0, type);
}

// These arrays have no terminating zero, so they must be handed on together with their sizeof.
constexpr char kTodayDefinition[] = {'\xC8', '\x05', '(', '\xCF', '\x21', ')'};
constexpr char kNowDefinition[] = {'\xC8', '\x04', '(', '\xCF', '\x22', ')'};

}  // namespace

TQlbVariables::TQlbVariables(TQlbStack* stack, TQlbSorter* sorter) : stack_(stack), sorter_(sorter) {
  // Room for a small program's variables without growing.
  locals_.reserve(32);
  globals_.reserve(16);
  // Put into the table directly, not through AddLocal, so localTop_ has to be set by hand to
  // match.
  SlotEntry(1) = std::make_unique<TQlbSingleVariable>("T-Eingabe", 0, 0, etString).release();
  localTop_ = 1;
}

// Each RestoreScope frees the running locals and brings the saved ones back, until the outermost
// set is left for FreeLocals. With freeObject_ cleared, FreeSlot deletes the variables but
// releases no objects.
TQlbVariables::~TQlbVariables() {
  // The objects belong to the solver's table, which may already be gone.
  freeObject_ = nullptr;
  while (!savedFrames_.empty()) RestoreScope();
  FreeLocals();
  for (uint16_t slot = kFirstGlobalSlot; slot <= kLocalSlotCount + globalCount_; ++slot) FreeSlot(slot);
}

namespace {

// Both kinds are final: their type's identity answers, where a cast would
// search the hierarchy of every variable added or freed.
static_assert(std::is_final_v<TQlbStatisticFunction> && std::is_final_v<TQlbUserAggregate>);
bool IsAggregate(const TQlbVariable* variable) {
  if (variable == nullptr) return false;
  const std::type_info& type = typeid(*variable);
  return type == typeid(TQlbStatisticFunction) || type == typeid(TQlbUserAggregate);
}

}  // namespace

// Locals are indexed by the slot itself, so index 0 stays unused, and globals by their distance
// from kFirstGlobalSlot. A slot in range but beyond what the vectors have grown to reads as empty.
TQlbVariable* TQlbVariables::Slot(uint32_t slot) const {
  if (slot >= 1 && slot <= kLocalSlotCount) return slot < locals_.size() ? locals_[slot] : nullptr;
  if (slot >= kFirstGlobalSlot && slot <= kLastGlobalSlot) {
    const size_t index = slot - kFirstGlobalSlot;
    return index < globals_.size() ? globals_[index] : nullptr;
  }
  return nullptr;
}

// Grows the table as needed, unlike Slot. The reference points into a vector and is void after the
// next growth, so use it at once.
TQlbVariable*& TQlbVariables::SlotEntry(uint32_t slot) {
  assert(slot >= 1 && slot <= kLastGlobalSlot);
  if (slot <= kLocalSlotCount) {
    GrowLocals(slot);
    return locals_[slot];
  }
  const size_t index = slot - kFirstGlobalSlot;
  if (index >= globals_.size()) globals_.resize(index + 1, nullptr);
  return globals_[index];
}

void TQlbVariables::GrowLocals(uint32_t top) {
  if (top >= locals_.size()) locals_.resize(size_t{top} + 1, nullptr);
}

// The slot is emptied before anything else, so the release callback cannot find the variable there
// any more. The unique_ptr deletes the variable on each way out, including the early return when
// no callback is set.
void TQlbVariables::FreeSlot(uint16_t slot) {
  if (Slot(slot) == nullptr) return;
  std::unique_ptr<TQlbVariable> variable(std::exchange(SlotEntry(slot), nullptr));
  if (IsAggregate(variable.get())) aggregatesChanged_ = true;
  if (!variable || !freeObject_) return;
  // Only the variable that owns the value owns the object in it. (The type
  // is asked first: most variables hold no object, and the cast costs.)
  if (IsObjectType(variable->Type())) {
    // An alias shares its handle with the owner. Without the OwnsValue test the same object would
    // be released once for each of them.
    if (auto* single = dynamic_cast<TQlbSingleVariable*>(variable.get());
        single != nullptr && single->OwnsValue() && single->Value() != nullptr) {
      freeObject_(single->Value()->Word);
    }
  }
  // A user aggregate owns the object its Calculate runs on.
  const auto& held = *variable;
  if (typeid(held) == typeid(TQlbUserAggregate)) {
    if (auto* aggregate = static_cast<TQlbUserAggregate*>(variable.get()); aggregate->ObjectHandle != 0)
      freeObject_(aggregate->ObjectHandle);
  }
}

void TQlbVariables::FreeLocals() {
  for (uint16_t slot = 1; slot <= localTop_; ++slot) FreeSlot(slot);
  localTop_ = 0;
}

void TQlbVariables::ClearArray(uint16_t slot) {
  if (auto* array = dynamic_cast<TQlbArrayVariable*>(SlotVariable(slot))) array->ResetValue();
}

// The list is rebuilt only after aggregatesChanged_ was set, which adding or freeing an aggregate
// and switching scopes do. It holds absolute slots, locals before globals. The returned reference
// is to the member itself, so its content changes with the next rebuild.
const std::vector<uint16_t>& TQlbVariables::AggregateSlots() {
  if (!aggregatesChanged_) return aggregateSlots_;
  aggregateSlots_.clear();
  for (uint32_t slot = 1; slot <= localTop_; ++slot) {
    if (IsAggregate(Slot(slot))) aggregateSlots_.push_back(static_cast<uint16_t>(slot));
  }
  for (uint32_t slot = kFirstGlobalSlot; slot <= uint32_t{kLocalSlotCount} + globalCount_; ++slot) {
    if (IsAggregate(Slot(slot))) aggregateSlots_.push_back(static_cast<uint16_t>(slot));
  }
  aggregatesChanged_ = false;
  return aggregateSlots_;
}

// ---- Numbers and slots

uint16_t TQlbVariables::ResolveNumber(uint16_t number) const {
  // A number with the kRelativeNumber bit counts from the scope base: with scopeBase_ 12, relative
  // 3 is slot 15, provided localTop_ reaches that far. Other numbers are slots already. The result
  // 0 means no such variable, and Slot(0) is null.
  if ((number & kRelativeNumber) != 0) {
    if (scopeBase_ == kNoScope) return 0;
    const uint32_t slot = uint32_t{number & 0x7FFFu} + scopeBase_;
    return slot >= 1 && slot <= localTop_ ? static_cast<uint16_t>(slot) : 0;
  }
  if (number >= 1 && number <= localTop_) return number;
  if (number >= kFirstGlobalSlot && number <= kLocalSlotCount + globalCount_) return number;
  return 0;
}

TQlbVariable* TQlbVariables::GetVariable(uint16_t number) const { return SlotVariable(ResolveNumber(number)); }

// Takes an absolute slot. A number that may be relative has to go through GetVariable.
TQlbVariable* TQlbVariables::SlotVariable(uint16_t slot) const {
  return Slot(slot);
}

// Expects a slot as well, so resolve a relative number first. An empty slot gives etEmpty.
TEasyType TQlbVariables::GetType(uint16_t slot) const {
  const TQlbVariable* variable = SlotVariable(slot);
  return variable == nullptr ? TEasyType{etEmpty} : variable->Type();
}

bool TQlbVariables::NameAndType(uint16_t number, std::string& name, TEasyType& type) const {
  const TQlbVariable* variable = GetVariable(number);
  if (variable == nullptr) return false;
  name = variable->Name();
  type = variable->Type();
  return true;
}

// The order of the tests matters: defined variables and statistic functions are also single
// variables and would pass as plain scalars if that test came first. User aggregates do count as
// scalars. A null pointer fails every cast and ends as kVarKindOther.
uint16_t TQlbVariables::VariableKind(const TQlbVariable* variable) {
  if (dynamic_cast<const TQlbDefVariable*>(variable) != nullptr) return kVarKindDefined;
  if (dynamic_cast<const TQlbStatisticFunction*>(variable) != nullptr) return kVarKindStatistic;
  if (dynamic_cast<const TQlbSingleVariable*>(variable) != nullptr) return kVarKindScalar;
  if (dynamic_cast<const TQlbArrayVariable*>(variable) != nullptr) return kVarKindArray;
  return kVarKindOther;
}

bool TQlbVariables::IsConstant(uint16_t number) const {
  const TQlbVariable* variable = GetVariable(number);
  return variable != nullptr && (variable->Flags() & kVarConstant) != 0;
}

bool TQlbVariables::IsStatistic(uint16_t number) const {
  return dynamic_cast<const TQlbStatisticFunction*>(GetVariable(number)) != nullptr;
}

bool TQlbVariables::Exists(uint16_t number) const { return GetVariable(number) != nullptr; }

// ---- Values

TQlbResult TQlbVariables::Evaluate(uint16_t number, uint8_t mode, int32_t& level, TQlbVariant& value) {
  // Definitions are evaluated anew on each call, and only they can set a level other than 0. An
  // array or an unknown number ends in the syntax error at the bottom.
  TQlbVariable* variable = GetVariable(number);
  level = 0;
  if (auto* defined = dynamic_cast<TQlbDefVariable*>(variable)) {
    if (!evaluator_) return Fail(kMsgFreeText);
    return evaluator_(defined->Definition(), mode, level, value);
  }
  // Aggregates are read like scalars: their value is their result.
  if (auto* single = dynamic_cast<TQlbSingleVariable*>(variable)) {
    single->GetValue(value);
    return 0;
  }
  return Fail(kMsgSyntaxError);
}

TQlbResult TQlbVariables::GetValue(uint16_t number, uint8_t mode, uint16_t& kind,
                                   std::span<uint8_t, kQlbValueBufferSize> buffer, bool& isNull) {
  // The value passes through a variant first, so the caller's buffer is not touched when the
  // evaluation fails.
  TQlbVariant value;
  int32_t level = 0;
  if (const TQlbResult result = Evaluate(number, mode, level, value); result != 0) return result;
  if (!QlbVarToBuffer(value, kind, buffer, isNull)) return Fail(kMsgTypeMismatch);
  return 0;
}

// Despite its name it takes a number, relative or absolute. Arrays, definitions and statistic
// functions are refused, and so is an unknown number, whose kind is kVarKindOther; the pointer is
// therefore not null at the assignment. The constant flag is not looked at.
TQlbResult TQlbVariables::SetSlotValue(uint16_t number, const TQlbVariant& value) {
  TQlbVariable* variable = GetVariable(number);
  if (VariableKind(variable) != kVarKindScalar) return Fail(kMsgExpected);
  variable->SetValue(value);
  return 0;
}

// `global` is the ordinal among the globals, starting at 1, and not a slot. An ordinal without a
// variable is ignored.
void TQlbVariables::SetGlobalInteger(uint16_t global, uint16_t value) {
  if (TQlbVariable* variable = GetGlobal(global)) {
    TQlbVariant v;
    QlbVarSetInteger(v, false, value);
    variable->SetValue(v);
  }
}

// ---- Globals and locals

TQlbVariable* TQlbVariables::GetGlobal(uint16_t global) const {
  return global >= 1 && global <= globalCount_ ? Slot(GlobalSlot(global)) : nullptr;
}

// Returns the ordinal that GetGlobal expects, where AddLocal returns a slot. When the table is
// full the variable is deleted together with the argument.
TQlbResult TQlbVariables::AddGlobal(std::unique_ptr<TQlbVariable> variable) {
  if (globalCount_ >= kGlobalSlotCount) return Fail(kMsgTooManyVariables);
  ++globalCount_;
  if (IsAggregate(variable.get())) aggregatesChanged_ = true;
  SlotEntry(GlobalSlot(globalCount_)) = variable.release();
  return globalCount_;
}

TQlbResult TQlbVariables::AddLocal(std::unique_ptr<TQlbVariable> variable) {
  // Fills the first hole of the scope before extending it: with slots 1, 2 and 4 in use, a new
  // variable gets slot 3.
  uint32_t slot = FirstLocalOfScope();
  while (slot <= localTop_ && Slot(slot) != nullptr) ++slot;
  if (slot > kLocalSlotCount) return Fail(kMsgTooManyVariables);
  // Replaces the unit given to the constructor. FindVariable compares this unit, so currentUnit_
  // must be right before locals are added.
  variable->SetUnit(static_cast<uint8_t>(currentUnit_));
  if (IsAggregate(variable.get())) aggregatesChanged_ = true;
  SlotEntry(slot) = variable.release();
  if (slot > localTop_) localTop_ = static_cast<uint16_t>(slot);
  return static_cast<TQlbResult>(slot);
}

TQlbResult TQlbVariables::AddScalarLocal(std::string_view name, TEasyType type, bool alias) {
  return AddLocal(std::make_unique<TQlbSingleVariable>(name, alias ? kVarAlias : 0, 0, type));
}

// Dimensions that are too large raise from the constructor, while a full table comes back as a
// negative result; callers must be ready for both. An alias still needs BindTo before it has
// elements.
TQlbResult TQlbVariables::AddArrayLocal(std::string_view name, TEasyType type, const TQlbArrayDims& dims,
                                        bool alias) {
  return AddLocal(std::make_unique<TQlbArrayVariable>(name, alias ? kVarAlias : 0, 0, type, dims));
}

TQlbResult TQlbVariables::AddDefinedLocal(std::string_view name, std::string_view definition,
                                          const TQlbRelationSet& relations) {
  return AddLocal(std::make_unique<TQlbDefVariable>(name, 0, definition, relations));
}

TQlbResult TQlbVariables::AddStatisticLocal(std::string_view key, TEasyType type,
                                            const TQlbRelationSet& relations, int32_t level) {
  return AddLocal(std::make_unique<TQlbStatisticFunction>(key, 0, type, relations, level));
}

uint16_t TQlbVariables::FindVariable(std::string_view name) const {
  std::string_view wanted = name;
  uint16_t namedUnit = 0;
  // With qualifiedLookup_ set the name is not split, so a dot remains part of it.
  if (qualifiedLookup_ == 0) SplitUnitName(name, namedUnit, wanted);
  // While a call is being prepared, the locals of the procedure to be called already lie above the
  // mark. Stopping at the mark keeps them out of the search.
  const uint16_t from = scopeMark_ != kNoScope ? scopeMark_ : localTop_;
  auto searchUnit = [&](uint16_t unit) -> uint16_t {
    for (uint16_t slot = from; slot >= 1; --slot) {
      const TQlbVariable* variable = Slot(slot);
      // The search runs downwards, so the latest of several equal names wins. Variable names must
      // match exactly, while unit and procedure names are compared without regard to case.
      if (variable != nullptr && variable->Unit() == unit && variable->Name() == wanted) {
        // Slots above the base are returned relative to it, so the number stays right when a later
        // call has another base. With base 10, slot 12 becomes 2 with the relative bit set;
        // ResolveNumber undoes this.
        if (scopeBase_ == kNoScope || slot <= scopeBase_) return slot;
        return static_cast<uint16_t>((slot - scopeBase_) | kRelativeNumber);
      }
    }
    return 0;
  };
  // With no unit loaded, or a lookup held to the current unit, the current
  // unit is the only one searched.
  if (qualifiedLookup_ != 0 || searchList_.empty()) {
    if (namedUnit == 0 || namedUnit == currentUnit_) {
      if (const uint16_t found = searchUnit(currentUnit_)) return found;
    }
  } else {
    // The unit at the end of the list is asked first and hides equal names in earlier ones.
    for (auto it = searchList_.rbegin(); it != searchList_.rend(); ++it) {
      if (namedUnit != 0 && *it != namedUnit) continue;
      if (const uint16_t found = searchUnit(*it)) return found;
    }
  }
  // Globals are searched with the full name, so a reference qualified by a unit does not fall back
  // to a global that has only the bare name.
  return FindGlobal(name);
}

// Returns a slot, not the ordinal. Of equal names the one added first is found, the opposite of
// the search among locals.
uint16_t TQlbVariables::FindGlobal(std::string_view name) const {
  for (uint16_t g = 1; g <= globalCount_; ++g) {
    if (const TQlbVariable* variable = Slot(GlobalSlot(g)); variable != nullptr && variable->Name() == name)
      return GlobalSlot(g);
  }
  return 0;
}

// ---- Predefined globals

TQlbResult TQlbVariables::AddPredefined(std::unique_ptr<TQlbVariable> variable) {
  return AddGlobal(std::move(variable));
}

// The order of the additions is part of the interface, because GetGlobal and SetGlobalInteger
// address globals by ordinal. In an empty table "Fehler" becomes 1, "Line" 4 and "Page" 5;
// inserting an entry would shift those behind it.
void TQlbVariables::CreatePredefined() {
  auto withValue = [](std::unique_ptr<TQlbSingleVariable> variable, const TQlbVariant& value) {
    variable->SetValue(value);
    return variable;
  };
  TQlbVariant value;
  AddPredefined(ConstantScalar("Fehler", etInteger));
  for (const auto& [name, code] : {std::pair{"today", std::string_view(kTodayDefinition, sizeof kTodayDefinition)},
                                   std::pair{"now", std::string_view(kNowDefinition, sizeof kNowDefinition)}}) {
    auto defined = std::make_unique<TQlbDefVariable>(name, 0, code, TQlbRelationSet{});
    // Until an evaluator is installed the variable stays untyped.
    if (evaluator_) {
      int32_t level = 0;
      TQlbVariant result;
      // Evaluated here only to learn the type. The result is discarded, and reads through Evaluate
      // compute it again.
      if (evaluator_(code, 0, level, result) == 0) defined->TakeType(result.Tag);
    }
    AddPredefined(std::move(defined));
  }
  AddPredefined(ConstantScalar("Line", etInteger));
  AddPredefined(ConstantScalar("Page", etInteger));
  QlbVarSetString(value, AnsiToWide(ProgramDirectory()), false);
  AddPredefined(withValue(ConstantScalar("QLB-Path", etString), value));
  QlbVarSetInteger(value, false, -2);
  AddPredefined(withValue(ConstantScalar("ToMargin", etInteger), value));
  AddPredefined(ConstantScalar("SysBrowser", etObject));
  AddPredefined(std::make_unique<TQlbSingleVariable>("DefInput", 0, 0, etString));
}

// ---- Scopes

void TQlbVariables::SaveScope() {
  // Makes sure that begin() + 1 exists even with no locals. The pointers left in locals_ are mere
  // copies from here on; with localTop_ at 0 ResolveNumber does not reach them, and AddLocal
  // overwrites them without deleting.
  GrowLocals(localTop_);
  savedSlots_.insert(savedSlots_.end(), locals_.begin() + 1, locals_.begin() + 1 + localTop_);
  savedFrames_.push_back({localTop_, scopeBase_, scopeMark_});
  aggregatesChanged_ = true;
  localTop_ = 0;
  scopeBase_ = kNoScope;
  scopeMark_ = kNoScope;
}

void TQlbVariables::RestoreScope() {
  assert(!savedFrames_.empty());
  if (savedFrames_.empty()) return;
  // The locals of the ending scope must go before the saved pointers are copied over their slots;
  // otherwise they would be lost without being deleted.
  LeaveScope();
  const TScopeFrame frame = savedFrames_.back();
  savedFrames_.pop_back();
  // The frames share one list as a stack, and each owns the last Top entries. After saving 3 and
  // then 2 locals the list has 5 entries, and the first restore takes the last 2.
  const auto first = savedSlots_.end() - frame.Top;
  GrowLocals(frame.Top);
  std::copy(first, savedSlots_.end(), locals_.begin() + 1);
  savedSlots_.erase(first, savedSlots_.end());
  localTop_ = frame.Top;
  scopeBase_ = frame.Base;
  scopeMark_ = frame.Mark;
  aggregatesChanged_ = true;
}

void TQlbVariables::LeaveScope() {
  // Frees by the base still in force and lowers localTop_ back to it. The base itself is not
  // changed, so the callers set the outer one afterwards.
  for (uint32_t slot = FirstLocalOfScope(); slot <= localTop_; ++slot) FreeSlot(static_cast<uint16_t>(slot));
  localTop_ = scopeBase_ == kNoScope ? 0 : scopeBase_;
}

// ---- Units and procedures

uint16_t TQlbVariables::AddUnit(std::string_view name) {
  // Unit numbers start at 1, which leaves 0 to say that the table is full, or in FindUnit that the
  // name is unknown.
  if (units_.size() >= kMaxUnits) return 0;
  units_.push_back({std::string(name.substr(0, kMaxElementText))});
  return static_cast<uint16_t>(units_.size());
}

uint16_t TQlbVariables::FindUnit(std::string_view name) const {
  std::string wanted(name);
  std::string dir, base, extension;
  SplitFilePath(name, dir, base, extension);
  // A name without an extension is looked up as a module file, so "Tools" finds "Tools.mod".
  if (extension.empty()) wanted += ".mod";
  for (size_t u = 0; u < units_.size(); ++u) {
    if (CompareShortFolded(units_[u].Name, wanted) == 0) return static_cast<uint16_t>(u + 1);
  }
  return 0;
}

void TQlbVariables::SplitUnitName(std::string_view name, uint16_t& unit, std::string_view& rest) const {
  // Splits at the first dot: "Tools.Count" gives the unit of Tools and the rest "Count". If no
  // such unit is loaded the whole name is kept with unit 0, so a name that contains a dot can
  // still be found. `rest` is a view into `name` and lives no longer than it.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) {
    unit = 0;
    rest = name;
    return;
  }
  unit = FindUnit(name.substr(0, dot));
  rest = unit == 0 ? name : name.substr(dot + 1);
}

uint16_t TQlbVariables::AddProcedure(std::string_view name, uint16_t unit, uint16_t paramCount,
                                     TEasyType resultType) {
  // Numbers start at 1 and 0 means the table is full. Equal names in one unit are not refused, and
  // FindProcedure then finds the first.
  if (procedures_.size() >= kMaxProcedures) return 0;
  procedures_.push_back({std::string(name), unit, paramCount, resultType, {}});
  return static_cast<uint16_t>(procedures_.size());
}

// The pointer leads into a vector, so do not keep it across AddProcedure, which may move the
// entries.
TQlbProcedure* TQlbVariables::Procedure(uint16_t p) {
  return p >= 1 && p <= procedures_.size() ? &procedures_[p - 1] : nullptr;
}

uint16_t TQlbVariables::FindProcedure(std::string_view qualifiedName) const {
  uint16_t namedUnit = 0;
  std::string_view name;
  SplitUnitName(qualifiedName, namedUnit, name);
  auto inUnit = [&](uint16_t unit) -> uint16_t {
    for (size_t p = 0; p < procedures_.size(); ++p) {
      if (procedures_[p].Unit == unit && CompareShortFolded(procedures_[p].Name, name) == 0) {
        return static_cast<uint16_t>(p + 1);
      }
    }
    return 0;
  };
  // A named unit is the only one searched. Without one, an empty search list finds nothing; there
  // is no fallback to the current unit as in FindVariable.
  if (namedUnit != 0) return inUnit(namedUnit);
  for (auto it = searchList_.rbegin(); it != searchList_.rend(); ++it) {
    if (const uint16_t found = inUnit(*it)) return found;
  }
  return 0;
}

uint16_t TQlbVariables::FindProcedureByName(std::string_view name) const { return FindProcedure(name); }

std::string TQlbVariables::ProcedureName(uint16_t p) const {
  return p >= 1 && p <= procedures_.size() ? procedures_[p - 1].Name : std::string();
}

bool TQlbVariables::DeclareProcedureLocal(uint16_t p, const TQlbLocalVarDef& declaration) {
  TQlbProcedure* procedure = Procedure(p);
  if (procedure == nullptr) return false;
  // Names are unique within a procedure by exact comparison. The earlier declaration stays and the
  // new one is refused.
  for (const TQlbLocalVarDef& existing : procedure->Locals) {
    if (existing.Name == declaration.Name) return false;
  }
  procedure->Locals.push_back(declaration);
  return true;
}

// Turns an existing variable into a declaration that each call creates anew. Type, relation set,
// definition and dimensions go along, but the value is lost when the slot is freed. The result is
// the number by which the procedure's code reaches it, or 0 for an unknown procedure or variable.
uint16_t TQlbVariables::MoveToProcedure(uint16_t p, uint16_t number) {
  TQlbProcedure* procedure = Procedure(p);
  const uint16_t slot = ResolveNumber(number);
  TQlbVariable* variable = SlotVariable(slot);
  if (procedure == nullptr || variable == nullptr) return 0;
  TQlbLocalVarDef declaration;
  declaration.Name = variable->Name();
  declaration.Type = variable->Type();
  declaration.Kind = VariableKind(variable);
  if (auto* single = dynamic_cast<TQlbSingleVariable*>(variable)) declaration.RelationSet = single->RelationSet;
  if (auto* defined = dynamic_cast<TQlbDefVariable*>(variable)) declaration.Definition = defined->Definition();
  if (auto* array = dynamic_cast<TQlbArrayVariable*>(variable)) declaration.Dims = array->Dims();
  // The result can be ignored: if the name was declared before, the loop finds that older
  // declaration and returns its number.
  DeclareProcedureLocal(p, declaration);
  // A call creates the declarations in order just above the scope base.
  for (size_t i = 0; i < procedure->Locals.size(); ++i) {
    if (procedure->Locals[i].Name == declaration.Name) {
      FreeSlot(slot);
      // The third declaration gets relative number 3, matching CreateProcedureLocals, which fills
      // the slots above the base in list order.
      return static_cast<uint16_t>((i + 1) | kRelativeNumber);
    }
  }
  return 0;
}

// ---- The procedure-call sequence

uint16_t TQlbVariables::SetActiveUnit(uint16_t unit) {
  // The first step of a call. With localTop_ 12 the mark becomes 12, two new locals take slots 13
  // and 14, and after EnterScope they are relative 1 and 2; RestoreUnitScope brings localTop_ back
  // to 12. The caller keeps the returned mark for that last step, and must note the old unit
  // itself, as it is not returned.
  const uint16_t previous = scopeMark_;
  scopeMark_ = localTop_;
  currentUnit_ = unit;
  return previous;
}

TQlbResult TQlbVariables::CreateProcedureLocals(std::vector<TQlbLocalVarDef>& declarations, bool bind) {
  // Creates the locals in list order, on which their relative numbers depend. The first failure
  // ends the loop with its negative code; locals made before it stay until the scope is left.
  for (TQlbLocalVarDef& declaration : declarations) {
    const bool alias = (declaration.Flags & 0x01) != 0;
    TQlbResult result = -1;
    switch (declaration.Kind) {
      case kVarKindScalar:
        result = AddScalarLocal(declaration.Name, declaration.Type, alias);
        break;
      case kVarKindArray:
        result = AddArrayLocal(declaration.Name, declaration.Type, declaration.Dims, alias);
        break;
      case kVarKindStatistic:
        result = AddStatisticLocal(declaration.Name, declaration.Type, declaration.RelationSet, 0);
        break;
      case kVarKindDefined:
        result = AddDefinedLocal(declaration.Name, declaration.Definition, declaration.RelationSet);
        break;
      default:
        break;
    }
    if (result < 1) return result;
    // Each declaration keeps a stack of slots, so a recursive call adds its own on top.
    // PopProcedureLocals takes it off again.
    if (bind) declaration.Slots.push_back(static_cast<uint16_t>(result));
  }
  return 0;
}

uint16_t TQlbVariables::EnterScope() {
  // Runs after the locals exist, since from here on relative numbers count from the new base.
  // Clearing the mark lets FindVariable see up to localTop_ again.
  const uint16_t previous = scopeBase_;
  scopeBase_ = scopeMark_;
  scopeMark_ = kNoScope;
  return previous;
}

void TQlbVariables::RestoreUnitScope(uint16_t unit, uint16_t mark, uint16_t base) {
  // Has to come first, because it finds the locals to free by the base of the ending call, which
  // is overwritten just below.
  LeaveScope();
  currentUnit_ = unit;
  scopeBase_ = base;
  scopeMark_ = mark;
}

void TQlbVariables::PopProcedureLocals(std::vector<TQlbLocalVarDef>& declarations) {
  for (TQlbLocalVarDef& declaration : declarations) {
    // The list is empty when the locals were created without `bind`.
    if (!declaration.Slots.empty()) declaration.Slots.pop_back();
  }
}

// ---- Arrays by number

TQlbArrayVariable* TQlbVariables::ArrayVariable(uint16_t number) const {
  // Gives null for an unknown number, a variable that is no array and an alias without a store, so
  // the methods below need just one test before they use the store.
  auto* array = dynamic_cast<TQlbArrayVariable*>(GetVariable(number));
  return array != nullptr && array->HasStore() ? array : nullptr;
}

uint16_t TQlbVariables::ArrayBound(uint16_t number, uint8_t dimension) const {
  const TQlbArrayVariable* array = ArrayVariable(number);
  if (array == nullptr || dimension >= kMaxArrayDimensions) return 0;
  // `dimension` counts from 0. Only the low 16 bits of the bound are returned, so a bound of 70000
  // reads as 4464.
  return static_cast<uint16_t>(array->Dims().UpperBounds[dimension] & 0xFFFF);
}

uint8_t TQlbVariables::ArrayDimensions(uint16_t number) const {
  const TQlbArrayVariable* array = ArrayVariable(number);
  return array == nullptr ? 0 : array->Dims().Count;
}

// Null for string arrays, whose texts are not in the block. The pointer is void after a Redim,
// which replaces the block.
uint8_t* TQlbVariables::ArrayData(uint16_t number) const {
  TQlbArrayVariable* array = ArrayVariable(number);
  return array == nullptr ? nullptr : array->Store().Block.get();
}

// Tests the block as well, because the dimension record of a string array has a byte size although
// there are no bytes to copy.
int32_t TQlbVariables::ArraySize(uint16_t number) const {
  const TQlbArrayVariable* array = ArrayVariable(number);
  return array == nullptr || !array->Store().Block ? 0 : array->Dims().ByteSize;
}

// Copies raw bytes with no regard to element type, up to the smaller of both sizes: 20 bytes into
// an array of two integers copy 16. The result is that number, or a negative code if there is no
// block to write to.
int32_t TQlbVariables::CopyIntoArray(uint16_t number, std::span<const uint8_t> buffer) {
  uint8_t* data = ArrayData(number);
  if (data == nullptr) return -kMsgTypeMismatch;
  const size_t count = std::min(buffer.size(), static_cast<size_t>(ArraySize(number)));
  if (count > 0) std::memcpy(data, buffer.data(), count);
  return static_cast<int32_t>(count);
}

// Same limits and results as CopyIntoArray, in the other direction.
int32_t TQlbVariables::CopyFromArray(uint16_t number, std::span<uint8_t> buffer) const {
  const uint8_t* data = ArrayData(number);
  if (data == nullptr) return -kMsgTypeMismatch;
  const size_t count = std::min(buffer.size(), static_cast<size_t>(ArraySize(number)));
  if (count > 0) std::memcpy(buffer.data(), data, count);
  return static_cast<int32_t>(count);
}

TQlbResult TQlbVariables::Redim(uint16_t number, const TQlbArrayDims& dims) {
  TQlbArrayVariable* array = ArrayVariable(number);
  return array == nullptr ? Fail(kMsgTypeMismatch) : array->Redim(dims);
}

// The result is the flat position: with bounds 2 and 3, a hit at (1,2) gives 6. An array of
// another type answers -1, just like a value that is not found.
int64_t TQlbVariables::FindInIntegerArray(uint16_t number, int64_t value) const {
  const TQlbArrayVariable* array = ArrayVariable(number);
  if (array == nullptr || array->Type() != etInteger) return -1;
  const int64_t count = array->ElementCount();
  for (int64_t i = 0; i < count; ++i) {
    if (TvrMemory::GetInt64(array->Store().Block.get(), static_cast<size_t>(i) * 8) == value) return i;
  }
  return -1;
}

int64_t TQlbVariables::FindInRealArray(uint16_t number, double value) const {
  const TQlbArrayVariable* array = ArrayVariable(number);
  if (array == nullptr || array->Type() != etReal) return -1;
  const int64_t count = array->ElementCount();
  for (int64_t i = 0; i < count; ++i) {
    // Compared exactly, without a tolerance, so a NaN is not found even if the array holds one.
    if (TvrMemory::GetDouble(array->Store().Block.get(), static_cast<size_t>(i) * 8) == value) return i;
  }
  return -1;
}

int64_t TQlbVariables::FindInStringArray(uint16_t number, std::string_view value) const {
  const TQlbArrayVariable* array = ArrayVariable(number);
  if (array == nullptr || array->Type() != etString) return -1;
  // Cut as SetElement cuts, so that a longer text still finds its stored form.
  const std::string_view wanted = value.substr(0, kMaxElementText);
  const std::vector<std::string>& texts = array->Store().Texts;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == wanted) return static_cast<int64_t>(i);
  }
  return -1;
}

// `count` is the last index to sort, as in SortStrings. The sorter given to the constructor is
// dereferenced here, so it must not be null by then.
TQlbResult TQlbVariables::SortStringArray(uint16_t number, int32_t count) {
  TQlbArrayVariable* array = ArrayVariable(number);
  if (array == nullptr || array->Type() != etString) return Fail(kMsgTypeMismatch);
  return array->SortStrings(count, *sorter_);
}

std::vector<std::string> TQlbVariables::StringArrayToList(uint16_t number) const {
  std::vector<std::string> list;
  const TQlbArrayVariable* array = ArrayVariable(number);
  if (array == nullptr || array->Type() != etString) return list;
  for (const std::string& text : array->Store().Texts) {
    // The first empty text ends the list: "a", "b", "", "c" gives "a" and "b".
    if (text.empty()) break;
    list.push_back(text);
  }
  return list;
}

// The first byte alone decides, and an empty name is not internal.
bool IsInternalVariableName(std::string_view name) {
  return !name.empty() && static_cast<uint8_t>(name[0]) >= 4 && static_cast<uint8_t>(name[0]) <= 12;
}

// ---------------------------------------------------------------------------
// Installation

void InstallScriptVariables(TQlbEngine& engine) {
  (void)ProgramDirectory();
  // The store keeps the bare stack and sorter pointers and does not delete them, so both have to
  // outlive it. The program directory has been worked out before this point, and CreatePredefined
  // later just reads it.
  engine.Calls().MakeVariables.Install([](TQlbStack* stack, TQlbSorter* sorter) -> std::unique_ptr<IQlbVariables> {
    return std::make_unique<TQlbVariables>(stack, sorter);
  });
}

}  // namespace qlb
