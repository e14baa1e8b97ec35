/*
 * Builds signatures from declaration texts and runs the stack that carries arguments to and from
 * called procedures. BuildMemberAttributes turns declarations into signatures with the engine's
 * own parser; BuildCatalogueSignatures feeds it the function words of the catalogue, and
 * SetCatalogueSignatures shares a finished list. TUserStackBuilder works apart from these: pushes
 * go through Append and report a full stack with false, while pops read the top entry, reset it
 * and lower count_. Numbers travel as 64 raw bits, so the entry's kind decides how to read them.
 */
#include "script/QlbMemberSignatures.h"

#include <bit>
#include <cassert>
#include <cstring>

#include "foundation/QlbMessages.h"
#include "foundation/vrClasses.h"
#include "script/EasyPars.h"
#include "script/QlbEasyValues.h"

namespace qlb {

namespace {

// Empty until SetCatalogueSignatures hands over a list. That call replaces the list as a whole, so
// pointers to elements of the former one must not be kept across it.
TMemberAttributesList gCatalogueSignatures;

// Byte 0 is the lowest, whatever the byte order of the machine: the bytes 01 02 and six zeros give
// 0x0201, that is 513. StoreValue is the inverse.
uint64_t LoadValue(const std::array<uint8_t, 8>& value) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | value[static_cast<size_t>(i)];
  return v;
}

void StoreValue(std::array<uint8_t, 8>& value, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// ---------------------------------------------------------------------------
// Building attributes

TQlbResult BuildMemberAttributes(std::span<const TMemberDeclaration> declarations,
                                 std::vector<TMemberAttributes>& attributes) {
  // Members are appended to what the vector holds. An error in a later declaration leaves those
  // built before it in place.
  for (const TMemberDeclaration& declaration : declarations) {
    TMemberAttributes member;
    member.Key = declaration.Key;
    member.Name = declaration.Name;
    member.SecondName = declaration.SecondName;
    // Bit 0 of Flags goes to PropertyFlag and bit 1 to Flag3, so a Flags of 2 sets just the
    // second.
    member.PropertyFlag = declaration.Flags & 1;
    member.Flag3 = (declaration.Flags >> 1) & 1;
    TEasyType result = etEmpty;
    if (!declaration.ResultType.empty()) {
      result = TypeNameToEasyType(declaration.ResultType);
      // An unknown name gives the same empty type that means "no result", so it must be refused
      // here or the member would pass as having none.
      if (result == etEmpty) return -kMsgUnknownIdentifier;
    }
    TEasyMemberParam resultElement;
    resultElement.Type = result;
    // Pushed even for a member without a result, so that parameters start at index 1 in each
    // signature.
    member.Signature.push_back(std::move(resultElement));
    if (!declaration.ParameterText.empty()) {
      TvrMemoryStream stream;
      stream.Write(declaration.ParameterText.data(), static_cast<int32_t>(declaration.ParameterText.size()));
      // Writing left the position at the end of the text, and the parser has to read from its
      // start.
      stream.SetPosition(0);
      TEasyParser parser(stream);
      parser.Reset();
      // Entries land after the result element in the order the parser reports them. By reference
      // is recorded as 2, not 1, so test ByReference against zero.
      parser.ParseDeclarations([&member](const TDeclarationEntry& entry) {
        member.Signature.push_back(TEasyMemberParam{
            .Name = entry.Name,
            .Type = entry.Type,
            .ByReference = static_cast<uint8_t>((entry.Flags & TDeclarationEntry::kByReference) != 0 ? 2 : 0),
            .Dimensions = entry.DimensionCount,
        });
      });
      // A parameter list the parser stopped in would lose its remaining
      // parameters without a word.
      if (parser.TokenKind != ekEnd) {
        throw EParser(parser.TokenText, kMsgEndprocExpected, parser.Line, parser.Column, parser.LineText);
      }
    }
    member.RequiredParams = declaration.RequiredParams;
    member.Description = declaration.Description;
    attributes.push_back(std::move(member));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Catalogue signatures

void BuildCatalogueSignatures(std::span<const TQlbResWord> catalogue, TMemberAttributesList& list) {
  for (const TQlbResWord& word : catalogue) {
    if (word.UsageClass != kUsageFunction) continue;
    // The key packs two numbers: category 3 and number 5 give 3 * 256 + 5 = 773. Keys stay
    // distinct while numbers are below 256.
    const TMemberDeclaration declaration{
        .Key = static_cast<uint16_t>(word.Category << 8 | word.Number),
        .Name = word.Name,
        .SecondName = word.Name,
        .ParameterText = word.ParameterText,
        .RequiredParams = static_cast<uint16_t>(word.ParameterCount),
        .Flags = 0,
        .ResultType = word.ResultType,
        .Description = word.Description,
    };
    std::vector<TMemberAttributes> built;
    // Words are built one at a time so that a function with an unknown result type is left out and
    // the rest still go in. An EParser from a parameter text is not caught here and ends the walk.
    if (BuildMemberAttributes(std::span(&declaration, 1), built) == 0) {
      list.push_back(std::move(built.front()));
    }
  }
}

const TMemberAttributesList& CatalogueSignatures() { return gCatalogueSignatures; }

void SetCatalogueSignatures(TMemberAttributesList list) { gCatalogueSignatures = std::move(list); }

// ---------------------------------------------------------------------------
// Argument stack

void TUserStackBuilder::Init() {
  Clear();
  entries_.resize(kCapacity);
}

void TUserStackBuilder::Clear() {
  entries_.clear();
  // Clearing alone would keep the memory; this asks for it back. Append creates the entries anew,
  // so the stack can be used after Clear without Init.
  entries_.shrink_to_fit();
  count_ = 0;
}

TUserStackEntry* TUserStackBuilder::Append(uint16_t kind, uint16_t flags, uint32_t id) {
  if (entries_.size() < kCapacity) entries_.resize(kCapacity);
  // Pushes do not grow entries_ past kCapacity, so a reference to an entry stays good while others
  // are pushed.
  if (count_ >= kCapacity) return nullptr;
  TUserStackEntry& entry = entries_[count_++];
  entry = TUserStackEntry{};
  entry.Id = id;
  entry.Kind = kind;
  entry.Flags = flags;
  return &entry;
}

TUserStackEntry& TUserStackBuilder::Top() {
  Precondition(count_ > 0, "The argument stack is empty");
  return entries_[count_ - 1];
}

// Counts down from the top: with 5 entries in use, 0 is entries_[4] and 3 is entries_[1]. A
// fromTop of count_ or more would wrap below zero, hence the check.
TUserStackEntry& TUserStackBuilder::Entry(size_t fromTop) {
  Precondition(fromTop < count_, "No such argument stack entry");
  return entries_[count_ - 1 - fromTop];
}

// The plain pushes are the reference pushes with id 0, which the number pushes record as a plain
// value.
bool TUserStackBuilder::PushReal(double value) { return PushRealRef(value, 0); }
bool TUserStackBuilder::PushHugeInt(int64_t value) { return PushHugeIntRef(value, 0); }
bool TUserStackBuilder::PushRealArray(std::span<const double> values) { return PushRealArrayRef(values, 0); }
bool TUserStackBuilder::PushHugeIntArray(std::span<const int64_t> values) {
  return PushHugeIntArrayRef(values, 0);
}

bool TUserStackBuilder::PushLongInt(int32_t value) {
  TUserStackEntry* entry = Append(kStackKindLongInt, kStackValue, 0);
  if (entry == nullptr) return false;
  // Widened through int64_t so that the sign fills the upper half: PopValue reads 8 bytes for this
  // kind too, and -1 must not come back as 4294967295.
  StoreValue(entry->Value, static_cast<uint64_t>(static_cast<int64_t>(value)));
  return true;
}

bool TUserStackBuilder::PushRealRef(double value, uint32_t id) {
  TUserStackEntry* entry = Append(kStackKindFloat, id == 0 ? kStackValue : kStackValueWithId, id);
  if (entry == nullptr) return false;
  StoreValue(entry->Value, std::bit_cast<uint64_t>(value));
  return true;
}

bool TUserStackBuilder::PushHugeIntRef(int64_t value, uint32_t id) {
  TUserStackEntry* entry = Append(kStackKindHugeInt, id == 0 ? kStackValue : kStackValueWithId, id);
  if (entry == nullptr) return false;
  StoreValue(entry->Value, static_cast<uint64_t>(value));
  return true;
}

bool TUserStackBuilder::PushRealArrayRef(std::span<const double> values, uint32_t id) {
  TUserStackEntry* entry = Append(kStackKindFloat, kStackOwnedArray, id);
  if (entry == nullptr) return false;
  entry->IsArray = true;
  entry->Elements.reserve(values.size());
  // PopArray hands out these raw bits without reporting the kind, so the caller has to know that
  // they are doubles.
  for (const double v : values) entry->Elements.push_back(std::bit_cast<uint64_t>(v));
  return true;
}

bool TUserStackBuilder::PushHugeIntArrayRef(std::span<const int64_t> values, uint32_t id) {
  TUserStackEntry* entry = Append(kStackKindHugeInt, kStackOwnedArray, id);
  if (entry == nullptr) return false;
  entry->IsArray = true;
  entry->Elements.reserve(values.size());
  for (const int64_t v : values) entry->Elements.push_back(static_cast<uint64_t>(v));
  return true;
}

bool TUserStackBuilder::PushString(std::u16string_view text) {
  TUserStackEntry* entry = Append(kStackKindWideString, kStackValue, 0);
  if (entry == nullptr) return false;
  entry->Text.assign(text);
  return true;
}

bool TUserStackBuilder::PushStringRef(std::u16string_view text, uint32_t id) {
  TUserStackEntry* entry = Append(kStackKindWideString, kStackValueWithId, id);
  if (entry == nullptr) return false;
  // Reserving first gives the buffer its full room at once. Unlike in the number pushes, an id of
  // 0 does not make this a plain value.
  entry->Text.reserve(std::max(text.size(), kRefStringCapacity));
  entry->Text.assign(text);
  return true;
}

uint64_t TUserStackBuilder::PopValue8() {
  const uint64_t v = LoadValue(Top().Value);
  // Resetting the entry drops its text or elements now, not when the slot is next used.
  Top() = TUserStackEntry{};
  --count_;
  return v;
}

// Keeps the low 32 bits without a sign: a pushed -1 comes out as 4294967295.
uint32_t TUserStackBuilder::PopWord32() { return static_cast<uint32_t>(PopValue8()); }

bool TUserStackBuilder::PopArrayWithId(std::span<uint64_t> destination, size_t& count, uint32_t& id) {
  TUserStackEntry& top = Top();
  // When the destination is too small, the entry stays on the stack and count and id stay
  // unchanged, so the caller can try again with more room.
  if (top.Elements.size() > destination.size()) return false;
  count = top.Elements.size();
  std::copy(top.Elements.begin(), top.Elements.end(), destination.begin());
  id = top.Id;
  top = TUserStackEntry{};
  --count_;
  return true;
}

bool TUserStackBuilder::PopArray(std::span<uint64_t> destination, size_t& count) {
  uint32_t id = 0;
  return PopArrayWithId(destination, count, id);
}

std::u16string TUserStackBuilder::PopString() {
  std::u16string text = std::move(Top().Text);
  Top() = TUserStackEntry{};
  --count_;
  return text;
}

void TUserStackBuilder::PopValue(TQlbVariant& value) {
  TUserStackEntry& top = Top();
  switch (top.Kind) {
    case kStackKindFloat: QlbVarSetRaw(value, false, etReal, LoadValue(top.Value)); break;
    case kStackKindWideString: QlbVarSetString(value, top.Text, false); break;
    // Both integer kinds are read alike because 32-bit values are sign-extended when stored.
    case kStackKindLongInt:
    case kStackKindHugeInt: QlbVarSetInteger(value, false, static_cast<int64_t>(LoadValue(top.Value))); break;
    default: QlbVarSetNull(value); break;
  }
  top = TUserStackEntry{};
  --count_;
}

void TUserStackBuilder::PopValueWithId(TQlbVariant& value, uint32_t& id) {
  // Read first, because PopValue resets the entry together with its id.
  id = Top().Id;
  PopValue(value);
}

void TUserStackBuilder::TopArrayBounds(std::span<int32_t> bounds, size_t n) const {
  // Zeroes bounds 0 to n, or fewer if the span is shorter. Then bound 0 alone can get a value, the
  // highest zero-based index: n = 2 and an array of 5 elements give 4, 0, 0, and an empty array
  // gives -1. An empty stack or a plain number leaves 0, just as an array of one element does.
  const size_t zeroed = std::min(n + 1, bounds.size());
  std::fill_n(bounds.begin(), zeroed, 0);
  if (count_ == 0 || zeroed == 0) return;
  const TUserStackEntry& top = entries_[count_ - 1];
  if (top.IsArray) {
    bounds[0] = static_cast<int32_t>(top.Elements.size()) - 1;
  } else if (top.Kind == kStackKindWideString) {
    bounds[0] = static_cast<int32_t>(top.Text.size()) - 1;
  }
}

uint32_t TUserStackBuilder::TopId() const {
  // Top is not const, so this const method repeats its check.
  Precondition(count_ > 0, "The argument stack is empty");
  return entries_[count_ - 1].Id;
}

}  // namespace qlb
