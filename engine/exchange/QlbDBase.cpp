// dBase files: the file routines and the external table. The layouts are at
// the top of QlbDBase.h.
#include "exchange/QlbDBase.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbVariant.h"
#include "foundation/vrFileSystem.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformCaseLookup.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Closes the records in the .dbf, and also ends and pads the memo text that WriteDBaseMemo stores.
constexpr char kEndOfFile = 26;
// Block size of every .dbt created here, and the size assumed for an opened .dbt that states none.
constexpr uint32_t kWrittenBlockSize = 512;
// The record length is kept in a 16-bit word at header byte 10, so a longer record could not be
// described.
constexpr int32_t kMaxRecordLength = 65535;

// FoxPro memo files store their lengths high byte first: the bytes 0, 0, 1, 44 give 300. Widening
// to uint32_t before the shift keeps a first byte of 128 or more out of the sign bit of an int.
uint32_t GetBigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// The file name with its last three characters replaced (".dbf" -> ".dbt").
std::string WithTail(const std::string& name, std::string_view tail) {
  // Works by position and does not look for a dot, so the tail is passed without one. A name too
  // short to cut gets the tail appended.
  if (name.size() < 3) return name + std::string(tail);
  return name.substr(0, name.size() - 3) + std::string(tail);
}

// Searches backwards for the last dot and gives up at a path separator, so a dot in a directory
// name is left alone: "a.b/file" with ".dbf" becomes "a.b/file.dbf". The extension is passed with
// its dot.
std::string ChangeExtension(const std::string& name, std::string_view extension) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '.') return name.substr(0, i - 1) + std::string(extension);
    if (c == '/' || c == '\\' || c == ':') break;
  }
  return name + std::string(extension);
}

// A name that fills the whole array has no closing zero, so the search for one is bounded by the
// array size.
std::string FieldName(const TDbfField& field) {
  return std::string(field.Name, strnlen(field.Name, sizeof(field.Name)));
}

// The field letter, length and decimals of a column type; false for a type
// that has no field.
bool FieldOf(const TDbfColumn& column, char& type, int32_t& length, int32_t& decimals) {
  // Only a float column brings decimals. The widths leave room for the sign: 6 characters take
  // -32768, 11 take -2147483648. A string or float length is passed on unchecked;
  // CopyStructureToDBase tests its range.
  decimals = 0;
  switch (column.Type) {
    case kColumnChar: type = 'C'; length = 1; return true;
    case kColumnString:
    case kColumnWideString: type = 'C'; length = column.Length; return true;
    case kColumnSmallInt: type = 'N'; length = 6; return true;
    case kColumnFloat: type = 'N'; length = column.Length; decimals = column.Decimals; return true;
    case kColumnByte: type = 'N'; length = 3; return true;
    case kColumnBoolean: type = 'L'; length = 1; return true;
    // A timestamp shares the date field of eight digits. SetDBaseFieldText uses just the first ten
    // characters of its text, so the time of day is not stored.
    case kColumnDate:
    case kColumnTimeStamp: type = 'D'; length = 8; return true;
    case kColumnMemo:
    case kColumnWideMemo: type = 'M'; length = 10; return true;
    case kColumnEnum: type = 'C'; length = 40; return true;
    case kColumnRecordId:
    case kColumnLink: type = 'N'; length = 10; return true;
    case kColumnBlob: type = 'C'; length = 9; return true;
    case kColumnRelation: type = 'C'; length = 255; return true;
    case kColumnTime: type = 'C'; length = 5; return true;
    case kColumnLongInt: type = 'N'; length = 11; return true;
    case kColumnHugeInt: type = 'N'; length = 20; return true;
    case kColumnGuid: type = 'C'; length = 38; return true;
    default: return false;
  }
}

// Builds a field name of at most ten characters that no earlier field has. The letters are folded
// before the comparison, so column names that differ only in case count as equal.
std::string DBaseName(const std::string& columnName, const std::vector<TDbfField>& taken) {
  std::string base = ShortTranslitUmlauts(columnName, 10);
  for (char& c : base) c = static_cast<char>(platform::FoldAnsi(static_cast<unsigned char>(c)));
  const auto isTaken = [&taken](const std::string& name) {
    return std::any_of(taken.begin(), taken.end(), [&name](const TDbfField& f) { return FieldName(f) == name; });
  };
  std::string name = base;
  for (int number = 1; isTaken(name); ++number) {
    const std::string tail = std::to_string(number);
    // The number replaces the end of the name rather than lengthening it: if CUSTOMERNA is taken,
    // CUSTOMERN1 is tried next, and after nine such clashes CUSTOMER10.
    name = base.substr(0, std::min(base.size(), 10 - tail.size())) + tail;
  }
  return name;
}

// Right-aligned in `length` characters; false when it does not fit.
bool RightAligned(std::string_view text, size_t length, char* out) {
  // The size is tested before anything is written, so a refused text leaves the record buffer as
  // it was.
  if (text.size() > length) return false;
  std::memset(out, ' ', length);
  std::memcpy(out + length - text.size(), text.data(), text.size());
  return true;
}

// A decimal number (a point as separator) in the field's form; a text that is
// not a number as a whole counts as 0. `exact` tells whether the form reads
// back as the number the text gave.
std::string NumberText(std::string_view text, int32_t decimals, bool& exact) {
  text = TrimBlanksAndControls(text);
  exact = true;
  char buffer[400];
  // Whole numbers keep every digit (HugeInt passes what a double holds).
  const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
  // Such a text skips the double altogether. Above 2^53 a double no longer holds every whole
  // number, so the last digits of a long number could change on the way.
  if (decimals == 0 && !digits.empty() && std::all_of(digits.begin(), digits.end(), IsDigitChar<char>)) {
    return std::string(text);
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text must be used up completely: "12abc" parses as 12 but stops early, so it becomes 0, as
  // do infinity and NaN.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) value = 0;
  auto [out, e2] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  // A form longer than the buffer comes back as 400 nines. No field is wider than 255, so
  // RightAligned refuses it and the caller reports a number that is too wide.
  if (e2 != std::errc()) return std::string(sizeof(buffer), '9');
  double back = 0;
  std::from_chars(buffer, out, back);
  // Reading the form back shows whether digits were lost. With one decimal, 1.26 is written as 1.3
  // and does not match; with two, 0.1 is written as 0.10 and does.
  exact = back == value;
  return std::string(buffer, out);
}

// Left-aligned and filled up with blanks; text beyond the field width is cut, so the neighbouring
// fields stay untouched. An empty text blanks the field.
void PutField(TDbfFile& file, const TDbfField& field, std::string_view text) {
  char* out = file.Record.data() + field.Position;
  const size_t count = std::min<size_t>(text.size(), field.Length);
  std::memcpy(out, text.data(), count);
  std::memset(out + count, ' ', field.Length - count);
}

// A short write counts as a failure, just like an error code.
bool WriteAll(TDbfFile& file, int32_t handle, const void* bytes, int64_t count, int64_t offset) {
  return file.Files->FileWrite(handle, bytes, count, offset) == count;
}

}  // namespace

