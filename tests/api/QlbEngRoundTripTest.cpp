// Every column type through every exchange file and back, value by value,
// in both database kinds: NULLs, edge values, letters beyond ASCII (and
// beyond the 8-bit code page where the file holds them). The 8-bit files are
// read besides by independent readers (Python's csv, dbfread) and the XML
// packet by xmllint and Python's ElementTree. A file kind loses only what
// its format cannot hold: the text and dBase files have no NULL for text and
// no blobs, dBase keeps a time to the minute and a time stamp's date.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "OracleSupport.h"
#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "exchange/ExchangeTestSupport.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbVariant.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbRelList.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using testing::DatabaseKind;
using testing::ReadBytes;
using testing::RunCommand;
using testing::WriteBytes;

// Row 1 of EightBitRows leaves every column but Nr NULL, so each column except Nr carries these
// flags.
constexpr uint32_t kNull = kColumnFlagNullByte | kColumnFlagNullable;

// Column numbers of the table below.
enum : int32_t {
  // The numbers start at 1 and follow the order of AllColumns and of the texts in each TRow. A new
  // column has to go into all three at the same place. kColumns takes its value from kData (18),
  // so the blob has to stay last or the loops over 1..kColumns stop short.
  kNr = 1, kCh, kStr, kSmall, kReal, kMoney, kTiny, kFlag, kDay, kNote, kTime, kLong, kStamp, kWide, kWMemo,
  kHuge, kKey, kData, kColumns = kData
};

std::vector<testing::TableColumn> AllColumns() {
  // The third member is the width of a text column. The 2 on Money does not round what the table
  // keeps: the XML test expects 3.14159 and 5e-05 back from it.
  return {{"Nr", kColumnLongInt},          {"Ch", kColumnChar, 1, kNull},        {"Str", kColumnString, 30, kNull},
          {"Small", kColumnSmallInt, 0, kNull}, {"Real", kColumnFloat, 0, kNull}, {"Money", kColumnFloat, 2, kNull},
          {"Tiny", kColumnByte, 0, kNull},  {"Flag", kColumnBoolean, 0, kNull}, {"Day", kColumnDate, 0, kNull},
          {"Note", kColumnMemo, 0, kNull},  {"Time", kColumnTime, 0, kNull},    {"Long", kColumnLongInt, 0, kNull},
          {"Stamp", kColumnTimeStamp, 0, kNull}, {"Wide", kColumnWideString, 20, kNull},
          {"WMemo", kColumnWideMemo, 0, kNull}, {"Huge", kColumnHugeInt, 0, kNull}, {"Key", kColumnGuid, 0, kNull},
          {"Data", kColumnBlob, 0, kNull}};
}

// One row as texts by column; "NULL" leaves a column NULL. The blob is
// given as its bytes.
using TRow = std::vector<std::u16string>;

// One char16_t for each byte value 0 to 255, the zero included, so a blob that is cut at a zero
// byte shows up. WideToAnsiBytes turns the units back into bytes.
std::u16string AllBytes() {
  std::u16string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char16_t>(b);
  return bytes;
}

// Rows that every file kind holds: letters of code page 1252 only, numbers
// within the dBase widths.
std::vector<TRow> EightBitRows() {
  // Row 1 is all NULL, row 2 holds upper ends and the awkward text (separator, quotes, line
  // break), row 3 lower ends and empty texts. Rows 1 and 3 together show whether NULL and an empty
  // text stay apart. The negative whole numbers stop one above their type's minimum, as in -32767.
  return {
      {u"1", u"NULL", u"NULL", u"NULL", u"NULL", u"NULL", u"NULL", u"NULL", u"NULL", u"NULL", u"NULL", u"NULL",
       u"NULL", u"NULL", u"NULL", u"NULL", u"NULL", u"NULL"},
      {u"2", u"\u00e4", u"Anna; \"Otto\"\r\nzwei \u20ac", u"32767", u"1234567", u"1234567.89", u"255", u"True",
       u"29.02.2000", u"Zeile 1\r\nZeile 2 \u00e4\u00f6\u00fc \u20ac", u"23:59:59", u"2147483647",
       u"31.12.2099 23:59:59.123", u"\u0152uvre \u201e\u20ac\u201c", u"\u00df\r\n\u0152", u"9223372036854775807",
       u"{0123ABCD-4567-89EF-0123-456789ABCDEF}", AllBytes()},
      {u"3", u"x", u"", u"-32767", u"-98765", u"-0.01", u"0", u"False", u"31.12.9999", u"", u"00:00:00",
       u"-2147483647", u"01.01.1900 00:00:00.000", u"", u"", u"-9223372036854775807",
       u"{FFFFFFFF-0000-0000-0000-000000000001}", u""},
  };
}

