// Columns' Visible and Width kept in the layout store. Each field of the
// grid's dataset is a component of its own, named by the grid's view and the
// field name (cxGridOrdersDBTableView2ShopperID), with the properties
// Visible ("True"/"False") and Width (pixels); the column the rows are
// sorted by also has SortOrder ("soAscending"/"soDescending").
#pragma once

#include <string_view>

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

}  // namespace kestrix
