/*
 * Copies the records of a data set into a table of typed and displayed cells, then writes that
 * table in one of eight file kinds. AppendRecords fills the table: ExportFields picks the fields,
 * ForEachRecord walks the records and ExportCell converts each value. WriteExport picks the writer
 * by kind and lets SafeWriteByName run it. The spreadsheet and XML writers work from a cell's
 * Value, CSV from Value and Text, the others from Text alone. Writers report failure by throwing
 * EExportError, which WriteExport rewords for the target file.
 */
#include "app/ExportWriters.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentWriter>
#include <QTextTable>
#include <QTime>

#include <xlsxwriter.h>

#include "app/ReportData.h"
#include "app/platform/CodePage.h"
#include "app/platform/SafeFile.h"
#include "data/QlbDataSet.h"
#include "exchange/QlbExtTable.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "tables/QlbColumns.h"

namespace kestrix {

namespace fs = std::filesystem;
using qlb::data::TDataSet;
using qlb::data::TField;

namespace {

// Day 0 both for the data sets' date values and for the spreadsheet's serial numbers, so
// ExportCell and SerialOf have to share it. 1 January 2024 is day 45292 in both.
const QDate kDayZero(1899, 12, 30);
constexpr double kMsPerDay = 86400000.0;

// The value as the engine's own text, which the XML packet converts by type.
std::u16string EngineText(const QVariant& value) {
  // A null gives an empty text. Doubles get up to 15 significant digits, few enough to hide binary
  // rounding: 0.1 stays "0.1" and does not become "0.10000000000000001".
  switch (value.typeId()) {
    case QMetaType::UnknownType: return {};
    case QMetaType::Bool: return value.toBool() ? u"True" : u"False";
    case QMetaType::Double: return QString::number(value.toDouble(), 'g', 15).toStdU16String();
    case QMetaType::QDate: return value.toDate().toString("dd.MM.yyyy").toStdU16String();
    case QMetaType::QTime: return value.toTime().toString("hh:mm:ss").toStdU16String();
    case QMetaType::QDateTime: return value.toDateTime().toString("dd.MM.yyyy hh:mm:ss.zzz").toStdU16String();
    default: return value.toString().toStdU16String();
  }
}

// A type without a counterpart in the engine is declared as a string column, so the column is
// kept.
int32_t EngineColumnType(qlb::data::TFieldType type) {
  const uint16_t engineType = qlb::data::EngineTypeOfDataType(qlb::data::DataTypeOfFieldType(type));
  if (engineType == qlb::data::kNoEngineType) return qlb::kColumnString;
  return engineType;
}

std::string FileText(const fs::path& file) { return PathToAnsi(file); }

// The external tables raise the engine's and the platform's errors; the
// dialog shows one kind.
template <class TBody>
void ThroughExternalTable(const fs::path& file, TBody body) {
  try {
    body();
  } catch (const EExportError&) {
    // Passes on an error already worded for the user, without a second "Cannot write" in front.
    throw;
  } catch (const std::exception& e) {
    throw EExportError("Cannot write " + FileText(file) + ": " + e.what());
  }
}

// Call it before Open, as WriteXml does. The fields take the order of the columns, since WriteXml
// later sets the values by index.
void FillExternalTable(qlb::TFileTable& out, const TExportTable& table) {
  out.WriteMode = true;
  for (const TExportColumn& column : table.Columns) {
    out.AddField(column.Name, EngineColumnType(column.Type), column.Size);
  }
}

void WriteXml(const fs::path& file, const TExportTable& table) {
  ThroughExternalTable(file, [&] {
    qlb::TXmlTable out;
    out.SetFileName(FileText(file));
    FillExternalTable(out, table);
    out.Open();
    for (const std::vector<TExportCell>& row : table.Rows) {
      out.Append();
      for (size_t i = 0; i < row.size(); ++i) out.SetFieldValue(static_cast<int32_t>(i), EngineText(row[i].Value));
      out.Post();
    }
    // Closed inside the body, so that an error raised while closing is turned into EExportError as
    // well.
    out.Close();
  });
}

// ----- the spreadsheet

struct TWorkbookCloser {
  // Runs only when WriteSpreadsheet is left by an exception; the close result is dropped then, but
  // the workbook is still freed.
  void operator()(lxw_workbook* workbook) const { workbook_close(workbook); }
};

void CheckCell(lxw_error error, const fs::path& file) {
  if (error != LXW_NO_ERROR) throw EExportError("Cannot write " + FileText(file) + ": " + lxw_strerror(error));
}

// A spreadsheet keeps a moment as whole days plus a fraction of a day. 06:00 is 21600000 /
// 86400000 = 0.25, so 2 January 2024 at 06:00 becomes 45293.25 once WriteSpreadsheet adds the two.
double SerialOf(const QDate& date) { return static_cast<double>(kDayZero.daysTo(date)); }
double SerialOf(const QTime& time) { return time.msecsSinceStartOfDay() / kMsPerDay; }

bool IsMoneyColumn(const TExportColumn& column) {
  switch (column.Type) {
    case qlb::data::ftFloat:
    case qlb::data::ftCurrency:
    case qlb::data::ftBCD:
    case qlb::data::ftFMTBcd: return true;
    default: return false;
  }
}

}  // namespace

// Translates the locale's short date pattern into a spreadsheet number format. Day, month and year
// letters are kept in lower case, "/" becomes the locale's separator, and any other character gets
// a backslash so that it is shown and not read as a format code. "dd/MM/yyyy" with "." as the
// separator gives "dd\.mm\.yyyy".
std::string SheetDateFormat(const qlb::TQlbFormatSettings& settings) {
  const std::string& pattern = settings.ShortDateFormat;
  const char separator = settings.DateSeparator != '\0' ? settings.DateSeparator : '/';
  std::string out;
  // Works on one Windows-1252 byte, which is a whole character. Escaping before the conversion to
  // UTF-8 keeps a backslash from landing inside a multi-byte character.
  const auto literal = [&out](char c) {
    out += '\\';
    out += c;
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '"' || c == '\'') {
      const size_t close = pattern.find(c, i + 1);
      const size_t end = close == std::string::npos ? pattern.size() : close;
      for (size_t j = i + 1; j < end; ++j) literal(pattern[j]);
      i = end;
      continue;
    }
    // The cast is needed because std::tolower is undefined for negative values, and letters above
    // 127 are negative where char is signed.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == 'd' || lower == 'm' || lower == 'y') {
      out += lower;
    } else if (c == '/') {
      literal(separator);
    } else {
      literal(c);
    }
  }
  // The format is UTF-8 in the file; the settings are Windows-1252.
  return AnsiToQString(out).toUtf8().toStdString();
}