// Rows beyond what the 8-bit files hold: letters of any script, numbers
// that no fixed width keeps.
std::vector<TRow> WideRows() {
  // Numbered on from 4, so the rows can follow EightBitRows in one table. The Real column takes
  // 0.1, which has no exact double, and the largest and the smallest positive double; Money takes
  // more decimals than its two.
  return {
      {u"4", u"y", u"pi", u"1", u"0.1", u"3.14159", u"1", u"True", u"01.01.0001", u"n", u"12:00:00", u"0",
       u"01.01.2000 12:00:00.000", u"\u041c\u0438\u0440 \u4e16\u754c", u"\u0395\u03bb\u03bb\u03ac\u03b4\u03b1\r\n\u65e5\u672c",
       u"0", u"{00000000-0000-0000-0000-000000000000}", u"\u0001\u00ff\u007f"},
      {u"5", u"z", u"e", u"2", u"1.7976931348623157e308", u"0.00005", u"2", u"False", u"01.06.2024", u"m",
       u"06:07:08", u"1", u"02.06.2024 06:07:08.009", u"\u00e9", u"", u"1", u"{00000000-0000-0000-0000-000000000002}",
       u""},
      {u"6", u"w", u"f", u"3", u"5e-324", u"-1234.5", u"3", u"True", u"01.06.2024", u"o", u"06:07:08", u"2",
       u"02.06.2024 06:07:08.009", u"a", u"b", u"2", u"{00000000-0000-0000-0000-000000000003}", u""},
  };
}

