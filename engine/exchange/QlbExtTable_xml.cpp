// The XML data packet export: the packet layout is at the top of
// QlbExtTable.h. Names and values are escaped so that any XML reader takes
// the packet; a column name that cannot be an attribute name stops the export
// before the file is made.
#include <string>
#include <unordered_set>

#include "exchange/QlbExtTable.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbColumns.h"

namespace qlb {

namespace {

// Writes records as an XML packet, one ROW element each. Open checks the column names, creates the
// file and writes the head with the field types; Append and SetFieldValue then fill wideValues_,
// and Post turns them into attributes of one line. Output collects in pending_ and goes to the
// file in chunks at the offset written_. Close adds the closing tags and the rest, so a packet is
// complete only after it. A file opened for reading is merely measured.
constexpr size_t kOutputChunk = 8192;

// Characters 1-based from `start`, at most `count`, cut at the end of the text.
std::string_view Copy(std::string_view text, size_t start, size_t count) {
  // A start past the end gives an empty piece, where substr would throw, so a date text that is
  // too short yields missing parts and no exception.
  if (start == 0 || start > text.size()) return {};
  return text.substr(start - 1, count);
}

// UTF-8 text as attribute text. XML 1.0 has no form for the other control
// characters: they become the code pages' replacement character, as a
// character outside the code page does.
std::string EscapeXml(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // An XML reader turns a raw tab or line break in an attribute into a space; as character
      // references they come back unchanged.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // Compared as unsigned, so that the bytes of multi-byte UTF-8 characters, all 0x80 or
        // above, pass through unchanged.
        out += static_cast<unsigned char>(c) < 0x20 ? kUnmappableChar : c;
        break;
    }
  }
  return out;
}

// Letters that every XML reader takes in a name, whichever edition of the
// name rules it follows, among the characters an ANSI name can hold.
bool IsNameLetter(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_') return true;
  // The multiplication sign 0xD7 and the division sign 0xF7 lie in the middle of this range of
  // letters.
  if (c >= 0xC0 && c <= 0xFF) return c != 0xD7 && c != 0xF7;
  switch (c) {
    // Letters of code page 1252 whose Unicode values lie above 0xFF, so the range test does not
    // reach them.
    case 0x0152: case 0x0153: case 0x0160: case 0x0161: case 0x0178: case 0x017D: case 0x017E: case 0x0192:
      return true;
    default:
      return false;
  }
}