namespace {

void WriteSpreadsheet(const fs::path& file, const TExportTable& table) {
  const std::string name = file.string();
  std::unique_ptr<lxw_workbook, TWorkbookCloser> workbook(workbook_new(name.c_str()));
  if (!workbook) throw EExportError("Cannot write " + FileText(file) + ": no workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), kSheetTitle);
  // In the centre section, where a footer without a section code goes.
  CheckCell(worksheet_set_footer(sheet, (std::string("&C") + kSheetFooter).c_str()), file);
  lxw_format* bold = workbook_add_format(workbook.get());
  format_set_bold(bold);
  // Dates as the merchant's locale writes them short; money with two decimals.
  const std::string shortDate = SheetDateFormat(qlb::FormatSettings());
  lxw_format* dateFormat = workbook_add_format(workbook.get());
  format_set_num_format(dateFormat, shortDate.c_str());
  lxw_format* timeFormat = workbook_add_format(workbook.get());
  format_set_num_format(timeFormat, "hh:mm:ss");
  lxw_format* dateTimeFormat = workbook_add_format(workbook.get());
  format_set_num_format(dateTimeFormat, (shortDate + " hh:mm:ss").c_str());
  lxw_format* moneyFormat = workbook_add_format(workbook.get());
  format_set_num_format(moneyFormat, kSheetMoneyFormat);
  for (size_t c = 0; c < table.Columns.size(); ++c) {
    const QByteArray name8 = AnsiToQString(table.Columns[c].Name).toUtf8();
    CheckCell(worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), name8.constData(), bold), file);
  }
  lxw_row_t row = 1;
  for (const std::vector<TExportCell>& record : table.Rows) {
    for (size_t c = 0; c < record.size(); ++c) {
      const QVariant& value = record[c].Value;
      const auto col = static_cast<lxw_col_t>(c);
      lxw_error error = LXW_NO_ERROR;
      // The cell type follows the type of the value, not of the column, so numbers and dates can
      // be calculated with. A null or binary value has no type and leaves its cell unwritten.
      switch (value.typeId()) {
        case QMetaType::UnknownType: break;
        case QMetaType::Bool: error = worksheet_write_boolean(sheet, row, col, value.toBool(), nullptr); break;
        case QMetaType::LongLong:
        case QMetaType::Double: {
          // The column decides only the number format: 12.5 from a float column is stored as 12.5
          // and shown with two decimals, while a number from an integer column keeps the default
          // format.
          const bool money = c < table.Columns.size() && IsMoneyColumn(table.Columns[c]);
          error = worksheet_write_number(sheet, row, col, value.toDouble(), money ? moneyFormat : nullptr);
          break;
        }
        case QMetaType::QDate:
          error = worksheet_write_number(sheet, row, col, SerialOf(value.toDate()), dateFormat);
          break;
        case QMetaType::QTime:
          error = worksheet_write_number(sheet, row, col, SerialOf(value.toTime()), timeFormat);
          break;
        case QMetaType::QDateTime: {
          const QDateTime moment = value.toDateTime();
          error = worksheet_write_number(sheet, row, col, SerialOf(moment.date()) + SerialOf(moment.time()),
                                         dateTimeFormat);
          break;
        }
        default: {
          const QByteArray text = value.toString().toUtf8();
          error = worksheet_write_string(sheet, row, col, text.constData(), nullptr);
          break;
        }
      }
      // The first cell the library refuses, such as a text beyond its length limit, ends the
      // export instead of leaving a gap.
      CheckCell(error, file);
    }
    ++row;
  }
  // The library puts the file together on closing, so this result decides whether the export
  // worked. The pointer is released first because workbook_close frees the workbook, and the
  // deleter would otherwise free it again.
  const lxw_error closed = workbook_close(workbook.release());
  CheckCell(closed, file);
}