// A value as the tests compare it: NULL, a Float as the shortest text of its
// double, a blob as its bytes in hex, anything else as its text in UTF-8.
std::string Rendered(TQlbAccessor& accessor, int32_t column) {
  // The column's type picks the reading. Blobs and memos return before the NULL check further down
  // and so never render as "NULL".
  const int32_t type = accessor.Relation().GetColumnType(column);
  if (type == kColumnBlob) {
    std::string bytes;
    // A negative result is a failure. A blob without bytes renders as plain "blob:", which is also
    // the form TextLoss expects after a file that holds no blobs.
    EXPECT_GE(accessor.ReadBlob(column, bytes), 0);
    std::string hex;
    for (const char c : bytes) {
      static const char kDigits[] = "0123456789abcdef";
      // The cast comes first because char may be signed: byte 0xE4 would otherwise shift to a
      // negative index. With it the byte gives 'e' and then '4'.
      hex += kDigits[static_cast<unsigned char>(c) >> 4];
      hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return "blob:" + hex;
  }
  std::u16string text;
  const TQlbResult read = accessor.GetFieldAsWideString(column, text);
  EXPECT_GE(read, 0);
  // A memo is compared by its text alone, so a NULL memo and an empty one count as the same value.
  // TextLoss therefore needs no case for memos.
  if (type == kColumnMemo || type == kColumnWideMemo) return WideToUtf8(text);
  TQlbVariant value;
  accessor.GetFieldValue(column, value);
  // Both tags stand for a column without a value.
  if (value.Tag == etNothing || value.Tag == etEmpty) return "NULL";
  if (type == kColumnFloat) {
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back to the same double,
    // so equal texts mean equal doubles and no tolerance is needed. 64 characters are more than
    // this form ever takes.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, QlbVarAsFloat(value));
    return std::string(buffer, end);
  }
  return WideToUtf8(text);
}

using TTable = std::vector<std::vector<std::string>>;

// A file kind's loss, applied to one original value.
using TLoss = std::function<std::string(int32_t column, const std::string& value)>;

// Text files: no NULL for text (it comes back as an empty text) and no
// blobs.
std::string TextLoss(int32_t column, const std::string& value) {
  // Applied to the source's value to get what the import should deliver: whatever the blob held,
  // it comes back without bytes.
  if (column == kData) return "blob:";
  // Ch is left out on purpose of this rule: a NULL there is still expected to come back as NULL,
  // as are NULL numbers, dates and times.
  if ((column == kStr || column == kWide) && value == "NULL") return "";
  return value;
}

// dBase files besides: a time to the minute, a time stamp's date alone, the
// control characters of a character field as blanks.
std::string DBaseLoss(int32_t column, const std::string& value) {
  // The first five characters are hours and minutes: 23:59:59 is expected back as 23:59:00.000.
  if (column == kTime && value != "NULL") return value.substr(0, 5) + ":00.000";
  // The first ten characters are the date; the time after the underscore becomes midnight, so
  // 31.12.2099 23:59:59.123 is expected as 31.12.2099_00:00:00.000.
  if (column == kStamp && value != "NULL") return value.substr(0, 10) + "_00:00:00.000";
  // TextLoss runs first, so a NULL text is already empty when the loop below looks at its
  // characters.
  std::string kept = TextLoss(column, value);
  if (column == kStr || column == kWide) {
    for (char& c : kept) {
      // The cast keeps the UTF-8 bytes of letters beyond ASCII, which are negative where char is
      // signed and would all turn into blanks. A CR LF becomes two blanks, not one.
      if (static_cast<unsigned char>(c) < 32) c = ' ';
    }
  }
  return kept;
}

// Each test fills a source table with Make, sends it through a file with Open and the QlbEng
// calls, imports into an empty table of the same columns, and compares the two with Values and
// ExpectSame. The parameter is the kind of database both tables live in.
class RoundTripTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  RoundTripTest() {
    testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), GetParam()));
  }

  TQlbLocalSession& Session() { return *session_; }
  TQlbServices& Services() { return *session_->Services(); }
  std::string File(const std::string& leaf) { return files_.File(leaf); }

  // Creates the table empty and appends the rows one by one through the slot's default accessor.
  // With no rows it gives the empty target of an import. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  int16_t Make(const std::u16string& name, const std::vector<TRow>& rows) {
    const int16_t slot = testing::LoadTable(Session(), name, AllColumns(), {});
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    for (const TRow& row : rows) {
      // Starts a fresh record for each row. The columns skipped below are never set, so they have
      // to be NULL from here and not keep the previous row's value.
      EXPECT_EQ(accessor.InitRecord(true), 0);
      for (int32_t n = 1; n <= kColumns; ++n) {
        const std::u16string& value = row[static_cast<size_t>(n - 1)];
        if (value == u"NULL") continue;
        if (n == kData) {
          // The blob goes in as raw bytes; the text setter used for the other columns would take
          // it as letters.
          EXPECT_EQ(accessor.SetFieldAsAnsiString(n, WideToAnsiBytes(value), false), 0);
        } else {
          EXPECT_EQ(accessor.SetFieldAsString(n, value, false), 0) << n << " " << WideToUtf8(value);
        }
      }
      EXPECT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
    }
    return slot;
  }

  // Keeps the low eight bits of each unit and applies no code page: U+0080 becomes byte 0x80. That
  // is right only for units below 256, as AllBytes makes them.
  static std::string WideToAnsiBytes(std::u16string_view value) {
    std::string bytes;
    for (const char16_t c : value) bytes += static_cast<char>(c);
    return bytes;
  }

  TQlbHandle Open(int16_t slot) {
    // The API addresses a table by session number and slot together. A positive result is the
    // cursor's handle, anything else a failure.
    const TQlbResult cursor = QlbEng::OpenCursor(MakeRelationHandle(Session().SessionNumber(), slot), "Trip");
    EXPECT_GT(cursor, 0) << Services().GetErrorText();
    return static_cast<TQlbHandle>(cursor);
  }

  // Reads the whole table into rendered texts, in the order First and Next deliver the rows. A
  // loss is meant for the source side, to turn original values into expected ones; the imported
  // table is read without one.
  TTable Values(int16_t slot, const TLoss& loss = nullptr) {
    TQlbAccessor accessor(Session(), "Values", static_cast<uint16_t>(slot));
    TTable table;
    // Any result but 0 ends the loop, an error as well as the end of the table. ExpectSame
    // compares the row counts first, so rows missing after an early stop do not pass unseen.
    for (TQlbResult step = accessor.First(); step == 0; step = accessor.Next()) {
      std::vector<std::string> row;
      for (int32_t n = 1; n <= kColumns; ++n) {
        const std::string value = Rendered(accessor, n);
        // The default nullptr makes an empty std::function, which tests false and leaves the value
        // as it is.
        row.push_back(loss ? loss(n, value) : value);
      }
      table.push_back(row);
    }
    return table;
  }

  std::string LastError() {
    // Zeroed, so the text ends at its first zero byte when it becomes a string. The code is
    // fetched because the call wants a place for it, and then dropped.
    std::array<char, 2048> buffer{};
    int16_t code = 0;
    QlbEng::GetLastError(static_cast<TQlbHandle>(Session().SessionNumber()), code, buffer);
    return buffer.data();
  }

  static void ExpectSame(const TTable& actual, const TTable& expected) {
    // Guards the indexing below, where actual is read by the row numbers of expected. In a helper
    // ASSERT leaves only the helper; the test itself goes on.
    ASSERT_EQ(actual.size(), expected.size());
    const std::vector<testing::TableColumn> columns = AllColumns();
    for (size_t r = 0; r < expected.size(); ++r) {
      for (size_t c = 0; c < expected[r].size(); ++c) {
        EXPECT_EQ(actual[r][c], expected[r][c]) << "row " << r + 1 << ", column " << columns[c].Name;
      }
    }
  }

  // The order matters: members are destroyed from the last to the first, so the API use and the
  // session end before the directory objects whose paths they work with.
  testing::TempDir dir_;
  testing::TempDir files_;
  testing::ShortLockWaits waits_;
  testing::RegisteredSession session_;
  QlbEng::TEngineApiUse api_;
  // Parentheses, not braces: kColumns is the element count here, while braces would make a list
  // with the single element 18.
  std::vector<int16_t> all_ = std::vector<int16_t>(kColumns);

 public:
  void SetUp() override {
    // Fills the column map with 1 to 18, each position naming its own column. Export and import
    // get the same map, so every value returns to the column it left.
    for (int32_t n = 1; n <= kColumns; ++n) all_[static_cast<size_t>(n - 1)] = static_cast<int16_t>(n);
  }
};

