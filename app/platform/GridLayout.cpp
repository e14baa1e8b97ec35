#include "app/platform/GridLayout.h"

#include <charconv>
#include <optional>
#include <string>

#include <QHeaderView>
#include <QSize>

#include "app/platform/DataSetModel.h"
#include "app/platform/LayoutStore.h"

namespace kestrix {

namespace {

constexpr const char* kSortAscending = "soAscending";
constexpr const char* kSortDescending = "soDescending";

std::string Component(std::string_view view, const std::string& fieldName) {
  return std::string(view) + fieldName;
}

std::optional<int> Width(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int value = 0;
  const char* end = text->data() + text->size();
  const auto [at, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || at != end || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

void SaveColumnLayout(const TDataSetModel& model, const QHeaderView& header, std::string_view view,
                      TLayoutStore& store) {
  qlb::data::TDataSet& dataSet = model.DataSet();
  for (int i = 0; i < dataSet.FieldCount(); ++i) {
    const std::string name = dataSet.Fields()[i]->FieldName();
    const std::string component = Component(view, name);
    const int column = model.ColumnOf(QString::fromStdString(name));
    store.SetValue(component, "Visible", column >= 0 ? "True" : "False");
    if (column >= 0 && name == model.SortField()) {
      store.SetValue(component, "SortOrder",
                     model.SortOrder() == Qt::AscendingOrder ? kSortAscending : kSortDescending);
    } else {
      store.RemoveValue(component, "SortOrder");
    }
    if (column >= 0) {
      store.SetValue(component, "Width", std::to_string(header.sectionSize(column)));
    } else if (!Width(store.Value(component, "Width"))) {
      const QSize hint = model.WidthHintSize(i);
      store.SetValue(component, "Width", std::to_string(hint.width()));
    }
  }
}

void RestoreColumnLayout(TDataSetModel& model, QHeaderView& header, std::string_view view, const TLayoutStore& store) {
  qlb::data::TDataSet& dataSet = model.DataSet();
  for (int i = 0; i < dataSet.FieldCount(); ++i) {
    const std::string name = dataSet.Fields()[i]->FieldName();
    const std::optional<std::string> visible = store.Value(Component(view, name), "Visible");
    if (visible == "True" || visible == "False") model.SetColumnVisible(QString::fromStdString(name), *visible == "True");
  }
  for (int i = 0; i < dataSet.FieldCount(); ++i) {
    const std::string name = dataSet.Fields()[i]->FieldName();
    const int column = model.ColumnOf(QString::fromStdString(name));
    const std::optional<int> width = Width(store.Value(Component(view, name), "Width"));
    if (column >= 0 && width) header.resizeSection(column, *width);
  }
  for (int i = 0; i < dataSet.FieldCount(); ++i) {
    const std::string name = dataSet.Fields()[i]->FieldName();
    const std::optional<std::string> sort = store.Value(Component(view, name), "SortOrder");
    const int column = model.ColumnOf(QString::fromStdString(name));
    if (column < 0 || (sort != kSortAscending && sort != kSortDescending)) continue;
    const Qt::SortOrder order = sort == kSortAscending ? Qt::AscendingOrder : Qt::DescendingOrder;
    // A sorting view sorts on the indicator's change; one that is not, or
    // whose indicator stood there already, is sorted here.
    header.setSortIndicator(column, order);
    if (model.SortField() != name || model.SortOrder() != order) model.sort(column, order);
    return;
  }
}

}  // namespace kestrix
