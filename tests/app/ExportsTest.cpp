// The export files and dialogs: each file kind written from rows that hold a
// quote, a comma, a line break, "é" and "€", read back by an outside reader
// (Python's csv, zipfile and openpyxl, xmllint, pdftotext) or checked byte
// by byte; the option file; and the main window's export commands over the
// orders grid's dataset, filtered and in the archive view.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QDate>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QLocale>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/ExportDialog.h"
#include "app/ExportWriters.h"
#include "app/FormMain.h"
#include "app/platform/CodePage.h"
#include "app/platform/FormatSettings.h"
#include "exchange/ExchangeTestSupport.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "OracleSupport.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using qlb::testing::kPython;
using qlb::testing::ReadBytes;
using qlb::testing::RunCommand;
using qlb::testing::WriteBytes;

// These strings are also the expected values further down. kTexts copies them and so has to stay
// below them: objects at namespace scope are initialised from top to bottom within a file.
const QString kQuoted = QString::fromUtf8("He said \"hi\"");
const QString kComma = QString::fromUtf8("Smith, John");
const QString kBreak = QString::fromUtf8("line one\nline two");
const QString kAccent = QString::fromUtf8("Caf\u00e9");
const QString kEuro = QString::fromUtf8("10 \u20ac");
const QString kTexts[] = {kQuoted, kComma, kBreak, kAccent, kEuro};

TExportCell TextCell(const QString& text) { return {text, text}; }

// Five records, one per awkward text, with a number, a date and a flag.
TExportTable AwkwardTable() {
  TExportTable table;
  table.Columns = {{"Name", qlb::data::ftString, 60},
                   {"Total", qlb::data::ftFloat, 0},
                   {"Invoice_date", qlb::data::ftDate, 0},
                   {"Selected", qlb::data::ftBoolean, 0},
                   {"ShopperID", qlb::data::ftInteger, 0}};
  // The counter n ties a record to its text: it is raised before use, so record 1 holds kTexts[0].
  // The tests that loop over kTexts count the same way, with row 0 being the header.
  int n = 0;
  for (const QString& text : kTexts) {
    ++n;
    // Multiples of 10.25 are exact in binary, so they can be compared as text. They also differ in
    // length: 10.25, 20.5, 30.75, 41 and 51.25, which tells writers that pad to two decimals from
    // those that do not.
    const double total = 10.25 * n;
    const QDate date(2026, 12, n);
    // For n = 2 the cells are 20.5 with "20.5", 2 December 2026 with "02.12.2026", false with
    // "False" and 2 with "2". Value and shown text differ in form, so the tests can tell which one
    // a file was made from.
    table.Rows.push_back({TextCell(text), {total, QString::number(total)}, {date, date.toString("dd.MM.yyyy")},
                          {n % 2 == 1, n % 2 == 1 ? "True" : "False"}, {qlonglong{n}, QString::number(n)}});
  }
  return table;
}

// Python ends with status 0 only if the import worked, so a missing interpreter and a missing
// module both give false. The error text is thrown away because absence is an expected answer
// here.
bool PythonHas(const std::string& module) {
  int status = 0;
  RunCommand(std::string(kPython) + " -c 'import " + module + "' 2>/dev/null", status);
  return status == 0;
}

// Runs a Python script with the file as its argument; its standard output
// is JSON.
QJsonDocument PythonJson(const qlb::testing::TempDir& dir, const std::string& script, const fs::path& file) {
  // The script has a fixed name in the test's folder and is written anew on each call, so one test
  // can use several scripts one after the other.
  const std::string scriptFile = dir.File("reader.py");
  WriteBytes(scriptFile, script);
  int status = 0;
  const std::string output = RunCommand(std::string(kPython) + " " + scriptFile + " '" + file.string() + "'", status);
  // The failure is recorded without leaving the function, because the ASSERT macros need a void
  // return type. The caller then gets whatever could be parsed, and its own comparison fails too.
  EXPECT_EQ(status, 0) << output;
  QJsonParseError error;
  const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(output), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << output;
  return json;
}

// Builds the expected side of a comparison. The literals become QString first, so the array holds
// JSON strings, as Python prints for text; an expected number is therefore written as "1" and not
// 1.
QJsonArray Strings(std::initializer_list<QString> texts) {
  QJsonArray array;
  for (const QString& text : texts) array.append(text);
  return array;
}

// GoogleTest makes a new fixture object for each test, so files with the same leaf name in two
// tests do not meet: dir_ belongs to one test alone.
class ExportWritersTest : public ::testing::Test {
 protected:
  fs::path File(const std::string& leaf) const { return fs::path(dir_.File(leaf)); }
  qlb::testing::TempDir dir_;
};

TEST_F(ExportWritersTest, CsvIsReadBackByPythonsCsvAsUtf8WithAByteOrderMark) {
  const fs::path file = File("orders.csv");
  WriteExport(TExportKind::Csv, file, AwkwardTable());
  // newline='' stops Python from translating line ends, so the LF inside a value and the CR LF
  // after a record reach the csv reader unchanged. The encoding utf-8-sig drops the byte order
  // mark, which would otherwise stick to the first column's name.
  const QJsonDocument rows = PythonJson(dir_,
                                        "import csv, json, sys\n"
                                        "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                                        "    print(json.dumps(list(csv.reader(f))))\n",
                                        file);
  QJsonArray expected;
  expected.append(Strings({"Name", "Total", "Invoice_date", "Selected", "ShopperID"}));
  // Money keeps its two decimals.
  expected.append(Strings({kQuoted, "10.25", "01.12.2026", "True", "1"}));
  // The cell's shown text is "20.5", so the second decimal has to come from the value and the
  // column type. The date, in contrast, matches the shown text.
  expected.append(Strings({kComma, "20.50", "02.12.2026", "False", "2"}));
  // A line break inside a value comes back as the file holds it: CR LF is
  // the record end only outside quotes, so the value keeps its LF.
  expected.append(Strings({kBreak, "30.75", "03.12.2026", "True", "3"}));
  expected.append(Strings({kAccent, "41.00", "04.12.2026", "False", "4"}));
  expected.append(Strings({kEuro, "51.25", "05.12.2026", "True", "5"}));
  EXPECT_EQ(rows.array(), expected);
  // "é" and "€" in UTF-8, after the byte order mark.
  const std::string bytes = ReadBytes(file.string());
  // The mark is the three bytes EF BB BF, and the quoted first column name must follow directly.
  // The reader above would accept a file without the mark, so it is checked here on the raw bytes.
  EXPECT_TRUE(bytes.starts_with("\xEF\xBB\xBF\"Name\""));
  EXPECT_NE(bytes.find("\"Caf\xC3\xA9\""), std::string::npos);
  EXPECT_NE(bytes.find("\"10 \xE2\x82\xAC\""), std::string::npos);
}

TEST_F(ExportWritersTest, CsvOfAHandBuiltTableHasTheseBytes) {
  TExportTable table;
  table.Columns = {{"Name", qlb::data::ftString, 20}, {"Qty", qlb::data::ftInteger, 0}, {"Price", qlb::data::ftFloat, 0}};
  // The rows cover a quote to be doubled, an empty text beside cells without a value, a text
  // beyond the Latin letters including a character outside the basic plane, and a number large
  // enough to tempt a writer into thousands separators.
  table.Rows = {{TextCell("a\"b"), {qlonglong{2}, "2"}, {24.5, "24.5"}},
                {TextCell(""), {}, {}},
                {TextCell(QString::fromUtf8("Анна Дюбуа 山田 😀")), {qlonglong{-3}, "-3"}, {-98.0, "-98"}},
                {TextCell("x"), {qlonglong{1}, "1"}, {1234567.5, "1234567.5"}}};
  const fs::path file = File("hand.csv");
  WriteExport(TExportKind::Csv, file, table);
  // A quote inside a value is doubled, so a"b becomes "a""b". An empty text and a missing value
  // both become nothing at all, not a pair of quotes, which makes the second row two bare commas.
  // 1234567.5 gets its second decimal but no separator.
  EXPECT_EQ(ReadBytes(file.string()),
            "\xEF\xBB\xBF\"Name\",\"Qty\",\"Price\"\r\n\"a\"\"b\",\"2\",\"24.50\"\r\n,,\r\n"
            "\"\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0 \xD0\x94\xD1\x8E\xD0\xB1\xD1\x83\xD0\xB0 "
            "\xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9F\x98\x80\",\"-3\",\"-98.00\"\r\n"
            "\"x\",\"1\",\"1234567.50\"\r\n");
}