TEST_P(RoundTripTest, EngineTableKeepsEveryValue) {
  std::vector<TRow> rows = EightBitRows();
  for (const TRow& row : WideRows()) rows.push_back(row);
  const int16_t source = Make(u"Source", rows);
  // Six is the three EightBitRows and the three WideRows; the calls return the number of rows
  // written.
  ASSERT_EQ(QlbEng::ExportToTable(Open(source), "Archiv", all_, "", nullptr), 6) << LastError();
  const int16_t back = Make(u"Back", {});
  // Starts at -1 so that the 0 expected below can only come from the import itself.
  int32_t errors = -1;
  ASSERT_EQ(QlbEng::ImportFromTable(Open(back), "Archiv", "", 0, QlbEng::kImportAppend, all_, "", 0, false, nullptr,
                                    errors),
            6)
      << LastError();
  EXPECT_EQ(errors, 0);
  // No loss is given: the engine's own table has to keep all values, blobs and the difference
  // between NULL and an empty text included.
  ExpectSame(Values(back), Values(source));
}

TEST_P(RoundTripTest, TextFileKeepsEveryValueItHasAFormFor) {
  const int16_t source = Make(u"Source", EightBitRows());
  // Once without and once with a first line of column names. Both rounds write the same file, and
  // the import must be told the same setting as the export. The count stays 3 either way, so the
  // line of names is not counted as a row.
  for (const bool names : {false, true}) {
    SCOPED_TRACE(names);
    ASSERT_EQ(QlbEng::ExportToText(Open(source), File("all.txt"), '"', ';', names, false, all_, "", nullptr), 3)
        << LastError();
    // The second round takes another name because the first round's table still exists in the
    // session.
    const int16_t back = Make(names ? u"BackNamed" : u"Back", {});
    int32_t errors = -1;
    ASSERT_EQ(QlbEng::ImportFromText(Open(back), File("all.txt"), QlbEng::kImportAppend, '"', ';', names, false, all_,
                                     "", 0, false, nullptr, errors),
              3)
        << LastError();
    ExpectSame(Values(back), Values(source, TextLoss));
  }
}

