// The data a report prints, read from the main window's datasets: the orders
// the grid shows (in the grid's order) or the current one, as display texts,
// each with its lines read by order number through a parameter. The main
// window's report commands call it; the renderer paints what it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "app/ReportRenderer.h"
#include "data/DataSetBase_dataset.h"

namespace kestrix {

// The text a report prints for a field: numbers of a float field with two
// decimals, dates in the locale's short form (the time only when not
// midnight), others as the field shows them.
QString ReportText(const qlb::data::TField& field);
bool IsNumberField(const qlb::data::TField& field);
// The field types that hold a number.
bool IsNumberType(qlb::data::TFieldType type);

// The orders of `orders` (rows in `viewRows` order when given: the dataset's
// 0-based rows as the grid shows them; otherwise the dataset's own order), or
// its current order only, each with its lines from `linesTable` of the
// database `databaseName`. The dataset's position is kept. progress hears
// of every order as it is read with its lines (done, total); what it throws
// ends the reading at once.
using TReportProgress = std::function<void(int64_t done, int64_t total)>;
TReportData CollectReportData(qlb::data::TDataSet& orders, bool currentOnly, const std::vector<int>& viewRows,
                              const std::string& databaseName, const std::string& linesTable,
                              const QString& printingDate, const TReportProgress& progress = {});

}  // namespace kestrix
