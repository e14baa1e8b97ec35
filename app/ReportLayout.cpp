/*
 * Turns a report layout into its tab-separated text and back, and holds the two layouts the
 * program builds in. Writing escapes titles and field names, so a raw tab or CR LF in the text can
 * only be structure; parsing relies on this and cuts lines, then tabs, before it unescapes a
 * value. A text must first pass the signature check, and the first broken rule ends parsing with
 * an exception, so a caller gets a complete layout or none.
 */
#include "app/ReportLayout.h"

#include <charconv>

#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"

namespace kestrix {

namespace {

// Widths and titles are points, Windows-1252 like every text of the store.
constexpr int kMaxWidth = 2000;

// Widens the message byte by byte to UTF-16 units. The step through unsigned char keeps a byte
// above 0x7F from being sign-extended: 0xE9 becomes U+00E9, not U+FFE9. Callers go on without a
// return because this throws.
[[noreturn]] void Refuse(const std::string& message) {
  std::u16string text;
  for (const char c : message) text += static_cast<char16_t>(static_cast<unsigned char>(c));
  throw qlb::EQlbEngine(qlb::kMsgFreeText, text);
}

// The backslash itself is doubled, so a typed backslash followed by t comes back as those two
// characters and not as a tab.
std::string Escape(std::string_view value) {
  std::string text;
  for (const char c : value) {
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '\t': text += "\\t"; break;
      case '\r': text += "\\r"; break;
      case '\n': text += "\\n"; break;
      default: text += c;
    }
  }
  return text;
}

std::string Unescape(std::string_view value, size_t lineNumber) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      text += value[i];
      continue;
    }
    // A backslash at the very end has no next character; the zero put in its place matches no case
    // and is refused like an unknown escape.
    const char next = i + 1 < value.size() ? value[++i] : '\0';
    switch (next) {
      case '\\': text += '\\'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case 'n': text += '\n'; break;
      default: Refuse("Report layout line " + std::to_string(lineNumber) + ": a \\ that escapes nothing");
    }
  }
  return text;
}

// Gives one part more than there are tabs, so parts[0] exists even for an empty line, and an empty
// title still counts as a part. The views point into the caller's text.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', start)) {
    parts.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  parts.push_back(line.substr(start));
  return parts;
}

const char* KindText(TReportKind kind) { return kind == TReportKind::Invoice ? "Invoice" : "OrderList"; }
const char* OrdersText(TReportOrders orders) { return orders == TReportOrders::Current ? "Current" : "View"; }

}  // namespace

std::string WriteReportLayout(const TReportLayout& layout) {
  std::string text = std::string(kReportLayoutSignature) + "\r\n";
  text += std::string("Kind\t") + KindText(layout.Kind) + "\r\n";
  text += std::string("Orders\t") + OrdersText(layout.Orders) + "\r\n";
  text += "Title\t" + Escape(layout.Title) + "\r\n";
  for (const TReportColumn& column : layout.Columns) {
    text += "Column\t" + Escape(column.Field) + "\t" + Escape(column.Title) + "\t" + std::to_string(column.Width) +
            "\r\n";
  }
  return text;
}

bool IsReportLayout(std::string_view text) {
  // The line end must follow at once, or a signature ending in 10 would pass for one ending in 1.
  return text.starts_with(kReportLayoutSignature) &&
         text.substr(kReportLayoutSignature.size()).starts_with("\r\n");
}

TReportLayout ParseReportLayout(std::string_view text) {
  if (!IsReportLayout(text)) Refuse("The report layout is not in a format this program reads");
  TReportLayout layout;
  bool kindSeen = false;
  size_t lineNumber = 1;
  size_t start = kReportLayoutSignature.size() + 2;
  while (start < text.size()) {
    ++lineNumber;
    const size_t end = text.find("\r\n", start);
    // A last line without CR LF is refused, so a text cut off within a line is not read as
    // complete.
    if (end == std::string_view::npos) Refuse("Report layout line " + std::to_string(lineNumber) + ": no line end");
    const std::vector<std::string_view> parts = SplitTabs(text.substr(start, end - start));
    start = end + 2;
    const std::string where = "Report layout line " + std::to_string(lineNumber) + ": ";
    const std::string_view key = parts[0];
    // A second Kind line fails this test and those below it, and is refused as no layout line.
    if (key == "Kind" && parts.size() == 2 && !kindSeen) {
      if (parts[1] == "OrderList") {
        layout.Kind = TReportKind::OrderList;
      } else if (parts[1] == "Invoice") {
        layout.Kind = TReportKind::Invoice;
      } else {
        Refuse(where + "unknown kind");
      }
      kindSeen = true;
    } else if (!kindSeen) {
      Refuse(where + "the kind must come first");
    } else if (key == "Orders" && parts.size() == 2) {
      if (parts[1] == "View") {
        layout.Orders = TReportOrders::View;
      } else if (parts[1] == "Current") {
        layout.Orders = TReportOrders::Current;
      } else {
        Refuse(where + "unknown orders");
      }
    } else if (key == "Title" && parts.size() == 2) {
      layout.Title = Unescape(parts[1], lineNumber);
    } else if (key == "Column" && parts.size() == 4) {
      // from_chars skips no blanks and stops at the first character that is no digit: 12x leaves
      // rest short of the end and is refused, as is an empty width.
      int width = -1;
      const std::string_view digits = parts[3];
      const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), width);
      if (error != std::errc() || rest != digits.data() + digits.size() || width < 0 || width > kMaxWidth) {
        Refuse(where + "the width is no number from 0 to " + std::to_string(kMaxWidth));
      }
      const std::string field = Unescape(parts[1], lineNumber);
      if (field.empty()) Refuse(where + "a column without a field");
      layout.Columns.push_back({field, Unescape(parts[2], lineNumber), width});
    } else {
      Refuse(where + "not a layout line");
    }
  }
  if (!kindSeen) Refuse("Report layout: no kind");
  return layout;
}

TReportLayout BuiltInOrderList() {
  // The widths are the layout's; the order list fits them to its texts.
  return {TReportKind::OrderList,
          TReportOrders::View,
          "List selected orders",
          {{"ShopperID", "ID", 45},
           {"Invoice_date", "Date", 62},
           {"Invoice_name", "Name", 108},
           {"Invoice_email", "Email address", 125},
           {"Payment_method", "Payment method", 75},
           {"Total", "Total", 55},
           {"Status", "Status", 70}}};
}

// RenderInvoices paints these widths as they stand, without FitColumns: they add up to 520 points,
// within the 540 that SetLetterPage leaves.
TReportLayout InvoiceLayout(TReportOrders orders) {
  return {TReportKind::Invoice,
          orders,
          "Invoice",
          {{"Qty", "Qty", 35},
           {"ProductCode", "Code", 80},
           {"Product", "Product", 250},
           {"Price", "Price", 75},
           {"Amount", "Amount", 80}}};
}

}  // namespace kestrix