TEST_F(ExportWritersTest, XmlIsWellFormedForXmllintAndKeepsEveryValue) {
  const fs::path file = File("orders.xml");
  WriteExport(TExportKind::Xml, file, AwkwardTable());
  int status = 0;
  const std::string lint = RunCommand("xmllint --noout '" + file.string() + "' 2>&1", status);
  // The status is the raw wait status, with the exit code in the high byte. A shell reports a
  // command it cannot find as 127, hence 127 * 256. Testing this first keeps a missing tool from
  // looking like a malformed file.
  QLB_NEED_ORACLE(status != 127 * 256, "libxml2-utils (xmllint)");
  EXPECT_EQ(status, 0) << lint;
  // The field list found in the file drives the reading of the rows, so a row attribute that does
  // not match its field's attrname comes back as null and fails the comparison.
  const QJsonDocument packet =
      PythonJson(dir_,
                 "import json, sys, xml.etree.ElementTree as et\n"
                 "root = et.parse(sys.argv[1]).getroot()\n"
                 "fields = [[f.get('attrname'), f.get('fieldtype')] for f in root.iter('FIELD')]\n"
                 "rows = [[r.get(f[0]) for f in fields] for r in root.iter('ROW')]\n"
                 "print(json.dumps({'fields': fields, 'rows': rows}))\n",
                 file);
  QJsonArray fields;
  fields.append(Strings({"Name", "string"}));
  fields.append(Strings({"Total", "r8"}));
  fields.append(Strings({"Invoice_date", "date"}));
  fields.append(Strings({"Selected", "boolean"}));
  fields.append(Strings({"ShopperID", "i4"}));
  EXPECT_EQ(packet["fields"].toArray(), fields);
  QJsonArray rows;
  // This format has its own forms: dates as yyyymmdd, flags in capitals, and numbers without
  // padding, so 20.5 stays "20.5" and 41 stays "41" where the CSV file has "20.50" and "41.00".
  rows.append(Strings({kQuoted, "10.25", "20261201", "TRUE", "1"}));
  rows.append(Strings({kComma, "20.5", "20261202", "FALSE", "2"}));
  // The values are attributes, and an XML parser turns a raw line break in an attribute into a
  // space. The LF survives only if the writer puts it down as a character reference.
  rows.append(Strings({kBreak, "30.75", "20261203", "TRUE", "3"}));
  rows.append(Strings({kAccent, "41", "20261204", "FALSE", "4"}));
  rows.append(Strings({kEuro, "51.25", "20261205", "TRUE", "5"}));
  EXPECT_EQ(packet["rows"].toArray(), rows);
}

TEST_F(ExportWritersTest, SpreadsheetHasItsSheetTitleFooterAndTypedCells) {
  QLB_NEED_ORACLE(PythonHas("openpyxl"), "python3-openpyxl");
  const fs::path file = File("orders.xlsx");
  WriteExport(TExportKind::Spreadsheet, file, AwkwardTable());
  // Dates are turned into ISO text because JSON has no date type, while numbers and flags pass
  // through with their own types. The footer is read twice: openpyxl splits it into sections, and
  // the sheet's XML keeps the "&C" code that puts it in the centre.
  const QJsonDocument book =
      PythonJson(dir_,
                 "import json, sys, zipfile, openpyxl, xml.etree.ElementTree as et\n"
                 "book = openpyxl.load_workbook(sys.argv[1])\n"
                 "sheet = book.worksheets[0]\n"
                 "cells = [[c if c is None or isinstance(c, (str, bool, int, float)) else c.isoformat()\n"
                 "          for c in row] for row in sheet.iter_rows(values_only=True)]\n"
                 "raw = zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml').decode()\n"
                 "footer = et.fromstring(raw).find('.//{*}oddFooter').text\n"
                 "print(json.dumps({'titles': book.sheetnames, 'footer': sheet.oddFooter.center.text,\n"
                 "                  'footerXml': footer,\n"
                 "                  'cells': cells}))\n",
                 file);
  EXPECT_EQ(book["titles"].toArray(), Strings({"Sheet 1"}));
  EXPECT_EQ(book["footer"].toString(), "Page &P of &N");
  EXPECT_EQ(book["footerXml"].toString(), "&CPage &P of &N");
  const QJsonArray cells = book["cells"].toArray();
  // The header and five records. This has to stop the test on failure, because the loop below goes
  // on to index the rows.
  ASSERT_EQ(cells.size(), 6);
  EXPECT_EQ(cells[0].toArray(), Strings({"Name", "Total", "Invoice_date", "Selected", "ShopperID"}));
  int n = 0;
  for (const QString& text : kTexts) {
    ++n;
    SCOPED_TRACE(n);
    const QJsonArray row = cells[n].toArray();
    EXPECT_EQ(row[0].toString(), text);
    EXPECT_DOUBLE_EQ(row[1].toDouble(), 10.25 * n);
    // openpyxl returns a date cell as a date with a time, which shows as midnight. A date stored
    // as plain text would come back without the "T00:00:00".
    EXPECT_EQ(row[2].toString(), QDate(2026, 12, n).toString(Qt::ISODate) + "T00:00:00");
    EXPECT_EQ(row[3].toBool(), n % 2 == 1);
    EXPECT_EQ(row[4].toInt(), n);
  }
}

// What a spreadsheet shows: money with two decimals (21 as 21.00, 24.5 as
// 24.50), dates as date cells in the locale's short form, read by openpyxl.
TEST_F(ExportWritersTest, SpreadsheetMoneyHasTwoDecimalsAndDatesTheLocalesShortForm) {
  QLB_NEED_ORACLE(PythonHas("openpyxl"), "python3-openpyxl");
  struct TCase {
    QLocale Locale;
    const char* DateFormat;  // as the file holds it
  };
  // In a number format a backslash makes the next character literal, so the separators stay as
  // they are on a computer with other settings. The C++ strings double it: "dd\\.mm\\.yy" is
  // dd\.mm\.yy in the file.
  const TCase cases[] = {
      {QLocale(QLocale::German, QLocale::Germany), "dd\\.mm\\.yy"},
      {QLocale(QLocale::French, QLocale::France), "dd\\/mm\\/yyyy"},
      {QLocale(QLocale::English, QLocale::UnitedStates), "m\\/d\\/yy"},
  };
  // The format settings are shared state outside this test. They are put back right after the
  // write, before the assertions that may return early, so that the next tests do not run with a
  // foreign locale.
  const qlb::TQlbFormatSettings saved = qlb::FormatSettings();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Locale.name().toStdString());
    qlb::SetFormatSettings(FormatSettingsFromLocale(c.Locale));
    const fs::path file = File("formats.xlsx");
    TExportTable table = AwkwardTable();
    table.Rows.resize(2);
    // Only the value changes; the shown text keeps the old amount. The cell then needs its number
    // format to appear as 21.00, since the number itself carries no decimals.
    table.Rows[0][1].Value = 21.0;
    table.Rows[1][1].Value = 24.5;
    WriteExport(TExportKind::Spreadsheet, file, table);
    qlb::SetFormatSettings(saved);
    // openpyxl counts rows from 1 and row 1 is the header, so rows 2 and 3 are the two records.
    // Their cells are printed as one flat list: 2 records of 5 columns, 10 entries.
    const QJsonDocument book = PythonJson(dir_,
                                          "import json, sys, openpyxl\n"
                                          "sheet = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                                          "print(json.dumps([[c.number_format, c.is_date] for c in sheet[2]] +\n"
                                          "                 [[c.number_format, c.is_date] for c in sheet[3]]))\n",
                                          file);
    const QJsonArray cells = book.array();
    ASSERT_EQ(cells.size(), 10);
    // The offset is where a record starts in the flat list. With offset 5, entry 6 is the second
    // record's Total, entry 7 its date and entry 9 its ShopperID.
    for (const int row : {0, 5}) {
      EXPECT_EQ(cells[row + 0].toArray()[0].toString(), "General");
      EXPECT_EQ(cells[row + 1].toArray()[0].toString(), "#,##0.00");
      EXPECT_FALSE(cells[row + 1].toArray()[1].toBool());
      EXPECT_EQ(cells[row + 2].toArray()[0].toString().toStdString(), c.DateFormat);
      // openpyxl decides from the number format whether a cell is a date, so this shows that the
      // format is understood as one and not merely spelled as expected.
      EXPECT_TRUE(cells[row + 2].toArray()[1].toBool());
      // Order numbers stay plain numbers.
      EXPECT_EQ(cells[row + 4].toArray()[0].toString(), "General");
    }
  }
}