// ---------------------------------------------------------------------------
// TDbfFile

TDbfFile::~TDbfFile() { CloseDBaseFile(*this); }

// The count has no variable of its own: it lives in header bytes 4 to 7, the same bytes that go to
// disk. Whoever changes the count writes it there, as AppendDBaseRecord does.
uint32_t TDbfFile::RecordCount() const { return static_cast<uint32_t>(TvrMemory::GetInteger(Header, 4)); }
uint16_t TDbfFile::HeaderLength() const { return TvrMemory::GetWord(Header, 8); }
uint16_t TDbfFile::RecordLength() const { return TvrMemory::GetWord(Header, 10); }

// ---------------------------------------------------------------------------
// Structure

TDbfColumn DBaseColumnOf(const TQlbColumnDef& column) {
  // Length and Decimals are filled in just for text and number columns. For the other column types
  // FieldOf has fixed widths and does not read them.
  TDbfColumn result;
  result.Name = column.Name;
  result.Type = column.Type;
  if (const auto* text = dynamic_cast<const TQlbStringColumnDef*>(&column)) result.Length = text->GetMaxLength();
  if (const auto* number = dynamic_cast<const TQlbNumberColumnDef*>(&column)) {
    result.Length = number->Digits;
    result.Decimals = number->Decimals;
  }
  return result;
}

int16_t CopyStructureToDBase(TDbfFile& file, std::span<const TDbfColumn> columns) {
  // Everything here happens in memory: Fields and Header are prepared, and CreateDBaseFile writes
  // them out later. On failure Fields is left empty, which makes CreateDBaseFile refuse the
  // structure.
  file.Fields.clear();
  file.ErrorDetail.clear();
  std::memset(file.Header, 0, sizeof(file.Header));
  bool memo = false;
  // Byte 0 of a record is the deletion flag, so the first field starts at position 1 and an empty
  // record already has length 1.
  int32_t recordLength = 1;
  for (const TDbfColumn& column : columns) {
    char type = 0;
    int32_t length = 0;
    int32_t decimals = 0;
    if (!FieldOf(column, type, length, decimals)) {
      file.ErrorDetail = "Column " + column.Name + " has no dBase field type";
    } else if (length < 1 || length > 255) {
      file.ErrorDetail = "Column " + column.Name + " needs a field of " + std::to_string(length) +
                         " characters (1 to 255)";
    } else if (decimals > 15 || (decimals > 0 && decimals + 2 > length)) {
      // The point and one digit before it need two characters. A width of 5 therefore takes three
      // decimals, as in 1.234, but not four.
      file.ErrorDetail = "Column " + column.Name + " has more decimals than its field can hold";
    } else if (recordLength + length > kMaxRecordLength) {
      file.ErrorDetail = "Column " + column.Name + " makes the record longer than 65535 bytes";
    }
    // One test serves all the branches above. It relies on ErrorDetail having been cleared at the
    // start of the function.
    if (!file.ErrorDetail.empty()) {
      file.Fields.clear();
      return kDbfStructure;
    }
    TDbfField field;
    // The name is compared with the fields collected so far, so it must be chosen before this
    // field is added to them.
    const std::string name = DBaseName(column.Name, file.Fields);
    std::memcpy(field.Name, name.data(), name.size());
    field.Type = type;
    field.Position = static_cast<uint32_t>(recordLength);
    // The length is between 1 and 255 at this point, so one byte holds it.
    field.Length = static_cast<uint8_t>(length);
    field.Decimals = static_cast<uint8_t>(decimals);
    file.Fields.push_back(field);
    recordLength += length;
    memo = memo || type == 'M';
  }
  // The upper limit comes from the 16-bit header length: 2046 fields need 32 * 2047 + 1 = 65505
  // bytes, while 2047 fields would need 65537 and wrap around.
  if (file.Fields.empty() || file.Fields.size() > 2046) {
    file.ErrorDetail = "A dBase file holds 1 to 2046 fields";
    file.Fields.clear();
    return kDbfStructure;
  }
  file.FieldCount = static_cast<uint16_t>(file.Fields.size());
  // The high bit marks a table with memos. CreateDBaseFile tests for a version above 128 to decide
  // whether a .dbt is needed.
  file.Header[0] = memo ? 131 : 3;
  // Bytes 1 to 3 get fixed values, so equal structures give equal headers. OpenDBaseFile does not
  // evaluate them.
  file.Header[1] = 90;
  file.Header[2] = 6;
  file.Header[3] = 26;
  // 32 bytes of file header, 32 for each field and one closing byte: three fields give 32 * 4 + 1
  // = 129.
  TvrMemory::PutWord(file.Header, 8, static_cast<uint16_t>(32 * (file.FieldCount + 1) + 1));
  TvrMemory::PutWord(file.Header, 10, static_cast<uint16_t>(recordLength));
  return 0;
}

int16_t CopyStructureToDBase(TDbfFile& file, const TQlbRelation& relation, int32_t count) {
  const int32_t total = relation.GetColumnCount();
  // Zero, a negative count or one beyond the last column means all columns. Otherwise the first
  // `count` columns are taken, numbered from 1.
  if (count <= 0 || count > total) count = total;
  std::vector<TDbfColumn> columns;
  for (int32_t n = 1; n <= count; ++n) columns.push_back(DBaseColumnOf(relation.GetColumnDef(n)));
  return CopyStructureToDBase(file, columns);
}

// ---------------------------------------------------------------------------
// Create, open, close