// Qt's writers get a file opened here: the message gives the system's reason,
// and the ODF writer, which leaks what it made when it cannot open the file
// itself, never meets that case.
void OpenForWriting(QFile& out, const fs::path& file) {
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw EExportError("Cannot write " + FileText(file) + ": " + out.errorString().toStdString());
  }
}

// ----- the word-processor file

void WriteOdt(const fs::path& file, const TExportTable& table) {
  QTextDocument document;
  QTextCursor cursor(&document);
  QTextTableFormat format;
  format.setHeaderRowCount(1);
  format.setCellPadding(2);
  // insertTable makes no table for zero columns, so at least one is asked for. The extra row holds
  // the column names.
  const int columns = std::max(1, static_cast<int>(table.Columns.size()));
  QTextTable* grid = cursor.insertTable(static_cast<int>(table.Rows.size()) + 1, columns, format);
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  for (size_t c = 0; c < table.Columns.size(); ++c) {
    grid->cellAt(0, static_cast<int>(c)).firstCursorPosition().insertText(AnsiToQString(table.Columns[c].Name), bold);
  }
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    for (size_t c = 0; c < table.Rows[r].size(); ++c) {
      // Grid rows are shifted by one for the header. A record must not hold more cells than there
      // are columns, as the grid is only that wide.
      QTextCursor cell = grid->cellAt(static_cast<int>(r) + 1, static_cast<int>(c)).firstCursorPosition();
      // A paragraph break would end the cell: lines stay within it.
      QString text = table.Rows[r][c].Text;
      // The pair goes first, or "a\r\nb" would get two line separators in place of one.
      text.replace("\r\n", QChar(QChar::LineSeparator));
      text.replace('\n', QChar(QChar::LineSeparator));
      text.replace('\r', QChar(QChar::LineSeparator));
      cell.insertText(text);
    }
  }
  QFile out(QString::fromStdString(file.string()));
  OpenForWriting(out, file);
  QTextDocumentWriter writer(&out, "odf");
  if (!writer.write(&document)) {
    throw EExportError("Cannot write " + FileText(file) + ": " + out.errorString().toStdString());
  }
}

// ----- the PDF file

