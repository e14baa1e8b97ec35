// The grid's filter builder: turns the conditions a user sets on the grid's
// columns into the filter text a dataset's Filter takes. Every value stands
// in a quoted literal (quotes doubled), so no typed text can become part of
// the condition; dates are written 'mm/dd/yyyy' from a date value, an empty
// value is NULL, and a range is two comparisons. The order views rewrite the
// date and time comparisons of this text before the dataset sees it.
#pragma once

#include <vector>

#include <QString>
#include <QVariant>

namespace kestrix {

enum class TFilterOperator { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual, Between, NotBetween };
enum class TFilterJoin { And, Or };

// Column op 'Value'; Between and NotBetween also take High. A null value or
// an empty text is empty: only Equal (IS NULL) and NotEqual (IS NOT NULL)
// accept it.
struct TFilterCondition {
  QString Column;
  TFilterOperator Operator = TFilterOperator::Equal;
  QVariant Value;
  QVariant High;
};

// The literal of a value: a date as 'mm/dd/yyyy', a time as 'hh:mm:ss'
// (milliseconds when it has them), a number or a text as its text; all
// between single quotes with each quote inside doubled.
QString FilterLiteral(const QVariant& value);

// One condition's text; std::invalid_argument for an empty value under an
// operator that cannot take it, or a column name that is not a plain name.
QString FilterConditionText(const TFilterCondition& condition);

// Conditions joined by one word.
class TFilterBuilder {
 public:
  explicit TFilterBuilder(TFilterJoin join = TFilterJoin::And) : join_(join) {}

  TFilterBuilder& Add(TFilterCondition condition);
  TFilterBuilder& Add(const QString& column, TFilterOperator op, const QVariant& value,
                      const QVariant& high = QVariant());
  void Clear() { items_.clear(); }

  // The filter text; empty when there are no conditions.
  QString Text() const;

 private:
  TFilterJoin join_;
  std::vector<TFilterCondition> items_;
};

}  // namespace kestrix