TEST_F(ExportWritersTest, WordProcessorFileIsAnOpenDocumentWithEveryValue) {
  const fs::path file = File("orders.odt");
  WriteExport(TExportKind::WordProcessor, file, AwkwardTable());
  const QJsonDocument document =
      PythonJson(dir_,
                 // White space in a paragraph collapses as in any reader of the
                 // format; a line break is an element of its own.
                 "import json, re, sys, zipfile, xml.etree.ElementTree as et\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "text = '{urn:oasis:names:tc:opendocument:xmlns:text:1.0}'\n"
                 "table = '{urn:oasis:names:tc:opendocument:xmlns:table:1.0}'\n"
                 "root = et.fromstring(z.read('content.xml'))\n"
                 "def flat(t): return re.sub(r'[ \\t\\r\\n]+', ' ', t or '')\n"
                 "def shown(e):\n"
                 "    if e.tag == text + 'line-break': return '\\n'\n"
                 "    return flat(e.text) + ''.join(shown(c) + flat(c.tail) for c in e)\n"
                 "def lines(p): return '\\n'.join(l.strip(' ') for l in shown(p).split('\\n'))\n"
                 "rows = [['\\n'.join(lines(p) for p in c.iter(text + 'p'))\n"
                 "         for c in r.iter(table + 'table-cell')] for r in root.iter(table + 'table-row')]\n"
                 "print(json.dumps({'mimetype': z.read('mimetype').decode(), 'rows': rows}))\n",
                 file);
  // An OpenDocument file is a zip archive whose entry "mimetype" tells a program which kind of
  // document it holds, so it must match to the letter.
  EXPECT_EQ(document["mimetype"].toString(), "application/vnd.oasis.opendocument.text");
  const QJsonArray rows = document["rows"].toArray();
  ASSERT_EQ(rows.size(), 6);
  EXPECT_EQ(rows[0].toArray(), Strings({"Name", "Total", "Invoice_date", "Selected", "ShopperID"}));
  int n = 0;
  for (const QString& text : kTexts) {
    ++n;
    EXPECT_EQ(rows[n].toArray()[0].toString(), text) << n;
    // The document shows the cell's text, not its value: 1 December 2026 is "01.12.2026" here,
    // where the spreadsheet holds a true date.
    EXPECT_EQ(rows[n].toArray()[2].toString(), QDate(2026, 12, n).toString("dd.MM.yyyy")) << n;
  }
}

TEST_F(ExportWritersTest, PdfShowsTheNamesAndValuesToPdftotext) {
  const fs::path file = File("orders.pdf");
  WriteExport(TExportKind::Pdf, file, AwkwardTable());
  EXPECT_EQ(ReadBytes(file.string()).substr(0, 5), "%PDF-");
  int status = 0;
  // The lone dash sends the text to standard output, and the error stream is joined to it so that
  // a failed run explains itself in the message. The encoding is named so that "é" and "€" do not
  // depend on the machine's locale.
  const std::string text = RunCommand("pdftotext -enc UTF-8 '" + file.string() + "' - 2>&1", status);
  QLB_NEED_ORACLE(status != 127 * 256, "poppler-utils (pdftotext)");
  ASSERT_EQ(status, 0) << text;
  const QString shown = QString::fromUtf8(text);
  for (const char* name : {"Name", "Total", "Invoice_date", "Selected", "ShopperID"}) {
    EXPECT_TRUE(shown.contains(name)) << name;
  }
  // A value shows its first line only.
  for (const QString& value : {kQuoted, kComma, QString("line one"), kAccent, kEuro, QString("01.12.2026")}) {
    EXPECT_TRUE(shown.contains(value)) << value.toStdString();
  }
  EXPECT_FALSE(shown.contains("line two"));
}

TEST_F(ExportWritersTest, PdfDatesAndAmountsStayWholeBesideManyWideTextColumns) {
  TExportTable table;
  // The size is 0 for the date and the amount, while the text columns below ask for 80 each. A
  // layout that shared out the page by these sizes alone would leave the first two columns next to
  // no room.
  table.Columns = {{"Invoice_date", qlb::data::ftDate, 0}, {"Total", qlb::data::ftFloat, 0}};
  std::vector<TExportCell> row = {{QDate(2026, 12, 31), "31/12/2026"}, {1234.5, "1,234.50"}};
  for (int c = 0; c < 30; ++c) {
    table.Columns.push_back({"Text" + std::to_string(c), qlb::data::ftString, 80});
    row.push_back(TextCell(QString("a long customer text %1 that needs room").arg(c)));
  }
  table.Rows.push_back(row);
  const fs::path file = File("wide.pdf");
  WriteExport(TExportKind::Pdf, file, table);
  int status = 0;
  const std::string text = RunCommand("pdftotext -enc UTF-8 '" + file.string() + "' - 2>&1", status);
  QLB_NEED_ORACLE(status != 127 * 256, "poppler-utils (pdftotext)");
  ASSERT_EQ(status, 0) << text;
  // Text cut off on the page is missing from the extracted text too, so finding the full string
  // proves that the column was wide enough. The 30 customer texts may be shortened and are not
  // checked.
  EXPECT_NE(text.find("31/12/2026"), std::string::npos) << text;
  EXPECT_NE(text.find("1,234.50"), std::string::npos) << text;
}

TEST_F(ExportWritersTest, PdfOfManyRowsRunsOverPagesWithTheHeaderOnEach) {
  TExportTable table;
  table.Columns = {{"Line", qlb::data::ftInteger, 0}};
  // The text "row1" and its like do not contain the word "Line", so counting that word later
  // counts headers alone.
  for (int i = 1; i <= 300; ++i) table.Rows.push_back({{qlonglong{i}, QString("row%1").arg(i)}});
  const fs::path file = File("long.pdf");
  WriteExport(TExportKind::Pdf, file, table);
  int status = 0;
  const std::string text = RunCommand("pdftotext '" + file.string() + "' - 2>&1", status);
  QLB_NEED_ORACLE(status != 127 * 256, "poppler-utils (pdftotext)");
  ASSERT_EQ(status, 0) << text;
  const QString shown = QString::fromUtf8(text);
  // pdftotext ends each page with a form feed, so their number is the number of pages. At least
  // two are needed, or the header count below would prove nothing about repeating it.
  const qsizetype pages = shown.count('\f');
  EXPECT_GE(pages, 2);
  EXPECT_EQ(shown.count("Line"), pages);
  // The line break after the number keeps "row1" from being found in "row10" or "row100". A count
  // of exactly 1 catches a row lost at a page break as well as one printed on both pages.
  for (int i = 1; i <= 300; ++i) EXPECT_EQ(shown.count(QString("row%1\n").arg(i)), 1) << i;
}

