// The report layout text: what is written reads back the same, one layout
// is checked byte by byte, and texts that are not ours or that break the
// format are refused with a reason.
#include <string>

#include <gtest/gtest.h>

#include "app/ReportLayout.h"
#include "foundation/QlbErrors.h"

namespace kestrix {
namespace {

// Each case is checked three ways: the text is recognised, parsing it gives an equal layout, and
// writing the parsed layout gives the same text. The last check compares bytes, so it would also
// notice a difference that the layouts' own equality passes over.
TEST(ReportLayoutTest, WrittenLayoutsReadBackTheSame) {
  // The widths 0 and 2000 are the two ends of the accepted range; the refusal test below has -1
  // and 2001 turned away. The title holds a real tab and also a backslash followed by t, and the
  // two must not be confused when read back.
  const TReportLayout cases[] = {
      BuiltInOrderList(),
      InvoiceLayout(TReportOrders::View),
      InvoiceLayout(TReportOrders::Current),
      {TReportKind::OrderList, TReportOrders::View, "", {}},
      // Every escaped character, and Windows-1252 letters (é, €) in titles.
      {TReportKind::Invoice,
       TReportOrders::Current,
       "Tab\there, CR\rLF\nback\\slash \\t literal",
       {{"Product", "Caf\xe9 \x80", 0}, {"Odd\\Field", "two\r\nlines", 2000}}},
  };
  for (const TReportLayout& layout : cases) {
    const std::string text = WriteReportLayout(layout);
    EXPECT_TRUE(IsReportLayout(text));
    EXPECT_EQ(ParseReportLayout(text), layout) << text;
    EXPECT_EQ(WriteReportLayout(ParseReportLayout(text)), text);
  }
}

// A round trip alone would still pass if reader and writer changed together, so this test ties
// both to fixed bytes. Tabs separate the parts of a line, which is why the tab inside the title
// has to be written as a backslash and t, while the byte E9 goes out unchanged.
TEST(ReportLayoutTest, AHandBuiltLayoutMatchesTheWrittenBytes) {
  // Signature line; Kind, Orders, Title (with an escaped tab); one column with
  // field, title and width; every line ended by CR LF.
  const std::string bytes =
      "Kestrix report layout 1\r\n"
      "Kind\tInvoice\r\n"
      "Orders\tCurrent\r\n"
      "Title\tA\\tB\r\n"
      "Column\tQty\tQty \xe9\t35\r\n";
  const TReportLayout layout{TReportKind::Invoice, TReportOrders::Current, "A\tB", {{"Qty", "Qty \xe9", 35}}};
  EXPECT_EQ(WriteReportLayout(layout), bytes);
  EXPECT_EQ(ParseReportLayout(bytes), layout);
}

TEST(ReportLayoutTest, OnlyKindIsNeededAndOrdersDefaultToTheView) {
  const TReportLayout layout = ParseReportLayout("Kestrix report layout 1\r\nKind\tOrderList\r\n");
  // The extra parentheses keep the preprocessor from splitting the braced layout at its commas
  // into further macro arguments.
  EXPECT_EQ(layout, (TReportLayout{TReportKind::OrderList, TReportOrders::View, "", {}}));
}

TEST(ReportLayoutTest, TextsThatAreNotOursOrBreakTheFormatAreRefusedWithTheReason) {
  struct TCase {
    const char* Name;
    std::string Text;
    const char* Reason;
  };
  const std::string head = "Kestrix report layout 1\r\n";
  const TCase cases[] = {
      {"empty", "", "not in a format this program reads"},
      {"a binary layout", std::string("\xff\x0a\x00\x50\x46\x30", 6), "not in a format this program reads"},
      {"an XML layout", "<?xml version=\"1.0\"?><report/>", "not in a format this program reads"},
      {"signature without line end", "Kestrix report layout 1", "not in a format this program reads"},
      {"later version", "Kestrix report layout 2\r\nKind\tInvoice\r\n", "not in a format this program reads"},
      {"no kind", head, "no kind"},
      {"title before kind", head + "Title\tX\r\nKind\tInvoice\r\n", "line 2: the kind must come first"},
      {"unknown kind", head + "Kind\tLabels\r\n", "line 2: unknown kind"},
      {"two kinds", head + "Kind\tInvoice\r\nKind\tInvoice\r\n", "line 3: not a layout line"},
      {"unknown orders", head + "Kind\tInvoice\r\nOrders\tAll\r\n", "line 3: unknown orders"},
      {"negative width", head + "Kind\tInvoice\r\nColumn\tQty\tQty\t-1\r\n", "line 3: the width"},
      {"width not a number", head + "Kind\tInvoice\r\nColumn\tQty\tQty\t3x\r\n", "line 3: the width"},
      {"width too large", head + "Kind\tInvoice\r\nColumn\tQty\tQty\t2001\r\n", "line 3: the width"},
      {"column without field", head + "Kind\tInvoice\r\nColumn\t\tQty\t3\r\n", "line 3: a column without a field"},
      {"column missing its width", head + "Kind\tInvoice\r\nColumn\tQty\tQty\r\n", "line 3: not a layout line"},
      {"unknown key", head + "Kind\tInvoice\r\nPaper\tA4\r\n", "line 3: not a layout line"},
      {"bad escape", head + "Kind\tInvoice\r\nTitle\ta\\x\r\n", "line 3: a \\ that escapes nothing"},
      {"last line without end", head + "Kind\tInvoice\r\nTitle\tX", "line 3: no line end"},
      {"bare LF", head + "Kind\tInvoice\nTitle\tX\r\n", "line 2: "},
  };
  for (const TCase& test : cases) {
    try {
      // Getting past this call means the text was accepted. ADD_FAILURE records that and lets the
      // remaining cases run.
      ParseReportLayout(test.Text);
      ADD_FAILURE() << test.Name << ": read";
    } catch (const qlb::EQlbEngine& e) {
      EXPECT_NE(std::string(e.what()).find(test.Reason), std::string::npos) << test.Name << ": " << e.what();
    }
    // Recognition depends on the signature line alone: the head without a kind still counts as a
    // report layout, although parsing refuses it.
    EXPECT_EQ(IsReportLayout(test.Text), std::string(test.Reason) != "not in a format this program reads") << test.Name;
  }
}

TEST(ReportLayoutTest, TheOrderListHasATitleOverEachOfItsSevenValues) {
  const TReportLayout layout = BuiltInOrderList();
  EXPECT_EQ(layout.Title, "List selected orders");
  std::string fields;
  std::string titles;
  int width = 0;
  for (const TReportColumn& column : layout.Columns) {
    fields += column.Field + ",";
    // A column without a title adds nothing, so one missing title would already make the joined
    // string differ from the seven expected.
    if (!column.Title.empty()) titles += column.Title + ",";
    // Letter is 612 points wide, and 612 - 36 - 36 leaves the 540 that the widths must fill
    // exactly.
    width += column.Width;
  }
  EXPECT_EQ(fields, "ShopperID,Invoice_date,Invoice_name,Invoice_email,Payment_method,Total,Status,");
  EXPECT_EQ(titles, "ID,Date,Name,Email address,Payment method,Total,Status,");
  // Letter less two half-inch margins, in points.
  EXPECT_EQ(width, 540);
}

}  // namespace
}  // namespace kestrix
