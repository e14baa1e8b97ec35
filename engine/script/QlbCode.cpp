/*
 * Writes compiled expressions as bytes and reads them back. Emitters append to the code string,
 * and those that must fit a length into a narrow field return an error code; PutCodeU32 alone
 * overwrites bytes already there. Readers ask Holds whether the whole operand lies inside the code
 * before they touch it. Readers of several parts walk a local copy of the position and hand it
 * back on success, so a caller can try another form after a failure. Emitter and reader of a form
 * must agree on its layout.
 */
#include "script/QlbCode.h"

#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/vrMemory.h"

namespace qlb {

namespace {

constexpr TQlbResult kIncomplete = -kMsgExpressionNotComplete;
constexpr TQlbResult kTooLong = -kMsgExpressionTooLong;

// The offset of `count` new bytes at the end, the code grown to hold them.
size_t Grow(TQlbCode& code, size_t count) {
  // The offset is returned instead of a pointer because resize may move the bytes; callers take
  // code.data() after growing.
  const size_t offset = code.size();
  code.resize(offset + count);
  return offset;
}

// True when `count` bytes start at the 1-based position inside the code.
bool Holds(std::string_view code, size_t position, size_t count) {
  // Subtracting instead of adding keeps a huge length read from the code from overflowing the
  // test. With 10 bytes of code, position 8 holds 3 bytes and position 9 does not; position 11,
  // just past the end, holds only a count of 0.
  return position >= 1 && position - 1 <= code.size() && count <= code.size() - (position - 1);
}

// Needs a position that Holds has accepted: position 0 would point before the first byte.
const void* At(std::string_view code, size_t position) {
  return code.data() + position - 1;
}

} // namespace

void EmitByte(TQlbCode& code, uint8_t value) {
  code.push_back(static_cast<char>(value));
}

void EmitOp16(TQlbCode& code, uint8_t token, uint16_t value) {
  EmitByte(code, token);
  {
    const size_t at = Grow(code, 2);
    TvrMemory::PutWord(code.data(), at, value);
  }
}

void EmitInteger(TQlbCode& code, uint16_t value) {
  // The shorter form is chosen by value: 255 becomes the bytes 68, 255, and 256 becomes 67, 0, 1.
  if (value < 256) {
    EmitByte(code, kCodeInt8);
    EmitByte(code, static_cast<uint8_t>(value));
  } else {
    EmitOp16(code, kCodeInt16, value);
  }
}

void EmitInt64Literal(TQlbCode& code, int64_t value) {
  EmitByte(code, kCodeInt64);
  {
    const size_t at = Grow(code, 8);
    TvrMemory::PutInt64(code.data(), at, value);
  }
}

void EmitRealLiteral(TQlbCode& code, double value) {
  EmitByte(code, kCodeReal);
  {
    const size_t at = Grow(code, 8);
    TvrMemory::PutDouble(code.data(), at, value);
  }
}

TQlbResult EmitWideBlock(TQlbCode& code, std::u16string_view text) {
  // Tested before the code grows, so a refused text leaves it unchanged.
  if (text.size() > UINT16_MAX) return kTooLong;
  size_t offset = Grow(code, 2 + 2 * text.size());
  TvrMemory::PutWord(code.data(), offset, static_cast<uint16_t>(text.size()));
  for (const char16_t unit : text) {
    // The offset still names the count word at first, so it steps before each write: a text of two
    // units adds 6 bytes, with the count at 0 and the units at 2 and 4 from the block's start.
    offset += 2;
    TvrMemory::PutWord(code.data(), offset, unit);
  }
  return 0;
}

void EmitRelationSet(TQlbCode& code, const TQlbRelationSet& set) {
  code.append(reinterpret_cast<const char*>(set.Bytes.data()), set.Bytes.size());
}

TQlbResult EmitCountedBlock(TQlbCode& code, std::string_view nested) {
  if (nested.size() > kCountedBlockMax) return kTooLong;
  EmitByte(code, static_cast<uint8_t>(nested.size()));
  code.append(nested);
  return 0;
}

TQlbResult EmitValue(TQlbCode& code, const TQlbVariant& value) {
  switch (value.Tag) {
  case etInteger: {
    const int64_t number = value.PayloadInt64();
    // The range test also protects the 16-bit cast, which would turn 65536 into 0. Negative
    // numbers and those above 65535 take the nine-byte form.
    if (number >= 0 && number <= UINT16_MAX) {
      EmitInteger(code, static_cast<uint16_t>(number));
    } else {
      EmitInt64Literal(code, number);
    }
    return 0;
  }
  case etReal:
    EmitRealLiteral(code, value.PayloadDouble());
    return 0;
  case etString:
    return EmitWideBlock(code, value.Text);
  case etTime:
    EmitByte(code, kCodeTime);
    {
    const size_t at = Grow(code, 8);
    TvrMemory::PutInt64(code.data(), at, value.PayloadInt64());
  }
    return 0;
  case etDate:
    EmitByte(code, kCodeDate);
    // The value holds a day number but the code a packed date, hence the conversion.
    AppendCodeU32(
        code, static_cast<uint32_t>(DayNumberToPacked(static_cast<int32_t>(value.PayloadInt64()))));
    return 0;
  case etDateTime:
    EmitByte(code, kCodeDateTime);
    // Unlike a Date, the date part is taken from Word without conversion; the low half of the
    // payload follows it.
    AppendCodeU32(code, value.Word);
    AppendCodeU32(code, static_cast<uint32_t>(value.PayloadLow32()));
    return 0;
  default:
    return 0;
  }
}

void AppendCodeU32(TQlbCode& code, uint32_t value) {
  {
    const size_t at = Grow(code, 4);
    TvrMemory::PutUInt32(code.data(), at, value);
  }
}

void PutCodeU32(TQlbCode& code, uint32_t value, size_t position) {
  // The position is 1-based while the codec takes a zero-based offset. Nothing grows here, so the
  // four bytes must have been appended earlier.
  Precondition(Holds(code, position, 4), "PutCodeU32 outside the code");
  TvrMemory::PutUInt32(code.data(), position - 1, value);
}

void AppendCodeBlock(TQlbCode& code, std::string_view text) {
  Precondition(text.size() <= UINT32_MAX, "AppendCodeBlock beyond 32-bit length");
  AppendCodeU32(code, static_cast<uint32_t>(text.size()));
  code.append(text);
}

TQlbResult ReadCodeU8(std::string_view code, size_t& position, uint8_t& value) {
  if (!Holds(code, position, 1)) return kIncomplete;
  value = TvrMemory::GetByte(At(code, position), 0);
  position += 1;
  return 0;
}

TQlbResult ReadCodeU16(std::string_view code, size_t& position, uint16_t& value) {
  if (!Holds(code, position, 2)) return kIncomplete;
  value = TvrMemory::GetWord(At(code, position), 0);
  position += 2;
  return 0;
}

TQlbResult ReadCodeU32(std::string_view code, size_t& position, uint32_t& value) {
  if (!Holds(code, position, 4)) return kIncomplete;
  value = TvrMemory::GetUInt32(At(code, position), 0);
  position += 4;
  return 0;
}

TQlbResult ReadCodeI64(std::string_view code, size_t& position, int64_t& value) {
  if (!Holds(code, position, 8)) return kIncomplete;
  value = TvrMemory::GetInt64(At(code, position), 0);
  position += 8;
  return 0;
}

TQlbResult ReadCodeF64(std::string_view code, size_t& position, double& value) {
  if (!Holds(code, position, 8)) return kIncomplete;
  value = TvrMemory::GetDouble(At(code, position), 0);
  position += 8;
  return 0;
}

TQlbResult ReadCodeRelationSet(std::string_view code, size_t& position, TQlbRelationSet& set) {
  if (!Holds(code, position, set.Bytes.size())) return kIncomplete;
  TvrMemory::GetBytes(At(code, position), 0, set.Bytes.size(), set.Bytes.data());
  position += set.Bytes.size();
  return 0;
}

int64_t ReadCodeConstant(std::string_view code, size_t& position, TQlbResult& error) {
  // Reading goes through a copy, so a wrong token or a cut-off operand leaves the caller's
  // position on the token byte.
  size_t at = position;
  uint8_t token = 0;
  error = ReadCodeU8(code, at, token);
  if (error != 0) return 0;
  int64_t value = 0;
  switch (token) {
  case kCodeInt8: {
    uint8_t small = 0;
    error = ReadCodeU8(code, at, small);
    value = small;
    break;
  }
  case kCodeInt16: {
    uint16_t medium = 0;
    error = ReadCodeU16(code, at, medium);
    value = medium;
    break;
  }
  case kCodeInt64:
    error = ReadCodeI64(code, at, value);
    break;
  default:
    error = -kMsgNumberExpected;
    break;
  }
  if (error != 0) return 0;
  position = at;
  return value;
}

TQlbResult ReadCodeColumnRef(std::string_view code, size_t& position, uint8_t& table,
                             uint16_t& column) {
  // The four bytes are the token, the table and the two-byte column, so the offsets below count
  // from the token. The token's own value is not checked here.
  if (!Holds(code, position, 4)) return kIncomplete;
  table = TvrMemory::GetByte(At(code, position), 1);
  column = TvrMemory::GetWord(At(code, position), 2);
  position += 4;
  return 0;
}

TQlbResult ReadCodeBlock(std::string_view code, size_t& position, std::string& text) {
  size_t at = position;
  uint32_t length = 0;
  if (ReadCodeU32(code, at, length) != 0 || !Holds(code, at, length)) return kIncomplete;
  // For a block at position 1 with length 3, the copy stands at 5 after the length, the text
  // starts at zero-based offset 4, and the caller's position becomes 8.
  text.assign(code.substr(at - 1, length));
  position = at + length;
  return 0;
}

TQlbResult ReadCodeText(std::string_view code, size_t& position, std::string& text) {
  size_t at = position;
  uint8_t length = 0;
  if (ReadCodeU8(code, at, length) != 0 || !Holds(code, at, length)) return kIncomplete;
  text.assign(code.substr(at - 1, length));
  position = at + length;
  return 0;
}

TQlbResult ReadCodeWideText(std::string_view code, size_t& position, std::u16string& text) {
  size_t at = position;
  uint16_t count = 0;
  // The stored count is in units but Holds counts bytes: 3 units need 6 bytes.
  if (ReadCodeU16(code, at, count) != 0 || !Holds(code, at, 2 * size_t{count})) return kIncomplete;
  text.resize(count);
  for (uint16_t i = 0; i < count; ++i)
    text[i] = TvrMemory::GetWord(At(code, at), 2 * size_t{i});
  position = at + 2 * size_t{count};
  return 0;
}

uint16_t ReadDeclaredWidth(std::string_view code, int32_t& position, TQlbSolver& solver) {
  if (position < 1) return 0;
  size_t at = static_cast<size_t>(position);
  uint8_t token = 0;
  if (ReadCodeU8(code, at, token) != 0 || token != kCodeColon) return 0;
  uint8_t next = 0;
  // The token is looked at through a second copy, because ReadCodeConstant needs its position
  // still on the token byte.
  size_t peek = at;
  if (ReadCodeU8(code, peek, next) != 0) return 0;
  if (next == kCodeInt8 || next == kCodeInt16) {
    TQlbResult error = 0;
    const int64_t value = ReadCodeConstant(code, at, error);
    if (error != 0) return 0;
    position = static_cast<int32_t>(at);
    // A declared width of 0 gives 1 and a width of 12 gives 13, which keeps 0 free for no width.
    return static_cast<uint16_t>(value + 1);
  }
  if (next != kCodeVariable) return 0;
  // The solver reads from the caller's own position, so that moves past the colon before the call;
  // in the literal case it moves only after success.
  position = static_cast<int32_t>(at);
  int16_t error = 0;
  const int32_t value = solver.ReadOperand(code, position, error);
  if (error != 0) return 0;
  return static_cast<uint16_t>(value + 1);
}

} // namespace qlb
