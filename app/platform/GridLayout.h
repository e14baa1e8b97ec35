// Column widths: the share of a grid's or a page's width each column gets
// from the texts it shows, and the columns' Visible and Width kept in the
// layout store. Each field of the grid's dataset is a component of its own
// there, named by the grid's view and the field name
// (cxGridOrdersDBTableView2ShopperID), with the properties Visible
// ("True"/"False") and Width (pixels); the column the rows are sorted by
// also has SortOrder ("soAscending"/"soDescending").
#pragma once

#include <string_view>
#include <unordered_set>
#include <vector>

#include <QFont>
#include <QString>

class QHeaderView;

namespace kestrix {

class TDataSetModel;
class TLayoutStore;

// The orders grid's view, the first part of its columns' component names.
inline constexpr const char* kLayoutOrdersGridView = "cxGridOrdersDBTableView2";

// Stores every field's Visible and Width, and the sort. A hidden column keeps the width
// stored before, or its width hint when none was.
void SaveColumnLayout(const TDataSetModel& model, const QHeaderView& header, std::string_view view,
                      TLayoutStore& store);
// Shows or hides the fields' columns and sizes the shown ones as stored; a
// field with nothing stored, or a value that is not one, keeps its state.
// A stored sort on a shown column sorts the rows and sets the header's
// indicator.
void RestoreColumnLayout(TDataSetModel& model, QHeaderView& header, std::string_view view, const TLayoutStore& store);

// What one column of a grid asks of the grid's width, in pixels.
struct TColumnRoom {
  // Its title and every text it shows, whole.
  int Needed = 0;
  // What it keeps when the grid is too narrow; Needed for a column whose
  // texts lose their meaning cut (addresses, dates, numbers).
  int Least = 0;
  // What it can use when the grid has room to spare.
  int Liked = 0;
};

// The columns' widths in a grid `room` wide. Each gets Needed when all fit,
// and grows toward Liked with what is left, the smallest wish first. When
// they do not fit, the columns that can be cut give way, the widest first,
// no further than their Least; what is still too wide scrolls.
std::vector<int> ShareColumnRoom(const std::vector<TColumnRoom>& columns, int room);

// The widest of the texts in any of the fonts, rounded up: what a column
// needs to show each of them whole.
int WidestText(const std::unordered_set<QString>& texts, const std::vector<QFont>& fonts);

}  // namespace kestrix
