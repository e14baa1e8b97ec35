/*
 * Checks how a Qt locale is turned into the engine's format record, and how that record then
 * shapes date and time text. The first tests convert fixed locales and read the result directly.
 * The fixture's tests install a record for the whole engine, so the fixture puts the earlier one
 * back after each of them.
 */
#include "app/platform/FormatSettings.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace kestrix {
namespace {

TEST(FormatSettingsTest, LocaleFormsBecomeTheEnginesPatterns) {
  const struct {
    const char* Locale;
    char Decimal;
    char Thousands;
    char DateSeparator;
    qlb::TQlbDateOrder Order;
    const char* ShortDate;
    const char* LongTime;
    const char* March;
  } kCases[] = {
      {"en_US", '.', ',', '/', qlb::TQlbDateOrder::MonthDayYear, "m/d/yy", "h:nn:ss ampm", "March"},
      {"en_GB", '.', ',', '/', qlb::TQlbDateOrder::DayMonthYear, "dd/mm/yyyy", "hh:nn:ss", "March"},
      {"de_DE", ',', '.', '.', qlb::TQlbDateOrder::DayMonthYear, "dd/mm/yy", "hh:nn:ss", "M\xE4rz"},
      // A narrow no-break space has no byte in the code page.
      {"fr_FR", ',', ' ', '/', qlb::TQlbDateOrder::DayMonthYear, "dd/mm/yyyy", "hh:nn:ss", "mars"},
      // Separators outside the code page stay text, not the time separator.
      {"ja_JP", '.', ',', '/', qlb::TQlbDateOrder::YearMonthDay, "yyyy/mm/dd", "h\"?\"nn\"?\"ss\"?\"", nullptr},
  };
  for (const auto& c : kCases) {
    const qlb::TQlbFormatSettings s = FormatSettingsFromLocale(QLocale(c.Locale));
    EXPECT_EQ(s.DecimalSeparator, c.Decimal) << c.Locale;
    EXPECT_EQ(s.ThousandSeparator, c.Thousands) << c.Locale;
    EXPECT_EQ(s.DateSeparator, c.DateSeparator) << c.Locale;
    EXPECT_EQ(s.TimeSeparator, ':') << c.Locale;
    EXPECT_EQ(s.DateOrder, c.Order) << c.Locale;
    EXPECT_EQ(s.ShortDateFormat, c.ShortDate) << c.Locale;
    EXPECT_EQ(s.LongTimeFormat, c.LongTime) << c.Locale;
    if (c.March) {
      // The month names count from 0, so March is at 2. The expected text is in the code page: the
      // a-umlaut of the German name is the single byte E4, not the two bytes of UTF-8.
      EXPECT_EQ(s.LongMonthNames[2], c.March) << c.Locale;
    }
  }
}

TEST(FormatSettingsTest, DayNamesStartOnSunday) {
  const qlb::TQlbFormatSettings s = FormatSettingsFromLocale(QLocale("en_US"));
  // Sunday has index 0 here, while QLocale numbers days from Monday as 1 to Sunday as 7, so a
  // plain copy in Qt's order would be off.
  EXPECT_EQ(s.LongDayNames[0], "Sunday");
  EXPECT_EQ(s.LongDayNames[6], "Saturday");
  EXPECT_EQ(s.ShortMonthNames[11], "Dec");
  EXPECT_EQ(s.TimeAmString, "AM");
}

// Restores the engine's record after a test that sets it.
class FormatSettingsRecordTest : public ::testing::Test {
 protected:
  ~FormatSettingsRecordTest() override { qlb::SetFormatSettings(saved_); }
  // Filled when the fixture is built, before the test body can change the record.
  qlb::TQlbFormatSettings saved_ = qlb::FormatSettings();
};

TEST_F(FormatSettingsRecordTest, DefaultDateTimeTextLeavesTheTimeOutAtMidnight) {
  qlb::SetFormatSettings(FormatSettingsFromLocale(QLocale("de_DE")));
  // 46000 is 2025-12-09.
  EXPECT_EQ(DateTimeToText(46000.0), "09.12.25");
  // The fraction is the part of the day gone by: 0.5 is 12:00:00. One second, 1/86400, is already
  // enough to bring the time back into the text.
  EXPECT_EQ(DateTimeToText(46000.5), "09.12.25 12:00:00");
  EXPECT_EQ(DateTimeToText(46000.0 + 1.0 / 86400), "09.12.25 00:00:01");
  qlb::SetFormatSettings(FormatSettingsFromLocale(QLocale("en_US")));
  // 0.75 of a day is 18:00, shown as 6 PM by the ampm pattern. The text follows the record in
  // force at the time of the call.
  EXPECT_EQ(DateTimeToText(46000.75), "12/9/25 6:00:00 PM");
}

TEST_F(FormatSettingsRecordTest, SystemLocaleIsTakenOnce) {
  InitFormatSettings();
  const qlb::TQlbFormatSettings first = qlb::FormatSettings();
  EXPECT_EQ(first.ShortDateFormat, FormatSettingsFromLocale(QLocale::system()).ShortDateFormat);
  qlb::TQlbFormatSettings changed = first;
  changed.ShortDateFormat = "yyyy-mm-dd";
  qlb::SetFormatSettings(changed);
  // The second call must leave the changed pattern alone; reading the system's locale again would
  // overwrite it.
  InitFormatSettings();
  EXPECT_EQ(qlb::FormatSettings().ShortDateFormat, "yyyy-mm-dd");
}

}  // namespace
}  // namespace kestrix