bool IsNameChar(char16_t c) {
  // Digits, hyphen, point and middle dot may follow in an XML name but not begin it.
  return IsNameLetter(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' || c == 0xB7;
}

// A name without a colon, so that namespace-aware readers take it too.
bool IsXmlName(std::string_view ansiName) {
  // Checked as wide text because the letter tests work on Unicode values. "Nr-2" passes; "2nd"
  // fails at its first character and "Unit Price" at the blank.
  const std::u16string name = AnsiToWide(ansiName);
  if (name.empty() || !IsNameLetter(name[0])) return false;
  for (const char16_t c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// The literal between `fieldtype="` and `" />`; Guid columns never get here.
std::string TypeText(int32_t type, int32_t size) {
  switch (type) {
    case kColumnString:
    case kColumnWideString:
      // The text closes the fieldtype attribute itself and opens a second one, whose closing quote
      // comes from the caller: size 20 ends up as fieldtype="string" WIDTH="20" />.
      return "string\" WIDTH=\"" + std::to_string(size);
    case kColumnEnum: return "string\" WIDTH=\"40";
    case kColumnSmallInt:
    case kColumnByte: return "i2";
    case kColumnRecordId:
    case kColumnLink:
    case kColumnLongInt: return "i4";
    case kColumnHugeInt: return "i8";
    case kColumnFloat: return "r8";
    case kColumnBoolean: return "boolean";
    case kColumnDate: return "date";
    case kColumnTime: return "time";
    case kColumnTimeStamp: return "dateTime";
    case kColumnMemo:
    case kColumnWideMemo: return "bin.hex\" SUBTYPE=\"Text";
    case kColumnBlob: return "bin.hex\" SUBTYPE=\"Binary";
    default: return {};
  }
}

// The value text of one column, unescaped UTF-8.
std::string ValueText(int32_t type, const std::u16string& value) {
  // Two steps: the types here handle an empty value in their own way, while the types left over
  // share the test for empty below.
  switch (type) {
    case kColumnString:
    case kColumnMemo:
    case kColumnEnum:
    case kColumnWideString:
    case kColumnWideMemo:
      return WideToUtf8(value);
    case kColumnSmallInt:
    case kColumnByte:
    case kColumnRecordId:
    case kColumnLongInt:
    case kColumnHugeInt:
      return WideToAnsi(value);
    case kColumnFloat: {
      std::string text = WideToAnsi(value);
      const size_t comma = text.find(',');
      if (comma != std::string::npos) text[comma] = '.';
      return text;
    }
    case kColumnBoolean:
      // The first letter alone decides, and it must be a capital T; an empty value becomes FALSE.
      return !value.empty() && value[0] == u'T' ? "TRUE" : "FALSE";
    default:
      break;
  }
  // Without this an empty time would be written as ":00000".
  if (value.empty()) return {};
  const std::string text = WideToAnsi(value);
  switch (type) {
    case kColumnDate:  // dd.mm.yyyy
      // Picks year, month and day by position, so dd.mm.yyyy becomes yyyymmdd.
      return std::string(Copy(text, 7, 4)) + std::string(Copy(text, 4, 2)) + std::string(Copy(text, 1, 2));
    case kColumnTime:
      return text + ":00000";
    case kColumnTimeStamp:  // dd.mm.yyyy hh:nn:ss.zzz
      // Position 12 holds hh:nn:ss and position 21 the milliseconds. The point between them is
      // left out, which gives yyyymmddThh:nn:sszzz.
      return std::string(Copy(text, 7, 4)) + std::string(Copy(text, 4, 2)) + std::string(Copy(text, 1, 2)) + "T" +
             std::string(Copy(text, 12, 8)) + std::string(Copy(text, 21, 3));
    default:
      return {};
  }
}

}  // namespace

TXmlTable::TXmlTable() = default;

// The handle member closes the file, but neither pending_ nor the closing tags are written here;
// Close has to come first to finish a packet.
TXmlTable::~TXmlTable() = default;

int32_t TXmlTable::GetSize() {
  // Bytes still waiting in pending_ count as well, so the figure grows with each record and not in
  // jumps of a chunk.
  return static_cast<int32_t>(WriteMode ? written_ + static_cast<int64_t>(pending_.size()) : readSize_);
}

int32_t TXmlTable::GetPosition() {
  return static_cast<int32_t>(WriteMode ? written_ + static_cast<int64_t>(pending_.size()) : 0);
}

void TXmlTable::Open() {
  FileName = DefaultExtension(FileName, ".xml");
  if (WriteMode) {
    // Each ROW carries RowState, and an element may not have the same attribute twice; so that
    // name is taken from the start, and a repeated column name fails at the insert. Case matters,
    // as it does in XML: "Name" and "name" can stand side by side.
    std::unordered_set<std::string> seen{"RowState"};
    for (size_t i = 0; i < FieldNames.size(); ++i) {
      // Guid columns are not written, so their names need not be valid.
      if (i < FieldTypes.size() && FieldTypes[i] == kColumnGuid) continue;
      const std::string& name = FieldNames[i];
      if (!IsXmlName(name) || !seen.insert(name).second) {
        throw ETable("Column name \"" + name + "\" cannot be written as an XML attribute name",
                     kMsgInvalidIdentifier);
      }
    }
  }
  const platform::FileHandle handle = WriteMode ? platform::FileCreate(FileName)
                                                : platform::FileOpen(FileName, platform::kOpenRead |
                                                                                   platform::kShareDenyNone);
  if (handle == platform::kInvalidHandle) {
    throw EInOutError("Cannot open file \"" + FileName + "\": " + platform::SystemErrorMessage(platform::LastError()));
  }
  file_.Reset(handle);
  // Output left over from an earlier, failed use of the table must not get into the new file.
  pending_.clear();
  written_ = 0;
  readSize_ = WriteMode ? 0 : platform::FileSize(handle);
  // Post reads a value for each written column and would raise for one that was never set.
  if (wideValues_.size() < FieldNames.size()) wideValues_.resize(FieldNames.size());
  if (!WriteMode) return;
  std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<DATAPACKET Version=\"2.0\">\r\n"
      "  <METADATA>\r\n"
      "    <FIELDS>\r\n";
  for (size_t i = 0; i < FieldNames.size(); ++i) {
    // A column without an entry in the type list is treated as a string. Post makes the same
    // choice, so that FIELD and ROW agree.
    const int32_t type = i < FieldTypes.size() ? FieldTypes[i] : kColumnString;
    if (type == kColumnGuid) continue;
    const int32_t size = i < FieldSizes.size() ? FieldSizes[i] : 0;
    head += "      <FIELD attrname=\"" + EscapeXml(AnsiToUtf8(FieldNames[i])) + "\" fieldtype=\"" +
            TypeText(type, size) + "\" />\r\n";
  }
  head +=
      "    </FIELDS>\r\n"
      "  </METADATA>\r\n"
      "  <ROWDATA>\r\n";
  Write(head);
}

void TXmlTable::Post() {
  if (!WriteMode) throw ETable("Cannot post in non-writing mode");
  if (!file_.IsOpen()) throw EInOutError("File \"" + FileName + "\" is not open for writing");
  // The last quote is left open on purpose: each column first closes the one before it. With a
  // column A of value 1 the line grows from RowState="4 to RowState="4" A="1, and the end of the
  // line closes the last value.
  std::string line = "    <ROW RowState=\"4";
  std::u16string value;
  for (size_t i = 0; i < FieldNames.size(); ++i) {
    const int32_t type = i < FieldTypes.size() ? FieldTypes[i] : kColumnString;
    // Must skip the same columns as the FIELD list in Open, or a row would carry an attribute that
    // the head does not declare.
    if (type == kColumnGuid) continue;
    GetFieldValue(static_cast<int32_t>(i), value);
    line += "\" " + AnsiToUtf8(FieldNames[i]) + "=\"" + EscapeXml(ValueText(type, value));
  }
  line += "\" />\r\n";
  Write(line);
}

void TXmlTable::Close() {
  if (!file_.IsOpen()) return;
  // Closes the file even when one of the last writes raises; Discard relies on this to delete a
  // packet that is no longer open.
  struct TRelease {
    TExtFileHandle& file;
    ~TRelease() { file.Reset(); }
  } release{file_};
  if (!WriteMode) return;
  Write("  </ROWDATA>\r\n</DATAPACKET>\r\n");
  // Write alone flushes only from 8192 bytes on, so the tail would otherwise stay in memory.
  FlushOutput();
}

bool TXmlTable::Eof() { return WriteMode || readSize_ <= 0; }

void TXmlTable::GetFieldValue(int32_t index, std::u16string& value) {
  if (index < 0 || static_cast<size_t>(index) >= wideValues_.size()) {
    throw EvrPreconditionFailed("List index out of bounds (" + std::to_string(index) + ")");
  }
  value = wideValues_[static_cast<size_t>(index)];
}

void TXmlTable::SetFieldValue(int32_t index, std::u16string_view value) {
  if (index < 0) throw EvrPreconditionFailed("List index out of bounds (" + std::to_string(index) + ")");
  // Grows as needed, so columns may be set in any order; those skipped on the way stay empty. The
  // text is copied and not converted, so characters outside the ANSI code page survive.
  if (wideValues_.size() <= static_cast<size_t>(index)) wideValues_.resize(static_cast<size_t>(index) + 1);
  wideValues_[static_cast<size_t>(index)].assign(value);
}

void TXmlTable::Append() {
  if (!WriteMode) throw ETable("Must be in writing mode to append");
  if (wideValues_.size() < FieldNames.size()) wideValues_.resize(FieldNames.size());
  // Columns that the next record does not set must come out empty and not repeat the previous
  // record.
  for (std::u16string& value : wideValues_) value.clear();
}

void TXmlTable::Write(std::string_view text) {
  pending_ += text;
  // The chunk is a threshold and not a limit: with 8100 bytes waiting, a line of 200 makes one
  // write of 8300.
  if (pending_.size() >= kOutputChunk) FlushOutput();
}

void TXmlTable::FlushOutput() {
  if (pending_.empty()) return;
  const int64_t count = static_cast<int64_t>(pending_.size());
  // A short write is a failure as well. written_ and pending_ change only after success, so a
  // later flush writes the same bytes at the same offset again.
  if (platform::FileWrite(file_.Get(), pending_.data(), count, written_) != count) {
    throw EInOutError("Cannot write file \"" + FileName + "\"");
  }
  written_ += count;
  pending_.clear();
}

}  // namespace qlb
