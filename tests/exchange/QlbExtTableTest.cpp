// External tables: the delimited text file (reading rules, exact writer bytes,
// read failures, Python's csv module as a second reader and writer) and the
// XML data packet (a golden packet, escaping checked by xmllint and Python's
// xml.etree, names that cannot be attribute names).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "exchange/ExchangeTestSupport.h"
#include "TestTempDir.h"
#include "exchange/QlbExtTable.h"
#include "foundation/QlbCodePages.h"
#include "tables/QlbColumns.h"
#include "OracleSupport.h"

using namespace std::string_literals;

namespace qlb {
namespace {

using testing::kPython;
using testing::ReadBytes;
using testing::RunCommand;
using testing::WriteBytes;

using Record = std::vector<std::string>;

// Tests the two file formats behind the external-table calls: delimited text, read and written,
// and an XML data packet, written. The helpers follow the calls of a copy loop: writers add
// columns, Open, then Append, SetFieldValue and Post for each record, then Close; ReadText opens,
// walks from First to Eof and closes. Expected results are either literal bytes and records or the
// answer of an outside program. Python scripts exchange values with the tests as hex, so that
// separators, quotes and line breaks inside a value cannot disturb the exchange. Reader faults
// come from a parser subclass that makes a block read fail at a chosen offset.
constexpr const char* kXmlLint = "/usr/bin/xmllint";

// Two lowercase digits for each byte, so 0xE9 gives "e9". The casts matter where char is signed:
// the byte would otherwise be negative and index in front of the digit table.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Reverses Hex pair by pair; an odd digit at the end is ignored and an empty string gives an empty
// value.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Lines of "|"-separated hex values, as the Python helpers print them.
std::vector<Record> ParseHexRows(const std::string& output) {
  // "61||62" becomes {"a", "", "b"}. An empty line still gives a record with one empty value,
  // while the line feed after the last line adds no record.
  std::vector<Record> rows;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    Record row;
    size_t from = 0;
    // Leaves from the middle, after the push, so that the value behind the last bar is kept even
    // when it is empty.
    for (;;) {
      const size_t bar = line.find('|', from);
      row.push_back(Unhex(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from)));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    rows.push_back(row);
    start = end + 1;
  }
  return rows;
}

// Result of one complete read: the field names as they stood after Open, and the values converted
// to ANSI so that they compare with byte literals.
struct TTextRead {
  std::vector<std::string> Names;
  std::vector<Record> Records;
};

// Every record of a text file as the import walks it: First, values, Next.
TTextRead ReadText(TPlainTextTable& table) {
  TTextRead result;
  table.Open();
  result.Names = table.FieldNames;
  std::u16string value;
  // Bounds the loop, so a reader that never reports its end fails the comparison instead of
  // hanging the test.
  int guard = 0;
  for (table.First(); !table.Eof() && guard < 100000; table.Next(), ++guard) {
    Record record;
    for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
      table.GetFieldValue(i, value);
      record.push_back(WideToAnsi(value));
    }
    result.Records.push_back(record);
  }
  table.Close();
  return result;
}

// Sets the options before the table is opened and hands over to the overload above. A quote of
// '\0' turns quoting off.
TTextRead ReadText(const std::string& path, char quote = '"', bool columnNames = false, bool oem = false) {
  TPlainTextTable table;
  table.SetFileName(path);
  table.Quote = quote;
  table.ColumnNames = columnNames;
  table.Oem = oem;
  return ReadText(table);
}

// Writes records through the export's calls: Open, Append, SetFieldValue, Post, Close.
void WriteText(const std::string& path, const std::vector<std::string>& names, const std::vector<Record>& records,
               char quote = '"', bool columnNames = false, bool oem = false) {
  TPlainTextTable table;
  table.SetFileName(path);
  table.WriteMode = true;
  table.Quote = quote;
  table.ColumnNames = columnNames;
  table.Oem = oem;
  // The columns are added before Open; type and size are the same for each, as these tests look at
  // the values alone.
  for (const std::string& name : names) table.AddField(name, kColumnString, 40);
  table.Open();
  for (const Record& record : records) {
    table.Append();
    // The index may run past the columns that were added, which one case of the writer test uses
    // on purpose.
    for (size_t i = 0; i < record.size(); ++i) table.SetFieldValue(static_cast<int32_t>(i), AnsiToWide(record[i]));
    table.Post();
  }
  table.Close();
}

// ---------------------------------------------------------------------------
// Reading rules

struct TReadCase {
  // One input and what it must read as. Columns is the number of fields found in the first record,
  // and a quote of '\0' means that quote characters are ordinary text.
  const char* Name;
  std::string Bytes;
  char Quote;
  size_t Columns;
  std::vector<Record> Records;
};