int16_t CreateDBaseFile(TvrFileSystem& files, const std::string& name, TDbfFile& file) {
  // CopyStructureToDBase must have succeeded before this call; it supplies both Fields and Header.
  if (file.Fields.empty()) return kDbfStructure;
  // CloseDBaseFile empties Fields, so the prepared structure is moved aside and put back
  // afterwards. Header needs no such care, because closing leaves it alone.
  std::vector<TDbfField> fields = std::move(file.Fields);
  CloseDBaseFile(file);
  file.Fields = std::move(fields);
  file.Files = &files;
  file.FileName = name;
  file.Dbf = files.FileCreate(name);
  // Failure returns from here on leave any handle already opened in `file`. CloseDBaseFile, or the
  // destructor through it, releases them.
  if (file.Dbf < 0) return kDbfCannotOpen;
  // One byte more than the header length, for the end mark, so that a table without records is
  // already complete on disk.
  std::vector<uint8_t> header(file.HeaderLength() + 1, 0);
  std::memcpy(header.data(), file.Header, sizeof(file.Header));
  for (size_t i = 0; i < file.Fields.size(); ++i) {
    const TDbfField& field = file.Fields[i];
    // Descriptors follow the 32-byte file header, so field 0 starts at byte 32 and field 1 at byte
    // 64.
    uint8_t* d = header.data() + 32 * (i + 1);
    std::memcpy(d, field.Name, sizeof(field.Name));
    d[11] = static_cast<uint8_t>(field.Type);
    TvrMemory::PutInteger(d, 12, static_cast<int32_t>(field.Position));
    d[16] = field.Length;
    d[17] = field.Decimals;
  }
  // The 13 is where OpenDBaseFile stops reading descriptors. The end mark behind it sits where the
  // first record will go and is overwritten by it.
  header[file.HeaderLength() - 1] = 13;
  header[file.HeaderLength()] = kEndOfFile;
  if (!WriteAll(file, file.Dbf, header.data(), static_cast<int64_t>(header.size()), 0)) return kDbfWriteFailed;
  file.Record.assign(file.RecordLength(), ' ');
  if (file.Version() > 128) {
    // The memo file takes the table's name, which is how OpenMemoFile finds it again: no name is
    // stored in the .dbf.
    file.Memo = files.FileCreate(ChangeExtension(name, ".dbt"));
    if (file.Memo < 0) return kDbfCannotOpen;
    file.MemoOpen = true;
    file.DBase3Memo = true;
    file.MemoBlockSize = kWrittenBlockSize;
    // Block 0 is the memo file's own header, so the first text goes to block 1. That leaves 0 free
    // to mean "no memo" in a record and "failed" as a result of WriteDBaseMemo.
    file.NextMemoBlock = 1;
    std::vector<uint8_t> block(kWrittenBlockSize, 0);
    // The first four bytes of the memo file hold the number of the next free block. WriteDBaseMemo
    // renews them after each text.
    TvrMemory::PutInteger(block.data(), 0, 1);
    if (!WriteAll(file, file.Memo, block.data(), kWrittenBlockSize, 0)) return kDbfWriteFailed;
  }
  return 0;
}

namespace {

// ErrorDetail survives the close, so the caller can still report it when the handles and Fields
// are gone.
int16_t Damaged(TDbfFile& file, std::string detail) {
  file.ErrorDetail = std::move(detail);
  CloseDBaseFile(file);
  return kDbfDamaged;
}

// The lengths a field of each type can have; the readers of a field rely on
// them (a logical field reads its first byte, a date its eight digits).
bool FieldLengthFits(const TDbfField& field) {
  switch (field.Type) {
    case 'L': return field.Length == 1;
    case 'D': return field.Length == 8;
    case 'M': return field.Length == 4 || field.Length == 10;
    case 'N':
    case 'F': return field.Length >= 1 && field.Length <= 20;
    default: return field.Length >= 1;
  }
}

// Opens the memo file beside the .dbf and reads its block size; a memo file
// that is missing or unreadable leaves every memo empty.
void OpenMemoFile(TDbfFile& file) {
  bool foxPro = false;
  // A .dbt is preferred; the .fpt is tried only when no .dbt can be opened. Which of the two opens
  // decides how the memo blocks are read.
  file.Memo = file.Files->FileOpen(WithTail(file.FileName, "DBT"), platform::kOpenRead | platform::kShareDenyWrite);
  if (file.Memo < 0) {
    file.Memo = file.Files->FileOpen(WithTail(file.FileName, "FPT"), platform::kOpenRead | platform::kShareDenyWrite);
    foxPro = true;
  }
  if (file.Memo < 0) return;
  file.MemoOpen = true;
  file.FoxProMemo = foxPro;
  // In this form a text has no stored length and runs to an end byte. Version 139 and FoxPro
  // blocks begin with an 8-byte header that gives the length.
  file.DBase3Memo = !foxPro && file.Version() != 139;
  file.MemoSize = file.Files->FileSize(file.Memo);
  uint8_t header[22] = {};
  const int64_t got = file.Files->FileRead(file.Memo, header, sizeof(header), 0);
  uint16_t size = 0;
  // A size is taken only if the bytes that hold it were really read; a shorter header leaves it at
  // 0.
  if (foxPro && got >= 8) size = static_cast<uint16_t>((header[6] << 8) | header[7]);
  if (!foxPro && !file.DBase3Memo && got >= 22) size = TvrMemory::GetWord(header, 20);
  // A block size of 0 would place every memo at the start of the file, so the usual size of the
  // format is used: 64 for FoxPro, 512 otherwise.
  file.MemoBlockSize = size != 0 ? size : (foxPro ? 64 : kWrittenBlockSize);
}

}  // namespace