TEST_P(RoundTripTest, DBaseFileKeepsEveryValueItsFieldsHold) {
  const int16_t source = Make(u"Source", EightBitRows());
  ASSERT_EQ(QlbEng::ExportToDBase(Open(source), File("all.dbf"), 0, all_, "", nullptr), 3) << LastError();
  const int16_t back = Make(u"Back", {});
  int32_t errors = -1;
  ASSERT_EQ(QlbEng::ImportFromDBase(Open(back), File("all.dbf"), QlbEng::kImportAppend, 0, all_, "", 0, false,
                                    nullptr, errors),
            3)
      << LastError();
  ExpectSame(Values(back), Values(source, DBaseLoss));
}

// The independent readers see the same values: Python's csv the text file,
// dbfread the dBase file; numbers compared as the doubles they read.
TEST_P(RoundTripTest, IndependentReadersSeeTheSameValues) {
  QLB_NEED_ORACLE(std::filesystem::exists(testing::kPython), "python3");
  int status = 0;
  // An installed Python does not prove that the module is there, so a bare import is tried and
  // only its exit status used.
  RunCommand(std::string(testing::kPython) + " -c 'import dbfread' 2>/dev/null", status);
  QLB_NEED_ORACLE(status == 0, "python3-dbfread");
  const int16_t source = Make(u"Source", EightBitRows());
  // The names go into the file this time because the script's DictReader looks values up by the
  // first line.
  ASSERT_EQ(QlbEng::ExportToText(Open(source), File("all.txt"), '"', ';', true, false, all_, "", nullptr), 3)
      << LastError();
  ASSERT_EQ(QlbEng::ExportToDBase(Open(source), File("all.dbf"), 0, all_, "", nullptr), 3) << LastError();
  // One line per value: the column, then Python's own text of it (floats as
  // repr, the shortest form that reads back).
  const std::string script =
      "import csv, sys, dbfread\n"
      "def show(name, v):\n"
      "    if isinstance(v, float): v = repr(v)\n"
      "    elif v is None: v = 'NULL'\n"
      "    elif isinstance(v, bool): v = 'True' if v else 'False'\n"
      "    else: v = str(v)\n"
      "    sys.stdout.buffer.write((name + '=' + v.replace('\\r', '<CR>').replace('\\n', '<LF>') + '\\n').encode())\n"
      "with open(sys.argv[1], newline='', encoding='cp1252') as f:\n"
      "    for row in csv.DictReader(f, delimiter=';', quotechar='\"'):\n"
      "        for k in ('Str', 'Real', 'Money', 'Wide', 'Huge'):\n"
      "            v = row[k]\n"
      "            show('csv.' + k, float(v) if k in ('Real', 'Money') and v else v)\n"
      "for r in dbfread.DBF(sys.argv[2], encoding='cp1252'):\n"
      "    for k in ('STR', 'REAL', 'MONEY', 'FLAG', 'DAY', 'WIDE', 'HUGE', 'NOTE'):\n"
      "        v = r[k]\n"
      "        show('dbf.' + k, float(v) if k in ('REAL', 'MONEY') and v is not None else v)\n";
  WriteBytes(File("read.py"), script);
  // Standard error joins the output, so a Python traceback appears in the message of the status
  // check.
  const std::string output = RunCommand(std::string(testing::kPython) + " " + File("read.py") + " '" +
                                            File("all.txt") + "' '" + File("all.dbf") + "' 2>&1",
                                        status);
  ASSERT_EQ(status, 0) << output;
  // In the csv part a NULL and an empty text look alike, both nothing after the "=". In the dBase
  // part NULL numbers, flags and dates still show as NULL, and the line break in STR has become
  // two blanks while NOTE keeps it. Real shows 1234567.0 because the script prints a float's repr.
  const std::string expected =
      "csv.Str=\ncsv.Real=\ncsv.Money=\ncsv.Wide=\ncsv.Huge=\n"
      "csv.Str=Anna; \"Otto\"<CR><LF>zwei \u20ac\ncsv.Real=1234567.0\ncsv.Money=1234567.89\n"
      "csv.Wide=\u0152uvre \u201e\u20ac\u201c\ncsv.Huge=9223372036854775807\n"
      "csv.Str=\ncsv.Real=-98765.0\ncsv.Money=-0.01\ncsv.Wide=\ncsv.Huge=-9223372036854775807\n"
      "dbf.STR=\ndbf.REAL=NULL\ndbf.MONEY=NULL\ndbf.FLAG=NULL\ndbf.DAY=NULL\ndbf.WIDE=\ndbf.HUGE=NULL\ndbf.NOTE=\n"
      "dbf.STR=Anna; \"Otto\"  zwei \u20ac\ndbf.REAL=1234567.0\ndbf.MONEY=1234567.89\ndbf.FLAG=True\n"
      "dbf.DAY=2000-02-29\ndbf.WIDE=\u0152uvre \u201e\u20ac\u201c\ndbf.HUGE=9223372036854775807\n"
      "dbf.NOTE=Zeile 1<CR><LF>Zeile 2 \u00e4\u00f6\u00fc \u20ac\n"
      "dbf.STR=\ndbf.REAL=-98765.0\ndbf.MONEY=-0.01\ndbf.FLAG=False\ndbf.DAY=9999-12-31\ndbf.WIDE=\n"
      "dbf.HUGE=-9223372036854775807\ndbf.NOTE=\n";
  EXPECT_EQ(output, expected);
}

