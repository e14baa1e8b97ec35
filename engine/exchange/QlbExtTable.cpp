// The external-table base, the file-table lists and the delimited text file
// with its parser. The layout of the text file is at the top of QlbExtTable.h.
#include "exchange/QlbExtTable.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformFile.h"

namespace qlb {

namespace {

// Carries records between a delimited 8-bit text file and the tables' Values. When reading, the
// table's Next asks ReadLine for a record; the parser splits it by looking at one character,
// Current, which NextChar takes from a buffer that FillBuffer loads. When writing, SetFieldValue
// checks and converts a value, Post hands Values to WriteLine, and the bytes collect in the same
// kind of buffer until it is full or Close flushes the rest. A reading Open uses up the first
// record for the column names or their count, so First must come before Next.
constexpr char kCtrlZ = 26;

// Raises for a negative index and for one at or past `count`; with a count of 0 no index passes,
// which SetFieldValue uses to refuse negative ones.
void CheckIndex(int32_t index, size_t count) {
  if (index < 0 || static_cast<size_t>(index) >= count) {
    throw EvrPreconditionFailed("List index out of bounds (" + std::to_string(index) + ")");
  }
}

// True when the last part of the name has a dot (an extension, even an empty one).
bool HasExtension(const std::string& name) {
  // Searches from the end, so that a dot in a folder name does not count: "a.b/list" meets the
  // slash first and has no extension, while "list." has one.
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '.') return true;
    if (c == '/' || c == '\\' || c == ':') return false;
  }
  return false;
}

}  // namespace

std::string DefaultExtension(const std::string& name, std::string_view extension) {
  if (HasExtension(name)) return name;
  return name + std::string(extension);
}

std::string ExchangeFloatText(std::string_view display, double value) {
  // "12,50" for 12.5 becomes "12.50", reads back equal and is kept with its scale. "0,33" for one
  // third reads back as another number, and "1.234,50" turns into "1.234.50", which from_chars
  // does not read to its end; both give way to the text of to_chars.
  std::string text(TrimBlanksAndControls(display));
  if (const size_t comma = text.find(','); comma != std::string::npos) text[comma] = '.';
  double read = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size() && read == value) return text;
  // The shortest round-trip form of a double needs far fewer than 64 characters, so the display
  // text returned on failure is a fallback.
  char buffer[64];
  const auto [out, failed] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return failed == std::errc() ? std::string(buffer, out) : text;
}