TEST(PlainTextTableTest, ReadsRecordsByTheFormatRules) {
  // The first record fixes the field count: after "a;b;c" the line "d" is padded to three values,
  // and the h of "e;f;g;h" lies beyond GetFieldCount, so ReadText does not collect it. Two
  // literals need care: the s suffix keeps the text behind the embedded NUL, and the Ctrl-Z string
  // is split because the c and d that follow would otherwise be read as further digits of \x1A.
  const std::vector<TReadCase> cases = {
      {"empty middle value", "a;;b\r\n", '"', 3, {{"a", "", "b"}}},
      {"separator at the end", "a;b;\r\n", '"', 3, {{"a", "b", ""}}},
      {"doubled quote", "\"x\"\"y\"\r\n", '"', 1, {{"x\"y"}}},
      {"text after closing quote dropped", "\"abc\"def;g\r\n", '"', 2, {{"abc", "g"}}},
      {"unquoted trimmed, quoted kept", "  a b \t;\" a \"\r\n", '"', 2, {{"a b", " a "}}},
      {"quoted line break", "\"l1\r\nl2\";z\r\nnext;1\r\n", '"', 2, {{"l1\r\nl2", "z"}, {"next", "1"}}},
      {"empty line padded", "a;b\r\n\r\nc;d\r\n", '"', 2, {{"a", "b"}, {"", ""}, {"c", "d"}}},
      {"last line without CR LF", "a;b\r\nc;d", '"', 2, {{"a", "b"}, {"c", "d"}}},
      {"closing quote is the last byte", "a;\"b\"", '"', 2, {{"a", "b"}}},
      {"short padded, long keeps surplus", "a;b;c\r\nd\r\ne;f;g;h\r\n", '"', 3,
       {{"a", "b", "c"}, {"d", "", ""}, {"e", "f", "g"}}},
      {"LF-only lines", "a;1\nb;2\nc;3\n", '"', 2, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"LF-only, no LF at the end", "a\nb\nc", '"', 1, {{"a"}, {"b"}, {"c"}}},
      {"CR-only lines", "a;1\rb;2\r", '"', 2, {{"a", "1"}, {"b", "2"}}},
      {"mixed line ends", "a\r\nb\nc\rd", '"', 1, {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"LF-only with a quoted LF", "\"x\ny\";1\nz;2\n", '"', 2, {{"x\ny", "1"}, {"z", "2"}}},
      {"LF-only empty line", "a\n\nb\n", '"', 1, {{"a"}, {""}, {"b"}}},
      {"NUL reads as space", "a\0b;c\r\n"s, '"', 2, {{"a b", "c"}}},
      {"Ctrl-Z ends the data", "a;b\r\n\x1A"
                               "c;d\r\n",
       '"', 2, {{"a", "b"}}},
      {"empty quoted and four quotes", "\"\";\"\"\"\"\r\n", '"', 2, {{"", "\""}}},
      {"no quoting", "\"a\";b\r\n", '\0', 2, {{"\"a\"", "b"}}},
      {"first line empty gives one column", "\r\na;b\r\n", '"', 1, {{""}, {"a"}}},
      {"empty file", "", '"', 0, {}},
  };
  testing::TempDir dir;
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.File("case.txt");
    WriteBytes(path, c.Bytes);
    const TTextRead read = ReadText(path, c.Quote);
    ASSERT_EQ(read.Names.size(), c.Columns);
    // Without a header the fields are named from 1: Column1, Column2 and so on.
    for (size_t i = 0; i < read.Names.size(); ++i) EXPECT_EQ(read.Names[i], "Column" + std::to_string(i + 1));
    EXPECT_EQ(read.Records, c.Records);
  }
}

TEST(PlainTextTableTest, ColumnNamesComeFromTheFirstRecordAndFirstSkipsThem) {
  testing::TempDir dir;
  const std::string path = dir.File("names.txt");
  WriteBytes(path, "\"Name\";Qty\na;1\nb;2\n");
  TPlainTextTable table;
  table.SetFileName(path);
  table.ColumnNames = true;
  const TTextRead read = ReadText(table);
  EXPECT_EQ(read.Names, (std::vector<std::string>{"Name", "Qty"}));
  EXPECT_EQ(read.Records, (std::vector<Record>{{"a", "1"}, {"b", "2"}}));

  // A second pass after a rewind sees the same records.
  table.Open();
  table.First();
  std::u16string value;
  table.GetFieldValue(0, value);
  EXPECT_EQ(value, u"a");
  table.Next();
  table.Next();
  EXPECT_TRUE(table.Eof());
  // First after the end goes back to the first data record and passes over the header again; the 1
  // belongs to the record a;1.
  table.First();
  table.GetFieldValue(1, value);
  EXPECT_EQ(value, u"1");
  table.Close();
}

TEST(PlainTextTableTest, FileNameWithoutExtensionGetsTxt) {
  testing::TempDir dir;
  WriteBytes(dir.File("plain.txt"), "a\r\n");
  WriteBytes(dir.File("other.csv"), "b\r\n");
  EXPECT_EQ(ReadText(dir.File("plain")).Records, (std::vector<Record>{{"a"}}));
  EXPECT_EQ(ReadText(dir.File("other.csv")).Records, (std::vector<Record>{{"b"}}));
  // A dot in a folder name does not count as an extension, whereas a dot at the very end of the
  // name does and leaves it unchanged.
  EXPECT_EQ(DefaultExtension("a.b/name", ".txt"), "a.b/name.txt");
  EXPECT_EQ(DefaultExtension("a\\name.", ".txt"), "a\\name.");
}

TEST(PlainTextTableTest, OemFileReadsAsAnsi) {
  testing::TempDir dir;
  const std::string path = dir.File("oem.txt");
  // "Straße";"Äpfel" in code page 850 (ß = E1, Ä = 8E).
  WriteBytes(path, "\"Stra\xE1" "e\";\"\x8E" "pfel\"\r\n");
  // The bytes change with the code page: E1 becomes DF and 8E becomes C4. "\xDF" and "e" are
  // separate literals because e is a hex digit and would be drawn into the escape.
  EXPECT_EQ(ReadText(path, '"', false, true).Records, (std::vector<Record>{{"Stra\xDF" "e", "\xC4" "pfel"}}));
}