int16_t OpenDBaseFile(TvrFileSystem& files, const std::string& name, TDbfFile& file) {
  // Closing first releases earlier handles and empties Fields, to which the loop below appends.
  CloseDBaseFile(file);
  file.ErrorDetail.clear();
  file.Files = &files;
  file.FileName = name;
  file.Dbf = files.FileOpen(name, platform::kOpenRead | platform::kShareDenyWrite);
  if (file.Dbf < 0) return kDbfCannotOpen;
  file.DbfSize = files.FileSize(file.Dbf);
  if (files.FileRead(file.Dbf, file.Header, sizeof(file.Header), 0) != static_cast<int64_t>(sizeof(file.Header))) {
    return Damaged(file, "The header is cut short");
  }
  const uint8_t version = file.Version();
  if (version != 3 && version != 131 && version != 139 && version != 245) {
    // ErrorDetail stays empty here; the return code alone tells the caller what is wrong.
    CloseDBaseFile(file);
    return kDbfUnknownVersion;
  }
  // Kept in 64 bits so that record count times record length, compared with the file size below,
  // cannot overflow.
  const int64_t headerLength = file.HeaderLength();
  const int64_t recordLength = file.RecordLength();
  // The least possible header is 32 bytes, one descriptor of 32 and the closing byte, together 65.
  if (headerLength < 65 || headerLength > file.DbfSize) return Damaged(file, "The header length does not fit the file");
  std::vector<uint8_t> descriptors(static_cast<size_t>(headerLength - 32));
  if (files.FileRead(file.Dbf, descriptors.data(), headerLength - 32, 32) != headerLength - 32) {
    return Damaged(file, "The field descriptors are cut short");
  }
  uint32_t position = 1;
  // Stops at the closing 13, or when no whole descriptor of 32 bytes is left if that byte is
  // absent.
  for (size_t at = 0; at + 32 <= descriptors.size() && descriptors[at] != 13; at += 32) {
    TDbfField field;
    std::memcpy(field.Name, descriptors.data() + at, sizeof(field.Name));
    field.Type = static_cast<char>(descriptors[at + 11]);
    field.Length = descriptors[at + 16];
    field.Decimals = descriptors[at + 17];
    // Positions are added up from the lengths; the position stored in descriptor bytes 12 to 15 is
    // not used.
    field.Position = position;
    if (!FieldLengthFits(field)) {
      return Damaged(file, "Field " + std::string(TrimBlanksAndControls(FieldName(field))) + " of type " +
                               std::string(1, field.Type) + " has a length of " + std::to_string(field.Length));
    }
    position += field.Length;
    file.Fields.push_back(field);
  }
  if (file.Fields.empty()) return Damaged(file, "The file has no fields");
  // This makes every field lie inside the record buffer, which the field routines rely on when
  // they index it. Fields of 10 and 8 characters end at 1 + 10 + 8 = 19, and the header must say
  // 19 too.
  if (position != recordLength) {
    return Damaged(file, "The record length " + std::to_string(recordLength) + " disagrees with the fields (" +
                             std::to_string(position) + ")");
  }
  // Only the records themselves have to be there. The end mark is not counted, so a file without
  // one still opens.
  if (headerLength + static_cast<int64_t>(file.RecordCount()) * recordLength > file.DbfSize) {
    return Damaged(file, "The record count " + std::to_string(file.RecordCount()) + " passes the end of the file");
  }
  file.FieldCount = static_cast<uint16_t>(file.Fields.size());
  file.Record.assign(static_cast<size_t>(recordLength), ' ');
  // The fields decide, not the version byte: a memo file is looked for whenever there is a field
  // of type M. Not finding one does not fail the open.
  if (std::any_of(file.Fields.begin(), file.Fields.end(), [](const TDbfField& f) { return f.Type == 'M'; })) {
    OpenMemoFile(file);
  }
  return 0;
}

void CloseDBaseFile(TDbfFile& file) {
  // Files is null until a create or open has set it. The handles are reset to -1 below, so closing
  // twice does no harm and the destructor can always call this.
  if (file.Files != nullptr) {
    if (file.Dbf >= 0) file.Files->FileClose(file.Dbf);
    if (file.Memo >= 0) file.Files->FileClose(file.Memo);
  }
  file.Dbf = -1;
  file.Memo = -1;
  file.MemoOpen = false;
  // Header, FieldCount and ErrorDetail are deliberately not among the things reset:
  // CreateDBaseFile needs the header after a close, and callers report the detail.
  file.Fields.clear();
  file.Record.clear();
}

int16_t FinishDBaseFile(TDbfFile& file) {
  // A failed write is remembered instead of returned at once, so the file is closed in either
  // case.
  int16_t result = 0;
  if (file.Dbf >= 0) {
    if (!WriteAll(file, file.Dbf, file.Header + 4, 4, 4)) result = kDbfWriteFailed;
    const char end = kEndOfFile;
    if (!WriteAll(file, file.Dbf, &end, 1, file.Files->FileSize(file.Dbf))) result = kDbfWriteFailed;
  }
  CloseDBaseFile(file);
  return result;
}

// ---------------------------------------------------------------------------
// Records and fields

int16_t AppendDBaseRecord(TDbfFile& file, int32_t n) {
  if (file.Dbf < 0) return kDbfWriteFailed;
  uint32_t number = static_cast<uint32_t>(n);
  // With -1 the record is added at the end and the count goes up by one. Any other number from 1
  // on writes to that place and leaves the count as it is.
  if (n == -1) {
    number = file.RecordCount() + 1;
    TvrMemory::PutInteger(file.Header, 4, static_cast<int32_t>(number));
  } else if (n < 1) {
    return kDbfWriteFailed;
  }
  // Records are numbered from 1. With a header of 129 bytes and records of 19, record 3 starts at
  // 129 + 2 * 19 = 167.
  const int64_t offset = file.HeaderLength() + int64_t{number - 1} * file.RecordLength();
  if (!WriteAll(file, file.Dbf, file.Record.data(), file.RecordLength(), offset)) return kDbfWriteFailed;
  // The count goes to disk with every record, so the header matches the records even if
  // FinishDBaseFile is not called.
  if (!WriteAll(file, file.Dbf, file.Header + 4, 4, 4)) return kDbfWriteFailed;
  const char end = kEndOfFile;
  const int64_t recordsEnd = file.HeaderLength() + int64_t{file.RecordCount()} * file.RecordLength();
  // The mark goes behind the last record of the table or behind the one just written, whichever
  // ends later. Rewriting record 2 of 5 must not put it on the first byte of record 3.
  if (!WriteAll(file, file.Dbf, &end, 1, std::max(recordsEnd, offset + file.RecordLength()))) {
    return kDbfWriteFailed;
  }
  return 0;
}

int16_t ReadDBaseRecord(TDbfFile& file, int32_t n) {
  // A number beyond the count gives the same code as a failed read. TDBaseTable::ReadFrom takes
  // any nonzero result as the end of the table.
  if (file.Dbf < 0 || n < 1 || static_cast<uint32_t>(n) > file.RecordCount()) return -kMsgFileReadError;
  const int64_t offset = file.HeaderLength() + int64_t{n - 1} * file.RecordLength();
  if (file.Files->FileRead(file.Dbf, file.Record.data(), file.RecordLength(), offset) != file.RecordLength()) {
    return -kMsgFileReadError;
  }
  return 0;
}

// The first byte of the record is the deletion flag. An empty buffer, as after a close, counts as
// not deleted.
bool DBaseRecordDeleted(const TDbfFile& file) { return !file.Record.empty() && file.Record[0] == '*'; }