// The kinds written here, from one small table with a quote, a brace, a
// backslash, a line break, "é" and "€".
TEST_F(ExportWritersTest, RtfHtmlAndTextOfAHandBuiltTableHaveTheseBytes) {
  TExportTable table;
  table.Columns = {{"Name", qlb::data::ftString, 20}, {"Qty", qlb::data::ftInteger, 0}};
  // The first text needs escapes in RTF and HTML, and the second a line break and the euro sign.
  // The missing Qty shows what a writer leaves for an empty cell: an RTF cell mark, an empty HTML
  // cell, and in plain text no trailing blanks.
  table.Rows = {{TextCell(QString::fromUtf8("a{b}\\ \"<\u00e9>\"")), {qlonglong{2}, "2"}},
                {TextCell(QString::fromUtf8("x\ny \u20ac&")), {}}};
  const struct {
    TExportKind Kind;
    const char* Leaf;
    // The expected numbers follow from the table. In RTF the page width 12240 less two margins of
    // 720 leaves 10800, so the two columns end at 5400 and 10800. In plain text the longest name
    // has 11 characters, so Qty starts after 12. RTF and plain text use code page 1252, where "é"
    // is E9 and "€" is 80, while HTML is UTF-8.
    std::string Bytes;
  } kCases[] = {
      {TExportKind::Rtf, "t.rtf",
       "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
       "\\paperw12240\\paperh15840\\margl720\\margr720\\margt720\\margb720\\fs16\r\n"
       "\\trowd\\trgaph60\\cellx5400\\cellx10800\r\n\\pard\\intbl {\\b Name}\\cell {\\b Qty}\\cell \\row\r\n"
       "\\trowd\\trgaph60\\cellx5400\\cellx10800\r\n\\pard\\intbl a\\{b\\}\\\\ \"<\\'e9>\"\\cell 2\\cell \\row\r\n"
       "\\trowd\\trgaph60\\cellx5400\\cellx10800\r\n\\pard\\intbl x\\line y \\'80&\\cell \\cell \\row\r\n"
       "}\r\n"},
      {TExportKind::Html, "t.html",
       "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta charset=\"utf-8\">\r\n<title>t</title>\r\n</head>\r\n"
       "<body>\r\n<table border=\"1\">\r\n<tr><th>Name</th><th>Qty</th></tr>\r\n"
       "<tr><td>a{b}\\ &quot;&lt;\xC3\xA9&gt;&quot;</td><td>2</td></tr>\r\n"
       "<tr><td>x<br>y \xE2\x82\xAC&amp;</td><td></td></tr>\r\n</table>\r\n</body>\r\n</html>\r\n"},
      {TExportKind::Text, "t.txt",
       "Name        Qty\r\n"
       "a{b}\\ \"<\xE9>\" 2\r\n"
       "x y \x80&\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Leaf);
    WriteExport(c.Kind, File(c.Leaf), table);
    // The whole file is compared, so line ends and the final line break count too. The HTML title
    // "t" comes from the leaf name, which is why renaming a case's file changes its expected
    // bytes.
    EXPECT_EQ(ReadBytes(File(c.Leaf).string()), c.Bytes);
  }
}

TEST_F(ExportWritersTest, AFileThatCannotBeMadeRaisesWithItsName) {
  // The folders in this path do not exist, so no writer can create its file there.
  const fs::path file = File("missing/folder/out");
  for (const TExportKindInfo& info : ExportKinds()) {
    SCOPED_TRACE(info.Key);
    const fs::path target = file.string() + info.Extension;
    try {
      WriteExport(info.Kind, target, AwkwardTable());
      // Records the failure without leaving the loop, so the remaining kinds are still tried. An
      // exception of another type is not caught here and fails the test.
      ADD_FAILURE() << "no error";
    } catch (const EExportError& e) {
      EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
    }
  }
}

// The file is made beside the target and renamed over it: a stop leaves the
// old file and nothing beside it, a finished write replaces it whole.
TEST_F(ExportWritersTest, AStoppedWriteKeepsTheOldFileAndAFinishedOneReplacesItWithNothingLeftBeside) {
  for (const TExportKindInfo& info : ExportKinds()) {
    SCOPED_TRACE(info.Key);
    // A folder for each kind, so the directory listing at the end holds that kind's leftovers and
    // nothing else.
    const fs::path folder = File(std::string("kind-") + info.Key);
    fs::create_directories(folder);
    const fs::path target = folder / (std::string("out") + info.Extension);
    WriteBytes(target.string(), "old");
    // The last argument is asked whether to stop. Answering yes from the start must end in
    // EExportStopped, an exception a caller can tell from a failed write.
    EXPECT_THROW(WriteExport(info.Kind, target, AwkwardTable(), [] { return true; }), EExportStopped);
    EXPECT_EQ(ReadBytes(target.string()), "old");
    WriteExport(info.Kind, target, AwkwardTable(), [] { return false; });
    EXPECT_NE(ReadBytes(target.string()), "old");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Comparing the whole listing catches a temporary file under whatever name it was left, after
    // both the stopped and the finished write.
    EXPECT_EQ(names, std::vector<std::string>{target.filename().string()});
  }
  // The page's title is the target's name, not the fresh file's.
  const std::string page = ReadBytes((File("kind-html") / "out.html").string());
  EXPECT_NE(page.find("<title>out</title>"), std::string::npos) << page;
}

// ----- the option file

TEST(ExportOptionsTest, OptionsRoundTripThroughTheirText) {
  // Besides the defaults these are names that could clash with the file's own syntax: bytes above
  // 127, a percent sign, a real line break, and an equals sign. In "next%0A.xml" the characters
  // %0A belong to the name and must not come back as a line feed.
  const TExportOptions kCases[] = {
      {},
      {TExportKind::Csv, "/home/user/orders.csv"},
      {TExportKind::Pdf, "C:\\Export\\Caf\xE9 \x80.pdf"},
      {TExportKind::Xml, "100% done\r\nnext%0A.xml"},
      {TExportKind::Text, "="},
  };
  for (const TExportKindInfo& info : ExportKinds()) {
    // Takes in each kind's key, so a kind that is written under one key and not recognised on
    // reading is found here.
    const TExportOptions options{info.Kind, std::string("file.") + info.Key};
    EXPECT_EQ(ParseExportOptions(ExportOptionsText(options)), options) << info.Key;
  }
  for (const TExportOptions& options : kCases) {
    EXPECT_EQ(ParseExportOptions(ExportOptionsText(options)), options) << options.FileName;
  }
}

TEST(ExportOptionsTest, TheTextOfOptionsHasTheseBytes) {
  // The percent sign and the line break characters are escaped, % as %25, CR as %0D and LF as %0A,
  // so a name cannot spill into a second line. The byte E9 stays as it is.
  EXPECT_EQ(ExportOptionsText({TExportKind::Html, "a%b\r\nc\xE9"}),
            "Kestrix export options 1\r\nKind=html\r\nFileName=a%25b%0D%0Ac\xE9\r\n");
}

TEST(ExportOptionsTest, HandWrittenFilesGiveTheseOptions) {
  // The parser is forgiving below the first line: bare LF, another order of keys, a missing last
  // line break, unknown keys and lines without "=" all pass. An unknown kind leaves the default,
  // and %41 becomes "A" while the broken escapes %2 and %zz stay as typed. A first line that is
  // missing or names another number gives the defaults for everything.
  const struct {
    const char* Text;
    TExportOptions Options;
  } kCases[] = {
      {"Kestrix export options 1\r\nKind=rtf\r\nFileName=x.rtf\r\n", {TExportKind::Rtf, "x.rtf"}},
      {"Kestrix export options 1\nFileName=x%2\nKind=odt", {TExportKind::WordProcessor, "x%2"}},
      {"Kestrix export options 1\r\nKind=doc\r\nColour=red\r\nno equals\r\nFileName=%zz%41", {{}, "%zzA"}},
      {"Kestrix export options 2\r\nKind=csv\r\n", {}},
      {"", {}},
      {"Kind=csv\r\nFileName=x", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseExportOptions(c.Text), c.Options) << c.Text;
}

TEST(ExportOptionsTest, AMissingFileGivesTheDefaultsAndASavedOneIsLoaded) {
  qlb::testing::TempDir dir;
  const fs::path file = dir.File("export.cfg");
  // A missing file is the normal state before the first export, so it yields default options and
  // no exception.
  EXPECT_EQ(LoadExportOptions(file), TExportOptions{});
  const TExportOptions options{TExportKind::Csv, "orders.csv"};
  ASSERT_TRUE(SaveExportOptions(file, options));
  EXPECT_EQ(ReadBytes(file.string()), ExportOptionsText(options));
  EXPECT_EQ(LoadExportOptions(file), options);
}

TEST(ExportOptionsTest, AFileNameWithoutExtensionGetsTheKinds) {
  // Only the last part of the path decides: the dot in the folder "a.b" does not count as an
  // extension. An extension that is present stays, even ".dat" for XML, and an empty name stays
  // empty instead of becoming ".pdf".
  const struct {
    const char* Name;
    TExportKind Kind;
    const char* Written;
  } kCases[] = {
      {"orders", TExportKind::Csv, "orders.csv"},
      {"/tmp/a.b/orders", TExportKind::Spreadsheet, "/tmp/a.b/orders.xlsx"},
      {"orders.dat", TExportKind::Xml, "orders.dat"},
      {"", TExportKind::Pdf, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ExportFileName(c.Name, c.Kind), c.Written) << c.Name;
}

TEST(ExportOptionsTest, TheExtensionTypedNamesTheKind) {
  // The case of the letters does not matter and "htm" counts as HTML. No value means that the name
  // says nothing about the kind, as with "orders.dat", or with ".xlsx" in a folder's name.
  const struct {
    const char* Name;
    std::optional<TExportKind> Kind;
  } kCases[] = {
      {"orders.xlsx", TExportKind::Spreadsheet}, {"/a/orders.XLSX", TExportKind::Spreadsheet},
      {"orders.csv", TExportKind::Csv},          {"orders.htm", TExportKind::Html},
      {"orders.txt", TExportKind::Text},         {"orders.pdf", TExportKind::Pdf},
      {"orders.dat", std::nullopt},              {"orders", std::nullopt},
      {"/a.xlsx/orders", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ExportKindOfFileName(c.Name), c.Kind) << c.Name;
}

// ----- the main window's commands

class ExportCommandsTest : public ::testing::Test, protected testing::TStoreModules {
 protected:
  void SetUp() override {
    form_ = std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR);
    // The form owns the store; this is a plain pointer into it and is good only while form_ lives.
    store_ = &form_->Store();
  }

  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }
  fs::path Out(const std::string& leaf) const { return fs::path(dir_.File(leaf)); }

  void AddOrder(qlb::data::TQlbTable& orders, int32_t shopperId, const char* user, const char* status,
                const QString& name) {
    orders.Append();
    orders.FieldByName("ShopperID")->SetAsInteger(shopperId);
    orders.FieldByName("Username")->SetAsString(user);
    orders.FieldByName("Status")->SetAsString(status);
    // The field takes ANSI bytes, so the name is converted from Unicode first. User and status are
    // plain ASCII in these tests and need no conversion.
    orders.FieldByName("Invoice_name")->SetAsString(QStringToAnsi(name));
    orders.Post();
  }
  // Lines go in by SQL: the items table follows the focused order.
  void AddLine(const char* table, int32_t shopperId, const char* product) {
    // The product goes into the statement as it stands, so a name passed here must not hold an
    // apostrophe.
    store_->QlbDatabase1.ExecSQL(std::string("INSERT INTO ") + table + " (ShopperID, Product, Qty) VALUES (" +
                                 std::to_string(shopperId) + ", '" + product + "', 1)");
  }
  // Orders 1 (Paid) and 2 (Unpaid) of "shop", 1 of "other" (Paid), with lines.
  void FillStore() {
    AddOrder(store_->QlbTableOrders, 1, "shop", "Paid", kComma);
    AddOrder(store_->QlbTableOrders, 2, "shop", "Unpaid", kAccent);
    // The lines carry a ShopperID but no user, so the lines of number 1, Tea and Cup, belong to
    // this order as well as to the first. An item export of all three orders therefore has 2 + 1 +
    // 2 = 5 lines.
    AddOrder(store_->QlbTableOrders, 1, "other", "Paid", kQuoted);
    AddLine("Items", 1, "Tea");
    AddLine("Items", 1, "Cup");
    AddLine("Items", 2, "Pot");
    // The rows came in behind the back of the orders query, so the form has to reopen its data
    // before the grid can show them.
    form_->ResetDB();
    ASSERT_TRUE(store_->QlbQueryOrders.Active());
  }

  // Answers the named export dialog with the kind and file name.
  void AnswerExport(const char* dialogName, TExportKind kind, const fs::path& file) {
    // The answer runs later, when the command opens its dialog, so it captures copies of the
    // arguments and not references to them. A dialog of another name fails the test and is not
    // accepted.
    windows_.Hand = [=](QDialog& dialog) {
      ASSERT_EQ(dialog.objectName(), dialogName);
      auto& exportDialog = dynamic_cast<TExportDialog&>(dialog);
      exportDialog.SetOptions({kind, file.string()});
      dialog.accept();
    };
  }

  // The CSV file's records (after the header) as lists of the named columns.
  std::vector<std::vector<std::string>> CsvColumns(const fs::path& file, const std::vector<std::string>& names) {
    const QJsonDocument rows = PythonJson(dir_,
                                          "import csv, json, sys\n"
                                          "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                                          "    print(json.dumps(list(csv.reader(f))))\n",
                                          file);
    const QJsonArray all = rows.array();
    std::vector<std::vector<std::string>> picked;
    // Without this, a file that could not be read would lead to an access to a header that is not
    // there. The caller's comparison reports the empty result.
    if (all.isEmpty()) return picked;
    const QJsonArray header = all[0].toArray();
    std::vector<int> at;
    for (const std::string& name : names) {
      int found = -1;
      for (int i = 0; i < header.size(); ++i) {
        // The first match wins. In the item export the join brings ShopperID and Invoice_date
        // twice, and a later column of the same name must not replace the earlier one.
        if (header[i].toString().toStdString() == name && found < 0) found = i;
      }
      EXPECT_GE(found, 0) << name;
      at.push_back(found);
    }
    for (int r = 1; r < all.size(); ++r) {
      std::vector<std::string> row;
      // A column that was not found has been reported above and yields empty texts, so the records
      // keep their width and the comparison stays readable.
      for (const int i : at) row.push_back(i < 0 ? "" : all[r].toArray()[i].toString().toStdString());
      picked.push_back(row);
    }
    return picked;
  }

  // The order of these members matters. Each override refers to the object declared just before
  // it, and form_ comes after them all: members are destroyed in reverse, so the form goes first,
  // while its windows and message boxes are still redirected.
  testing::TScriptedModalWindows windows_;
  TModalWindowsOverride windowsOverride_{windows_};
  testing::TScriptedMessageBoxes boxes_;
  TMessageBoxesOverride boxesOverride_{boxes_};
  std::unique_ptr<TFormMain> form_;
  TMainStore* store_ = nullptr;
};

TEST_F(ExportCommandsTest, TheFourExportCommandsAreEnabled) {
  // Captions are looked up with their "&" marks, so "E&xport orders" and "Export orders" are two
  // commands, and likewise for the items.
  for (const char* caption : {"E&xport orders", "Export orders", "Export &items", "Export items"}) {
    ASSERT_NE(form_->Command(caption), nullptr) << caption;
    EXPECT_TRUE(form_->Command(caption)->isEnabled()) << caption;
  }
}

TEST_F(ExportCommandsTest, ExportOrdersWritesTheGridsOrdersAndKeepsTheOptions) {
  FillStore();
  for (const char* caption : {"E&xport orders", "Export orders"}) {
    SCOPED_TRACE(caption);
    // The second character tells the captions apart: "E&xport orders" writes quick.csv and "Export
    // orders" writes orders.csv. With separate files the second command cannot pass on the output
    // of the first.
    const fs::path file = Out(std::string(caption[1] == '&' ? "quick" : "orders") + ".csv");
    AnswerExport("ExportOrdersDialog", TExportKind::Csv, file);
    form_->Command(caption)->trigger();
    EXPECT_EQ(CsvColumns(file, {"ShopperID", "Username", "Status", "Invoice_name"}),
              (std::vector<std::vector<std::string>>{{"1", "shop", "Paid", kComma.toStdString()},
                                                     {"2", "shop", "Unpaid", kAccent.toStdString()},
                                                     {"1", "other", "Paid", kQuoted.toStdString()}}));
    EXPECT_EQ(LoadExportOptions(Home() / "cnfg" / "export.cfg"), (TExportOptions{TExportKind::Csv, file.string()}));
  }
  // The next time the dialog opens with the kept options and all fields.
  TExportOptions shown;
  int fields = 0;
  // This answer looks at the dialog and does not accept it, so the command ends as cancelled. The
  // values are copied out because the dialog does not outlive the command.
  windows_.Hand = [&](QDialog& dialog) {
    auto& exportDialog = dynamic_cast<TExportDialog&>(dialog);
    shown = exportDialog.Options();
    fields = exportDialog.FieldList()->count();
  };
  form_->Command("Export orders")->trigger();
  EXPECT_EQ(shown, (TExportOptions{TExportKind::Csv, Out("orders.csv").string()}));
  EXPECT_EQ(fields, store_->QlbQueryOrders.FieldCount());
  // The item export keeps its options in export2.cfg, so exporting orders must not create that
  // file.
  EXPECT_FALSE(fs::exists(Home() / "cnfg" / "export2.cfg"));
}

// The kind left at CSV and a name typed as .xlsx: a spreadsheet, which a
// spreadsheet program opens (openpyxl here), and the options keep that kind.
TEST_F(ExportCommandsTest, ANameTypedWithAnotherKindsExtensionGetsThatKind) {
  QLB_NEED_ORACLE(PythonHas("openpyxl"), "python3-openpyxl");
  FillStore();
  const fs::path file = Out("orders.xlsx");
  AnswerExport("ExportOrdersDialog", TExportKind::Csv, file);
  form_->Command("Export orders")->trigger();
  const QJsonDocument book = PythonJson(dir_,
                                        "import json, sys, openpyxl\n"
                                        "sheet = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                                        "print(json.dumps({'rows': sheet.max_row}))\n",
                                        file);
  // The header and the three orders. A CSV file under this name would already have failed to open
  // in openpyxl.
  EXPECT_EQ(book["rows"].toInt(), 4);
  EXPECT_EQ(LoadExportOptions(Home() / "cnfg" / "export.cfg"),
            (TExportOptions{TExportKind::Spreadsheet, file.string()}));
}

TEST_F(ExportCommandsTest, ExportItemsWritesTheLinesOfExactlyTheShownOrdersWithTheirOrdersColumns) {
  FillStore();
  const struct {
    const char* Filter;
    std::vector<std::vector<std::string>> Lines;  // Product, Username, Status
  } kCases[] = {
      {"", {{"Tea", "shop", "Paid"}, {"Cup", "shop", "Paid"}, {"Pot", "shop", "Unpaid"},
            {"Tea", "other", "Paid"}, {"Cup", "other", "Paid"}}},
      {"Status = 'Paid'", {{"Tea", "shop", "Paid"}, {"Cup", "shop", "Paid"}, {"Tea", "other", "Paid"},
                           {"Cup", "other", "Paid"}}},
      {"Status = 'Unpaid'", {{"Pot", "shop", "Unpaid"}}},
      // The grid ignores case, where a condition pasted into SQL would not.
      {"Status = 'unpaid'", {{"Pot", "shop", "Unpaid"}}},
      // Pasted after Where, this one would be ambiguous in the join.
      {"ShopperID = 1", {{"Tea", "shop", "Paid"}, {"Cup", "shop", "Paid"}, {"Tea", "other", "Paid"},
                         {"Cup", "other", "Paid"}}},
      {"Username = 'other'", {{"Tea", "other", "Paid"}, {"Cup", "other", "Paid"}}},
      // No order shown: the header alone, still with the join's columns.
      {"Status = 'Shipped'", {}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Filter);
    form_->SetOrdersGridFilter(c.Filter);
    // Makes sure that the grid took the filter. Otherwise the comparison below would judge an
    // export under another filter.
    ASSERT_EQ(form_->OrdersGridFilter(), c.Filter);
    const fs::path file = Out("items" + std::to_string(++n) + ".csv");
    AnswerExport("ExportItemsDialog", TExportKind::Csv, file);
    // The counter starts at 1 for the first case, so odd cases use one caption and even cases the
    // other, and both commands are tried against the same kind of data.
    form_->Command(n % 2 ? "Export items" : "Export &items")->trigger();
    // With no order shown, the record list is empty, but CsvColumns still looks for the three
    // names in the header, so a file without its columns fails.
    EXPECT_EQ(CsvColumns(file, {"Product", "Username", "Status"}), c.Lines);
  }
  EXPECT_EQ(LoadExportOptions(Home() / "cnfg" / "export2.cfg").Kind, TExportKind::Csv);
  EXPECT_FALSE(fs::exists(Home() / "logs" / kErrorLogName));
}

// The join's columns twice named (ShopperID, Invoice_date) must still make
// a file of every kind.
TEST_F(ExportCommandsTest, ExportItemsWritesEveryKind) {
  FillStore();
  for (const TExportKindInfo& info : ExportKinds()) {
    SCOPED_TRACE(info.Key);
    const fs::path file = Out(std::string("lines") + info.Extension);
    AnswerExport("ExportItemsDialog", info.Kind, file);
    form_->Command("Export items")->trigger();
    // The size is asked for only if the file exists, because file_size throws on a missing file
    // and would end the test before the other kinds had their turn.
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 0u);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(boxes_.Shown.empty()) << boxes_.Shown.front().Text.toStdString();
    boxes_.Shown.clear();
  }
  int status = 0;
  const std::string lint = RunCommand("xmllint --noout '" + Out("lines.xml").string() + "' 2>&1", status);
  // An element may not carry the same attribute twice in XML, so xmllint would refuse the file if
  // the repeated column names were written unchanged. A machine without xmllint passes this step.
  EXPECT_TRUE(status == 0 || status == 127 * 256) << lint;
  EXPECT_FALSE(fs::exists(Home() / "logs" / kErrorLogName));
}

TEST_F(ExportCommandsTest, ExportItemsLogsAFailureWithItsTagAndOpensNoDialog) {
  FillStore();
  // Both item datasets are closed first, so that none of them stands on the table when it is
  // dropped. The export then is the one to run into the missing table.
  store_->QlbTableItems.Close();
  store_->QlbTableItems2.Close();
  store_->QlbDatabase1.ExecSQL("DROP TABLE Items");
  form_->Command("Export items")->trigger();
  // The lines are prepared before the user is asked for a file, so a failure there must not lead
  // to a dialog.
  EXPECT_TRUE(windows_.Opened.empty());
  const std::string log = ReadBytes((Home() / "logs" / kErrorLogName).string());
  ASSERT_FALSE(log.empty());
  // One line break means one entry: the error must not be logged again on its way up. The tag at
  // the end of the line names the command that failed.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(log.ends_with(" method export items\r\n")) << log;
}

TEST_F(ExportCommandsTest, RecordsAreGatheredWithTheChosenFieldsAndThePositionKept) {
  FillStore();
  qlb::data::TQlbQuery& orders = store_->QlbQueryOrders;
  // Moves off the first record, because a gathering that simply went back to the start would look
  // right from there.
  orders.Next();
  const int32_t focused = orders.FieldByName("id")->AsInteger();
  orders.FieldByName("Message")->SetVisible(false);
  orders.FieldByName("Notes")->SetVisible(false);
  const struct {
    TExportFields Fields;
    int Columns;
  } kCases[] = {{TExportFields::All, orders.FieldCount()}, {TExportFields::VisibleOnly, orders.FieldCount() - 2}};
  for (const auto& c : kCases) {
    // A new table for each case, so the three rows and the column count belong to this call alone.
    TExportTable table;
    AppendRecords(orders, c.Fields, table);
    EXPECT_EQ(static_cast<int>(table.Columns.size()), c.Columns);
    EXPECT_EQ(table.Rows.size(), 3u);
    const bool hasMessage = std::any_of(table.Columns.begin(), table.Columns.end(),
                                        [](const TExportColumn& column) { return column.Name == "Message"; });
    EXPECT_EQ(hasMessage, c.Fields == TExportFields::All);
    // Reading the records moves the dataset's cursor, so it has to return to the order the user
    // was on. The grid's updates must be switched on again as well, or it would stop following the
    // data.
    EXPECT_EQ(orders.FieldByName("id")->AsInteger(), focused);
    EXPECT_FALSE(orders.ControlsDisabled());
  }
}

TEST_F(ExportCommandsTest, TheArchiveViewExportsArchivedOrdersAndTheirLines) {
  FillStore();
  AddOrder(store_->QlbTableOrdersArchive, 7, "shop", "Completed", kEuro);
  AddLine("ItemsArchive", 7, "Old tea");
  // A line with the same number in the current table. If the archive view still joined Items
  // instead of ItemsArchive, this one would turn up in the export below.
  AddLine("Items", 7, "Not archived");
  form_->Command("&View archived orders")->trigger();
  ASSERT_TRUE(form_->ViewingArchive());

  AnswerExport("ExportOrdersDialog", TExportKind::Csv, Out("archive.csv"));
  form_->Command("Export orders")->trigger();
  EXPECT_EQ(CsvColumns(Out("archive.csv"), {"ShopperID", "Status", "Invoice_name"}),
            (std::vector<std::vector<std::string>>{{"7", "Completed", kEuro.toStdString()}}));

  AnswerExport("ExportItemsDialog", TExportKind::Csv, Out("archive-items.csv"));
  form_->Command("Export items")->trigger();
  EXPECT_EQ(CsvColumns(Out("archive-items.csv"), {"Product", "Status"}),
            (std::vector<std::vector<std::string>>{{"Old tea", "Completed"}}));
}

TEST_F(ExportCommandsTest, BrowseTakesTheFileChosenInTheFileChooser) {
  FillStore();
  const fs::path chosen = Out("chosen.html");
  // One function answers two dialogs. The click on Browse below opens the file chooser from inside
  // the first answer, so the function is entered a second time; the chooser is recognised by its
  // type and handled first.
  windows_.Hand = [&](QDialog& dialog) {
    if (auto* chooser = dynamic_cast<QFileDialog*>(&dialog)) {
      chooser->selectFile(QString::fromStdString(chosen.string()));
      dialog.accept();
      return;
    }
    auto& exportDialog = dynamic_cast<TExportDialog&>(dialog);
    // The entry is found by the kind stored as its data, not by its position, so the order of the
    // list is free to change.
    exportDialog.KindBox()->setCurrentIndex(exportDialog.KindBox()->findData(static_cast<int>(TExportKind::Html)));
    exportDialog.findChild<QPushButton*>("Browse")->click();
    dialog.accept();
  };
  form_->Command("E&xport orders")->trigger();
  EXPECT_EQ(windows_.Opened, (std::vector<QString>{"ExportOrdersDialog", "ExportFileChooser"}));
  const std::string page = ReadBytes(chosen.string());
  EXPECT_NE(page.find("<th>Invoice_name</th>"), std::string::npos);
  EXPECT_NE(page.find("<td>" + kAccent.toStdString() + "</td>"), std::string::npos);
}

// Two thousand orders are read and written off the window's thread: while
// the work is held halfway the window's timers run, the status bar counts
// the orders and Cancel shows; Cancel leaves the old file and nothing beside
// it, a finished export says where the file went.
TEST_F(ExportCommandsTest, TwoThousandOrdersExportWhileTheWindowWorksAndCancelLeavesNoFile) {
  constexpr int kOrders = 2000;
  constexpr int kHeldAt = 1000;
  // One transaction for 4000 inserts, since a commit for each would be slow. It has to be
  // committed before the export, which reads in a session of its own.
  store_->QlbDatabase1.StartTransaction();
  for (int id = 1; id <= kOrders; ++id) {
    store_->QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username, Status) VALUES (" + std::to_string(id) +
                                 ", 'shop', 'Paid')");
    AddLine("Items", id, "Tea");
  }
  store_->QlbDatabase1.Commit();
  form_->ResetDB();
  // Both commands run once to the end and once into Cancel. The item export knows its number of
  // orders beforehand; the order export passes -1 as its total, and the expected status text is
  // built from the same value.
  const struct {
    const char* Command;
    const char* Dialog;
    TExportKind Kind;
    bool Cancel;
    int64_t Total;  // as the progress counts
  } kCases[] = {
      {"Export items", "ExportItemsDialog", TExportKind::Csv, false, kOrders},
      {"Export items", "ExportItemsDialog", TExportKind::Spreadsheet, true, kOrders},
      {"Export orders", "ExportOrdersDialog", TExportKind::Text, false, -1},
      {"Export orders", "ExportOrdersDialog", TExportKind::Pdf, true, -1},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const fs::path folder = Out("run" + std::to_string(++n));
    SCOPED_TRACE(folder.filename().string());
    fs::create_directories(folder);
    const fs::path file = folder / (std::string("export") + ExportKindInfo(c.Kind).Extension);
    WriteBytes(file.string(), "old");
    AnswerExport(c.Dialog, c.Kind, file);
    // The worker sets held when it reaches order 1000 and waits; the window sets gate to let it go
    // on. They are atomic because the two threads share them without a lock.
    std::atomic<bool> held{false};
    std::atomic<bool> gate{false};
    form_->OnWorkProgress = [&](int64_t done, int64_t) {
      if (done != kHeldAt) return;
      held.store(true);
      // Waits at most about 30 seconds, 30000 steps of a millisecond, so a window that has stopped
      // responding makes the test fail instead of hang.
      for (int i = 0; i < 30000 && !gate.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The progress before the held order: the last step the status bar shows.
    const QString progress = TFormMain::WorkProgressText("Exporting", kHeldAt - 50, c.Total);
    QString statusHeld;
    bool workShown = false;
    bool secondRefused = false;
    // Counts the timer's turns that found another status text. After 2500 turns of 2 ms, about 5
    // seconds, the check goes ahead anyway, and the wrong text is reported by a comparison.
    int ticks = 0;
    QTimer watch;
    watch.setInterval(2);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      // Does nothing before the worker is held and nothing after it has been released, so the
      // checks below run once for each case.
      if (!held.load() || gate.load()) return;
      // The step was posted before the hold; it may still be on its way.
      if (form_->StatusText() != progress && ++ticks < 2500) return;
      // Read before the second command is triggered, because that one replaces the progress text
      // with its request to wait.
      statusHeld = form_->StatusText();
      workShown = form_->WorkRunning() && !form_->CancelButton()->isHidden();
      // A second export waits until this one has ended.
      const size_t opened = windows_.Opened.size();
      form_->Command("Export items")->trigger();
      secondRefused = windows_.Opened.size() == opened &&
                      form_->StatusText() == "Please wait: the work in progress has not ended yet.";
      // Cancel has to be clicked before the gate opens. The worker is then still halfway and finds
      // the request when it goes on; the other way round it might finish first.
      if (c.Cancel) form_->CancelButton()->click();
      gate.store(true);
    });
    watch.start();
    // This returns only when the work has ended, but the window's events are handled meanwhile.
    // That is how the timer can fire during the call.
    form_->Command(c.Command)->trigger();
    watch.stop();
    // The callback refers to variables of this turn of the loop, so it must be gone before they
    // are.
    form_->OnWorkProgress = nullptr;

    // If the progress did not reach the held order, the gate stays closed and the checks on the
    // timer's results would have nothing behind them.
    EXPECT_TRUE(gate.load());
    EXPECT_EQ(statusHeld, progress);
    EXPECT_TRUE(workShown);
    EXPECT_TRUE(secondRefused);
    EXPECT_FALSE(form_->WorkRunning());
    EXPECT_TRUE(form_->CancelButton()->isHidden());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{file.filename().string()});
    if (c.Cancel) {
      EXPECT_EQ(ReadBytes(file.string()), "old");
      EXPECT_EQ(form_->StatusText(), "Export cancelled: the file was not written.");
    } else {
      const std::string text = ReadBytes(file.string());
      // The header and one line for each order, 2001 line breaks. The count works because both
      // uncancelled cases are text files and no value holds a line break.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kOrders + 1);
      EXPECT_EQ(form_->StatusText(), QLocale().toString(kOrders) + " rows exported to " +
                                         QString::fromStdString(file.string()));
    }
    EXPECT_TRUE(boxes_.Shown.empty());
    EXPECT_FALSE(fs::exists(Home() / "logs" / kErrorLogName));
  }
  // SQL still works in the window's own session.
  store_->QlbDatabase1.ExecSQL("UPDATE Orders SET Status = 'Shipped' WHERE ShopperID = 1");
}