TEST(PlainTextTableTest, ProgressCountsWholeBuffers) {
  testing::TempDir dir;
  const std::string path = dir.File("big.txt");
  std::string bytes;
  // Starting at 100000 keeps the number at six digits, so all lines have the same length and the
  // total is exactly 18000 bytes.
  for (int i = 0; i < 1000; ++i) bytes += "line;" + std::to_string(100000 + i) + "xxxxx\r\n";  // 18 bytes
  WriteBytes(path, bytes);
  WriteBytes(dir.File("small.txt"), "a;b\r\n");

  TPlainTextTable table;
  table.SetFileName(path);
  table.Open();
  // Integer division: 18000 bytes hold two whole buffers of 8192, and the remaining 1616 bytes are
  // not counted.
  EXPECT_EQ(table.GetSize(), 18000 / 8192);
  table.First();
  while (!table.Eof()) table.Next();
  EXPECT_EQ(table.GetPosition(), 18000 / 8192);
  table.Close();

  TPlainTextTable small;
  small.SetFileName(dir.File("small.txt"));
  small.Open();
  small.First();
  // Five bytes do not fill one buffer, so size and position stay 0 even for a file with data. Code
  // that shows progress must not divide by this size unchecked.
  EXPECT_EQ(small.GetSize(), 0);
  EXPECT_EQ(small.GetPosition(), 0);
  small.Close();
}

// ---------------------------------------------------------------------------
// Faults of the reader

// The open quote may stand in the first record or a later one, before the end
// of the file or before a Ctrl-Z.
TEST(PlainTextTableTest, QuoteOpenAtTheEndOfTheDataFailsWithError2) {
  // RecordsBefore is the number of records the loop must deliver before the error. In the last
  // case the doubled quote stands for a quote inside the value, so the value is still open when
  // the data ends.
  struct TCase {
    const char* Name;
    std::string Bytes;
    size_t RecordsBefore;
  } cases[] = {
      {"first record", "a;\"bc\r\nd;e\r\nf;g\r\n", 0},
      {"later record", "a;b\r\nc;\"d\r\ne;f\r\n", 1},
      {"before Ctrl-Z", "a;b\r\n\"c\x1A;d\"\r\n", 1},
      {"closing quote doubled", "a;\"b\"\"\r\n", 0},
  };
  testing::TempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.File("open.txt");
    WriteBytes(path, c.Bytes);
    TPlainTextTable table;
    table.SetFileName(path);
    size_t records = 0;
    try {
      table.Open();
      // Open stands in the same try block, so an error in the first record is caught whether Open
      // or First raises it; the count is 0 in both cases. For the second input First delivers a;b,
      // the count goes to 1, and Next fails.
      for (table.First(); !table.Eof() && records < 10; table.Next()) ++records;
      FAIL() << "no error after " << records << " records";
    } catch (const ETable& e) {
      EXPECT_EQ(e.ErrorCode, 2);
      EXPECT_EQ(records, c.RecordsBefore);
    }
  }
}

// A parser whose reads fail at one file offset, a number of times (-1: always).
class TFailingParser : public TTextFileParser {
 public:
  TFailingParser(uint16_t mode, int64_t failAt, int failures)
      : TTextFileParser(mode), failAt_(failAt), failures_(failures) {}

 protected:
  // Fails just for a read that starts exactly at the chosen offset. A positive count runs down to
  // 0, after which reads go through to the real parser; -1 is never counted down and so never runs
  // out.
  int64_t ReadBlock(char* buffer, int64_t count, int64_t offset) override {
    if (offset == failAt_ && failures_ != 0) {
      if (failures_ > 0) --failures_;
      return -1;
    }
    return TTextFileParser::ReadBlock(buffer, count, offset);
  }

 private:
  // Absolute file offset, compared with the start of a block and not with the range it covers.
  int64_t failAt_;
  int failures_;
};

class TFailingTextTable : public TPlainTextTable {
 public:
  TFailingTextTable(int64_t failAt, int failures) : failAt_(failAt), failures_(failures) {}

 protected:
  // The table gets its parser from this virtual method, which is how the failing one is put in its
  // place. Each parser made here starts with the full number of failures.
  std::unique_ptr<TTextFileParser> MakeParser(uint16_t mode) override {
    return std::make_unique<TFailingParser>(mode, failAt_, failures_);
  }

 private:
  int64_t failAt_;
  int failures_;
};

// 1000 lines of 18 bytes: line 456 (index 455) starts 2 bytes before 8192.
std::string EighteenByteLines() {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) {
    char line[32];
    // The zero-padded number keeps each line at 18 bytes: one letter, five digits, the separator,
    // nine letters, CR and LF. The offsets worked out in the tests below depend on that length.
    std::snprintf(line, sizeof line, "r%05d;abcdefghi\r\n", i);
    bytes += line;
  }
  return bytes;
}

