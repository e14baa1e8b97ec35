// External tables: the files that are not engine tables and that the engine
// API's import and export entries copy records through, one record at a time,
// with every value as wide text. This module holds the interface, the base of
// the file kinds that keep a record as a list of 8-bit values, the delimited
// text file with its character-level parser, and the XML data packet (written
// only, in QlbExtTable_xml.cpp). The dBase and engine-table kinds build on the
// interface elsewhere. Calls the platform's files and the fixed code pages.
//
// The delimited text file, as written: 8-bit text (ANSI, or OEM code page 850
// when asked), one record a line, values in column order with one separator
// between neighbours and CR LF after the last. An empty value is nothing; any
// other value is quoted (when the quote is not #0) with each quote character
// doubled; nothing else is escaped, so a quoted value may hold separators and
// line breaks. A reader ends a record at CR, CR LF or LF outside quotes; a
// NUL byte reads as a space and a Ctrl-Z byte (26) ends the data.
//
// The XML data packet, as written: UTF-8 text, CR LF after every line:
//   <?xml version="1.0" encoding="UTF-8" standalone="yes"?>
//   <DATAPACKET Version="2.0">
//     <METADATA>
//       <FIELDS>
//         <FIELD attrname="name" fieldtype="type" />      one per column
//       </FIELDS>
//     </METADATA>
//     <ROWDATA>
//       <ROW RowState="4" name="value" ... />             one per record
//     </ROWDATA>
//   </DATAPACKET>
// Guid columns are left out. Names and values are escaped as XML attribute
// text (&amp; &lt; &gt; &quot;, tab, LF and CR as character references); the
// other control characters, which XML 1.0 cannot hold, are written as "?".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbErrors.h"
#include "platform/PlatformFile.h"

namespace qlb {

// A failure of an external table. ErrorCode is 0 for the checks of the table
// itself, otherwise the positive engine message number of the cause (for
// example 2 for a text file whose data cannot be read to the end).
class ETable : public EvrException {
 public:
  explicit ETable(const std::string& message, int16_t errorCode = 0)
      : EvrException(message), ErrorCode(errorCode) {}

  int16_t ErrorCode;
};

// A bad option of the delimited-text parser.
class ETextFileParser : public EvrException {
 public:
  using EvrException::EvrException;
};

// The name, or the name with `extension` (".txt") when its last part has no dot.
std::string DefaultExtension(const std::string& name, std::string_view extension);

// A Float value as an exchange file carries it: its display text when that
// reads back to the same number (a money column keeps its scale), else the
// shortest text that does.
std::string ExchangeFloatText(std::string_view display, double value);

// The letters of the text that the file's 8-bit code page (ANSI, or OEM code
// page 850, which is reached by way of ANSI) has no form for.
size_t UnmappableLetters(std::u16string_view text, bool oem);

// The record-at-a-time interface. Column indexes are 0-based; values travel as
// wide text in both directions. The creator sets WriteMode before Open.
class TExternalTable {
 public:
  TExternalTable() = default;
  virtual ~TExternalTable() = default;
  TExternalTable(const TExternalTable&) = delete;
  TExternalTable& operator=(const TExternalTable&) = delete;

  virtual void SetFileName(const std::string& name);
  virtual int32_t GetFieldCount() = 0;
  virtual void GetFieldName(int32_t index, std::string& name) = 0;
  virtual int32_t GetFieldType(int32_t index) = 0;
  virtual int32_t GetFieldSize(int32_t index) = 0;
  // Total and position for an import's progress, in the same unit.
  virtual int32_t GetSize() = 0;
  virtual int32_t GetPosition() = 0;
  virtual void GetFieldValue(int32_t index, std::u16string& value) = 0;
  virtual void SetFieldValue(int32_t index, std::u16string_view value) = 0;
  // Opens the file for reading, or creates it for writing.
  virtual void Open() = 0;
  virtual void Close() = 0;
  // After a writing Open whose export failed: closes without raising and
  // removes what Open made, so that no half-written file stays behind.
  virtual void Discard();
  virtual void First() = 0;
  virtual void Next() = 0;
  // Starts a new record with every value empty (writing).
  virtual void Append() = 0;
  virtual void Post() = 0;
  // Called by the export loop after every 100 records.
  virtual void Flush() = 0;
  // Reading has passed the last record.
  virtual bool Eof() = 0;
  // Declares a column before a writing Open.
  virtual void AddField(const std::string& name, int32_t type, int32_t size) = 0;

