/*
 * Turns dataset rows into the texts a report prints. CollectReportData walks the orders dataset,
 * RowOf copies a row field by field through ReportText, and a query on the lines table adds the
 * lines of the orders to be printed. The walk moves the caller's own dataset, so TKeptPosition
 * surrounds it and goes back to the old row even when the progress callback throws. When view rows
 * are given, the orders are read in dataset order first and arranged in view order afterwards.
 */
#include "app/ReportData.h"

#include <algorithm>

#include "app/platform/CodePage.h"
#include "app/platform/FormatSettings.h"
#include "data/QlbQuery.h"

namespace kestrix {

namespace {

TReportRow RowOf(const qlb::data::TDataSet& dataSet) {
  TReportRow row;
  for (int32_t i = 0; i < dataSet.FieldCount(); ++i) {
    const qlb::data::TField* field = dataSet.Fields()[i];
    row.Set(field->FieldName(), ReportText(*field), IsNumberField(*field));
  }
  return row;
}

// Restores the dataset's position and its controls when the reading ends.
class TKeptPosition {
 public:
  explicit TKeptPosition(qlb::data::TDataSet& dataSet) : dataSet_(dataSet) {
    dataSet_.DisableControls();
    // An empty dataset has no row to mark; the bookmark then stays empty and the destructor skips
    // going back.
    if (!dataSet_.IsEmpty()) bookmark_ = dataSet_.GetBookmark();
  }
  ~TKeptPosition() {
    // An exception leaving a destructor would end the program, so it is swallowed here, and
    // EnableControls still runs to balance the constructor.
    try {
      if (!bookmark_.empty() && dataSet_.BookmarkValid(bookmark_)) dataSet_.GotoBookmark(bookmark_);
    } catch (const std::exception&) {
      // The row is gone: the dataset stays where the reading left it.
    }
    dataSet_.EnableControls();
  }
  TKeptPosition(const TKeptPosition&) = delete;
  TKeptPosition& operator=(const TKeptPosition&) = delete;

 private:
  qlb::data::TDataSet& dataSet_;
  qlb::data::TBookmark bookmark_;
};

}  // namespace

bool IsNumberField(const qlb::data::TField& field) { return IsNumberType(field.DataType()); }

bool IsNumberType(qlb::data::TFieldType type) {
  switch (type) {
    case qlb::data::ftSmallint:
    case qlb::data::ftInteger:
    case qlb::data::ftWord:
    case qlb::data::ftAutoInc:
    case qlb::data::ftLargeint:
    case qlb::data::ftFloat:
    case qlb::data::ftCurrency:
      return true;
    default:
      return false;
  }
}

QString ReportText(const qlb::data::TField& field) {
  if (field.IsNull()) return {};
  // Two fixed decimals, so 12.5 prints as "12.50"; integer fields go on to the display text below.
  if (field.DataType() == qlb::data::ftFloat || field.DataType() == qlb::data::ftCurrency) {
    return QString::number(field.AsFloat(), 'f', 2);
  }
  // Dates in the locale's short form, as the printing date.
  if (field.DataType() == qlb::data::ftDate || field.DataType() == qlb::data::ftDateTime) {
    return AnsiToQString(DateTimeToText(field.AsDateTime()));
  }
  return AnsiToQString(field.DisplayText());
}

TReportData CollectReportData(qlb::data::TDataSet& orders, bool currentOnly, const std::vector<int>& viewRows,
                              const std::string& databaseName, const std::string& linesTable,
                              const QString& printingDate, const TReportProgress& progress) {
  TReportData data;
  data.PrintingDate = printingDate;
  if (!orders.Active() || orders.IsEmpty()) return data;
  // The order number is a parameter; the table is the program's own choice.
  qlb::data::TQlbQuery lines(nullptr);
  lines.SetDatabaseName(databaseName);
  lines.SetSQLText("SELECT * FROM " + linesTable + " WHERE ShopperID = :ShopperID");
  const auto readLines = [&](TReportOrder& order) {
    const QString number = order.Values.Value("ShopperID");
    if (number.isEmpty()) return;
    lines.Close();
    lines.ParamByName("ShopperID")->SetAsInteger(number.toInt());
    lines.Open();
    for (lines.First(); !lines.Eof(); lines.Next()) order.Lines.push_back(RowOf(lines));
    lines.Close();
  };
  // Each order is counted as it is read with its lines, in one pass: a
  // Cancel ends the reading at the next order, and the count shows from the
  // first one.
  std::vector<TReportOrder> read;
  {
    TKeptPosition kept(orders);
    if (currentOnly) {
      if (progress) progress(1, 1);
      read.push_back({RowOf(orders), {}});
      readLines(read.back());
    } else {
      std::vector<bool> shown;
      for (const int row : viewRows) {
        if (row < 0) continue;
        // One flag per dataset row, grown on demand: view rows {4, 1} give five flags with 1 and 4
        // set.
        if (static_cast<size_t>(row) >= shown.size()) shown.resize(static_cast<size_t>(row) + 1, false);
        shown[static_cast<size_t>(row)] = true;
      }
      const int64_t total = std::max<int64_t>(orders.RecordCount(), 0);
      int64_t done = 0;
      for (orders.First(); !orders.Eof(); orders.Next()) {
        ++done;
        // The total never falls below the count: with a RecordCount of 0, the third order reports
        // 3 of 3.
        if (progress) progress(done, std::max(total, done));
        read.push_back({RowOf(orders), {}});
        const size_t row = read.size() - 1;
        // An order outside the view is still kept, because view rows index `read` by position;
        // only its lines query is spared.
        if (viewRows.empty() || (row < shown.size() && shown[row])) readLines(read.back());
      }
    }
  }
  if (currentOnly || viewRows.empty()) {
    data.Orders = std::move(read);
  } else {
    for (const int row : viewRows) {
      // Copied, not moved, since a row listed twice must yield its order twice. View rows {2, 0}
      // give the third order, then the first.
      if (row >= 0 && static_cast<size_t>(row) < read.size()) data.Orders.push_back(read[static_cast<size_t>(row)]);
    }
  }
  return data;
}

}  // namespace kestrix