// While the worker exports on a session of its own, the window's thread
// reads its orders grid and runs a query on the window's session: each
// thread gets its own answers (and ThreadSanitizer sees the two meet).
TEST_F(ExportCommandsTest, TheWindowReadsItsGridAndQueriesWhileTheWorkerExports) {
  constexpr int kOrders = 300;
  constexpr int kHeldAt = 50;
  constexpr int kWindowRounds = 3;
  store_->QlbDatabase1.StartTransaction();
  for (int id = 1; id <= kOrders; ++id) {
    store_->QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username, Status) VALUES (" + std::to_string(id) +
                                 ", 'shop', 'Paid')");
    AddLine("Items", id, "Tea");
  }
  store_->QlbDatabase1.Commit();
  form_->ResetDB();
  const fs::path file = Out("overlap.csv");
  AnswerExport("ExportItemsDialog", TExportKind::Csv, file);
  std::atomic<int> windowRounds{0};
  // The worker goes on past the held order once the window has read a few
  // times; the window goes on reading until the work ends.
  form_->OnWorkProgress = [&](int64_t done, int64_t) {
    if (done != kHeldAt) return;
    // Holds the worker at order 50 until the window has finished three rounds, so the two are sure
    // to overlap, again with a limit of about 30 seconds.
    for (int i = 0; i < 30000 && windowRounds.load() < kWindowRounds; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // This query uses the database name of the window's own session, so it runs there and not on the
  // session the worker reads from.
  qlb::data::TQlbQuery count(nullptr);
  count.SetDatabaseName(store_->QlbDatabase1.DatabaseName());
  count.SetSQLText("SELECT COUNT(*) FROM Orders WHERE Status = 'Paid'");
  std::vector<std::string> wrong;
  QTimer watch;
  // An interval of 0 fires whenever the event loop has nothing else to do, which gives as many
  // rounds as possible while the worker runs.
  watch.setInterval(0);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!form_->WorkRunning()) return;
    QAbstractItemModel* grid = form_->OrdersView();
    if (grid == nullptr || grid->rowCount() != kOrders) {
      wrong.push_back("grid rows " + std::to_string(grid != nullptr ? grid->rowCount() : -1));
    } else {
      // Every 23rd row is enough: rows 0, 23, 46 and so on up to 299, which is 13 * 23, so the
      // last row is among the 14 read.
      for (int row = 0; row < kOrders; row += 23) {
        for (int column = 0; column < grid->columnCount(); ++column) grid->data(grid->index(row, column));
      }
    }
    try {
      count.Open();
      if (const int64_t n = count.Fields().Fields(0)->AsLargeInt(); n != kOrders) {
        wrong.push_back("count " + std::to_string(n));
      }
      // Closed after each round, so that the next Open runs the statement again instead of keeping
      // the old answer.
      count.Close();
    } catch (const std::exception& e) {
      // An exception must not travel out of a function called by Qt's event loop, so it is noted
      // here and reported at the end.
      wrong.push_back(std::string("query raised: ") + e.what());
    }
    // Counted last, so that the worker is released only after whole rounds of grid and query.
    windowRounds.fetch_add(1);
  });
  watch.start();
  form_->Command("Export items")->trigger();
  watch.stop();
  form_->OnWorkProgress = nullptr;

  EXPECT_GE(windowRounds.load(), kWindowRounds);
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  const std::string text = ReadBytes(file.string());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kOrders + 1);
  EXPECT_TRUE(boxes_.Shown.empty());
  EXPECT_FALSE(fs::exists(Home() / "logs" / kErrorLogName));
}