TEST(PlainTextTableTest, ReadFailureRepeatingAtOnePositionFailsWithError2) {
  testing::TempDir dir;
  const std::string path = dir.File("device.txt");
  WriteBytes(path, EighteenByteLines());
  // Offset 8192 is where the second block starts, and -1 makes each attempt to read there fail.
  TFailingTextTable table(8192, -1);
  table.SetFileName(path);
  table.Open();
  std::vector<Record> records;
  std::u16string a;
  std::u16string b;
  try {
    // The limit of 2000 is twice the number of lines, so the loop ends even if the error never
    // comes.
    for (table.First(); !table.Eof() && records.size() < 2000; table.Next()) {
      table.GetFieldValue(0, a);
      table.GetFieldValue(1, b);
      records.push_back({WideToAnsi(a), WideToAnsi(b)});
    }
    FAIL() << "no error after " << records.size() << " records";
  } catch (const ETable& e) {
    EXPECT_EQ(e.ErrorCode, 2);
  }
  // The record cut by the first failure is delivered with what was read of it.
  ASSERT_EQ(records.size(), 456u);
  EXPECT_EQ(records[454], (Record{"r00454", "abcdefghi"}));
  EXPECT_EQ(records[455], (Record{"", ""}));
}

TEST(PlainTextTableTest, ReadFailureThatPassesCutsOneRecordAndReadingGoesOn) {
  testing::TempDir dir;
  const std::string path = dir.File("device.txt");
  WriteBytes(path, EighteenByteLines());
  TFailingTextTable table(8192, 1);
  table.SetFileName(path);
  const TTextRead read = ReadText(table);
  // One more than the 1000 lines, because the line cut by the failure comes out as two records: an
  // empty one and one with its remaining bytes.
  ASSERT_EQ(read.Records.size(), 1001u);
  EXPECT_EQ(read.Records[455], (Record{"", ""}));
  // Reading goes on at byte 8192. The "r0" of "r00455" lay before it, so the first value is what
  // follows, "0455"; later lines are whole again.
  EXPECT_EQ(read.Records[456], (Record{"0455", "abcdefghi"}));
  EXPECT_EQ(read.Records[1000], (Record{"r00999", "abcdefghi"}));
}

TEST(PlainTextTableTest, NullSeparatorFailsBeforeTheFileIsMade) {
  testing::TempDir dir;
  TPlainTextTable table;
  table.SetFileName(dir.File("never"));
  table.WriteMode = true;
  table.Separator = '\0';
  table.AddField("A", kColumnString, 10);
  try {
    table.Open();
    FAIL();
  } catch (const ETextFileParser& e) {
    EXPECT_STREQ(e.what(), "Null-character is not allowed as a separator");
  }
  // The name was given without an extension, so the file that must not exist is never.txt.
  EXPECT_FALSE(std::filesystem::exists(dir.File("never.txt")));
}

TEST(PlainTextTableTest, MissingFileFailsAtOpen) {
  testing::TempDir dir;
  TPlainTextTable table;
  table.SetFileName(dir.File("missing.txt"));
  // The missing file shows as EInOutError, while a quote left open in the data is reported as
  // ETable with a code.
  EXPECT_THROW(table.Open(), EInOutError);
}

// ---------------------------------------------------------------------------
// Writing

TEST(PlainTextTableTest, WriterBytesAreExact) {
  // With quoting on, each value that is not empty is quoted and an empty one is written bare, so
  // three empty values give ";;". Header names follow the same quoting and code page as the
  // values. With '\0' as the quote, values go out as they are and a quote inside them is not
  // doubled.
  struct TCase {
    const char* Name;
    char Quote;
    bool ColumnNames;
    bool Oem;
    std::vector<std::string> Names;
    std::vector<Record> Records;
    std::string Bytes;
  } cases[] = {
      {"quoted with header", '"', true, false, {"Name", "Note", "Empty"},
       {{"x\"y", "a;b\r\nc", ""}, {"", "", ""}, {" blank ", "\n", "\xE9"}},
       "\"Name\";\"Note\";\"Empty\"\r\n\"x\"\"y\";\"a;b\r\nc\";\r\n;;\r\n\" blank \";\"\n\";\"\xE9\"\r\n"},
      {"one column, empty record is an empty line", '"', false, false, {"A"}, {{""}, {"v"}}, "\r\n\"v\"\r\n"},
      {"no quoting", '\0', false, false, {"A", "B"}, {{"x\"y", "a b"}}, "x\"y;a b\r\n"},
      {"OEM header and values", '"', true, true, {"Stra\xDF" "e"}, {{"\xC4" "pfel"}},
       "\"Stra\xE1" "e\"\r\n\"\x8E" "pfel\"\r\n"},
      {"values set past the columns are written", '"', false, false, {"A"}, {{"1", "2"}}, "\"1\";\"2\"\r\n"},
  };
  testing::TempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = dir.File("out");
    WriteText(path, c.Names, c.Records, c.Quote, c.ColumnNames, c.Oem);
    // WriteText was given the name without an extension, so the bytes are found under the name
    // with ".txt" added.
    EXPECT_EQ(ReadBytes(path + ".txt"), c.Bytes);
  }
}

