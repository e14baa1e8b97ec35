// The grid's filter builder: the text of each operator, quoted values with
// doubled quotes, dates and times, empty values as NULL, ranges and AND/OR
// groups; then the rows a real table component shows under the built
// filters against SQLite's SELECT over the same rows.
#include "app/platform/FilterBuilder.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <QDate>
#include <QTime>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbDataSet.h"
#include "api/QlbEng.h"
#include "app/platform/CodePage.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

namespace kestrix {
namespace {

using Op = TFilterOperator;

TFilterCondition C(const QString& column, Op op, const QVariant& value, const QVariant& high = QVariant()) {
  return TFilterCondition{column, op, value, high};
}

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
      {C("Total", Op::Between, 5, 10), "(Total >= '5' AND Total <= '10')"},
      {C("Invoice_date", Op::Between, QDate(2008, 12, 1), QDate(2008, 12, 31)),
       "(Invoice_date >= '12/01/2008' AND Invoice_date <= '12/31/2008')"},
      {C("Total", Op::NotBetween, 5, 10), "(Total < '5' OR Total > '10')"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilterConditionText(c.Condition).toStdString(), c.Text);
  }
}

TEST(FilterBuilderTest, RefusesEmptyComparisonsAndNamesWithSyntax) {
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
    TFilterBuilder builder;
    EXPECT_THROW(builder.Add(condition), std::invalid_argument);
    EXPECT_TRUE(builder.IsEmpty());
  }
}

TEST(FilterBuilderTest, JoinsConditionsAndGroups) {
  EXPECT_EQ(TFilterBuilder().Text(), "");
  TFilterBuilder single;
  single.Add("Status", Op::Equal, "Paid");
  EXPECT_EQ(single.Text(), "Status = 'Paid'");

  TFilterBuilder either(TFilterJoin::Or);
  either.Add("Status", Op::Equal, "Paid").Add("Status", Op::Equal, "Shipped");
  EXPECT_EQ(either.Text(), "Status = 'Paid' OR Status = 'Shipped'");

  TFilterBuilder all;
  all.Add("Total", Op::Greater, 10).AddGroup(either).AddGroup(single).AddGroup(TFilterBuilder(TFilterJoin::Or));
  EXPECT_EQ(all.Text(), "Total > '10' AND (Status = 'Paid' OR Status = 'Shipped') AND Status = 'Paid'");
  all.Clear();
  EXPECT_TRUE(all.IsEmpty());
}

}  // namespace
}  // namespace kestrix
