// The export files: the rows of a dataset gathered into one table of values
// and written in one of the offered file kinds. XML goes through the
// engine's external table; the spreadsheet through the xlsx writer library;
// the word-processor file through Qt's ODF writer; the PDF through Qt's PDF
// writer; CSV, RTF, HTML and text are written here.
//
// RTF, as written (Windows-1252, CR LF after each line):
//   {\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0\fswiss Arial;}}
//   \paperw12240\paperh15840\margl720\margr720\margt720\margb720\fs16
//   \trowd\trgaph60\cellx<edge>...          one \cellx per column, equal widths
//   \pard\intbl{\b name}\cell ... \row       the header row, names in bold
//   \trowd... \pard\intbl value\cell ... \row  one per record
//   }
// Letter paper, half-inch margins, 8-point text; the edges share the 10800
// twips between the margins equally. In a value \, { and } get a backslash,
// a line break becomes \line, a tab \tab, a byte of 128 and above \'hh, and
// the other control characters are dropped.
//
// HTML, as written: UTF-8, CR LF after each line; a document whose title is
// the file's base name and whose body is one table (border 1) with a header
// row of <th> names and one <tr> of <td> values per record. &, <, > and " are
// written as entities and a line break as <br>.
//
// CSV, as written: UTF-8 after a byte order mark (what spreadsheet programs
// take as UTF-8), CR LF after each line; the header line of names, then one
// line per record, values comma-separated; a value that is not empty in
// double quotes, a quote inside doubled; money (the floating columns) with
// two decimals and the locale's decimal separator, no thousands separator. A
// text value (or name) that starts with =, +, -, @, a tab or a carriage return
// gets an apostrophe before it, so that a spreadsheet reads it as text, never
// as a formula; numbers, dates and flags are written as they are.
//
// Text, as written: Windows-1252, CR LF after each line; the header line of
// names, then one line per record; each column as wide as its widest entry,
// columns one blank apart, trailing blanks cut; a line break or tab inside a
// value becomes a blank.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QVariant>

#include "data/DataSetBase_dataset.h"
#include "foundation/QlbConvert.h"

namespace kestrix {

enum class TExportKind { Spreadsheet, WordProcessor, Rtf, Html, Xml, Pdf, Text, Csv };

struct TExportKindInfo {
  TExportKind Kind;
  const char* Key;        // its name in the option file
  const char* Caption;    // as the dialog offers it
  const char* Extension;  // with the dot
};

// The kinds in the order the dialog offers them.
const std::vector<TExportKindInfo>& ExportKinds();
const TExportKindInfo& ExportKindInfo(TExportKind kind);
std::optional<TExportKind> ExportKindOfKey(std::string_view key);

// Which fields of the dataset are exported.
enum class TExportFields { All, VisibleOnly };

struct TExportColumn {
  std::string Name;  // ANSI
  qlb::data::TFieldType Type = qlb::data::ftString;
  int32_t Size = 0;
};

// One value: typed (null, bool, qlonglong, double, QDate, QTime, QDateTime or
// QString) for the spreadsheet and the XML packet, and as the program shows it
// for the text kinds.
struct TExportCell {
  QVariant Value;
  QString Text;
};

struct TExportTable {
  std::vector<TExportColumn> Columns;
  std::vector<std::vector<TExportCell>> Rows;
};

// A file that could not be written; the message names the file and the reason.
class EExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exported fields of the dataset: all, or the visible ones, in field order.
std::vector<qlb::data::TField*> ExportFields(qlb::data::TDataSet& dataSet, TExportFields fields);
// Visits the dataset's records from its first to its last as it presents
// them (filtered), keeping its position and sparing its controls meanwhile.
void ForEachRecord(qlb::data::TDataSet& dataSet, const std::function<void()>& visit);
// The field's value as exported.
TExportCell ExportCell(const qlb::data::TField& field);
// Sets the columns from the fields (when the table has none yet) and appends
// the dataset's records (ForEachRecord).
void AppendRecords(qlb::data::TDataSet& dataSet, TExportFields fields, TExportTable& table);

// An export stopped before its file replaced the target.
class EExportStopped : public EExportError {
 public:
  EExportStopped() : EExportError("Export cancelled") {}
};

// Writes the table as a file of the kind; raises EExportError. The file is
// made beside the target and renamed over it once whole: a failure, or
// stopped answering true when the writing is done (EExportStopped), leaves
// the target as it was.
void WriteExport(TExportKind kind, const std::filesystem::path& file, const TExportTable& table,
                 const std::function<bool()>& stopped = {});

// The bytes of the kinds written here.
std::string RtfText(const TExportTable& table);
std::string HtmlText(const TExportTable& table, const QString& title);
std::string PlainText(const TExportTable& table);
std::string CsvText(const TExportTable& table);

// The spreadsheet's number formats: money with two decimals, and the
// locale's short date (its day, month and year letters; its separator and
// any other text as literals).
inline constexpr const char* kSheetMoneyFormat = "#,##0.00";
std::string SheetDateFormat(const qlb::TQlbFormatSettings& settings);

// The sheet's title and page footer in the spreadsheet.
inline constexpr const char* kSheetTitle = "Sheet 1";
inline constexpr const char* kSheetFooter = "Page &P of &N";

}  // namespace kestrix