void WritePdf(const fs::path& file, const TExportTable& table) {
  QFile out(QString::fromStdString(file.string()));
  OpenForWriting(out, file);
  QPdfWriter pdf(&out);
  pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait, QMarginsF(12.7, 12.7, 12.7, 12.7),
                                QPageLayout::Millimeter));
  // Declared after the file and the PDF writer, so it is destroyed before them: when a throw
  // leaves this method, the painter ends while its device still exists.
  QPainter painter;
  if (!painter.begin(&pdf)) throw EExportError("Cannot write " + FileText(file) + ": the PDF cannot be started");
  QFont font("DejaVu Sans");
  font.setPointSizeF(7);
  QFont boldFont = font;
  boldFont.setBold(true);
  painter.setFont(font);
  // The area inside the margins, in the device's pixels. The metrics are made for the same device,
  // so text widths and page width can be compared directly.
  const QRectF page = pdf.pageLayout().paintRectPixels(pdf.resolution());
  const double pageWidth = page.width();
  const double pageHeight = page.height();
  const QFontMetricsF metrics(font, &pdf);
  const QFontMetricsF boldMetrics(boldFont, &pdf);
  const double gap = metrics.horizontalAdvance(' ');
  const double widest = pageWidth / 3;

  // Each column as wide as its widest entry (a third of the page at most),
  // all shrunk alike when they do not fit side by side.
  std::vector<double> widths(table.Columns.size());
  for (size_t c = 0; c < widths.size(); ++c) {
    double width = boldMetrics.horizontalAdvance(AnsiToQString(table.Columns[c].Name));
    // Only the part before the first line feed is measured, because drawRow draws no more than
    // that. Each row must have a cell for every column.
    for (const std::vector<TExportCell>& row : table.Rows) {
      width = std::max(width, metrics.horizontalAdvance(row[c].Text.section('\n', 0, 0)));
    }
    // The gap of one blank comes on top of the limit and is taken off again when drawing, which
    // keeps neighbouring columns apart.
    widths[c] = std::min(width, widest) + gap;
  }
  // Dates, times and numbers are short and read whole or not at all: when the
  // columns do not fit, the text columns give up the room first.
  const auto fixed = [&](size_t c) {
    switch (const qlb::data::TFieldType type = table.Columns[c].Type) {
      case qlb::data::ftDate:
      case qlb::data::ftTime:
      case qlb::data::ftDateTime:
      case qlb::data::ftTimeStamp:
        return true;
      default:
        return IsNumberType(type);
    }
  };
  double fixedTotal = 0;
  double textTotal = 0;
  for (size_t c = 0; c < widths.size(); ++c) (fixed(c) ? fixedTotal : textTotal) += widths[c];
  if (fixedTotal + textTotal > pageWidth) {
    // On a page 900 wide with 300 of fixed and 1200 of text columns, the text is scaled by (900 -
    // 300) / 1200 = 0.5 and the row fills the page exactly. When there is no text to shrink, or
    // the fixed columns take half the page or more, all shrink alike: 600 and 600 are scaled by
    // 900 / 1200 = 0.75.
    if (textTotal > 0 && fixedTotal < pageWidth / 2) {
      for (size_t c = 0; c < widths.size(); ++c) {
        if (!fixed(c)) widths[c] *= (pageWidth - fixedTotal) / textTotal;
      }
    } else {
      for (double& width : widths) width *= pageWidth / (fixedTotal + textTotal);
    }
  }
  const double lineHeight = metrics.height() * 1.3;
  double y = 0;
  // Draws one row at y and moves y down; the caller sets the font that belongs to rowMetrics and
  // checks for the page end. drawText wants the baseline, hence the ascent. A text too wide for
  // its column is cut with an ellipsis, and a column narrower than the gap gets width 0, not a
  // negative one.
  const auto drawRow = [&](const std::vector<QString>& texts, const QFontMetricsF& rowMetrics) {
    double x = 0;
    for (size_t c = 0; c < texts.size() && c < widths.size(); ++c) {
      const QString first = texts[c].section('\n', 0, 0);
      const QString shown = rowMetrics.elidedText(first, Qt::ElideRight, std::max(0.0, widths[c] - gap));
      painter.drawText(QPointF(x, y + rowMetrics.ascent()), shown);
      x += widths[c];
    }
    y += lineHeight;
  };
  std::vector<QString> header;
  for (const TExportColumn& column : table.Columns) header.push_back(AnsiToQString(column.Name));
  const auto drawHeader = [&] {
    painter.setFont(boldFont);
    drawRow(header, boldMetrics);
    painter.setFont(font);
  };
  drawHeader();
  for (const std::vector<TExportCell>& row : table.Rows) {
    // Tested before drawing, so a row that would cross the lower margin moves to the next page
    // whole, below a repeated header.
    if (y + lineHeight > pageHeight) {
      pdf.newPage();
      y = 0;
      drawHeader();
    }
    std::vector<QString> texts;
    texts.reserve(row.size());
    for (const TExportCell& cell : row) texts.push_back(cell.Text);
    drawRow(texts, metrics);
  }
  // Ending the painter writes the rest of the document, so the error state of the file is read
  // only afterwards.
  if (!painter.end() || out.error() != QFileDevice::NoError) {
    throw EExportError("Cannot write " + FileText(file) + ": " + out.errorString().toStdString());
  }
}