TEST(PlainTextTableTest, WrittenFileReadsBackEqual) {
  // Each value would change if the writer did not quote it or double its quotes: outer blanks
  // would be trimmed, and separators or line breaks would split the record.
  const std::vector<Record> records = {
      {"plain", "  blanks  ", "semi;colon"},
      {"quote\"inside", "line\r\nbreak", "lf\nonly"},
      {"", "", ""},
      {"\"\"", ";", "M\xFCller \x80"},
  };
  testing::TempDir dir;
  const std::string path = dir.File("round.txt");
  WriteText(path, {"A", "B", "C"}, records, '"', true);
  // The header setting has to match on both sides; read without it, the names would come back as a
  // first record.
  const TTextRead read = ReadText(path, '"', true);
  EXPECT_EQ(read.Names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(read.Records, records);
}

TEST(PlainTextTableTest, FirstOnATableThatIsWrittenFailsAndKeepsTheFile) {
  testing::TempDir dir;
  TPlainTextTable table;
  table.SetFileName(dir.File("w.txt"));
  table.WriteMode = true;
  table.AddField("A", kColumnString, 5);
  table.Open();
  table.Append();
  table.SetFieldValue(0, u"kept");
  table.Post();
  // The refused First must leave the writer usable: the Close that follows still has to deliver
  // the record posted before.
  EXPECT_THROW(table.First(), EInOutError);
  table.Close();
  EXPECT_EQ(ReadBytes(dir.File("w.txt")), "\"kept\"\r\n");
}

TEST(PlainTextTableTest, AppendOnATableThatIsReadFails) {
  testing::TempDir dir;
  WriteBytes(dir.File("r.txt"), "a;b\r\n");
  TPlainTextTable table;
  table.SetFileName(dir.File("r.txt"));
  table.Open();
  try {
    table.Append();
    FAIL();
  } catch (const ETable& e) {
    EXPECT_STREQ(e.what(), "Must be in writing mode to append");
    // A wrong mode is not a file error, so the exception carries no code.
    EXPECT_EQ(e.ErrorCode, 0);
  }
  table.Close();
}

// No file is involved: the table is never opened, and the test looks just at the value list that
// is kept in memory.
TEST(FileTableTest, ValuesPadAndAppendClearsTheColumns) {
  TPlainTextTable table;
  table.WriteMode = true;
  table.AddField("A", kColumnString, 5);
  table.AddField("B", kColumnLongInt, 4);
  // Index 3 lies past the two columns, so the list grows to four entries and the gap is filled
  // with empty strings.
  table.SetFieldValue(3, u"d");
  EXPECT_EQ(table.Values, (std::vector<std::string>{"", "", "", "d"}));
  table.Append();
  // Append empties the values of the two columns and leaves the surplus fourth entry alone. The
  // second Append shows the clearing itself, as the first value goes from "a" back to empty.
  EXPECT_EQ(table.Values, (std::vector<std::string>{"", "", "", "d"}));
  table.SetFieldValue(0, u"a");
  table.Append();
  EXPECT_EQ(table.Values[0], "");
  std::string name;
  table.GetFieldName(1, name);
  EXPECT_EQ(name, "B");
  EXPECT_EQ(table.GetFieldType(1), kColumnLongInt);
  EXPECT_EQ(table.GetFieldSize(0), 5);
  // Names, types and sizes exist for added columns alone, so index 2 is refused here although the
  // value list is longer than that.
  EXPECT_THROW(table.GetFieldName(2, name), EvrPreconditionFailed);
  EXPECT_THROW(table.SetFieldValue(-1, u"x"), EvrPreconditionFailed);
}

// ---------------------------------------------------------------------------
// Python's csv module as a second reader and writer

bool HavePython() {
  // Asks for permission to execute, not merely whether the file exists, since the tests start it
  // as a command.
  if (::access(kPython, X_OK) == 0) return true;
  return false;
}

// newline='' hands line breaks inside quoted values to the csv module unchanged. Printing hex
// keeps such breaks, and any bar in a value, from being taken for the structure that ParseHexRows
// looks for.
constexpr const char* kCsvReader = R"(import csv, sys
with open(sys.argv[1], newline='', encoding='cp1252') as f:
    for row in csv.reader(f, delimiter=';', quotechar='"', doublequote=True):
        print('|'.join(v.encode('cp1252').hex() for v in row))
)";

// Takes the output file, the file of hex rows, the quoting mode and the line ending, in that
// order. newline='' keeps Python from translating the endings the csv writer produces, which
// matters because both CR LF and LF files are tested.
constexpr const char* kCsvWriter = R"(import csv, sys
rows = []
with open(sys.argv[2], encoding='ascii') as f:
    for line in f.read().splitlines():
        rows.append([bytes.fromhex(v).decode('cp1252') for v in line.split('|')])
quoting = csv.QUOTE_ALL if sys.argv[3] == 'all' else csv.QUOTE_MINIMAL
ending = '\n' if sys.argv[4] == 'lf' else '\r\n'
with open(sys.argv[1], 'w', newline='', encoding='cp1252') as f:
    w = csv.writer(f, delimiter=';', quotechar='"', doublequote=True, quoting=quoting, lineterminator=ending)
    w.writerows(rows)
)";

// Each record has three values, so no padding hides a lost one. None begins or ends with a blank,
// because minimal quoting would leave such a value bare and our reader trims bare values.
const std::vector<Record>& CsvRecords() {
  static const std::vector<Record> records = {
      {"plain", "semi;colon", "quote\"inside"},
      {"line\r\nbreak", "lf\nonly", "M\xFCller \x80 \xDF"},
      {"", "", ""},
      {"\"", "\"\"", ";;"},
      {"x", "", "1,5"},
  };
  return records;
}

