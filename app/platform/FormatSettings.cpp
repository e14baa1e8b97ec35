#include "app/platform/FormatSettings.h"

#include <algorithm>
#include <mutex>

#include "app/platform/CodePage.h"
#include "foundation/QlbCodePages.h"

namespace kestrix {

namespace {

// One character of the locale in Windows-1252; `fallback` when it has none.
char AnsiChar(const QString& text, char fallback) {
  const std::string ansi = QStringToAnsi(text);
  return ansi.size() == 1 && ansi[0] != qlb::kUnmappableChar ? ansi[0] : fallback;
}

bool IsPatternLetter(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Translates a Qt date or time pattern. The first separator (a character of
// the code page that is neither a letter, a quote nor a blank) is the
// locale's separator and is written as `placeholder`; it is returned in
// `separator`. Other characters stay as quoted text.
std::string TranslatePattern(const QString& pattern, char placeholder, char& separator) {
  std::string out;
  QChar separatorChar;
  for (qsizetype i = 0; i < pattern.size();) {
    const QChar c = pattern[i];
    qsizetype run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    if (c == u'\'') {
      // Quoted text, '' for a quote itself.
      const qsizetype close = pattern.indexOf(u'\'', i + 1);
      const qsizetype end = close < 0 ? pattern.size() : close;
      const QString literal = close == i + 1 ? QStringLiteral("'") : pattern.mid(i + 1, end - i - 1);
      out += "\"" + QStringToAnsi(literal) + "\"";
      i = end + 1;
      continue;
    }
    if (IsPatternLetter(c)) {
      switch (c.unicode()) {
        case u'd': out += std::string(std::min<qsizetype>(run, 4), 'd'); break;
        case u'M': out += std::string(std::min<qsizetype>(run, 4), 'm'); break;
        case u'y': out += run >= 3 ? "yyyy" : "yy"; break;
        case u'h':
        case u'H': out += std::string(std::min<qsizetype>(run, 2), 'h'); break;
        case u'm': out += std::string(std::min<qsizetype>(run, 2), 'n'); break;
        case u's': out += std::string(std::min<qsizetype>(run, 2), 's'); break;
        case u'z': out += run >= 3 ? "zzz" : "z"; break;
        case u'A':
        case u'a': out += "ampm"; break;
        case u't':
          // The time zone has no place in the engine's forms; the blank before it goes too.
          while (!out.empty() && out.back() == ' ') out.pop_back();
          break;
        default: out += "\"" + QString(run, c).toStdString() + "\""; break;
      }
      // "AP" and "ap" are one token.
      if ((c == u'A' || c == u'a') && i + run < pattern.size() && (pattern[i + run] == u'P' || pattern[i + run] == u'p')) {
        ++run;
      }
      i += run;
      continue;
    }
    for (qsizetype k = 0; k < run; ++k) {
      if (c == u' ') {
        out += ' ';
      } else if (c == separatorChar || (separatorChar.isNull() && AnsiChar(QString(c), '\0') != '\0')) {
        separatorChar = c;
        out += placeholder;
      } else {
        out += "\"" + QStringToAnsi(QString(c)) + "\"";
      }
    }
    i += run;
  }
  if (!separatorChar.isNull()) separator = AnsiChar(QString(separatorChar), separator);
  return out;
}

qlb::TQlbDateOrder DateOrderOf(const QString& pattern) {
  for (const QChar c : pattern) {
    if (c == u'd') return qlb::TQlbDateOrder::DayMonthYear;
    if (c == u'M') return qlb::TQlbDateOrder::MonthDayYear;
    if (c == u'y') return qlb::TQlbDateOrder::YearMonthDay;
  }
  return qlb::TQlbDateOrder::MonthDayYear;
}

}  // namespace

qlb::TQlbFormatSettings FormatSettingsFromLocale(const QLocale& locale) {
  qlb::TQlbFormatSettings s = qlb::CLocaleFormatSettings();
  s.DecimalSeparator = AnsiChar(locale.decimalPoint(), '.');
  // A thousands separator outside the code page (a narrow no-break space)
  // reads as a blank.
  s.ThousandSeparator = locale.groupSeparator().isEmpty() ? '\0' : AnsiChar(locale.groupSeparator(), ' ');
  const QString shortDate = locale.dateFormat(QLocale::ShortFormat);
  s.DateOrder = DateOrderOf(shortDate);
  s.ShortDateFormat = TranslatePattern(shortDate, '/', s.DateSeparator);
  s.LongTimeFormat = TranslatePattern(locale.timeFormat(QLocale::LongFormat), ':', s.TimeSeparator);
  char unused = s.TimeSeparator;
  s.ShortTimeFormat = TranslatePattern(locale.timeFormat(QLocale::ShortFormat), ':', unused);
  if (!locale.amText().isEmpty()) s.TimeAmString = QStringToAnsi(locale.amText());
  if (!locale.pmText().isEmpty()) s.TimePmString = QStringToAnsi(locale.pmText());
  for (int i = 0; i < 7; ++i) {
    const int qtDay = i == 0 ? 7 : i;  // Qt counts from Monday
    s.LongDayNames[i] = QStringToAnsi(locale.dayName(qtDay, QLocale::LongFormat));
    s.ShortDayNames[i] = QStringToAnsi(locale.dayName(qtDay, QLocale::ShortFormat));
  }
  for (int i = 0; i < 12; ++i) {
    s.LongMonthNames[i] = QStringToAnsi(locale.monthName(i + 1, QLocale::LongFormat));
    s.ShortMonthNames[i] = QStringToAnsi(locale.monthName(i + 1, QLocale::ShortFormat));
  }
  return s;
}

void InitFormatSettings() {
  static std::once_flag once;
  std::call_once(once, [] { qlb::SetFormatSettings(FormatSettingsFromLocale(QLocale::system())); });
}

std::string DateTimeToText(qlb::TDateTime value) {
  const qlb::TQlbTimeStamp stamp = qlb::DateTimeToQlbTimeStamp(value);
  const qlb::TQlbFormatSettings& s = qlb::FormatSettings();
  std::string text = qlb::FormatDateTimeText(s.ShortDateFormat, stamp.Date, stamp.Time);
  if (stamp.Time != 0) text += " " + qlb::FormatDateTimeText(s.LongTimeFormat, stamp.Date, stamp.Time);
  return text;
}

std::string MoneyToText(double value) {
  const qlb::TQlbFormatSettings& format = qlb::FormatSettings();
  return qlb::FormatFloatText(0, 2, format.ThousandSeparator, format.DecimalSeparator, ' ', value);
}

}  // namespace kestrix
