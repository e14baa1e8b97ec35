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
}

}  // namespace kestrix