// A failure while the orders are read off the window's thread ends the
// export without a file and is said in the status bar, a box and the log.
TEST_F(ExportCommandsTest, AFailureWhileTheOrdersAreReadReachesTheStatusBar) {
  FillStore();
  for (const char* command : {"Export items", "Export orders"}) {
    SCOPED_TRACE(command);
    const fs::path file = Out(std::string(command) + ".csv");
    // Character 7 is the first letter after "Export ", so 'i' stands for the items dialog and 'o'
    // for the orders dialog.
    AnswerExport(command[7] == 'i' ? "ExportItemsDialog" : "ExportOrdersDialog", TExportKind::Csv, file);
    form_->OnWorkProgress = [](int64_t done, int64_t) {
      // The store holds three orders, so an error at the second comes after some rows have been
      // read and before the reading is done.
      if (done == 2) throw std::runtime_error("The disk went away");
    };
    form_->Command(command)->trigger();
    form_->OnWorkProgress = nullptr;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(form_->StatusText(), "Export failed: The disk went away");
    // Stops the test if there is no box, because the next line reads the first one. The list is
    // cleared afterwards so the second command is judged by its own box.
    ASSERT_EQ(boxes_.Shown.size(), 1u);
    EXPECT_EQ(boxes_.Shown[0].Text, "The disk went away");
    boxes_.Shown.clear();
    EXPECT_FALSE(form_->WorkRunning());
  }
  const std::string log = ReadBytes((Home() / "logs" / kErrorLogName).string());
  // Both commands write to the same log, so each entry is found by its message together with its
  // tag.
  EXPECT_NE(log.find("The disk went away method export items\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("The disk went away method export orders\r\n"), std::string::npos) << log;
}

TEST_F(ExportCommandsTest, CancelWritesNothingAndAFileThatCannotBeWrittenIsShown) {
  FillStore();
  form_->Command("Export orders")->trigger();  // the hand does not close it: Cancel
  EXPECT_EQ(windows_.Opened, std::vector<QString>{"ExportOrdersDialog"});
  // A cancelled dialog must not save its options either, so the file is still missing after the
  // first command.
  EXPECT_FALSE(fs::exists(Home() / "cnfg" / "export.cfg"));

  const fs::path file = Out("no/such/folder/orders.csv");
  AnswerExport("ExportOrdersDialog", TExportKind::Csv, file);
  form_->Command("Export orders")->trigger();
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Kind, TMsgKind::Error);
  // The box and the status bar both name the target path, so the user learns which file could not
  // be written.
  EXPECT_TRUE(boxes_.Shown[0].Text.contains(QString::fromStdString(file.string())))
      << boxes_.Shown[0].Text.toStdString();
  EXPECT_TRUE(form_->StatusText().startsWith("Export failed: ")) << form_->StatusText().toStdString();
  EXPECT_TRUE(form_->StatusText().contains(QString::fromStdString(file.string())))
      << form_->StatusText().toStdString();
}

}  // namespace
}  // namespace kestrix