  // A file kind without NULL writes an empty value for it, and an import
  // reads an empty value as NULL where the column has no empty value of its
  // own; a kind that keeps NULL (the engine table) tells it apart itself.
  virtual bool KeepsNull() const { return false; }
  virtual void SetFieldNull(int32_t index) { SetFieldValue(index, u""); }
  // After GetFieldValue of the column: whether its value was NULL.
  virtual bool FieldIsNull(int32_t /*index*/, std::u16string_view value) { return value.empty(); }
  // Blob bytes travel only where the file holds them (the engine-table kind).
  virtual bool HoldsBytes() const { return false; }
  virtual void GetFieldBytes(int32_t /*index*/, std::string& bytes) { bytes.clear(); }
  virtual void SetFieldBytes(int32_t /*index*/, std::string_view /*bytes*/) {}
  // Where the current record stands, for an import's error ("Zeile 5").
  virtual std::string RecordPlace() { return {}; }

  std::string FileName;  // ANSI
  bool WriteMode = false;
};

// The base of the text and XML tables: columns as three parallel lists and the
// current record as 8-bit ANSI values. A table that is read has names but no
// types or sizes.
class TFileTable : public TExternalTable {
 public:
  int32_t GetFieldCount() override;
  // An index outside the lists raises EvrPreconditionFailed.
  void GetFieldName(int32_t index, std::string& name) override;
  int32_t GetFieldType(int32_t index) override;
  int32_t GetFieldSize(int32_t index) override;
  void GetFieldValue(int32_t index, std::u16string& value) override;
  // Pads the values with empty ones up to `index`, then stores the value as ANSI.
  void SetFieldValue(int32_t index, std::u16string_view value) override;
  // Raises ETable "Must be in writing mode to append" on a table that is read.
  void Append() override;
  void AddField(const std::string& name, int32_t type, int32_t size) override;

  std::vector<std::string> FieldNames;
  std::vector<int32_t> FieldTypes;
  std::vector<int32_t> FieldSizes;
  std::vector<std::string> Values;
};

// An operating-system file handle closed when its holder goes.
class TExtFileHandle {
 public:
  TExtFileHandle() = default;
  ~TExtFileHandle() { Reset(); }
  TExtFileHandle(const TExtFileHandle&) = delete;
  TExtFileHandle& operator=(const TExtFileHandle&) = delete;

  platform::FileHandle Get() const { return handle_; }
  bool IsOpen() const { return handle_ != platform::kInvalidHandle; }
  void Reset(platform::FileHandle handle = platform::kInvalidHandle);

 private:
  platform::FileHandle handle_ = platform::kInvalidHandle;
};

// The character-level reader and writer of one delimited text file, through
// an 8192-byte buffer and one character of look-ahead (Current).
class TTextFileParser {
 public:
  static constexpr int32_t kBufferSize = 8192;
  static constexpr uint16_t kModeRead = 0;
  static constexpr uint16_t kModeWrite = 0xFFFF;

  explicit TTextFileParser(uint16_t mode);
  virtual ~TTextFileParser();
  TTextFileParser(const TTextFileParser&) = delete;
  TTextFileParser& operator=(const TTextFileParser&) = delete;

  void SetFileName(const std::string& name) { fileName_ = name; }
  void SetQuote(char quote) { quote_ = quote; }
  // Raises ETextFileParser "Null-character is not allowed as a separator" for #0.
  void SetSeparator(char separator);
  void SetOem(bool oem) { oem_ = oem; }

  // Reading: opens the file and reads the first character. Writing: creates
  // or truncates it. A file that cannot be opened raises EInOutError.
  void Open();
  // Writes what is pending (writing) and closes; EInOutError when that fails.
  void Close();
  // Reading from the beginning again: closes, reopens, reads the first
  // character. A file being written raises EInOutError and stays as it is.
  void Rewind();