std::string GetDBaseFieldText(TDbfFile& file, int32_t n) {
  // `n` counts from 1. An empty result stands for "no value" throughout, and the import then
  // leaves the column as InitRecord set it.
  if (n < 1 || n > static_cast<int32_t>(file.Fields.size())) return {};
  const TDbfField& field = file.Fields[n - 1];
  const std::string_view raw(file.Record.data() + field.Position, field.Length);
  switch (field.Type) {
    case 'C':
    case 'F':
    case 'N': return std::string(TrimBlanksAndControls(raw));
    // Stored as year, month, day and returned in the order the engine's texts use: 20240315
    // becomes 15.03.2024. A blank or incomplete date gives an empty text.
    case 'D': {
      const std::string_view digits = TrimBlanksAndControls(raw);
      if (digits.size() != 8) return {};
      return std::string(digits.substr(6, 2)) + "." + std::string(digits.substr(4, 2)) + "." +
             std::string(digits.substr(0, 4));
    }
    case 'L': {
      const char c = static_cast<char>(platform::FoldAnsi(static_cast<unsigned char>(raw[0])));
      if (c == 'T' || c == 'J' || c == 'Y') return "True";
      if (c == 'F' || c == 'N') return "False";
      return {};  // a space or "?": no value
    }
    case 'M': {
      // The record holds only the block number, written as digits. A blank field or anything
      // besides digits means there is no memo to read.
      const std::string_view digits = TrimBlanksAndControls(raw);
      uint32_t block = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), block);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return {};
      return ReadDBaseMemo(file, block);
    }
    default: return {};
  }
}