// ----- the kinds written here

std::string RtfEscaped(const QString& text) {
  std::string out;
  // CR LF is reduced to one LF first, so that a line break gives one \line and not two. The ANSI
  // bytes fit the code page 1252 that RtfText declares.
  const std::string ansi = QStringToAnsi(QString(text).replace("\r\n", "\n"));
  for (const char c : ansi) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      // The blank after \line ends the control word and is not shown; without it a following
      // letter would be read as part of the word.
      case '\n':
      case '\r': out += "\\line "; break;
      case '\t': out += "\\tab "; break;
      default:
        // Bytes above 127 are written in hex, which keeps the file plain ASCII: 0xE9 gives \'e9.
        // Control characters not handled above are dropped.
        if (byte >= 0x80) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\'";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else if (byte >= 0x20) {
          out += c;
        }
        break;
    }
  }
  return out;
}

std::string HtmlEscaped(const QString& text) {
  // Escaping goes first; the other way round, the "<" of the inserted "<br>" would be escaped as
  // well.
  QString out = text.toHtmlEscaped();
  out.replace("\r\n", "<br>");
  out.replace('\n', "<br>");
  out.replace('\r', "<br>");
  return out.toStdString();
}

void Write(const fs::path& file, const std::string& bytes) {
  // Binary mode lets the CR LF in the texts reach the file unchanged.
  std::FILE* stream = std::fopen(file.c_str(), "wb");
  if (stream == nullptr) throw EExportError("Cannot write " + FileText(file) + ": " + std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  // Kept because fclose may change errno. The stream is closed even after a short write, and a
  // failing close counts as an error too, since buffered bytes may be written only then.
  const int saved = errno;
  if (std::fclose(stream) != 0 || !written) {
    throw EExportError("Cannot write " + FileText(file) + ": " + std::strerror(written ? errno : saved));
  }
}

}  // namespace

const std::vector<TExportKindInfo>& ExportKinds() {
  // The order matters: the dialog's kind box follows it, and ExportKindInfo falls back to the
  // first entry. Extensions are in lower case with their dot, as ExportKindOfFileName compares
  // them that way. The keys stand in saved option files, so a changed key makes those files lose
  // their kind.
  static const std::vector<TExportKindInfo> kinds = {
      {TExportKind::Spreadsheet, "xlsx", "Spreadsheet (*.xlsx)", ".xlsx"},
      {TExportKind::WordProcessor, "odt", "Word processor document (*.odt)", ".odt"},
      {TExportKind::Rtf, "rtf", "Rich text (*.rtf)", ".rtf"},
      {TExportKind::Html, "html", "HTML page (*.html)", ".html"},
      {TExportKind::Xml, "xml", "XML data packet (*.xml)", ".xml"},
      {TExportKind::Pdf, "pdf", "PDF document (*.pdf)", ".pdf"},
      {TExportKind::Text, "txt", "Text (*.txt)", ".txt"},
      {TExportKind::Csv, "csv", "CSV, comma separated (*.csv)", ".csv"},
  };
  return kinds;
}

const TExportKindInfo& ExportKindInfo(TExportKind kind) {
  for (const TExportKindInfo& info : ExportKinds()) {
    if (info.Kind == kind) return info;
  }
  return ExportKinds().front();
}

// Compares exactly, case included: "PDF" gives nullopt, and ParseExportOptions then keeps the kind
// it has.
std::optional<TExportKind> ExportKindOfKey(std::string_view key) {
  for (const TExportKindInfo& info : ExportKinds()) {
    if (key == info.Key) return info.Kind;
  }
  return std::nullopt;
}

