// The grid's filter builder: the text of each operator, quoted values with
// doubled quotes, dates and times, empty values as NULL, ranges and AND/OR
// groups; then the rows a real table component shows under the built
// filters against SQLite's SELECT over the same rows.
#include "app/platform/FilterBuilder.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDate>
#include <QTime>

#include <gtest/gtest.h>

#include "GridTestSupport.h"
#include "SqliteOrders.h"
#include "app/platform/CodePage.h"


namespace kestrix {
namespace filter_builder_test {

using Op = TFilterOperator;

// Fills the condition in member order: column, operator, value, upper bound. The upper bound stays
// an invalid QVariant unless a range operator needs it, so C("Total", Op::Between, 5, 10) carries
// both ends while C("Total", Op::Less, 10.5) carries one.
TFilterCondition C(const QString& column, Op op, const QVariant& value, const QVariant& high = QVariant()) {
  return TFilterCondition{column, op, value, high};
}

// The texts are compared exactly, so spaces, parentheses and quotes all count. Numbers and
// booleans are quoted like strings, and a quote inside a value is doubled: a value of two quotes
// becomes four, and the enclosing pair makes six. Dates are written month first, so 2 January 2009
// is 01/02/2009, and milliseconds appear only when they aren't zero. A null date or time counts as
// empty, just as an empty string does.
TEST(FilterBuilderTest, ConditionTexts) {
  const struct {
    TFilterCondition Condition;
    const char* Text;
  } kCases[] = {
      {C("Username", Op::Equal, "Smith"), "Username = 'Smith'"},
      {C("Username", Op::NotEqual, "Smith"), "Username <> 'Smith'"},
      {C("Total", Op::Less, 10.5), "Total < '10.5'"},
      {C("Total", Op::LessOrEqual, 10), "Total <= '10'"},
      {C("ShopperID", Op::Greater, 7), "ShopperID > '7'"},
      {C("ShopperID", Op::GreaterOrEqual, qlonglong{7}), "ShopperID >= '7'"},
      {C("Username", Op::Equal, "O'Neil"), "Username = 'O''Neil'"},
      {C("Username", Op::Equal, "''"), "Username = ''''''"},
      {C("Username", Op::Equal, "Sm*"), "Username = 'Sm*'"},
      {C("Username", Op::Equal, "x' OR 'a'='a"), "Username = 'x'' OR ''a''=''a'"},
      {C("Invoice_date", Op::GreaterOrEqual, QDate(2009, 1, 2)), "Invoice_date >= '01/02/2009'"},
      {C("Invoice_date", Op::Equal, QDate(2008, 12, 24)), "Invoice_date = '12/24/2008'"},
      {C("Invoice_time", Op::Less, QTime(9, 5, 0)), "Invoice_time < '09:05:00'"},
      {C("Invoice_time", Op::Less, QTime(9, 5, 0, 250)), "Invoice_time < '09:05:00.250'"},
      {C("Selected", Op::Equal, true), "Selected = 'True'"},
      {C("Status", Op::Equal, QVariant()), "Status IS NULL"},
      {C("Status", Op::Equal, ""), "Status IS NULL"},
      {C("Status", Op::NotEqual, QString()), "Status IS NOT NULL"},
      {C("Invoice_date", Op::Equal, QDate()), "Invoice_date IS NULL"},
      {C("Invoice_time", Op::NotEqual, QTime()), "Invoice_time IS NOT NULL"},
      {C("Total", Op::Between, 5, 10), "(Total >= '5' AND Total <= '10')"},
      {C("Invoice_date", Op::Between, QDate(2008, 12, 1), QDate(2008, 12, 31)),
       "(Invoice_date >= '12/01/2008' AND Invoice_date <= '12/31/2008')"},
      {C("Total", Op::NotBetween, 5, 10), "(Total < '5' OR Total > '10')"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each differing row. The
  // left side is a std::string, which makes this a comparison of contents and not of pointers.
  for (const auto& c : kCases) {
    EXPECT_EQ(FilterConditionText(c.Condition).toStdString(), c.Text);
  }
}

// NULL has a meaning only for Equal and NotEqual; an ordering or a range with an empty bound must
// throw. The column name goes into the text unquoted, so a name holding syntax is refused too:
// "Total = '1' OR Total" would otherwise yield a filter with two conditions.
TEST(FilterBuilderTest, RefusesEmptyComparisonsAndNamesWithSyntax) {
  // The two Between rows leave out one bound each, the upper and then the lower, so a check of
  // only one of them would be noticed.
  const TFilterCondition kRefused[] = {
      C("Total", Op::Less, QVariant()),
      C("Total", Op::GreaterOrEqual, ""),
      C("Total", Op::Between, 5, QVariant()),
      C("Total", Op::Between, QVariant(), 5),
      C("", Op::Equal, "x"),
      C("Total = '1' OR Total", Op::Equal, "x"),
      C("Total'", Op::Equal, "x"),
  };
  for (const TFilterCondition& condition : kRefused) {
    EXPECT_THROW(FilterConditionText(condition), std::invalid_argument) << condition.Column.toStdString();
    // A new builder for each condition, so the emptiness check below speaks of this one refused
    // Add and of nothing added before.
    TFilterBuilder builder;
    EXPECT_THROW(builder.Add(condition), std::invalid_argument);
    // A refused condition must leave no trace: a caller that catches the exception can go on using
    // the builder.
    EXPECT_TRUE(builder.Text().isEmpty());
  }
}

TEST(FilterBuilderTest, JoinsConditions) {
  EXPECT_EQ(TFilterBuilder().Text(), "");
  TFilterBuilder single;
  // With a single condition no joining word may appear, whatever the join is.
  single.Add("Status", Op::Equal, "Paid");
  EXPECT_EQ(single.Text(), "Status = 'Paid'");

  TFilterBuilder either(TFilterJoin::Or);
  // Add returns the builder, which is what allows the chained calls; the conditions keep the order
  // in which they were added.
  either.Add("Status", Op::Equal, "Paid").Add("Status", Op::Equal, "Shipped");
  EXPECT_EQ(either.Text(), "Status = 'Paid' OR Status = 'Shipped'");
  either.Clear();
  EXPECT_EQ(either.Text(), "");
}

#if QLB_TEST_SQLITE

// Both sides are loaded from these rows, which hold the edge cases: a shared date (1 and 3), a
// midnight time and a zero total that must not be taken for NULL (4), a star inside a name (4), a
// name that looks like a condition (5), and a row with almost nothing set (6). A null pointer, an
// invalid date or time, or a negative total stands for NULL.
const testing::TFilterOrder kOrders[] = {
    {1, "Smith", QDate(2008, 12, 24), QTime(9, 15, 0), 12.5, "Paid"},
    {2, "O'Neil", QDate(2009, 1, 1), QTime(10, 0, 0), 40, "Unpaid"},
    {3, "smithers", QDate(2008, 12, 24), QTime(23, 59, 59), 7.25, nullptr},
    {4, "Sm*th", QDate(2008, 11, 30), QTime(0, 0, 0), 0, "Paid"},
    {5, "Invoice_date = '01/01/2009'", QDate(2009, 2, 28), QTime(12, 30, 0), 99.99, "Shipped"},
    {6, nullptr, QDate(), QTime(), -1, "Unpaid"},
    {7, "d'Artagnan", QDate(2009, 1, 1), QTime(18, 45, 30), 15, "shipped"},
    {8, "Adams", QDate(2010, 6, 15), QTime(7, 5, 0), 5, "Paid"},
};

// A field without a value is skipped and not set to an empty one, so it stays NULL in the posted
// row and the IS NULL cases have something to find.
void FillOrders(qlb::data::TDataSet& table) {
  for (const testing::TFilterOrder& order : kOrders) {
    table.Append();
    table.FieldByName("ShopperID")->SetAsInteger(order.ShopperID);
    if (order.Username != nullptr) table.FieldByName("Username")->SetAsString(order.Username);
    if (order.InvoiceDate.isValid()) {
      // The date-time value counts days from 30 December 1899, so 24 December 2008 is stored as
      // 39806.
      table.FieldByName("Invoice_date")->SetAsDateTime(static_cast<double>(QDate(1899, 12, 30).daysTo(order.InvoiceDate)));
    }
    // Midnight is a valid QTime, so row 4 gets 0.0 here and only row 6 is left without a time.
    if (order.InvoiceTime.isValid()) {
      // A time is the fraction of a day gone by: 09:15 is 33300000 ms of 86400000, about 0.3854.
      table.FieldByName("Invoice_time")->SetAsDateTime(order.InvoiceTime.msecsSinceStartOfDay() / 86400000.0);
    }
    if (order.Total >= 0) table.FieldByName("Total")->SetAsFloat(order.Total);
    if (order.Status != nullptr) table.FieldByName("Status")->SetAsString(order.Status);
    table.Post();
  }
}

// Filtering is off while the text is replaced and comes on again afterwards, so the walk runs
// under the new text and nothing is left over from the previous case. The ids are sorted because
// the result is compared as a whole vector, where the table's own row order would otherwise
// matter.
std::vector<int> Shown(qlb::data::TDataSet& table, const QString& filter) {
  table.SetFiltered(false);
  table.SetFilterText(QStringToAnsi(filter));
  table.SetFiltered(true);
  std::vector<int> ids;
  for (table.First(); !table.Eof(); table.Next()) ids.push_back(table.FieldByName("ShopperID")->AsInteger());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The grid's filter is case-insensitive and lets a trailing "*" match any
// rest; SQLite's side says the same with NOCASE columns and LIKE.
TEST(FilterBuilderTest, RowsShownEqualSqlitesSelect) {
  testing::TGridDatabase database;
  qlb::data::TQlbTable& table = database.MakeOrders();
  FillOrders(table);
  table.SetFilterOptions(qlb::data::foCaseInsensitive);
  testing::TSqliteOrders oracle(kOrders);

  // Returns the builder and not its text, so that a row of the table below can chain a further Add
  // to it.
  const auto one = [](const QString& column, Op op, const QVariant& value, const QVariant& high = QVariant()) {
    TFilterBuilder builder;
    builder.Add(column, op, value, high);
    return builder;
  };
  // Each WHERE clause is written by hand and not derived from the filter, which keeps the two
  // sides independent. For Total < 12.5 the rows are 3, 4 and 8; row 6 has no total and stays out.
  // The filter quotes its number, yet the comparison must be numeric: as texts, 7.25 would come
  // after 12.5.
  const struct {
    TFilterBuilder Filter;
    const char* Where;
  } kCases[] = {
      {one("ShopperID", Op::Equal, 3), "ShopperID = 3"},
      {one("ShopperID", Op::NotEqual, 3), "ShopperID <> 3"},
      {one("Total", Op::Less, 12.5), "Total < 12.5"},
      {one("Total", Op::LessOrEqual, 12.5), "Total <= 12.5"},
      {one("Total", Op::Greater, 12.5), "Total > 12.5"},
      {one("Total", Op::GreaterOrEqual, 12.5), "Total >= 12.5"},
      {one("Username", Op::Equal, "O'Neil"), "Username = 'O''Neil'"},
      {one("Username", Op::Equal, "D'ARTAGNAN"), "Username = 'd''Artagnan'"},
      {one("Username", Op::Equal, "smith*"), "Username LIKE 'smith%'"},
      {one("Username", Op::Equal, "Sm*th"), "Username = 'Sm*th'"},
      {one("Username", Op::Equal, "Invoice_date = '01/01/2009'"), "Username = 'Invoice_date = ''01/01/2009'''"},
      {one("Username", Op::Less, "o"), "Username < 'o'"},
      {one("Username", Op::Equal, "x' OR 'a'='a"), "Username = 'x'' OR ''a''=''a'"},
      {one("Invoice_date", Op::Equal, QDate(2008, 12, 24)), "Invoice_date = '2008-12-24'"},
      {one("Invoice_date", Op::NotEqual, QDate(2008, 12, 24)), "Invoice_date <> '2008-12-24'"},
      {one("Invoice_date", Op::Less, QDate(2009, 1, 1)), "Invoice_date < '2009-01-01'"},
      {one("Invoice_date", Op::GreaterOrEqual, QDate(2009, 1, 1)), "Invoice_date >= '2009-01-01'"},
      {one("Invoice_date", Op::Between, QDate(2008, 12, 1), QDate(2009, 1, 31)),
       "Invoice_date BETWEEN '2008-12-01' AND '2009-01-31'"},
      {one("Invoice_date", Op::NotBetween, QDate(2008, 12, 1), QDate(2009, 1, 31)),
       "NOT (Invoice_date BETWEEN '2008-12-01' AND '2009-01-31')"},
      {one("Invoice_time", Op::Less, QTime(10, 0, 0)), "Invoice_time < '10:00:00'"},
      {one("Invoice_time", Op::Greater, QTime(12, 30, 0)), "Invoice_time > '12:30:00'"},
      {one("Invoice_time", Op::Equal, QTime(0, 0, 0)), "Invoice_time = '00:00:00'"},
      {one("Status", Op::Equal, QString()), "Status IS NULL"},
      {one("Username", Op::NotEqual, QString()), "Username IS NOT NULL"},
      {one("Total", Op::Equal, QVariant()), "Total IS NULL"},
      {one("Total", Op::Between, 5, 15), "Total BETWEEN 5 AND 15"},
      {one("Total", Op::GreaterOrEqual, 5).Add("Status", Op::Equal, "paid"), "Total >= 5 AND Status = 'paid'"},
      {TFilterBuilder(TFilterJoin::Or).Add("Total", Op::Greater, 50).Add("Status", Op::Equal, QString()),
       "Total > 50 OR Status IS NULL"},
  };
  size_t selective = 0;  // cases that show some rows but not all
  for (const auto& c : kCases) {
    const QString text = c.Filter.Text();
    const std::vector<int> expected = oracle.Select(c.Where);
    EXPECT_EQ(Shown(table, text), expected) << text.toStdString();
    // Counts by SQLite's answer and not by the table's, so a wrong filter can't change the count.
    if (!expected.empty() && expected.size() < std::size(kOrders)) ++selective;
  }
  // Only the injection attempt shows nothing.
  EXPECT_EQ(selective, std::size(kCases) - 1);
}

#endif

}  // namespace filter_builder_test
}  // namespace kestrix
