// Runtime support routines of the interpreter: bit arrays and their save
// slots, file sizes, Soundex, directories, the keyboard poll, and the
// readers of columns at the code, the environment, CGI and drives.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/QlbBits.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbStream.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformProcess.h"
#include "script/QlbCgi.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Covers the terminating zero as well, and also bounds the variable name passed in.
constexpr size_t kEnvironmentBuffer = 256;

// The attributes a directory search for one name accepts.
constexpr uint32_t kAnyAttribute = 0x3F;

// The outcome of the last file operation until FileAccessResult takes it.
thread_local int32_t tPendingFileError = 0;

// The hook lives in a function-local static, so it is constructed on first use and does not depend
// on the initialization order of other source files. Unlike the pending file error it is shared by
// all threads.
TQlbPollKeyHook& PollKeyHook() {
  static TQlbPollKeyHook hook;
  return hook;
}

// The Bit array variable's bits 0..upper bound of its first dimension, on
// its own element block.
TQlbArrayVariable* BitArrayOf(TQlbVariables& variables, uint16_t number) {
  TQlbArrayVariable* array = variables.ArrayVariable(number);
  return array != nullptr && array->Type() == etBit ? array : nullptr;
}

// The bit array works directly on the variable's element block, so changes made through it are
// changes to the variable and nothing has to be copied back. It must not outlive that block.
// Callers get the array from BitArrayOf first, which rules out other element types.
TQlbBitArray BitsOf(TQlbVariables& variables, uint16_t number, TQlbArrayVariable& array) {
  TQlbArrayValue& store = array.Store();
  return TQlbBitArray::CreateOnBuffer(variables.ArrayBound(number, 0),
                                      std::span<uint8_t>(store.Block.get(), static_cast<size_t>(store.Dims.ByteSize)));
}

// The Soundex digit of an ANSI character; 0 for none. H and W (-1) have no
// digit but do not part equal digits around them.
int SoundexDigit(char c) {
  // Folding the case here lets callers pass letters as written. Vowels and other characters fall
  // to the default and give 0, which, unlike -1, does separate equal digits.
  switch (UpCaseAnsiChar(c)) {
    case 'B': case 'F': case 'P': case 'V': return 1;
    case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return 2;
    case 'D': case 'T': return 3;
    case 'L': return 4;
    case 'M': case 'N': return 5;
    case 'R': return 6;
    case 'H': case 'W': return -1;
    default: return 0;
  }
}