// Value gets the typed value and Text what the field displays. A null leaves both empty, which the
// writers turn into an empty cell.
TExportCell ExportCell(const TField& field) {
  TExportCell cell;
  if (field.IsNull()) return cell;
  switch (field.DataType()) {
    case qlb::data::ftBoolean:
      cell.Value = field.AsBoolean();
      break;
    case qlb::data::ftSmallint:
    case qlb::data::ftInteger:
    case qlb::data::ftWord:
    case qlb::data::ftAutoInc:
    case qlb::data::ftLargeint:
      cell.Value = static_cast<qlonglong>(field.AsLargeInt());
      break;
    case qlb::data::ftFloat:
    case qlb::data::ftCurrency:
    case qlb::data::ftBCD:
    case qlb::data::ftFMTBcd:
      cell.Value = field.AsFloat();
      break;
    case qlb::data::ftDate:
    case qlb::data::ftTime:
    case qlb::data::ftDateTime:
    case qlb::data::ftTimeStamp: {
      const qlb::TDateTime value = field.AsDateTime();
      // The whole part counts days from day zero and the fraction is the time of day: 45292.75
      // gives 1 January 2024 and 0.75 * 86400000 = 64800000 ms, which is 18:00.
      const QDate date = kDayZero.addDays(static_cast<qint64>(std::floor(value)));
      const auto ms = static_cast<int>(std::lround((value - std::floor(value)) * kMsPerDay));
      // Just before midnight the rounding can reach 86400000, which is no valid QTime; the cap
      // makes it 23:59:59.999 of the same day.
      const QTime time = QTime::fromMSecsSinceStartOfDay(std::min(ms, static_cast<int>(kMsPerDay) - 1));
      if (field.DataType() == qlb::data::ftDate) {
        cell.Value = date;
      } else if (field.DataType() == qlb::data::ftTime) {
        cell.Value = time;
      } else {
        cell.Value = QDateTime(date, time);
      }
      break;
    }
    case qlb::data::ftBlob:
    case qlb::data::ftGraphic:
    case qlb::data::ftBytes:
    case qlb::data::ftVarBytes:
      // Binary data has no place in these files.
      return cell;
    default: {
      // Text is taken as wide characters, without the ANSI step the other types go through below.
      // A Value of type QString is also what makes CsvText guard a cell against being read as a
      // formula.
      const QString text = QString::fromStdU16String(field.AsWideString());
      cell.Value = text;
      cell.Text = text;
      return cell;
    }
  }
  cell.Text = AnsiToQString(field.DisplayText());
  return cell;
}

// The pointers come in the data set's field order and still belong to the data set.
std::vector<TField*> ExportFields(TDataSet& dataSet, TExportFields fields) {
  std::vector<TField*> chosen;
  for (int32_t i = 0; i < dataSet.FieldCount(); ++i) {
    TField* field = dataSet.Fields()[i];
    if (fields == TExportFields::All || field->Visible()) chosen.push_back(field);
  }
  return chosen;
}

void ForEachRecord(TDataSet& dataSet, const std::function<void()>& visit) {
  dataSet.DisableControls();
  // Enables the controls again even when visit throws, so that the disabling above is not left
  // without its counterpart.
  struct TEnable {
    TDataSet& Set;
    ~TEnable() { Set.EnableControls(); }
  } enable{dataSet};
  const qlb::data::TBookmark place = dataSet.GetBookmark();
  for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) visit();
  // Goes back to the record that was current before the walk. Without a valid bookmark the cursor
  // stays behind the last record.
  if (!place.empty() && dataSet.BookmarkValid(place)) dataSet.GotoBookmark(place);
}

void AppendRecords(TDataSet& dataSet, TExportFields fields, TExportTable& table) {
  const std::vector<TField*> chosen = ExportFields(dataSet, fields);
  // Only the first call sets the columns. Later calls add rows under them, so their data sets must
  // give the same fields in the same order, or values land under the wrong heading.
  if (table.Columns.empty()) {
    for (const TField* field : chosen) table.Columns.push_back({field->FieldName(), field->DataType(), field->Size()});
  }
  ForEachRecord(dataSet, [&] {
    std::vector<TExportCell> row;
    row.reserve(chosen.size());
    for (const TField* field : chosen) row.push_back(ExportCell(*field));
    table.Rows.push_back(std::move(row));
  });
}