  // Reads one record into `values`. No data left: EndOfData 1. A record read:
  // EndOfData 0. A read failure inside the record: EndOfData -1, `values`
  // keeps what was read, and reading goes on where it stopped; a second
  // failure at the same position raises ETable with code 2. A quote still
  // open at the end of the data raises ETable with code 2.
  void ReadLine(std::vector<std::string>& values);
  // Writes one record (values already in the file's character set).
  void WriteLine(const std::vector<std::string>& values);

  // Size of the file and the number of bytes taken from it so far.
  int64_t FileSize() const;
  int64_t BytesTaken() const { return taken_; }
  // The line (from 1) on which the record last read by ReadLine began.
  int64_t RecordLine() const { return recordLine_; }

  char Current = 0;     // look-ahead; #0 when no data is left
  int32_t EndOfData = 0;

 protected:
  // One read of the file at `offset`; the bytes read, 0 at the end, -1 on a
  // failure. Tests replace it to make a device fail.
  virtual int64_t ReadBlock(char* buffer, int64_t count, int64_t offset);

 private:
  void NextChar();
  void ReadRecord(std::vector<std::string>& values);
  void ReadField(std::string& value);
  void ReadQuoted(std::string& value);
  void ReadUnquoted(std::string& value);
  void FillBuffer();
  void WriteBytes(std::string_view bytes);
  void FlushBuffer();

  uint16_t mode_;
  std::string fileName_;
  char separator_ = ';';
  char quote_ = '"';
  bool oem_ = false;
  TExtFileHandle file_;
  std::unique_ptr<char[]> buffer_;  // between Open and Close
  int32_t bufferFill_ = 0;          // bytes in the buffer
  int32_t bufferPos_ = 0;           // next byte to take (reading)
  int64_t bufferOffset_ = 0;        // file offset of buffer byte 0
  int64_t taken_ = 0;               // bytes taken from the file (reading)
  bool atEnd_ = false;              // end of the file or a Ctrl-Z seen
  int64_t failedAt_ = -1;           // file offset of the last failed read
  bool retryRead_ = false;          // the last read failed; the next record tries it again
  int64_t breaks_ = 0;              // line breaks before Current
  int64_t recordLine_ = 0;
};

// A delimited text file as an external table.
class TPlainTextTable : public TFileTable {
 public:
  TPlainTextTable();
  ~TPlainTextTable() override;

  // GetSize and GetPosition count whole 8192-byte buffers.
  int32_t GetSize() override;
  int32_t GetPosition() override;
  // As TFileTable's, then converted ANSI to OEM when Oem is set. A letter
  // that the file's code page has no form for, or character 0 or 26, raises
  // ETable (code 3) naming the column: it would come back as another one.
  void SetFieldValue(int32_t index, std::u16string_view value) override;
  std::string RecordPlace() override;
  void Open() override;
  void Close() override;
  void First() override;
  void Next() override;
  void Post() override;
  void Flush() override {}
  bool Eof() override;

  bool Oem = false;          // values are OEM text in the file
  bool ColumnNames = false;  // the first record holds the column names
  char Quote = '"';
  char Separator = ';';

 protected:
  // Makes the parser for Open; tests give one whose reads fail.
  virtual std::unique_ptr<TTextFileParser> MakeParser(uint16_t mode);

 private:
  void ReadDataRecord();

  std::unique_ptr<TTextFileParser> parser_;
};

// The XML data packet export (write only).
class TXmlTable : public TFileTable {
 public:
  TXmlTable();
  ~TXmlTable() override;

  int32_t GetSize() override;
  int32_t GetPosition() override;
  // Checks every column name before the file is made (ETable with code 173
  // for a name that cannot be an XML attribute name).
  void Open() override;
  void Close() override;
  void First() override {}
  void Next() override {}
  // Raises ETable "Cannot post in non-writing mode" when not written.
  void Post() override;
  void Flush() override {}
  bool Eof() override;
  // The packet is UTF-8: values are kept as the wide text they are.
  void GetFieldValue(int32_t index, std::u16string& value) override;
  void SetFieldValue(int32_t index, std::u16string_view value) override;
  void Append() override;

 private:
  void Write(std::string_view text);
  void FlushOutput();

  TExtFileHandle file_;
  std::vector<std::u16string> wideValues_;
  std::string pending_;   // output not yet written
  int64_t written_ = 0;   // bytes written to the file
  int64_t readSize_ = 0;  // size of a file opened for reading
};

}  // namespace qlb
