/*
 * Stores a grid's column state in the layout store and puts it back, and works out column widths
 * from the texts to be shown. Saving and restoring walk the dataset's fields, not the model's
 * columns, so that hidden fields are covered too; both build their keys with Component, and a
 * stored width counts only if Width can read it. The width functions touch neither model nor
 * store: the pixel figures that WidestText measures can fill the TColumnRoom records that
 * ShareColumnRoom divides a given room among.
 */
#include "app/platform/GridLayout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <QFontMetricsF>
#include <QHeaderView>
#include <QSize>

#include "app/platform/DataSetModel.h"
#include "app/platform/LayoutStore.h"

namespace kestrix {

namespace {

// These two words are the stored form of the sort. Restoring compares against them exactly, so
// changing one makes layouts saved earlier lose their sort.
constexpr const char* kSortAscending = "soAscending";
constexpr const char* kSortDescending = "soDescending";

// The parts are joined without a separator. Saving and restoring must pass the same view text, or
// the stored values are not found.
std::string Component(std::string_view view, const std::string& fieldName) {
  return std::string(view) + fieldName;
}

// Reads a stored width, or gives nothing when it is not a whole positive number. "120" gives 120,
// while "120px" stops before the end, "0" and "-5" are not positive, and a number too big for an
// int sets the error; those four count as not stored.
std::optional<int> Width(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int value = 0;
  const char* end = text->data() + text->size();
  const auto [at, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || at != end || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

// Hidden fields have no column, so ColumnOf gives a negative number for them and the header cannot
// be asked for their size.
void SaveColumnLayout(const TDataSetModel& model, const QHeaderView& header, std::string_view view,
                      TLayoutStore& store) {
  qlb::data::TDataSet& dataSet = model.DataSet();
  for (int i = 0; i < dataSet.FieldCount(); ++i) {
    const std::string name = dataSet.Fields()[i]->FieldName();
    const std::string component = Component(view, name);
    const int column = model.ColumnOf(QString::fromStdString(name));
    store.SetValue(component, "Visible", column >= 0 ? "True" : "False");
    // A sort is stored just for a shown column. Removing the value from the other fields matters
    // because restoring takes the first field that has one, and a leftover from an earlier save
    // could win over the present sort.
    if (column >= 0 && name == model.SortField()) {
      store.SetValue(component, "SortOrder",
                     model.SortOrder() == Qt::AscendingOrder ? kSortAscending : kSortDescending);
    } else {
      store.RemoveValue(component, "SortOrder");
    }
    if (column >= 0) {
      store.SetValue(component, "Width", std::to_string(header.sectionSize(column)));
    } else if (!Width(store.Value(component, "Width"))) {
      // The hint is asked for by the field's index, as a hidden field has no column number. It is
      // written only when no readable width is stored, so hiding a column does not lose the width
      // it had.
      const QSize hint = model.WidthHintSize(i);
      store.SetValue(component, "Width", std::to_string(hint.width()));
    }
  }
}

// Works in three passes over the fields: visibility, widths, sort. Showing or hiding a column
// shifts the numbers of those after it, so columns are looked up again by name in the later
// passes, once visibility is settled.
void RestoreColumnLayout(TDataSetModel& model, QHeaderView& header, std::string_view view, const TLayoutStore& store) {
  qlb::data::TDataSet& dataSet = model.DataSet();
  for (int i = 0; i < dataSet.FieldCount(); ++i) {
    const std::string name = dataSet.Fields()[i]->FieldName();
    const std::optional<std::string> visible = store.Value(Component(view, name), "Visible");
    // An empty optional equals neither word, so a missing value and an unknown one both leave the
    // column as it is.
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
    // A sort stored for a column that is now hidden is passed over, and the search goes on with
    // the next field.
    if (column < 0 || (sort != kSortAscending && sort != kSortDescending)) continue;
    const Qt::SortOrder order = sort == kSortAscending ? Qt::AscendingOrder : Qt::DescendingOrder;
    // A sorting view sorts on the indicator's change; one that is not, or
    // whose indicator stood there already, is sorted here.
    header.setSortIndicator(column, order);
    if (model.SortField() != name || model.SortOrder() != order) model.sort(column, order);
    // The rows are sorted by one column, so the first usable stored sort ends the search.
    return;
  }
}

// Works in whole pixels and returns one width per column, in the order given. Sums are held in
// long long so that many wide columns cannot overflow an int.
std::vector<int> ShareColumnRoom(const std::vector<TColumnRoom>& columns, int room) {
  const size_t count = columns.size();
  std::vector<int> widths(count);
  std::vector<int> least(count);
  for (size_t i = 0; i < count; ++i) {
    // Negative needs count as zero, and Least is held between zero and the need. Cutting can
    // therefore not make a column wider than its texts, whatever the caller passes.
    widths[i] = std::max(columns[i].Needed, 0);
    least[i] = std::clamp(columns[i].Least, 0, widths[i]);
  }
  const long long needed = std::accumulate(widths.begin(), widths.end(), 0LL);
  if (needed > room) {
    // The highest cap that takes at least the excess off the cuttable
    // columns; the pixels it takes beyond that go back to the capped ones.
    const long long excess = needed - room;
    // Gives the pixels saved when no column is wider than cap, except where its Least is higher.
    // The result can only fall or stay as cap grows, and the binary search below relies on that.
    const auto cut = [&](int cap) {
      long long taken = 0;
      for (size_t i = 0; i < count; ++i) taken += widths[i] - std::max(least[i], std::min(widths[i], cap));
      return taken;
    };
    int low = 0;
    int high = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
    // With needs 100, 60 and 40, no Least and a room of 151, the excess is 49. A cap of 56 takes
    // 44 + 4 = 48, too little, and 55 takes 45 + 5 = 50, so low ends at 55.
    while (low < high) {
      // Rounding the middle up makes the search end: with high one above low, rounding down would
      // give low again and the loop would not move on.
      const int mid = low + (high - low + 1) / 2;
      if (cut(mid) >= excess) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    // In the example above one pixel is spare, so the widths become 56, 55 and 40, exactly 151.
    // One more pixel of cap would have taken too little, so spare is smaller than the number of
    // columns that can take a pixel back, and one each is enough. When the Least values prevent
    // the full cut, low is 0 and spare is negative, so nothing is given back.
    long long spare = cut(low) - excess;
    for (size_t i = 0; i < count; ++i) {
      const int capped = std::max(least[i], std::min(widths[i], low));
      if (spare > 0 && capped == low && capped < widths[i]) {
        widths[i] = capped + 1;
        --spare;
      } else {
        widths[i] = capped;
      }
    }
    return widths;
  }
  // Water-filling: each column grows toward what it likes, alike.
  long long left = room - needed;
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  // A column whose Liked is below its width wishes for nothing; it is not shrunk when there is
  // room.
  const auto wish = [&](size_t i) { return std::max(columns[i].Liked - widths[i], 0); };
  // Small wishes go first so that what they leave of their even share passes to the larger ones.
  // Equal wishes keep the column order, which makes the result repeatable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return wish(a) < wish(b); });
  long long others = static_cast<long long>(count);
  for (const size_t i : order) {
    // With 30 pixels left and wishes of 5, 20 and 20, the first takes 5 of its share of 10, the
    // second 25 / 2 = 12 and the last the remaining 13. The divisor counts the columns still to be
    // served, so it is at least 1 here.
    const long long grow = std::min<long long>(wish(i), left / others);
    widths[i] += static_cast<int>(grow);
    left -= grow;
    --others;
  }
  return widths;
}

// Laying out every text of a large store is slow: each text is estimated as
// the sum of its characters' advances, the widest estimates are measured
// whole, and the rest are held to their estimate plus the most that kerning
// added to those.
int WidestText(const std::unordered_set<QString>& texts, const std::vector<QFont>& fonts) {
  constexpr size_t kMeasured = 24;
  qreal widest = 0;
  // The pointers refer to the strings inside the caller's set, which stays unchanged during the
  // call, so no text is copied.
  std::vector<std::pair<qreal, const QString*>> estimates;
  estimates.reserve(texts.size());
  for (const QFont& font : fonts) {
    const QFontMetricsF metrics(font);
    // Advances belong to one font, so the cache starts empty for each font. Within a font a
    // character is measured once, however often it occurs.
    std::unordered_map<char16_t, qreal> advances;
    estimates.clear();
    for (const QString& text : texts) {
      qreal estimate = 0;
      for (const QChar c : text) {
        auto [at, added] = advances.try_emplace(c.unicode(), 0);
        if (added) at->second = metrics.horizontalAdvance(c);
        estimate += at->second;
      }
      estimates.emplace_back(estimate, &text);
    }
    const size_t measured = std::min(kMeasured, estimates.size());
    const auto wider = [](const auto& a, const auto& b) { return a.first > b.first; };
    // Brings the widest estimates to the front without sorting the rest. With no more texts than
    // kMeasured the position is the end of the list, and every text is measured whole.
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<std::ptrdiff_t>(measured), estimates.end(),
                     wider);
    qreal kerning = 0;
    for (size_t i = 0; i < measured; ++i) {
      const qreal exact = metrics.horizontalAdvance(*estimates[i].second);
      widest = std::max(widest, exact);
      // Starting from zero, this ignores texts that came out narrower than estimated. If a text
      // estimated at 100 measures 102, one left unmeasured at 99 is taken as 101.
      kerning = std::max(kerning, exact - estimates[i].first);
    }
    for (size_t i = measured; i < estimates.size(); ++i) widest = std::max(widest, estimates[i].first + kerning);
  }
  return static_cast<int>(std::ceil(widest));
}

}  // namespace kestrix