std::string RtfText(const TExportTable& table) {
  constexpr int32_t kTextWidth = 10800;
  std::string rows;
  const auto count = static_cast<int32_t>(std::max<size_t>(1, table.Columns.size()));
  std::string rowStart = "\\trowd\\trgaph60";
  // \cellx names the right edge of a cell, not its width. Multiplying before dividing keeps the
  // last edge exact: three columns give 3600, 7200 and 10800, and 10800 is the paper width 12240
  // less two margins of 720.
  for (int32_t c = 1; c <= count; ++c) rowStart += "\\cellx" + std::to_string(kTextWidth * c / count);
  rowStart += "\r\n\\pard\\intbl ";
  std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
                    "\\paperw12240\\paperh15840\\margl720\\margr720\\margt720\\margb720\\fs16\r\n";
  out += rowStart;
  for (const TExportColumn& column : table.Columns) {
    out += "{\\b " + RtfEscaped(AnsiToQString(column.Name)) + "}\\cell ";
  }
  out += "\\row\r\n";
  for (const std::vector<TExportCell>& row : table.Rows) {
    // In RTF the cell edges belong to the row and not to a table, so each row has to repeat them.
    out += rowStart;
    for (const TExportCell& cell : row) out += RtfEscaped(cell.Text) + "\\cell ";
    out += "\\row\r\n";
  }
  out += "}\r\n";
  return out;
}

std::string HtmlText(const TExportTable& table, const QString& title) {
  std::string out = "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<meta charset=\"utf-8\">\r\n<title>" +
                    HtmlEscaped(title) + "</title>\r\n</head>\r\n<body>\r\n<table border=\"1\">\r\n<tr>";
  for (const TExportColumn& column : table.Columns) out += "<th>" + HtmlEscaped(AnsiToQString(column.Name)) + "</th>";
  out += "</tr>\r\n";
  for (const std::vector<TExportCell>& row : table.Rows) {
    out += "<tr>";
    for (const TExportCell& cell : row) out += "<td>" + HtmlEscaped(cell.Text) + "</td>";
    out += "</tr>\r\n";
  }
  out += "</table>\r\n</body>\r\n</html>\r\n";
  return out;
}

namespace {

// Lists the same four types as IsMoneyColumn; change both together, or CSV and spreadsheet will
// treat a column differently.
bool IsMoney(qlb::data::TFieldType type) {
  return type == qlb::data::ftFloat || type == qlb::data::ftCurrency || type == qlb::data::ftBCD ||
         type == qlb::data::ftFMTBcd;
}

// A spreadsheet reads a value that starts so as a formula (a tab or a
// carriage return may precede one); an apostrophe before it makes it text.
// Order texts come from shoppers, so no text may run as one.
std::string AsSpreadsheetText(std::string utf8) {
  // Only the first character decides: "=1+2" becomes "'=1+2", while "a=1" stays as it is.
  if (!utf8.empty() && std::string_view("=+-@\t\r").find(utf8.front()) != std::string_view::npos)
    utf8.insert(utf8.begin(), '\'');
  return utf8;
}

}  // namespace

std::string CsvText(const TExportTable& table) {
  const char decimal = qlb::FormatSettings().DecimalSeparator;
  // The UTF-8 byte order mark lets a spreadsheet program recognise the encoding instead of
  // assuming the local code page.
  std::string out = "\xEF\xBB\xBF";
  const auto put = [&out](const std::string& utf8) {
    // An empty value puts nothing between the commas, not even quotes. Other values are quoted
    // with inner quotes doubled, so 5" becomes "5""", and commas or line breaks may stand inside a
    // value.
    if (utf8.empty()) return;
    out += '"';
    for (const char c : utf8) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  };
  for (size_t c = 0; c < table.Columns.size(); ++c) {
    if (c > 0) out += ',';
    put(AsSpreadsheetText(qlb::AnsiToUtf8(table.Columns[c].Name)));
  }
  out += "\r\n";
  for (const std::vector<TExportCell>& row : table.Rows) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c > 0) out += ',';
      const TExportCell& cell = row[c];
      // Money as the grid shows it, two decimals, without thousands separators.
      if (c < table.Columns.size() && IsMoney(table.Columns[c].Type) && cell.Value.typeId() == QMetaType::Double) {
        // The decimal separator may be a comma; the quotes that put adds keep 1234,50 in one
        // field.
        put(qlb::FormatFloatText(0, 2, '\0', decimal, ' ', cell.Value.toDouble()));
      } else if (cell.Value.typeId() == QMetaType::QString) {
        put(AsSpreadsheetText(cell.Text.toStdString()));
      } else {
        // Numbers (a negative one too), dates and flags stay what they are.
        put(cell.Text.toStdString());
      }
    }
    out += "\r\n";
  }
  return out;
}