bool HasWildcard(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpCaseAnsiChar(a[i]) != UpCaseAnsiChar(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers of the dispatchers.

int16_t TQlbCoreSolver::ColumnTypeAtCode(int32_t& position, bool advance, TColumnAtCode& found) {
  // Positions count from 1. A plain column takes 4 bytes: marker, slot and the 16-bit column
  // number, low byte first. Each failure returns -1 and leaves both the position and the found
  // record untouched.
  const auto size = static_cast<int32_t>(CurrentCode.size());
  if (position < 1 || position > size) return -1;
  // A link path stands for the column of its last step.
  int32_t at = position;
  int32_t length = 4;
  const bool path = CodeByte(position) == kCodeLinkPath;
  if (path) {
    if (position + 1 > size) return -1;
    const int32_t count = CodeByte(position + 1);
    // A path is a marker, a count and count + 1 steps of 3 bytes, and at is set one byte before
    // the last step so that the reads below fit both forms. At position 10 with count 2, the
    // construct fills bytes 10 to 20 (length 11), at is 17, the slot is byte 18 and the column
    // bytes 19 and 20.
    at = position + 1 + 3 * count;
    length = 2 + 3 * (count + 1);
  } else if (CodeByte(position) != kCodeColumn) {
    return -1;
  }
  // Both ends are tested before the slot and column bytes are read, because a truncated construct
  // may still begin with a valid marker.
  if (at + 3 > size || position + length - 1 > size) return -1;
  const uint8_t slot = CodeByte(at + 1);
  const auto column = static_cast<uint16_t>(CodeByte(at + 2) | (CodeByte(at + 3) << 8));
  TQlbAccessor* accessor = slot == 0 ? nullptr : AccessorOf(slot);
  if (accessor == nullptr) return -1;
  const TQlbRelation& relation = accessor->Relation();
  if (column < 1 || column > relation.GetColumnCount()) return -1;
  found.Table = slot;
  found.Relation = Session().RelationHandle(slot);
  found.Column = column;
  found.LinkPath = path;
  // Moves to the first byte behind the whole construct, so a caller skips a link path of any
  // length in the same way as a plain column.
  if (advance) position += length;
  return static_cast<int16_t>(relation.GetColumnType(column));
}

std::u16string TQlbCoreSolver::GetEnvironmentText(std::u16string_view name) {
  // 255 characters and the zero; a longer value does not fit and reads as
  // none.
  std::array<char, kEnvironmentBuffer> buffer{};
  const std::string key = WideToAnsi(name.substr(0, kEnvironmentBuffer - 1));
  const int32_t length = CgiCallGetEnv(key.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()));
  // A length of 0 or less means there is no value; a length of 256 or more means it did not fit,
  // and the buffer's content is then not used.
  if (length <= 0 || length >= static_cast<int32_t>(buffer.size())) return {};
  return AnsiToWide(std::string_view(buffer.data(), static_cast<size_t>(length)));
}

std::u16string TQlbCoreSolver::GetCgiParameterText(std::u16string_view name) {
  return AnsiToWide(CgiParamValue(WideToAnsi(name)));
}

void TQlbCoreSolver::WriteCgiText(int kind, std::u16string_view text) {
  const std::string ansi = WideToAnsi(text);
  if (kind == 0) {
    CgiWriteText(ansi);
  } else if (kind == 1) {
    CgiWriteLine(ansi);
  } else {
    CgiWriteHtml(ansi);
  }
}

std::u16string TQlbCoreSolver::GetDirectoryOfDrive(const TQlbVariant& operand) {
  // Only the current drive has a directory here.
  if (!Frame().Evaluate || RoundOperandToInt64(operand) != 0) return {};
  return AnsiToWide(platform::CurrentDirectory());
}

// ---------------------------------------------------------------------------
// Bit arrays.

int32_t LinkSetOperation(TQlbVariables& variables, char operation, uint16_t a, int64_t b) {
  // Each operation ends by returning the number of set bits in array a, so 'N', which changes
  // nothing, is the plain count. A variable that is not a Bit array gives the negated type
  // mismatch instead.
  TQlbArrayVariable* target = BitArrayOf(variables, a);
  if (target == nullptr) return -kMsgTypeMismatch;
  TQlbBitArray bits = BitsOf(variables, a, *target);
  switch (operation) {
    case 'L': bits.SaveToSlot(b); break;
    case 'M': bits.LoadFromSlot(b); break;
    case 'N': break;
    default: {
      // For the two-array operations b is a variable number; for 'L' and 'M' above it is a save
      // slot. The source array is only read, and the result replaces the bits of a.
      const auto number = static_cast<uint16_t>(b);
      TQlbArrayVariable* source = BitArrayOf(variables, number);
      if (source == nullptr) return -kMsgTypeMismatch;
      const TQlbBitArray other = BitsOf(variables, number, *source);
      if (operation == 'D') {
        bits.Intersect(other);
      } else if (operation == 'F') {
        bits.Subtract(other);
      } else if (operation == 'G') {
        bits.Union(other);
      }
      break;
    }
  }
  return bits.CountSet();
}

// ---------------------------------------------------------------------------
// Files and folders.

int64_t FileSizeOf(std::string_view name) {
  if (CompareAnsiFolded(name, "RAMTEXT") == 0) return MemTextLength();
  // The name is taken literally: "*" and "?" match only themselves.
  const size_t slash = name.find_last_of("/\\");
  // A search record carries the bare file name, so the comparison uses the part behind the last
  // separator. If the name has a wildcard, the loop steps over files that merely match the pattern
  // until one has that literal name; otherwise the first hit stands.
  const std::string_view wanted = slash == std::string_view::npos ? name : name.substr(slash + 1);
  platform::SearchRec rec;
  bool found = platform::FindFirst(std::string(name), kAnyAttribute, rec);
  while (found && HasWildcard(name) && !SameNameIgnoringCase(rec.Name, wanted)) found = platform::FindNext(rec);
  const int64_t size = found ? rec.Size : -1;
  platform::FindClose(rec);
  return size;
}

int64_t FileAccessResult() {
  // Reading the result consumes it: a second call without a new file operation in between gives 0.
  // The answer is 1 for denied access and 2 for any other failure. The variable is thread-local,
  // so each thread sees its own outcome.
  const int32_t code = tPendingFileError;
  tPendingFileError = 0;
  if (code == 0) return 0;
  return code == platform::kErrorAccessDenied ? 1 : 2;
}

void SetFileAccessError(int32_t code) { tPendingFileError = code; }

int16_t ScriptChDir(std::string_view name) {
  if (platform::SetCurrentDirectory(std::string(name))) return 0;
  // The numbers are specific to each of the three folder functions: denied access is 2 here but 3
  // when making or removing a folder. The switch cannot be shared between them.
  switch (platform::LastError()) {
    case platform::kErrorFileNotFound: return 1;
    case platform::kErrorAccessDenied: return 2;
    default: return 3;
  }
}

int16_t ScriptMakeDir(std::string_view name) {
  if (platform::CreateDir(std::string(name))) return 0;
  switch (platform::LastError()) {
    case platform::kErrorAlreadyExists: return 1;
    case platform::kErrorAccessDenied: return 3;
    default: return 2;
  }
}

int16_t ScriptRemDir(std::string_view name) {
  if (platform::RemoveDir(std::string(name))) return 0;
  switch (platform::LastError()) {
    case platform::kErrorDirNotEmpty: return 1;
    case platform::kErrorFileNotFound: return 2;
    case platform::kErrorAccessDenied: return 3;
    default: return 4;
  }
}

// ---------------------------------------------------------------------------
// Soundex.

std::u16string SoundexCode(std::u16string_view text) {
  const std::string ansi = WideToAnsi(text);
  if (ansi.empty()) return {};
  std::string code(1, UpCaseAnsiChar(ansi[0]));
  // The first letter's own digit counts as the previous one, so an equal digit right behind it is
  // dropped: "Pfister" skips the f and gives P236.
  int previous = SoundexDigit(ansi[0]);
  for (size_t i = 1; i < ansi.size() && code.size() < 4; ++i) {
    const int digit = SoundexDigit(ansi[i]);
    // Skipping without touching previous makes H and W transparent: in "Ashcraft" the c repeats
    // the digit of the s across the h, so the code is A261.
    if (digit < 0) continue;
    if (digit > 0 && digit != previous) code += static_cast<char>('0' + digit);
    // A vowel stores 0 here, which lets the same digit count again after it: in "Tymczak" the z
    // repeats the c and is dropped, but the k behind the a is kept, giving T522.
    previous = digit;
  }
  // Short codes are padded with zeros: "Lee" gives L000. Empty text returned earlier with an empty
  // code, so two empty texts compare as equal in SoundexEqual.
  code.resize(4, '0');
  return AnsiToWide(code);
}

bool SoundexEqual(std::u16string_view a, std::u16string_view b) { return SoundexCode(a) == SoundexCode(b); }

// ---------------------------------------------------------------------------
// Keyboard.

void SetPollKeyHook(TQlbPollKeyHook hook) { PollKeyHook() = std::move(hook); }

std::u16string PollKey(std::u16string_view wanted) {
  const TQlbPollKeyHook& hook = PollKeyHook();
  // Without a hook, or after an empty one was set, the answer is that no key was pressed. Whatever
  // the hook returns is cut to one character.
  if (!hook) return {};
  std::u16string key = hook(wanted);
  if (key.size() > 1) key.resize(1);
  return key;
}

}  // namespace qlb