size_t UnmappableLetters(std::u16string_view text, bool oem) {
  size_t count = 0;
  for (const char16_t c : text) {
    // The converters return this character for a letter they cannot map, so one that really stands
    // in the text would be counted as lost.
    if (c == kUnmappableChar) continue;
    // OEM text goes by way of ANSI, out and back in.
    if (WideCharToAnsi(c) == kUnmappableChar || (oem && WideCharToOem(c) == kUnmappableChar)) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// TExternalTable, TFileTable

void TExternalTable::SetFileName(const std::string& name) { FileName = name; }

// Closing comes first because a writing Close may still put buffered output into the file.
// WriteMode guards the source of an import from being deleted.
void TExternalTable::Discard() {
  try {
    Close();
  } catch (...) {
    // The file goes anyway; the export's own failure is the one reported.
  }
  if (WriteMode && !FileName.empty()) platform::DeleteFile(FileName);
}

int32_t TFileTable::GetFieldCount() { return static_cast<int32_t>(FieldNames.size()); }

void TFileTable::GetFieldName(int32_t index, std::string& name) {
  CheckIndex(index, FieldNames.size());
  name = FieldNames[index];
}

int32_t TFileTable::GetFieldType(int32_t index) {
  // The types have their own length: a text file opened for reading fills FieldNames alone, so
  // asking for a type there raises although the column exists.
  CheckIndex(index, FieldTypes.size());
  return FieldTypes[index];
}

int32_t TFileTable::GetFieldSize(int32_t index) {
  CheckIndex(index, FieldSizes.size());
  return FieldSizes[index];
}

void TFileTable::GetFieldValue(int32_t index, std::u16string& value) {
  CheckIndex(index, Values.size());
  value = AnsiToWide(Values[index]);
}

void TFileTable::SetFieldValue(int32_t index, std::u16string_view value) {
  // Only a negative index is an error here; one past the end makes the list grow instead.
  if (index < 0) CheckIndex(index, 0);
  if (Values.size() <= static_cast<size_t>(index)) Values.resize(static_cast<size_t>(index) + 1);
  Values[index] = WideToAnsi(value);
}

void TFileTable::Append() {
  if (!WriteMode) throw ETable("Must be in writing mode to append");
  const size_t count = FieldNames.size();
  // One value per column must exist before Post, or a record whose last columns were never set
  // would come out with too few separators.
  if (Values.size() < count) Values.resize(count);
  for (size_t i = 0; i < count; ++i) Values[i].clear();
}

void TFileTable::AddField(const std::string& name, int32_t type, int32_t size) {
  // The three lists grow together, so that one index describes the same column in each.
  FieldNames.push_back(name);
  FieldTypes.push_back(type);
  FieldSizes.push_back(size);
}

// ---------------------------------------------------------------------------
// TExtFileHandle

void TExtFileHandle::Reset(platform::FileHandle handle) {
  // Closes the handle held so far before taking the new one. Without an argument it leaves the
  // invalid handle, so a second Reset or the destructor closes nothing twice.
  if (handle_ != platform::kInvalidHandle) platform::FileClose(handle_);
  handle_ = handle;
}

// ---------------------------------------------------------------------------
// TTextFileParser

TTextFileParser::TTextFileParser(uint16_t mode) : mode_(mode) {}

// The members close the file and free the buffer, but do not write pending output; Close has to
// run before this for a written file.
TTextFileParser::~TTextFileParser() = default;

void TTextFileParser::SetSeparator(char separator) {
  // Current is 0 at the end of the data, so a separator of 0 could not be told from it.
  if (separator == 0) throw ETextFileParser("Null-character is not allowed as a separator");
  separator_ = separator;
}

void TTextFileParser::Open() {
  const bool writing = mode_ == kModeWrite;
  const platform::FileHandle handle =
      writing ? platform::FileCreate(fileName_)
              : platform::FileOpen(fileName_, platform::kOpenRead | platform::kShareDenyNone);
  if (handle == platform::kInvalidHandle) {
    throw EInOutError("Cannot open file \"" + fileName_ + "\": " + platform::SystemErrorMessage(platform::LastError()));
  }
  file_.Reset(handle);
  buffer_ = std::make_unique<char[]>(kBufferSize);
  // Rewind comes through here too, so the reading state starts over. EndOfData is not reset; it
  // keeps its old value until the next ReadLine.
  bufferFill_ = 0;
  bufferPos_ = 0;
  bufferOffset_ = 0;
  taken_ = 0;
  atEnd_ = false;
  failedAt_ = -1;
  retryRead_ = false;
  breaks_ = 0;
  recordLine_ = 0;
  // NextChar counts a line break when it leaves a CR or LF. One left in Current from before a
  // Rewind would shift the line numbers by one.
  Current = 0;
  // Loads the look-ahead that ReadLine expects. An empty file leaves Current at 0, and the first
  // ReadLine then reports the end.
  if (!writing) NextChar();
}

void TTextFileParser::Close() {
  if (!file_.IsOpen()) return;
  // The handle and the buffer go even when the last write fails.
  struct TRelease {
    TTextFileParser& parser;
    ~TRelease() {
      parser.file_.Reset();
      parser.buffer_.reset();
    }
  } release{*this};
  // If this throws, the release above still runs during unwinding, and a repeated Close finds no
  // open file and returns.
  if (mode_ == kModeWrite) FlushBuffer();
}

void TTextFileParser::Rewind() {
  // Reopening a written file would truncate what was written.
  if (mode_ == kModeWrite) throw EInOutError("File \"" + fileName_ + "\" is not open for reading");
  Close();
  Open();
}

int64_t TTextFileParser::FileSize() const {
  return file_.IsOpen() ? platform::FileSize(file_.Get()) : 0;
}

int64_t TTextFileParser::ReadBlock(char* buffer, int64_t count, int64_t offset) {
  return platform::FileRead(file_.Get(), buffer, count, offset);
}

void TTextFileParser::FillBuffer() {
  if (!buffer_) throw EInOutError("File \"" + fileName_ + "\" is not open");
  // The byte after the buffered ones. A failed read changes neither term, so the next attempt asks
  // for the same offset, which is how failedAt_ recognizes a second failure there.
  const int64_t offset = bufferOffset_ + bufferFill_;
  const int64_t count = ReadBlock(buffer_.get(), kBufferSize, offset);
  if (count < 0 || count > kBufferSize) {
    // A device that fails again where it failed before would deliver one
    // broken record after another: the data ends in an error instead.
    if (failedAt_ == offset) throw ETable(FormatEngineMessage(kMsgFileReadError, fileName_), kMsgFileReadError);
    failedAt_ = offset;
    retryRead_ = true;
    throw EInOutError("Cannot read file \"" + fileName_ + "\"");
  }
  retryRead_ = false;
  bufferOffset_ = offset;
  bufferFill_ = static_cast<int32_t>(count);
  bufferPos_ = 0;
  if (count == 0) atEnd_ = true;
}

// Moves Current one character on. Breaks inside quoted values are counted as well, so RecordLine
// gives the line in the file and not the record's number. For "a", CR, LF, "b" the count rises
// once, when "b" replaces the LF.
void TTextFileParser::NextChar() {
  if (!atEnd_ && bufferPos_ >= bufferFill_) FillBuffer();
  if (atEnd_) {
    Current = 0;
    return;
  }
  const char c = buffer_[bufferPos_++];
  // CR LF is one break, counted at its LF; a lone CR or LF is one too.
  if (Current == '\n' || (Current == '\r' && c != '\n')) ++breaks_;
  ++taken_;
  if (c == kCtrlZ) {
    // The end is sticky: bytes after the Ctrl-Z are not taken, and further calls leave Current at
    // 0.
    atEnd_ = true;
    Current = 0;
  } else {
    // A NUL byte must not reach Current, where 0 means that no data is left.
    Current = c == 0 ? ' ' : c;
  }
}

void TTextFileParser::ReadLine(std::vector<std::string>& values) {
  values.clear();
  // Current was taken before the failed read; the next record starts after it.
  if (retryRead_) NextChar();
  if (Current == 0) {
    EndOfData = 1;
    return;
  }
  EndOfData = 0;
  recordLine_ = breaks_ + 1;
  // An ETable ends the import and goes on to the caller. A first read failure becomes EndOfData -1
  // instead; the fields finished before it stay in `values`, the one being read is lost.
  try {
    ReadRecord(values);
  } catch (const ETable&) {
    throw;
  } catch (const std::exception&) {
    EndOfData = -1;
  }
}

void TTextFileParser::ReadRecord(std::vector<std::string>& values) {
  std::string value;
  ReadField(value);
  values.push_back(std::move(value));
  // A separator promises another field, even an empty one: "a;b;" gives three values. An empty
  // line gives a single empty value.
  while (Current != 0 && Current == separator_) {
    NextChar();
    // The string was moved from, so its content is unspecified until it is cleared.
    value.clear();
    ReadField(value);
    values.push_back(std::move(value));
  }
  // Takes CR LF, a lone CR or a lone LF as one record end. Current then holds the next record's
  // first character or 0, so a line break at the end of the file adds no empty record.
  if (Current == '\r') NextChar();
  if (Current == '\n') NextChar();
}

void TTextFileParser::ReadField(std::string& value) {
  // The quote counts only as the very first character. After a leading blank the field is read as
  // unquoted and its quotes stay in the value.
  if (quote_ != 0 && Current == quote_) {
    ReadQuoted(value);
  } else {
    ReadUnquoted(value);
  }
  // Text between a closing quote and the next separator is dropped.
  while (Current != 0 && Current != '\r' && Current != '\n' && Current != separator_) NextChar();
  // Converted after splitting, so that separators and quotes are compared as the bytes in the
  // file.
  if (oem_) value = OemToAnsi(value);
}

void TTextFileParser::ReadUnquoted(std::string& value) {
  while (Current != 0 && Current != separator_ && Current != '\r' && Current != '\n') {
    value += Current;
    NextChar();
  }
  // Compared as unsigned: where char is signed, letters above 127 would be negative and be trimmed
  // as blanks.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  size_t first = 0;
  while (first < value.size() && blank(value[first])) ++first;
  size_t last = value.size();
  while (last > first && blank(value[last - 1])) --last;
  // For a value of blanks alone `first` has reached the size, which substr accepts and answers
  // with an empty string. Quoted values do not pass here and keep their blanks.
  value = value.substr(first, last - first);
}

void TTextFileParser::ReadQuoted(std::string& value) {
  NextChar();
  for (;;) {
    if (Current == 0) {
      // Taking the rest of the file as one value would hide every record in it.
      throw ETable(FormatEngineMessage(kMsgFileReadError, fileName_) + ": a quoted value is not closed",
                   kMsgFileReadError);
    }
    // One character further decides: a second quote stands for one quote in the value, anything
    // else means the first one closed it. Thus "a""b" yields a"b, and Current is left behind the
    // closing quote.
    if (Current == quote_) {
      NextChar();
      if (Current != quote_) return;
    }
    value += Current;
    NextChar();
  }
}

void TTextFileParser::WriteLine(const std::vector<std::string>& values) {
  std::string line;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += separator_;
    const std::string& value = values[i];
    // The separator alone marks an empty value. The values a, nothing and b"c are written as
    // "a";;"b""c".
    if (value.empty()) continue;
    if (quote_ == 0) {
      line += value;
      continue;
    }
    line += quote_;
    for (const char c : value) {
      if (c == quote_) line += quote_;
      line += c;
    }
    line += quote_;
  }
  line += "\r\n";
  WriteBytes(line);
}

void TTextFileParser::WriteBytes(std::string_view bytes) {
  if (mode_ != kModeWrite || !buffer_) throw EInOutError("File \"" + fileName_ + "\" is not open for writing");
  // A record may cross buffers: 10000 bytes into an empty one copy 8192, flush, and leave 1808
  // waiting. After a failed flush the buffer is still full, so the next call copies nothing at
  // first and tries that flush again.
  while (!bytes.empty()) {
    const size_t room = static_cast<size_t>(kBufferSize - bufferFill_);
    const size_t part = bytes.size() < room ? bytes.size() : room;
    std::copy_n(bytes.data(), part, buffer_.get() + bufferFill_);
    bufferFill_ += static_cast<int32_t>(part);
    bytes.remove_prefix(part);
    if (bufferFill_ == kBufferSize) FlushBuffer();
  }
}

void TTextFileParser::FlushBuffer() {
  if (bufferFill_ == 0) return;
  const int64_t written = platform::FileWrite(file_.Get(), buffer_.get(), bufferFill_, bufferOffset_);
  // A short write counts as a failure. Offset and fill move on only after a full write, so a retry
  // repeats the same bytes at the same place.
  if (written != bufferFill_) throw EInOutError("Cannot write file \"" + fileName_ + "\"");
  bufferOffset_ += bufferFill_;
  bufferFill_ = 0;
}

// ---------------------------------------------------------------------------
// TPlainTextTable

TPlainTextTable::TPlainTextTable() = default;

TPlainTextTable::~TPlainTextTable() {
  if (!parser_) return;
  try {
    // The parser's own destructor would drop the last partial buffer, so a written table that was
    // not closed is completed here.
    parser_->Close();
  } catch (const std::exception&) {
    // A destructor cannot report; Close reports to callers that ask.
  }
}

std::unique_ptr<TTextFileParser> TPlainTextTable::MakeParser(uint16_t mode) {
  return std::make_unique<TTextFileParser>(mode);
}

int32_t TPlainTextTable::GetSize() {
  // Whole buffers keep the size of large files within 32 bits. A file of 20000 bytes gives 2, and
  // one below 8192 bytes gives 0, so a caller cannot divide by it unchecked.
  return parser_ ? static_cast<int32_t>(parser_->FileSize() / TTextFileParser::kBufferSize) : 0;
}

int32_t TPlainTextTable::GetPosition() {
  return parser_ ? static_cast<int32_t>(parser_->BytesTaken() / TTextFileParser::kBufferSize) : 0;
}

// Both checks come before the value is stored, so a refused value leaves the current record as it
// was. The column name is looked up for the error text alone and is empty for an index without a
// column.
void TPlainTextTable::SetFieldValue(int32_t index, std::u16string_view value) {
  const auto name = [&] {
    return index >= 0 && static_cast<size_t>(index) < FieldNames.size() ? FieldNames[index] : std::string();
  };
  if (const size_t lost = UnmappableLetters(value, Oem); lost > 0) {
    throw ETable("Column \"" + name() + "\": " + std::to_string(lost) + (lost == 1 ? " letter" : " letters") +
                     " without a form in code page " + (Oem ? "850" : "1252"),
                 kMsgFileWriteError);
  }
  // A reader takes character 0 as a blank and character 26 as the end of
  // the data.
  if (value.find_first_of(std::u16string_view(u"\0\x1A", 2)) != std::u16string_view::npos) {
    throw ETable("Column \"" + name() + "\": character 0 or 26, which a text file cannot hold", kMsgFileWriteError);
  }
  TFileTable::SetFieldValue(index, value);
  // The base has padded Values up to `index`, so the element exists; it holds ANSI and is replaced
  // by its OEM form.
  if (Oem) Values[index] = AnsiToOem(Values[index]);
}

std::string TPlainTextTable::RecordPlace() {
  return parser_ ? "Zeile " + std::to_string(parser_->RecordLine()) : std::string();
}

void TPlainTextTable::Open() {
  parser_ = MakeParser(WriteMode ? TTextFileParser::kModeWrite : TTextFileParser::kModeRead);
  // The completed name is stored back, so that Discard deletes the file that was really created.
  FileName = DefaultExtension(FileName, ".txt");
  parser_->SetFileName(FileName);
  parser_->SetQuote(Quote);
  // Raises for a separator of 0 while the file is still untouched; after parser_->Open an existing
  // file would already be truncated.
  parser_->SetSeparator(Separator);
  parser_->SetOem(Oem);
  parser_->Open();
  if (WriteMode) {
    if (ColumnNames) {
      for (size_t i = 0; i < FieldNames.size(); ++i) {
        // The names go through the same checks and conversion as data, so a name outside the code
        // page raises here. They stay in Values after Post until Append clears them for the first
        // record.
        SetFieldValue(static_cast<int32_t>(i), AnsiToWide(FieldNames[i]));
      }
      Post();
    }
    return;
  }
  // This record gives the names or, without a header, just their number: three fields become
  // Column1 to Column3. It is not kept as data; First goes back to the beginning for it.
  std::vector<std::string> first;
  parser_->ReadLine(first);
  if (ColumnNames) {
    FieldNames = std::move(first);
  } else {
    FieldNames.clear();
    for (size_t i = 1; i <= first.size(); ++i) FieldNames.push_back("Column" + std::to_string(i));
  }
}

void TPlainTextTable::Close() {
  if (!parser_) return;
  // Taken out of the member first, so that the table counts as closed even when the last write
  // raises.
  const std::unique_ptr<TTextFileParser> parser = std::move(parser_);
  parser->Close();
}

void TPlainTextTable::First() {
  if (!parser_) throw ETable("The text file is not open");
  parser_->Rewind();
  // The header is read as a record and not as a line, since a quoted column name may contain line
  // breaks.
  if (ColumnNames) {
    std::vector<std::string> header;
    parser_->ReadLine(header);
  }
  ReadDataRecord();
}

void TPlainTextTable::Next() {
  if (!parser_) throw ETable("The text file is not open");
  ReadDataRecord();
}

void TPlainTextTable::ReadDataRecord() {
  parser_->ReadLine(Values);
  // A short record is filled up with empty values; a longer one keeps its surplus. At the end of
  // the data this gives a record of empty values too, so Eof has to be asked before they are used.
  if (Values.size() < FieldNames.size()) Values.resize(FieldNames.size());
}

void TPlainTextTable::Post() {
  if (!parser_) throw ETable("The text file is not open");
  parser_->WriteLine(Values);
}

// EndOfData -1 is not the end: it marks one broken record, and Next reads on after it.
bool TPlainTextTable::Eof() { return !parser_ || parser_->EndOfData == 1; }

}  // namespace qlb