TEST(PlainTextTableCsvTest, PythonReadsOurExportToTheSameValues) {
  QLB_NEED_ORACLE(HavePython(), "python3");
  testing::TempDir dir;
  std::vector<Record> withBlanks = CsvRecords();
  // Outer blanks can be included here because our writer quotes each value that is not empty.
  withBlanks.push_back({"  lead", "trail  ", " "});
  WriteText(dir.File("ours.txt"), {"A", "B", "C"}, withBlanks, '"', true);
  WriteBytes(dir.File("reader.py"), kCsvReader);
  int status = 0;
  const std::string output =
      RunCommand(std::string(kPython) + " '" + dir.File("reader.py") + "' '" + dir.File("ours.txt") + "'", status);
  ASSERT_EQ(status, 0) << output;
  // Python is not told about a header, so our line of names comes back as an ordinary first row.
  std::vector<Record> expected = {{"A", "B", "C"}};
  expected.insert(expected.end(), withBlanks.begin(), withBlanks.end());
  EXPECT_EQ(ParseHexRows(output), expected);
}

TEST(PlainTextTableCsvTest, PythonFilesImportBackEqual) {
  QLB_NEED_ORACLE(HavePython(), "python3");
  testing::TempDir dir;
  WriteBytes(dir.File("writer.py"), kCsvWriter);
  struct TCase {
    const char* Quoting;
    const char* Ending;
    bool Blanks;  // values with blanks at their ends survive quoted only
  } cases[] = {{"all", "crlf", true}, {"all", "lf", true}, {"minimal", "crlf", false}, {"minimal", "lf", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Quoting) + " " + c.Ending);
    std::vector<Record> records = CsvRecords();
    if (c.Blanks) records.push_back({"  lead", "trail  ", " "});
    std::string hex;
    for (const Record& record : records) {
      // The bar goes between values and not after the last; a record of three empty values becomes
      // "||", which the script splits into three again.
      for (size_t i = 0; i < record.size(); ++i) hex += (i ? "|" : "") + Hex(record[i]);
      hex += "\n";
    }
    WriteBytes(dir.File("rows.hex"), hex);
    int status = 0;
    const std::string output = RunCommand(std::string(kPython) + " '" + dir.File("writer.py") + "' '" + dir.File("py.csv") +
                                       "' '" + dir.File("rows.hex") + "' " + c.Quoting + " " + c.Ending,
                                   status);
    ASSERT_EQ(status, 0) << output;
    // Read with the default of no column names, as the script writes data rows alone.
    EXPECT_EQ(ReadText(dir.File("py.csv")).Records, records);
  }
}

// ---------------------------------------------------------------------------
// XML data packet

struct TXmlColumn {
  // Column description for an XML test, in the order AddField takes its arguments. The name is
  // ANSI text.
  const char* Name;
  TQlbColumnType Type;
  int32_t Size;
};

// Writes an XML packet with the columns and records through the export's calls.
void WriteXml(const std::string& path, const std::vector<TXmlColumn>& columns,
              const std::vector<std::vector<std::u16string>>& records) {
  // Values go in as wide strings without a pass through ANSI, so characters outside the code page
  // can reach the UTF-8 packet.
  TXmlTable table;
  table.SetFileName(path);
  table.WriteMode = true;
  for (const TXmlColumn& column : columns) table.AddField(column.Name, column.Type, column.Size);
  table.Open();
  for (const auto& record : records) {
    table.Append();
    // A record may be shorter than the column list; Append has cleared the columns, so the missing
    // ones are written as empty.
    for (size_t i = 0; i < record.size(); ++i) table.SetFieldValue(static_cast<int32_t>(i), record[i]);
    table.Post();
  }
  table.Close();
}

