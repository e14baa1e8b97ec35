// Report layouts: the small text that RepReports.Template holds for each
// report of the explorer, and the layouts the program builds in. The explorer
// and its layout dialog read and write it; the renderer paints from the parsed
// form. No Qt here: the text is Windows-1252 like the rest of the store.
//
// The text, line by line, each line ended by CR LF:
//   kReportLayoutSignature                        first line, exactly
//   "Kind" TAB ("OrderList" | "Invoice")
//   "Orders" TAB ("View" | "Current")              the orders of the view, or the current one
//   "Title" TAB title
//   "Column" TAB field TAB title TAB width          one per column, in order; width in points
// Kind comes before the rest; Orders defaults to View, Title to empty. In a
// value, "\" is written "\\", TAB "\t", CR "\r" and LF "\n".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

inline constexpr std::string_view kReportLayoutSignature = "Kestrix report layout 1";

// An order list prints one line per order; an invoice prints each order on
// pages of its own with its lines (its columns are the lines' columns).
enum class TReportKind { OrderList, Invoice };
enum class TReportOrders { View, Current };

struct TReportColumn {
  std::string Field;
  std::string Title;
  int Width = 0;  // points
  bool operator==(const TReportColumn&) const = default;
};

struct TReportLayout {
  TReportKind Kind = TReportKind::OrderList;
  TReportOrders Orders = TReportOrders::View;
  std::string Title;
  std::vector<TReportColumn> Columns;
  bool operator==(const TReportLayout&) const = default;
};

std::string WriteReportLayout(const TReportLayout& layout);
// True when the text starts with our signature line.
bool IsReportLayout(std::string_view text);
// Raises the engine's error for a text that is not ours (a layout of another
// program says so) or that breaks the format (the line is named).
TReportLayout ParseReportLayout(std::string_view text);

// The main window's order list: "List selected orders", one line per order.
TReportLayout BuiltInOrderList();
// Our invoice: each order (of the view, or the current one) with its lines.
TReportLayout InvoiceLayout(TReportOrders orders);

}  // namespace kestrix