int16_t SetDBaseFieldText(TDbfFile& file, int32_t n, std::string_view text) {
  // Values go into the record buffer and reach the disk with AppendDBaseRecord. Memo text is the
  // exception: it is written to the memo file at once.
  if (n < 1 || n > static_cast<int32_t>(file.Fields.size())) return kDbfWriteFailed;
  const TDbfField& field = file.Fields[n - 1];
  char* out = file.Record.data() + field.Position;
  switch (field.Type) {
    case 'D': {
      if (text.empty()) {
        PutField(file, field, "");
        return 0;
      }
      // Just the first ten characters and their two points matter, so "15.03.2024 10:20" is
      // accepted and stored as 20240315.
      if (text.size() < 10 || text[2] != '.' || text[5] != '.') {
        file.ErrorDetail = "Field " + FieldName(field) + ": \"" + std::string(text) + "\" is no date";
        return kDbfWriteFailed;
      }
      PutField(file, field, std::string(text.substr(6, 4)) + std::string(text.substr(3, 2)) +
                                std::string(text.substr(0, 2)));
      return 0;
    }
    case 'L': {
      if (text.empty()) {
        // A blank reads back as no value, which keeps "unknown" apart from false.
        PutField(file, field, " ");
        return 0;
      }
      const char c = static_cast<char>(platform::FoldAnsi(static_cast<unsigned char>(text[0])));
      PutField(file, field, c == 'T' || c == 'J' ? "T" : "F");
      return 0;
    }
    case 'M': {
      // The text is written first, because its block number is what the record stores. Each call
      // takes new blocks, and even an empty text uses one.
      const uint32_t block = WriteDBaseMemo(file, text);
      if (block == 0) {
        file.ErrorDetail = "Field " + FieldName(field) + ": the memo cannot be written";
        return kDbfWriteFailed;
      }
      // The result needs no check with the ten-character field that CopyStructureToDBase lays out:
      // the largest block number, 4294967295, has ten digits.
      RightAligned(std::to_string(block), field.Length, out);
      return 0;
    }
    case 'N': {
      // Handled before NumberText, which would turn an empty text into 0 and so lose the
      // difference between no value and zero.
      if (TrimBlanksAndControls(text).empty()) {
        PutField(file, field, "");
        return 0;
      }
      bool exact = true;
      const std::string number = NumberText(text, field.Decimals, exact);
      // The field keeps its width and decimals; a number it would round is
      // refused rather than changed.
      if (!exact) {
        file.ErrorDetail = "Field " + FieldName(field) + ": " + std::string(TrimBlanksAndControls(text)) +
                           " has more than its " + std::to_string(field.Decimals) + " decimals";
        return kDbfWriteFailed;
      }
      // A number that is too wide is refused, since cutting digits would store a different number.
      // 12345 does not go into a field of four.
      if (!RightAligned(number, field.Length, out)) {
        file.ErrorDetail = "Field " + FieldName(field) + ": " + number + " is wider than its " +
                           std::to_string(field.Length) + " characters";
        return kDbfWriteFailed;
      }
      return 0;
    }
    default: {
      // Character fields are cut to their width without an error, unlike numbers. Control
      // characters such as tabs and line breaks become blanks.
      std::string printable(text.substr(0, field.Length));
      for (char& c : printable) {
        if (static_cast<unsigned char>(c) < 32) c = ' ';
      }
      PutField(file, field, printable);
      return 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Memos

uint32_t WriteDBaseMemo(TDbfFile& file, std::string_view text) {
  // Returns the number of the first block used, or 0 on failure; 0 cannot be a real place, since
  // block 0 is the file header.
  if (!file.MemoOpen || file.Memo < 0) return 0;
  std::string bytes(text);
  // Converted before the blocks are counted, so the count rests on the bytes that are really
  // stored.
  if (file.Oem) AnsiToOemStr(bytes);
  // At least one byte 26 follows the text, so a full last block gets a block of them.
  const size_t blocks = bytes.size() / kWrittenBlockSize + 1;
  // A text of 600 bytes takes 600 / 512 + 1 = 2 blocks, the last 424 bytes filled with 26. One of
  // exactly 512 also takes two.
  bytes.resize(blocks * kWrittenBlockSize, kEndOfFile);
  const uint32_t start = file.NextMemoBlock;
  if (!WriteAll(file, file.Memo, bytes.data(), static_cast<int64_t>(bytes.size()), int64_t{start} * kWrittenBlockSize)) {
    return 0;
  }
  // Moved on only after the text is on disk, so a failed write leaves the same block to be used
  // again.
  file.NextMemoBlock = start + static_cast<uint32_t>(blocks);
  uint8_t next[4];
  TvrMemory::PutInteger(next, 0, static_cast<int32_t>(file.NextMemoBlock));
  if (!WriteAll(file, file.Memo, next, 4, 0)) return 0;
  return start;
}

std::string ReadDBaseMemo(TDbfFile& file, uint32_t block) {
  if (block == 0 || !file.MemoOpen || file.Memo < 0) return {};
  int64_t offset = int64_t{block} * file.MemoBlockSize;
  // MemoSize was taken when the file was opened. A block number pointing behind it gives an empty
  // memo, not an error.
  if (offset >= file.MemoSize) return {};
  int64_t length = file.MemoSize - offset;  // no more than the file holds
  bool untilEnd = true;
  if (!file.DBase3Memo) {
    uint8_t header[8];
    if (file.Files->FileRead(file.Memo, header, 8, offset) != 8) return {};
    int64_t stored = 0;
    if (file.FoxProMemo) {
      stored = GetBigEndian32(header + 4);
    } else {
      // The length counts the 8 bytes of the block header.
      stored = static_cast<uint32_t>(TvrMemory::GetInteger(header, 4));
      // A stored length below 8 would turn negative, so it counts as an empty text.
      stored = std::max<int64_t>(stored - 8, 0);
    }
    offset += 8;
    // The stored length is capped at what the file has left, so a wrong length cannot make the
    // loop run on past the end.
    length = std::min(stored, file.MemoSize - offset);
    untilEnd = false;
  }
  std::string text;
  constexpr int64_t kChunk = 512;
  char chunk[kChunk];
  while (length > 0) {
    const int64_t want = std::min(length, kChunk);
    const int64_t got = file.Files->FileRead(file.Memo, chunk, want, offset);
    // A failed or empty read ends the memo with the text gathered so far.
    if (got <= 0) break;
    if (untilEnd) {
      // Looks for the end in each chunk separately, so the text may span any number of chunks. A
      // zero byte ends it as well as 26.
      const char* stop = std::find_if(chunk, chunk + got, [](char c) { return c == kEndOfFile || c == 0; });
      text.append(chunk, static_cast<size_t>(stop - chunk));
      if (stop != chunk + got) break;
    } else {
      text.append(chunk, static_cast<size_t>(got));
    }
    offset += got;
    length -= got;
  }
  // Conversion comes last, so the search for the end byte sees the bytes exactly as stored.
  if (file.Oem) OemToAnsiStr(text);
  return text;
}

// ---------------------------------------------------------------------------
// Whole-table export

namespace {

// Passed to OpenTable by the export and by the import alike.
constexpr uint16_t kExportOpenFlags = 63743;

// The text of one column of the accessor's record as its field takes it.
TQlbResult ColumnText(TQlbAccessor& accessor, int32_t column, std::string& text) {
  text.clear();
  switch (accessor.Relation().GetColumnType(column)) {
    case kColumnMemo: return accessor.ReadMemo(column, text);
    case kColumnWideMemo: {
      std::u16string wide;
      const TQlbResult result = accessor.ReadWideMemo(column, wide);
      text = WideToAnsi(wide);
      return result;
    }
    case kColumnBoolean: {
      const TQlbResult result = accessor.GetFieldAsString(column, text);
      if (result < 0) return result;
      // A result of 0 means the column has no value. The empty text then becomes a blank in the
      // logical field.
      if (result == 0 || text.empty()) text.clear();
      else text = text == "Nein" || text == "False" ? "F" : "T";
      return 0;
    }
    default: {
      const TQlbResult result = accessor.GetFieldAsString(column, text);
      if (result == 0) text.clear();
      if (result <= 0) return result < 0 ? result : 0;
      // The field's decimals decide, not the column's display.
      if (accessor.Relation().GetColumnType(column) == kColumnFloat) {
        TQlbVariant number;
        // The number itself is read in addition to its display text, since the display may show
        // fewer digits. If it cannot be read, the display text stays.
        if (accessor.GetFieldValue(column, number) >= 0) text = ExchangeFloatText(text, QlbVarAsFloat(number));
      }
      return 0;
    }
  }
}

}  // namespace

int16_t ExportTableToDBase(TQlbLocalSession& session, const std::string& tableName, const std::string& dbaseFile,
                           uint8_t /*option*/, int32_t columnCount, const TDBaseProgress& progress) {
  const std::string name = ChangeExtension(dbaseFile, ".dbf");
  TQlbServices& services = *session.Services();
  TvrFileSystem& files = *services.SideFileSystem();
  // A table the session already has open is used as it is; otherwise it is opened here and closed
  // again at the end.
  int32_t slot = session.RelationNumberByName(tableName);
  bool opened = false;
  if (slot <= 0) {
    const int16_t result = session.OpenTable(AnsiToWide(tableName), u"", kExportOpenFlags, false);
    if (result < 1) return result;
    slot = result;
    opened = true;
  }
  // Closes the table on every return path, but only if this function opened it. It is declared
  // before the accessor, so the accessor is destroyed first, while its table is still open.
  struct TCloser {
    TQlbLocalSession& Session;
    int32_t Slot;
    bool Opened;
    ~TCloser() {
      if (Opened) Session.CloseTable(Slot);
    }
  } closer{session, slot, opened};
  TQlbAccessor accessor(session, "Dat2Dbf_Temp", static_cast<uint16_t>(slot));
  if (TQlbAccessor* current = session.DefaultAccessor(slot); current != nullptr) accessor.CopyPosition(*current, 2);
  TQlbRelation& relation = accessor.Relation();
  TDbfFile file;
  // The detail text is complete before the file is closed, so it may be built from the file's own
  // error text.
  const auto fail = [&](int16_t code, const std::string& detail) {
    services.SetError(code, detail);
    CloseDBaseFile(file);
    return code;
  };
  if (CopyStructureToDBase(file, relation, columnCount) < 0) return fail(kMsgFileWriteError, name + ": " + file.ErrorDetail);
  if (CreateDBaseFile(files, name, file) < 0) return fail(kMsgFileWriteError, name);
  const int32_t count = std::max(accessor.RecordCount(), 0);
  // Gives about twenty progress calls: with 1000 records every 50th reports. The lower bound of 1
  // covers small tables and keeps the remainder below from dividing by zero.
  const int32_t step = std::max(count / 20, 1);
  int32_t number = 0;
  std::string text;
  for (TQlbResult moved = accessor.First(); moved >= 0; moved = accessor.Next()) {
    ++number;
    // A return value of 1 from the callback cancels the export.
    if (progress && number % step == 0 && progress(number, count) == 1) {
      services.SetError(kMsgOperationCanceled, name);
      // Closed before deleting, since the handles are still open. Both names are then deleted,
      // whether or not the table has memos.
      CloseDBaseFile(file);
      files.DeleteFile(ChangeExtension(name, ".dbt"));
      files.DeleteFile(name);
      return kMsgOperationCanceled;
    }
    // Clears what the previous record left and sets the deletion flag in byte 0 to a blank, which
    // means not deleted.
    std::fill(file.Record.begin(), file.Record.end(), ' ');
    // Field and column numbers agree, because the structure was made from the first columns in
    // their order.
    for (int32_t i = 0; i < file.FieldCount; ++i) {
      std::string column;
      relation.GetColumnName(i + 1, column);
      if (ColumnText(accessor, i + 1, text) < 0) return fail(kMsgFileReadError, tableName + ": " + column);
      if (SetDBaseFieldText(file, i + 1, text) < 0) return fail(kMsgFileWriteError, name + ": " + file.ErrorDetail);
    }
    if (AppendDBaseRecord(file, -1) < 0) return fail(kMsgFileWriteError, name);
  }
  // Reports completion; the answer is not looked at, so the export can no longer be cancelled
  // here.
  if (progress) progress(count, count);
  if (FinishDBaseFile(file) < 0) return fail(kMsgFileWriteError, name);
  return 0;
}

namespace {

// The engine column of one dBase field; false for a type letter without one.
bool ColumnOfField(const TDbfField& field, TQlbColumnInfo& info) {
  std::string name(field.Name, strnlen(field.Name, sizeof(field.Name)));
  // The name is cut if it is longer than the engine's array and always ends with a zero.
  std::snprintf(info.Name, sizeof(info.Name), "%s", std::string(TrimBlanksAndControls(name)).c_str());
  info.Length = 0;
  switch (field.Type) {
    case 'C':
      info.Type = field.Length == 1 ? kColumnChar : kColumnString;
      info.Length = field.Length;
      return true;
    case 'D': info.Type = kColumnDate; return true;
    case 'F':
    case 'N':
      // Whole numbers of up to 8 characters become integers: widths 2, 4 and 8 hold at most 99,
      // 9999 and 99999999. For a float column, Length carries the decimals. Types may change over
      // a round trip: a long integer is exported with width 11 and comes back as a float.
      if (field.Decimals > 0 || field.Length > 8) {
        info.Type = kColumnFloat;
        info.Length = field.Decimals;
      } else {
        info.Type = field.Length <= 2 ? kColumnByte : field.Length <= 4 ? kColumnSmallInt : kColumnLongInt;
      }
      return true;
    case 'L': info.Type = kColumnBoolean; return true;
    case 'M': info.Type = kColumnMemo; return true;
    default: return false;
  }
}

}  // namespace

int16_t ImportTableFromDBase(TQlbLocalSession& session, const std::string& dbaseFile, const std::string& tableName,
                             bool oem, uint16_t /*parameter*/, const TDBaseProgress& progress) {
  const std::string dbfName = ChangeExtension(dbaseFile, ".DBF");
  const std::string table = ChangeExtension(tableName, ".dat");
  TQlbServices& services = *session.Services();
  TDbfFile file;
  const auto fail = [&](int16_t code, const std::string& detail) {
    services.SetError(code, detail);
    CloseDBaseFile(file);
    return code;
  };
  // An existing table is not overwritten. The test comes before the dBase file is even opened.
  if (session.TableFileExists(table)) return fail(kMsgTableFileExists, table);
  const int16_t opened = OpenDBaseFile(*services.SideFileSystem(), dbfName, file);
  if (opened == kDbfUnknownVersion) return fail(kMsgUnknownDBaseVersion, dbfName);
  if (opened < 0) return fail(kMsgCannotOpenFile, file.ErrorDetail.empty() ? dbfName : dbfName + ": " + file.ErrorDetail);
  // Set after opening and before the first record is read: ReadDBaseMemo converts memo texts by
  // this flag.
  file.Oem = oem;
  std::vector<TQlbColumnInfo> columns(file.Fields.size());
  // All fields are mapped before the table is created, so an unknown field type leaves no table
  // behind.
  for (size_t i = 0; i < file.Fields.size(); ++i) {
    if (!ColumnOfField(file.Fields[i], columns[i])) {
      return fail(kMsgUnknownFieldType, "in table: " + std::string(1, file.Fields[i].Type));
    }
  }
  const std::u16string wideTable = AnsiToWide(table);
  if (session.CreateTable(wideTable, u"", 0, u"", 5, 1000000, columns, nullptr, nullptr, nullptr, false, nullptr) < 0) {
    return fail(kMsgFileWriteError, table);
  }
  const int16_t slot = session.OpenTable(wideTable, u"", kExportOpenFlags, false);
  if (slot < 1) {
    CloseDBaseFile(file);
    return static_cast<int16_t>(-slot);
  }
  TQlbAccessor& accessor = *session.DefaultAccessor(slot);
  // The header count is unsigned, but records are addressed by a signed 32-bit number, so it is
  // capped there.
  const int32_t count = static_cast<int32_t>(std::min<uint32_t>(file.RecordCount(), INT32_MAX));
  const int32_t step = std::max(count / 20, 1);
  for (int32_t n = 1; n <= count; ++n) {
    if (progress && n % step == 0 && progress(n, count) == 1) {
      // The table is closed before it is dropped, and a cancelled import leaves nothing behind.
      // The error paths below close the table without dropping it.
      session.CloseTable(slot);
      session.DropTable(table, u"", 1, {}, 0);
      return fail(kMsgOperationCanceled, dbfName);
    }
    if (ReadDBaseRecord(file, n) < 0) {
      session.CloseTable(slot);
      return fail(kMsgFileReadError, dbfName);
    }
    // Deleted records are not imported, but they do count for the progress.
    if (DBaseRecordDeleted(file)) continue;
    TQlbResult result = accessor.InitRecord(false);
    // Stops at the first column that fails; the error is handled once, after the loop.
    for (int32_t i = 0; i < file.FieldCount && result >= 0; ++i) {
      std::string text = GetDBaseFieldText(file, i + 1);
      if (file.Fields[i].Type == 'M') {
        if (!text.empty()) result = accessor.SetMemoText(i + 1, text);
        continue;
      }
      // Memo texts were already converted in ReadDBaseMemo, so only character fields are converted
      // here. Doing both would change the letters twice.
      if (oem && file.Fields[i].Type == 'C') OemToAnsiStr(text);
      if (!text.empty()) result = accessor.SetFieldAsAnsiString(i + 1, text, false);
    }
    if (result >= 0) result = accessor.AppendRecord();
    if (result < 0) {
      session.CloseTable(slot);
      return fail(kMsgFileWriteError, table);
    }
  }
  if (progress) progress(count, count);
  session.CloseTable(slot);
  CloseDBaseFile(file);
  return 0;
}

// Hooks the two functions into the engine's calls, which carry no progress callback and no code
// page choice. Both run without progress, and the import reads its texts as ANSI.
void InstallExchangeServices(TQlbEngine& engine) {
  engine.Calls().ExportDBase.Install(
      [](TQlbLocalSession& session, const std::string& tableName, const std::string& dbaseFile,
         int32_t columnCount) -> int16_t {
        return ExportTableToDBase(session, tableName, dbaseFile, 0, columnCount, nullptr);
      });
  engine.Calls().ImportDBase.Install(
      [](TQlbLocalSession& session, const std::string& dbaseFile, const std::string& tableName) -> int16_t {
        return ImportTableFromDBase(session, dbaseFile, tableName, false, 3, nullptr);
      });
}

// ---------------------------------------------------------------------------
// TDBaseTable

TDBaseTable::TDBaseTable(TvrFileSystem& sideFiles) : files_(sideFiles) {}

TDBaseTable::~TDBaseTable() = default;

void TDBaseTable::SetFileName(const std::string& name) { FileName = DefaultExtension(name, ".dbf"); }

int32_t TDBaseTable::GetFieldCount() { return file_.FieldCount; }

void TDBaseTable::GetFieldName(int32_t index, std::string& name) {
  // Indexes of this class start at 0, while the file routines count from 1; hence the `index + 1`
  // in the calls below.
  if (index < 0 || index >= static_cast<int32_t>(file_.Fields.size())) {
    throw EvrPreconditionFailed("List index out of bounds (" + std::to_string(index) + ")");
  }
  // Copies the full array, so the zeros after a shorter name are part of the result.
  name.assign(file_.Fields[index].Name, sizeof(file_.Fields[index].Name));
}

int32_t TDBaseTable::GetFieldType(int32_t) { throw EvrException("Abstract error"); }

int32_t TDBaseTable::GetFieldSize(int32_t) { throw EvrException("Abstract error"); }

int32_t TDBaseTable::GetSize() {
  if (file_.Dbf < 0) return 0;
  // The size is returned as 32 bits, so a larger file reports the greatest value that fits.
  return static_cast<int32_t>(std::min<int64_t>(files_.FileSize(file_.Dbf), INT32_MAX));
}

int32_t TDBaseTable::GetPosition() { return GetSize(); }

void TDBaseTable::GetFieldValue(int32_t index, std::u16string& value) {
  value = AnsiToWide(GetDBaseFieldText(file_, index + 1));
  // Converts every field type here, memos included. `file_.Oem` therefore has to stay false in
  // this class, or a memo would be converted twice.
  if (Oem) OemToAnsiWide(value);
}

void TDBaseTable::SetFieldValue(int32_t index, std::u16string_view value) {
  // Letters the target code page lacks are refused before any conversion, so they are not replaced
  // unnoticed and the record keeps its old value.
  if (const size_t lost = UnmappableLetters(value, Oem); lost > 0) {
    const std::string name =
        index >= 0 && static_cast<size_t>(index) < file_.Fields.size() ? FieldName(file_.Fields[index]) : "";
    throw ETable("Error while setting dBase field value. Field " + name + ": " + std::to_string(lost) +
                     (lost == 1 ? " letter" : " letters") + " without a form in code page " + (Oem ? "850" : "1252"),
                 kMsgFileWriteError);
  }
  std::string text = WideToAnsi(value);
  if (Oem) AnsiToOemStr(text);
  const int16_t result = SetDBaseFieldText(file_, index + 1, text);
  // The file routines return negative codes; the exception carries the positive message number.
  if (result < 0) throw ETable("Error while setting dBase field value. " + file_.ErrorDetail, -result);
}

void TDBaseTable::CopyStructure(const TQlbRelation& relation, int32_t count) {
  const int32_t total = relation.GetColumnCount();
  if (count <= 0 || count > total) count = total;
  std::vector<TDbfColumn> columns;
  for (int32_t n = 1; n <= count; ++n) columns.push_back(DBaseColumnOf(relation.GetColumnDef(n)));
  CopyStructure(columns);
}

// For writing, this comes before Open: CreateDBaseFile takes the fields prepared here and refuses
// to run without them.
void TDBaseTable::CopyStructure(std::span<const TDbfColumn> columns) {
  const int16_t result = CopyStructureToDBase(file_, columns);
  if (result < 0) throw ETable(file_.ErrorDetail, -result);
}

void TDBaseTable::Open() {
  // No record is current after opening. When reading, First has to be called to load one and clear
  // eof_.
  eof_ = true;
  record_ = 0;
  if (WriteMode) {
    const int16_t result = CreateDBaseFile(files_, FileName, file_);
    if (result < 0) throw ETable("Cannot create dBase file \"" + FileName + "\".", -result);
    return;
  }
  const int16_t result = OpenDBaseFile(files_, FileName, file_);
  if (result < 0) {
    std::string message = "Cannot open dBase file \"" + FileName + "\".";
    if (!file_.ErrorDetail.empty()) message += " " + file_.ErrorDetail + ".";
    throw ETable(message, -result);
  }
}

void TDBaseTable::Close() {
  // Nothing has to be completed first, because AppendDBaseRecord writes the count and the end mark
  // with each record.
  CloseDBaseFile(file_);
  eof_ = true;
}

void TDBaseTable::Discard() {
  // Closing resets MemoOpen, so it is noted beforehand. Files are deleted only in write mode; a
  // table opened for reading is merely closed.
  const bool memo = file_.MemoOpen;
  Close();
  if (!WriteMode) return;
  files_.DeleteFile(FileName);
  if (memo) files_.DeleteFile(ChangeExtension(FileName, ".dbt"));
}

void TDBaseTable::ReadFrom(int32_t record) {
  // Moves on over deleted records until a live one is in the buffer: if records 1 and 2 are
  // deleted, First stops at 3. `record_` is thus the place in the file, deleted records included.
  for (record_ = record; ReadDBaseRecord(file_, record_) == 0; ++record_) {
    if (!DBaseRecordDeleted(file_)) {
      eof_ = false;
      return;
    }
  }
  eof_ = true;
}

void TDBaseTable::First() { ReadFrom(1); }

std::string TDBaseTable::RecordPlace() { return "Satz " + std::to_string(record_); }

void TDBaseTable::Next() { ReadFrom(record_ + 1); }

// Touches only the buffer. The order is Append, then SetFieldValue for the fields, then Post,
// which writes the record.
void TDBaseTable::Append() {
  // A new record starts blank: nothing of the previous one carries over.
  std::fill(file_.Record.begin(), file_.Record.end(), ' ');
}

void TDBaseTable::Post() {
  // Each Post adds a new record at the end; this class does not rewrite existing ones.
  if (AppendDBaseRecord(file_, -1) < 0) throw ETable("Error while appending to dBase file.", kMsgFileWriteError);
}

}  // namespace qlb