// The XML packet is UTF-8: every letter goes out as it is, and every Float
// as text that reads back to its double.
TEST_P(RoundTripTest, XmlPacketCarriesEveryLetterAndNumber) {
  QLB_NEED_ORACLE(std::filesystem::exists("/usr/bin/xmllint"), "libxml2-utils (xmllint)");
  std::vector<TRow> rows = EightBitRows();
  for (const TRow& row : WideRows()) rows.push_back(row);
  const int16_t source = Make(u"Source", rows);
  ASSERT_EQ(QlbEng::ExportToXml(Open(source), File("all.xml"), all_, "", nullptr), 6) << LastError();
  int status = 0;
  // With --noout xmllint prints only its complaints, so the output serves as the failure message.
  const std::string lint = RunCommand("/usr/bin/xmllint --noout '" + File("all.xml") + "' 2>&1", status);
  EXPECT_EQ(status, 0) << lint;
  const std::string script =
      "import sys, xml.etree.ElementTree as ET\n"
      "for row in ET.parse(sys.argv[1]).getroot().iter('ROW'):\n"
      "    out = [row.get('Str'), row.get('Wide'), row.get('WMemo'), row.get('Key')]\n"
      "    out += [repr(float(row.get(k))) if row.get(k) else '' for k in ('Real', 'Money')]\n"
      "    sys.stdout.buffer.write(('|'.join(out).replace('\\r', '<CR>').replace('\\n', '<LF>') + '\\n').encode())\n";
  WriteBytes(File("read.py"), script);
  const std::string output =
      RunCommand(std::string(testing::kPython) + " " + File("read.py") + " '" + File("all.xml") + "' 2>&1", status);
  ASSERT_EQ(status, 0) << output;
  // Python's join raises on a missing attribute, so the first line also proves that a ROW writes
  // Str, Wide, WMemo and Key when they are NULL. An XML parser turns literal line breaks in an
  // attribute into blanks; the <CR><LF> seen here can only come from character references in the
  // packet. The exponents follow Python's repr: 0.00005 reads 5e-05.
  EXPECT_EQ(output,
            "|||||\n"
            "Anna; \"Otto\"<CR><LF>zwei \u20ac|\u0152uvre \u201e\u20ac\u201c|\u00df<CR><LF>\u0152|"
            "{0123ABCD-4567-89EF-0123-456789ABCDEF}|1234567.0|1234567.89\n"
            "|||{FFFFFFFF-0000-0000-0000-000000000001}|-98765.0|-0.01\n"
            "pi|\u041c\u0438\u0440 \u4e16\u754c|\u0395\u03bb\u03bb\u03ac\u03b4\u03b1<CR><LF>\u65e5\u672c|"
            "{00000000-0000-0000-0000-000000000000}|0.1|3.14159\n"
            "e|\u00e9||{00000000-0000-0000-0000-000000000002}|1.7976931348623157e+308|5e-05\n"
            "f|a|b|{00000000-0000-0000-0000-000000000003}|5e-324|-1234.5\n");
}

