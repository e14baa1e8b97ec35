// The locale's text forms for the program: the engine's format-settings record
// (date order and separators, short date, long time, decimal and thousands
// separators, day and month names, AM/PM) filled once from the system locale
// at start-up, and the default date-time text that the log lines begin with.
// The start-up calls it; it reads Qt's locale and sets the engine's record.
#pragma once

#include <string>

#include <QLocale>

#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"

namespace kestrix {

// The locale's forms in the engine's date-format language (Qt's "M" month and
// "m" minute become "m" and "n"; the locale's date and time separators become
// "/" and ":"; the time zone is left out).
qlb::TQlbFormatSettings FormatSettingsFromLocale(const QLocale& locale);

// Sets the engine's record from the system locale, the first time only.
void InitFormatSettings();

// The default date-time form: the short date, a blank and the long time; the
// time is left out at exactly midnight.
std::string DateTimeToText(qlb::TDateTime value);

// An amount of money as shown: two decimals, the locale's separators.
std::string MoneyToText(double value);

}  // namespace kestrix