TEST(XmlTableTest, GoldenPacket) {
  // Sixteen columns go in and fifteen FIELD elements come out, because the Guid column Key appears
  // neither in the metadata nor in the rows. The enum is declared as a string of width 40,
  // whatever size it was given.
  const std::vector<TXmlColumn> columns = {
      {"Name", kColumnString, 20}, {"Qty", kColumnSmallInt, 2},     {"Id", kColumnLongInt, 4},
      {"Big", kColumnHugeInt, 8},  {"Price", kColumnFloat, 8},      {"Paid", kColumnBoolean, 1},
      {"Day", kColumnDate, 4},     {"At", kColumnTime, 4},          {"Stamp", kColumnTimeStamp, 8},
      {"Note", kColumnMemo, 10},   {"Raw", kColumnBlob, 10},        {"Kind", kColumnEnum, 1},
      {"Ref", kColumnLink, 4},     {"Key", kColumnGuid, 16},        {"Flag", kColumnChar, 1},
      {"Wide", kColumnWideString, 30},
  };
  // The first record shows the conversions: "12,5" becomes 12.5 and 24.12.2026 becomes 20261224.
  // The values given for Raw, Ref and Flag come out as empty attributes. The second record sets
  // nothing and shows what remains: empty attributes, except that a boolean without a value is
  // written as FALSE.
  const std::vector<std::vector<std::u16string>> records = {
      {u"Anna & Co <\"x\">", u"7", u"42", u"9000000000", u"12,5", u"True", u"24.12.2026", u"13:45:10",
       u"24.12.2026 13:45:10.123", u"two\r\nlines", u"abc", u"open", u"5", u"{00000000-0000-0000-0000-000000000000}",
       u"x", u"\u00e9\u20ac"},
      {},
  };
  testing::TempDir dir;
  WriteXml(dir.File("packet"), columns, records);
  // The line break in Note stands as &#13;&#10; because an XML parser turns a raw line break
  // inside an attribute into a blank. The last value is given in its UTF-8 bytes, two for the
  // first character and three for the second.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<DATAPACKET Version=\"2.0\">\r\n"
      "  <METADATA>\r\n"
      "    <FIELDS>\r\n"
      "      <FIELD attrname=\"Name\" fieldtype=\"string\" WIDTH=\"20\" />\r\n"
      "      <FIELD attrname=\"Qty\" fieldtype=\"i2\" />\r\n"
      "      <FIELD attrname=\"Id\" fieldtype=\"i4\" />\r\n"
      "      <FIELD attrname=\"Big\" fieldtype=\"i8\" />\r\n"
      "      <FIELD attrname=\"Price\" fieldtype=\"r8\" />\r\n"
      "      <FIELD attrname=\"Paid\" fieldtype=\"boolean\" />\r\n"
      "      <FIELD attrname=\"Day\" fieldtype=\"date\" />\r\n"
      "      <FIELD attrname=\"At\" fieldtype=\"time\" />\r\n"
      "      <FIELD attrname=\"Stamp\" fieldtype=\"dateTime\" />\r\n"
      "      <FIELD attrname=\"Note\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\" />\r\n"
      "      <FIELD attrname=\"Raw\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\" />\r\n"
      "      <FIELD attrname=\"Kind\" fieldtype=\"string\" WIDTH=\"40\" />\r\n"
      "      <FIELD attrname=\"Ref\" fieldtype=\"i4\" />\r\n"
      "      <FIELD attrname=\"Flag\" fieldtype=\"\" />\r\n"
      "      <FIELD attrname=\"Wide\" fieldtype=\"string\" WIDTH=\"30\" />\r\n"
      "    </FIELDS>\r\n"
      "  </METADATA>\r\n"
      "  <ROWDATA>\r\n"
      "    <ROW RowState=\"4\" Name=\"Anna &amp; Co &lt;&quot;x&quot;&gt;\" Qty=\"7\" Id=\"42\" Big=\"9000000000\" "
      "Price=\"12.5\" Paid=\"TRUE\" Day=\"20261224\" At=\"13:45:10:00000\" Stamp=\"20261224T13:45:10123\" "
      "Note=\"two&#13;&#10;lines\" Raw=\"\" Kind=\"open\" Ref=\"\" Flag=\"\" Wide=\"\xC3\xA9\xE2\x82\xAC\" />\r\n"
      "    <ROW RowState=\"4\" Name=\"\" Qty=\"\" Id=\"\" Big=\"\" Price=\"\" Paid=\"FALSE\" Day=\"\" At=\"\" "
      "Stamp=\"\" Note=\"\" Raw=\"\" Kind=\"\" Ref=\"\" Flag=\"\" Wide=\"\" />\r\n"
      "  </ROWDATA>\r\n"
      "</DATAPACKET>\r\n";
  EXPECT_EQ(ReadBytes(dir.File("packet.xml")), expected);
}