// Random texts (any byte of the code page but 0 and 26, quotes, separators
// and line breaks included), random doubles and whole numbers through the
// text file: back into a table they compare equal, and Python's csv reads
// the same values from the file.
TEST_P(RoundTripTest, RandomValuesSurviveTheTextFileAsPythonsCsvReadsThem) {
  QLB_NEED_ORACLE(std::filesystem::exists(testing::kPython), "python3");
  // A fixed seed gives the same 300 rows on every run. The standard fixes this generator's
  // sequence, and the code takes remainders instead of library distributions, whose results may
  // differ between libraries.
  const uint64_t seed = 0x5eed0095;
  SCOPED_TRACE(seed);
  std::mt19937_64 random(seed);
  const std::vector<testing::TableColumn> columns = {
      {"Text", kColumnString, 40}, {"Real", kColumnFloat, 0}, {"Money", kColumnFloat, 2}, {"Whole", kColumnHugeInt}};
  // The values as drawn. Both the table read back and Python's output are compared with these, not
  // with each other.
  struct TValues {
    std::string Text;
    double Real = 0;
    double Money = 0;
    int64_t Whole = 0;
  };
  std::vector<TValues> values(300);
  // Drawn for about a third of the characters, so quotes, separators and line breaks often stand
  // side by side. The sizeof minus 1 below leaves out the literal's closing zero.
  const char kTricky[] = "\";\r\n \x80\xff";
  for (TValues& v : values) {
    // 0 to 40 characters: empty texts occur, and the longest just fills the column's width of 40.
    const size_t length = random() % 41;
    for (size_t i = 0; i < length; ++i) {
      // The second branch gives 1 + (0 to 254), that is 1 to 255, so a zero byte cannot come up.
      char c = random() % 3 == 0 ? kTricky[random() % (sizeof kTricky - 1)] : static_cast<char>(1 + random() % 255);
      if (c == 26) c = 'z';
      v.Text += c;
    }
    // Any 64 bits are taken as a double, which spreads the values over the whole range of
    // exponents, signs and subnormals included. Infinities and NaNs are drawn again; a NaN would
    // not even compare equal to itself.
    do {
      const uint64_t bits = random();
      std::memcpy(&v.Real, &bits, sizeof bits);
    } while (!std::isfinite(v.Real));
    // Whole cents from -1000000000 to 1000000000, so at most two decimals: a remainder of
    // 1000012345 gives 123.45. The cast to a signed type comes before the subtraction, which would
    // wrap below zero in the generator's unsigned type.
    v.Money = static_cast<double>(static_cast<int64_t>(random() % 2000000001) - 1000000000) / 100.0;
    do {
      // The lowest value is drawn again; the fixed rows stop one above it as well.
      v.Whole = static_cast<int64_t>(random());
    } while (v.Whole == INT64_MIN);
  }
  const int16_t source = testing::LoadTable(Session(), u"Random", columns, {});
  TQlbAccessor& accessor = *Session().DefaultAccessor(source);
  for (const TValues& v : values) {
    ASSERT_EQ(accessor.InitRecord(true), 0);
    ASSERT_EQ(accessor.SetFieldAsAnsiString(1, v.Text, false), 0);
    // Numbers go in as binary values, not as texts, so the file is the only place where they pass
    // through a decimal form.
    ASSERT_EQ(accessor.SetFieldAsKind(2, kValueDouble, &v.Real), 0);
    ASSERT_EQ(accessor.SetFieldAsKind(3, kValueDouble, &v.Money), 0);
    ASSERT_EQ(accessor.SetFieldAsKind(4, kValueInt64, &v.Whole), 0);
    ASSERT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
  }
  const int16_t map[] = {1, 2, 3, 4};
  ASSERT_EQ(QlbEng::ExportToText(Open(source), File("random.txt"), '"', ';', true, false, map, "", nullptr), 300)
      << LastError();
  const int16_t back = testing::LoadTable(Session(), u"RandomBack", columns, {});
  int32_t errors = -1;
  ASSERT_EQ(QlbEng::ImportFromText(Open(back), File("random.txt"), QlbEng::kImportAppend, '"', ';', true, false, map,
                                   "", 0, false, nullptr, errors),
            300)
      << LastError();
  TQlbAccessor copy(Session(), "Copy", static_cast<uint16_t>(back));
  size_t row = 0;
  // Rows are matched by position, so the import has to keep the order of the file.
  for (TQlbResult step = copy.First(); step == 0; step = copy.Next(), ++row) {
    // Stops before values is read past its end, should the import have made too many rows; the
    // check after the loop finds too few.
    ASSERT_LT(row, values.size());
    SCOPED_TRACE(row);
    std::string text;
    copy.GetFieldAsString(1, text);
    EXPECT_EQ(text, values[row].Text);
    TQlbVariant value;
    copy.GetFieldValue(2, value);
    // Exact equality is meant: the file has to carry enough digits for each double to come back
    // bit for bit in value.
    EXPECT_EQ(QlbVarAsFloat(value), values[row].Real);
    copy.GetFieldValue(3, value);
    EXPECT_EQ(QlbVarAsFloat(value), values[row].Money);
    int64_t whole = 0;
    bool present = false;
    copy.GetFieldAsKind(4, kValueInt64, &whole, 8, present);
    EXPECT_EQ(whole, values[row].Whole);
  }
  EXPECT_EQ(row, values.size());

  // Python's csv: a record on two lines, its text in hex after an "x", its
  // numbers as Python reads them.
  const std::string script =
      "import csv, sys\n"
      "with open(sys.argv[1], newline='', encoding='cp1252', errors='surrogateescape') as f:\n"
      "    for row in csv.DictReader(f, delimiter=';', quotechar='\"'):\n"
      "        print('x' + row['Text'].encode('cp1252', errors='surrogateescape').hex())\n"
      "        print(repr(float(row['Real'])), repr(float(row['Money'])), int(row['Whole']))\n";
  // The surrogateescape in the script carries the few bytes that cp1252 leaves undefined through
  // decoding and back, so each text returns with its original bytes.
  WriteBytes(File("read.py"), script);
  int status = 0;
  const std::string output = RunCommand(
      std::string(testing::kPython) + " " + File("read.py") + " '" + File("random.txt") + "' 2>&1", status);
  ASSERT_EQ(status, 0) << output;
  std::istringstream lines(output);
  for (const TValues& v : values) {
    std::string hex;
    std::string real;
    std::string money;
    int64_t whole = 0;
    // The extraction skips any white space, so the two printed lines are read as four words. The
    // "x" before the hex digits keeps an empty text a word of its own; without it the next number
    // would be taken for the text.
    ASSERT_TRUE(lines >> hex >> real >> money >> whole) << output.substr(0, 400);
    std::string bytes;
    // Starts behind the "x" and takes two digits at a time: "x413b" gives the bytes 'A' and ';', a
    // lone "x" gives none.
    for (size_t i = 1; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(bytes, v.Text);
    double read = 0;
    // from_chars picks the double nearest to the printed digits, and repr prints enough digits to
    // make that the original, so the plain comparison holds.
    std::from_chars(real.data(), real.data() + real.size(), read);
    EXPECT_EQ(read, v.Real) << real;
    std::from_chars(money.data(), money.data() + money.size(), read);
    EXPECT_EQ(read, v.Money) << money;
    EXPECT_EQ(whole, v.Whole);
  }
}

// Runs every test above once in a directory database and once in a container, with the kind in the
// test's name.
INSTANTIATE_TEST_SUITE_P(BothKinds, RoundTripTest, ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace
}  // namespace qlb
