/*
 * Turns column conditions into one filter text. The builder checks each condition as it is added
 * by composing its text once, and composes it again when the whole text is asked for. Column names
 * are held to plain characters because they go in unquoted, while values pass through
 * FilterLiteral, which quotes them. Empty values are sorted out before any literal is made.
 */
#include "app/platform/FilterBuilder.h"

#include <stdexcept>

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace kestrix {

namespace {

bool IsEmptyValue(const QVariant& value) {
  // A cleared date or time editor gives an invalid value, which Qt does not
  // count as null.
  switch (value.typeId()) {
    case QMetaType::QDate:
      if (!value.toDate().isValid()) return true;
      break;
    case QMetaType::QTime:
      if (!value.toTime().isValid()) return true;
      break;
    case QMetaType::QDateTime:
      if (!value.toDateTime().isValid()) return true;
      break;
    default:
      break;
  }
  // An empty string is tested by itself because a QVariant holding one need not be null. A text of
  // blanks only is not empty and is compared as it stands.
  return !value.isValid() || value.isNull() || (value.typeId() == QMetaType::QString && value.toString().isEmpty());
}

QString TimeText(const QTime& time) {
  return time.toString(time.msec() != 0 ? QStringLiteral("hh:mm:ss.zzz") : QStringLiteral("hh:mm:ss"));
}

// A column name goes into the text as it is, so it must not carry syntax.
void CheckColumnName(const QString& column) {
  if (column.isEmpty()) throw std::invalid_argument("filter column without a name");
  for (const QChar c : column) {
    // Letters and digits of any script pass, so accented names work; a blank, dot, quote or
    // bracket throws.
    if (!c.isLetterOrNumber() && c != u'_') throw std::invalid_argument("filter column name is not a plain name");
  }
}

QString OperatorText(TFilterOperator op) {
  switch (op) {
    case TFilterOperator::Equal: return QStringLiteral("=");
    case TFilterOperator::NotEqual: return QStringLiteral("<>");
    case TFilterOperator::Less: return QStringLiteral("<");
    case TFilterOperator::LessOrEqual: return QStringLiteral("<=");
    case TFilterOperator::Greater: return QStringLiteral(">");
    case TFilterOperator::GreaterOrEqual: return QStringLiteral(">=");
    // Ranges have no single sign; FilterConditionText returns their text before it would ask for
    // one.
    case TFilterOperator::Between:
    case TFilterOperator::NotBetween: break;
  }
  return {};
}

}  // namespace

QString FilterLiteral(const QVariant& value) {
  QString text;
  switch (value.typeId()) {
    case QMetaType::QDate: text = value.toDate().toString(QStringLiteral("MM/dd/yyyy")); break;
    case QMetaType::QTime: text = TimeText(value.toTime()); break;
    case QMetaType::QDateTime: {
      const QDateTime stamp = value.toDateTime();
      text = stamp.date().toString(QStringLiteral("MM/dd/yyyy")) + u' ' + TimeText(stamp.time());
      break;
    }
    case QMetaType::Bool: text = value.toBool() ? QStringLiteral("True") : QStringLiteral("False"); break;
    default: text = value.toString(); break;
  }
  // Doubling comes before the outer quotes are added, or those would be doubled too: O'Brien
  // becomes 'O''Brien'.
  text.replace(u'\'', QStringLiteral("''"));
  return u'\'' + text + u'\'';
}

QString FilterConditionText(const TFilterCondition& condition) {
  CheckColumnName(condition.Column);
  const QString& column = condition.Column;
  const bool empty = IsEmptyValue(condition.Value);
  switch (condition.Operator) {
    case TFilterOperator::Between:
    case TFilterOperator::NotBetween: {
      if (empty || IsEmptyValue(condition.High)) throw std::invalid_argument("filter range with an empty end");
      if (condition.Operator == TFilterOperator::Between) {
        // One arg call with all three texts fills the places in a single pass, so a value that
        // itself contains %3 stays as typed. Chained calls would replace it.
        return QStringLiteral("(%1 >= %2 AND %1 <= %3)")
            .arg(column, FilterLiteral(condition.Value), FilterLiteral(condition.High));
      }
      // The exact opposite of Between: both ends are left out here and included there. The
      // brackets keep the OR together when Text joins this condition to others with AND.
      return QStringLiteral("(%1 < %2 OR %1 > %3)")
          .arg(column, FilterLiteral(condition.Value), FilterLiteral(condition.High));
    }
    case TFilterOperator::Equal:
      if (empty) return column + QStringLiteral(" IS NULL");
      break;
    case TFilterOperator::NotEqual:
      if (empty) return column + QStringLiteral(" IS NOT NULL");
      break;
    default:
      if (empty) throw std::invalid_argument("filter comparison with an empty value");
      break;
  }
  return column + u' ' + OperatorText(condition.Operator) + u' ' + FilterLiteral(condition.Value);
}

// A bad condition throws before it is stored, so the builder keeps what it had and Text meets only
// conditions that have passed.
TFilterBuilder& TFilterBuilder::Add(TFilterCondition condition) {
  FilterConditionText(condition);  // refuses a bad condition now, not when the text is asked for
  items_.push_back(std::move(condition));
  return *this;
}

TFilterBuilder& TFilterBuilder::Add(const QString& column, TFilterOperator op, const QVariant& value,
                                    const QVariant& high) {
  return Add(TFilterCondition{column, op, value, high});
}

QString TFilterBuilder::Text() const {
  const QString joint = join_ == TFilterJoin::And ? QStringLiteral(" AND ") : QStringLiteral(" OR ");
  QString text;
  for (const TFilterCondition& condition : items_) {
    // A condition's text is never empty, so an empty text here means the first condition, which
    // takes no joining word before it.
    if (!text.isEmpty()) text += joint;
    text += FilterConditionText(condition);
  }
  return text;
}

}  // namespace kestrix