TEST(XmlTableTest, ZeroRecordsGiveHeadAndTail) {
  testing::TempDir dir;
  // Without a single Append the packet must still be complete, with ROWDATA opened and closed
  // again around nothing.
  WriteXml(dir.File("empty.xml"), {{"A", kColumnLongInt, 4}}, {});
  EXPECT_EQ(ReadBytes(dir.File("empty.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<DATAPACKET Version=\"2.0\">\r\n  <METADATA>\r\n    <FIELDS>\r\n"
            "      <FIELD attrname=\"A\" fieldtype=\"i4\" />\r\n"
            "    </FIELDS>\r\n  </METADATA>\r\n  <ROWDATA>\r\n  </ROWDATA>\r\n</DATAPACKET>\r\n");
}

TEST(XmlTableTest, PostOnATableThatIsNotWrittenFails) {
  testing::TempDir dir;
  // The content is no data packet, and Open takes it all the same; what counts here is that the
  // refused Post and the Close leave its bytes unchanged.
  WriteBytes(dir.File("in.xml"), "<x/>");
  TXmlTable table;
  table.SetFileName(dir.File("in.xml"));
  table.AddField("A", kColumnString, 5);
  table.Open();
  try {
    table.Post();
    FAIL();
  } catch (const ETable& e) {
    EXPECT_STREQ(e.what(), "Cannot post in non-writing mode");
  }
  table.Close();
  EXPECT_EQ(ReadBytes(dir.File("in.xml")), "<x/>");
}

TEST(XmlTableTest, NameThatCannotBeAnAttributeFailsBeforeTheFileExists) {
  // Among these are a colon, which XML keeps for namespace prefixes, and RowState, which each ROW
  // element already carries as an attribute. The last name uses the octal form \327 because in
  // \xD7b the b would be read as a further hex digit.
  const char* names[] = {"", "1abc", "a b", "a:b", "a&b", "a\"b", "a<b", "RowState", "\x80uro", "a\327b"};
  testing::TempDir dir;
  for (const char* bad : names) {
    SCOPED_TRACE(bad);
    TXmlTable table;
    table.SetFileName(dir.File("bad"));
    table.WriteMode = true;
    // A valid column stands first, so the check has to go on past it to find the bad one.
    table.AddField("Good", kColumnString, 5);
    table.AddField(bad, kColumnString, 5);
    try {
      table.Open();
      FAIL();
    } catch (const ETable& e) {
      EXPECT_EQ(e.ErrorCode, 173);
    }
    // The names are checked before the file is created, so a refused export leaves no partial
    // packet behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("bad.xml")));
  }
  // The same name twice would give a row two equal attributes.
  TXmlTable twice;
  twice.SetFileName(dir.File("bad"));
  twice.WriteMode = true;
  twice.AddField("A", kColumnString, 5);
  // A different type does not help: the equal name alone is the reason for the refusal.
  twice.AddField("A", kColumnLongInt, 4);
  EXPECT_THROW(twice.Open(), ETable);
  EXPECT_FALSE(std::filesystem::exists(dir.File("bad.xml")));
  // A Guid column is left out of the packet, so its name is never written.
  WriteXml(dir.File("guid"), {{"Id", kColumnLongInt, 4}, {"not a name", kColumnGuid, 16}}, {{u"1", u"x"}});
  // The second column's name contains blanks and would be refused for any column that is written.
  EXPECT_TRUE(std::filesystem::exists(dir.File("guid.xml")));
}

// Values and names that need escaping, read back by two strict XML readers.
const std::vector<TXmlColumn>& TrickyColumns() {
  // The second name uses what XML allows after the first character: digits, a dot, a hyphen and
  // the middle dot B7. It is ANSI text, so the writer also has to turn its two bytes above 7F into
  // UTF-8.
  static const std::vector<TXmlColumn> columns = {
      {"Name", kColumnString, 40}, {"M\xFCnze_2.x-y\xB7z", kColumnMemo, 10}, {"Kind", kColumnEnum, 1},
      {"Wide", kColumnWideString, 40}, {"Qty", kColumnLongInt, 4}};
  return columns;
}

const std::vector<std::vector<std::u16string>>& TrickyRecords() {
  // Text that already looks like markup, such as "&amp;" or a CDATA section, has to come back as
  // these very characters and not as what it would mean. The second record adds control characters
  // that XML 1.0 cannot hold.
  static const std::vector<std::vector<std::u16string>> records = {
      {u"a & b < c > d", u"\"quoted\" 'single'", u"tab\there", u"line\r\nbreak\nlf", u"1"},
      {u"ctl \x01\x08\x0B\x0C\x1F end", u"&amp; &#10; ]]>", u"\u00e4\u00f6\u00fc\u20ac\u0160", u"", u"-5"},
      {u"", u"", u"", u"<![CDATA[x]]>", u""},
  };
  return records;
}

TEST(XmlTableTest, XmllintAcceptsEscapedNamesAndValues) {
  QLB_NEED_ORACLE(::access(kXmlLint, X_OK) == 0, "libxml2-utils (xmllint)");
  testing::TempDir dir;
  WriteXml(dir.File("tricky.xml"), TrickyColumns(), TrickyRecords());
  int status = 0;
  // --noout keeps the document itself from being printed and 2>&1 adds the messages, so an empty
  // output means that there was not even a warning.
  const std::string output = RunCommand(std::string(kXmlLint) + " --noout '" + dir.File("tricky.xml") + "' 2>&1", status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

// The first line holds the field names, and the rows follow with their values in the same order. A
// row that lacks one of the attributes makes get return None; the encode call then raises, and the
// script ends with an error status. RowState is no FIELD and is therefore not printed.
constexpr const char* kXmlReader = R"(import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
names = [f.get('attrname') for f in root.iter('FIELD')]
print('|'.join(n.encode('utf-8').hex() for n in names))
for row in root.iter('ROW'):
    print('|'.join(row.get(n).encode('utf-8').hex() for n in names))
)";

TEST(XmlTableTest, PythonReadsEveryValueBack) {
  QLB_NEED_ORACLE(HavePython(), "python3");
  testing::TempDir dir;
  WriteXml(dir.File("tricky.xml"), TrickyColumns(), TrickyRecords());
  WriteBytes(dir.File("reader.py"), kXmlReader);
  int status = 0;
  const std::string output =
      RunCommand(std::string(kPython) + " '" + dir.File("reader.py") + "' '" + dir.File("tricky.xml") + "' 2>&1", status);
  ASSERT_EQ(status, 0) << output;
  std::vector<Record> expected;
  Record names;
  // The names were given in ANSI and the script prints UTF-8, so they are converted before the
  // comparison.
  for (const TXmlColumn& column : TrickyColumns()) names.push_back(AnsiToUtf8(column.Name));
  expected.push_back(names);
  for (const auto& record : TrickyRecords()) {
    Record row;
    for (const std::u16string& value : record) {
      std::u16string readable = value;
      // XML 1.0 has no form for these; they come back as the replacement character.
      for (char16_t& c : readable) {
        // Tab, CR and LF are left out of the replacement, since XML can carry them as character
        // references. The five others in "ctl \x01\x08\x0B\x0C\x1F end" are expected as five
        // question marks.
        if (c < 0x20 && c != u'\t' && c != u'\r' && c != u'\n') c = u'?';
      }
      row.push_back(WideToUtf8(readable));
    }
    expected.push_back(row);
  }
  EXPECT_EQ(ParseHexRows(output), expected);
}

}  // namespace
}  // namespace qlb