std::string PlainText(const TExportTable& table) {
  // A line break or tab inside a cell would upset the columns, so each becomes a blank, with CR LF
  // counting as one.
  const auto oneLine = [](const QString& text) {
    QString line = text;
    line.replace("\r\n", " ");
    for (const QChar c : {QChar('\r'), QChar('\n'), QChar('\t')}) line.replace(c, ' ');
    return line;
  };
  std::vector<std::vector<QString>> lines;
  std::vector<QString> header;
  for (const TExportColumn& column : table.Columns) header.push_back(AnsiToQString(column.Name));
  lines.push_back(std::move(header));
  for (const std::vector<TExportCell>& row : table.Rows) {
    std::vector<QString> line;
    for (const TExportCell& cell : row) line.push_back(oneLine(cell.Text));
    lines.push_back(std::move(line));
  }
  std::vector<qsizetype> widths(table.Columns.size(), 0);
  for (const std::vector<QString>& line : lines) {
    for (size_t c = 0; c < line.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], line[c].size());
  }
  std::string out;
  for (const std::vector<QString>& line : lines) {
    QString text;
    // The header is the first line and counts towards the widths. "Item" and "Qty" above "Tea" and
    // "12" give widths 4 and 3, so the second line is "Tea", two blanks and "12"; the padding at
    // its end is cut. Cells beyond the last column are left out.
    for (size_t c = 0; c < line.size() && c < widths.size(); ++c) {
      if (c > 0) text += ' ';
      text += line[c].leftJustified(widths[c]);
    }
    while (text.endsWith(' ')) text.chop(1);
    out += QStringToAnsi(text) + "\r\n";
  }
  return out;
}

void WriteExport(TExportKind kind, const fs::path& file, const TExportTable& table,
                 const std::function<bool()>& stopped) {
  // The writers name the fresh file in their messages; the user knows the target.
  std::string freshName;
  const auto write = [&](const fs::path& into) {
    freshName = FileText(into);
    switch (kind) {
      case TExportKind::Spreadsheet: WriteSpreadsheet(into, table); break;
      case TExportKind::WordProcessor: WriteOdt(into, table); break;
      case TExportKind::Rtf: Write(into, RtfText(table)); break;
      case TExportKind::Html:
        // The title comes from the target and not from the file being filled: "may.report.html"
        // gives "may.report".
        Write(into, HtmlText(table, QFileInfo(QString::fromStdString(file.string())).completeBaseName()));
        break;
      case TExportKind::Xml: WriteXml(into, table); break;
      case TExportKind::Pdf: WritePdf(into, table); break;
      case TExportKind::Text: Write(into, PlainText(table)); break;
      case TExportKind::Csv: Write(into, CsvText(table)); break;
    }
  };
  TFileResult written;
  try {
    // Failure comes back in two ways: a writer throws EExportError, or the result carries a
    // message. Both leave this method as EExportError.
    written = SafeWriteByName(file, write, stopped);
  } catch (const EExportError& e) {
    std::string message = e.what();
    // An empty name means no writer has run; searching for it would match at every place and never
    // end. Stepping past the inserted text keeps the loop from finding the fresh name again inside
    // the target's name.
    for (size_t at = 0; !freshName.empty() && (at = message.find(freshName, at)) != std::string::npos;) {
      message.replace(at, freshName.size(), FileText(file));
      at += FileText(file).size();
    }
    throw EExportError(message);
  }
  // A stop is tested first and has its own exception type, so that a caller can tell it from a
  // failure.
  if (written.Stopped) throw EExportStopped();
  if (!written) throw EExportError(written.Message);
}

}  // namespace kestrix
