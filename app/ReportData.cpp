#include "app/ReportData.h"

#include <map>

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
    if (!dataSet_.IsEmpty()) bookmark_ = dataSet_.GetBookmark();
  }
  ~TKeptPosition() {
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
  std::vector<TReportOrder> read;
  {
    TKeptPosition kept(orders);
    if (currentOnly) {
      read.push_back({RowOf(orders), {}});
    } else {
      for (orders.First(); !orders.Eof(); orders.Next()) read.push_back({RowOf(orders), {}});
    }
  }
  if (currentOnly || viewRows.empty()) {
    data.Orders = std::move(read);
  } else {
    for (const int row : viewRows) {
      if (row >= 0 && static_cast<size_t>(row) < read.size()) data.Orders.push_back(read[row]);
    }
  }
  // The order number is a parameter; the table is the program's own choice.
  qlb::data::TQlbQuery lines(nullptr);
  lines.SetDatabaseName(databaseName);
  lines.SetSQLText("SELECT * FROM " + linesTable + " WHERE ShopperID = :ShopperID");
  std::map<QString, std::vector<TReportRow>> byOrder;
  const auto total = static_cast<int64_t>(data.Orders.size());
  int64_t done = 0;
  for (TReportOrder& order : data.Orders) {
    if (progress) progress(++done, total);
    const QString number = order.Values.Value("ShopperID");
    if (number.isEmpty()) continue;
    const auto found = byOrder.find(number);
    if (found == byOrder.end()) {
      std::vector<TReportRow> rows;
      lines.Close();
      lines.ParamByName("ShopperID")->SetAsInteger(number.toInt());
      lines.Open();
      for (lines.First(); !lines.Eof(); lines.Next()) rows.push_back(RowOf(lines));
      lines.Close();
      order.Lines = byOrder.emplace(number, std::move(rows)).first->second;
    } else {
      order.Lines = found->second;
    }
  }
  return data;
}

}  // namespace kestrix
