// A failed import says where and what, and leaves what it should: empty
// lines and empty numbers as NULL, the line, column, value (masked) and
// kind of a refused value, a header whose names are not the table's, a text
// longer than its column, a copy import undone as a whole (seen by another
// session and another process, in both database kinds); and the exports that
// refuse rather than change a value (letters beyond the code page, digits a
// dBase field cannot hold) or write a Float as text that reads back to it.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "exchange/ExchangeTestSupport.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbRelList.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using testing::DatabaseKind;
using testing::ReadBytes;
using testing::WriteBytes;

constexpr uint32_t kNull = kColumnFlagNullByte | kColumnFlagNullable;
constexpr int16_t kAll[] = {1, 2, 3, 4, 5, 6};

class ImportFaultTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  ImportFaultTest() : location_(testing::DatabaseLocation(dir_.Path(), GetParam())) {}

  void OpenDatabase() { testing::OpenDatabaseAt(*session_, location_); }

  TQlbLocalSession& Session() { return *session_; }
  TQlbServices& Services() { return *session_->Services(); }
  std::string File(const std::string& leaf) { return files_.File(leaf); }

  // Orders: Nr, a name of at most 5 characters, a date, a time, with rows.
  int16_t MakeOrders(const std::u16string& name, const std::vector<std::vector<std::u16string>>& rows = {}) {
    return testing::LoadTable(Session(), name,
                              {{"Nr", kColumnLongInt, 0, kNull},
                               {"Name", kColumnString, 5, kNull},
                               {"Day", kColumnDate, 0, kNull},
                               {"At", kColumnTime, 0, kNull},
                               {"Flag", kColumnBoolean, 0, kNull},
                               {"Price", kColumnFloat, 2, kNull}},
                              rows);
  }

  TQlbHandle Open(int16_t slot) {
    const TQlbResult cursor = QlbEng::OpenCursor(MakeRelationHandle(Session().SessionNumber(), slot), "Fault");
    EXPECT_GT(cursor, 0) << Services().GetErrorText();
    return static_cast<TQlbHandle>(cursor);
  }

  std::vector<std::string> Rows(int16_t slot) {
    TQlbAccessor accessor(Session(), "Rows", static_cast<uint16_t>(slot));
    return testing::AccessorRows(accessor);
  }

  int32_t ImportText(int16_t slot, const std::string& text, uint8_t mode = QlbEng::kImportAppend,
                     bool names = false, const QlbEng::TQlbExchangeProgress& progress = nullptr) {
    WriteBytes(File("in.txt"), text);
    errors_ = -1;
    const TQlbHandle cursor = Open(slot);
    const int32_t result = QlbEng::ImportFromText(cursor, File("in.txt"), mode, '"', ';', names, false, kAll, "", 0,
                                                  false, progress, errors_);
    QlbEng::CloseCursor(cursor);
    return result;
  }

  std::pair<int16_t, std::string> LastError() {
    std::array<char, 2048> buffer{};
    int16_t code = 0;
    QlbEng::GetLastError(static_cast<TQlbHandle>(Session().SessionNumber()), code, buffer);
    return {code, buffer.data()};
  }

  TScriptModuleUse module_;
  testing::TempDir dir_;
  testing::TempDir files_;
  std::string location_;
  testing::ShortLockWaits waits_;
  testing::RegisteredSession session_;
  QlbEng::TEngineApiUse api_;
  int32_t errors_ = -1;
};

class ImportFaultOneKindTest : public ImportFaultTest {};

TEST_P(ImportFaultOneKindTest, EmptyValuesAndAnEmptyLineImportAsNull) {
  OpenDatabase();
  const int16_t orders = MakeOrders(u"Orders");
  EXPECT_EQ(ImportText(orders, "1;Anna;01.02.2024;10:00;True;1.5\r\n\r\n;;;;;\r\n"), 3) << LastError().second;
  EXPECT_EQ(errors_, 0);
  const std::vector<std::string> rows = {"1|Anna|01.02.2024|10:00:00.000|True|1.50", "NULL||NULL|NULL|NULL|NULL",
                                         "NULL||NULL|NULL|NULL|NULL"};
  EXPECT_EQ(Rows(orders), rows);
}

TEST_P(ImportFaultOneKindTest, ARefusedValueNamesItsLineColumnValueAndKind) {
  OpenDatabase();
  const struct {
    std::string Text;
    int16_t Code;
    std::string Error;
  } cases[] = {
      // The first line fixes the file's columns.
      {"1;a;;;;\r\n2;b;31.13.2024\r\n", -kMsgInvalidDate,
       "\"31.1... (10 characters)\" is not a valid date (Erfolgreich importiert: 1, Feld: Day = 31.1... (10 "
       "characters), Zeile 2)"},
      {"1;a;;;;\r\n2;b\r\n3;c;;25:61\r\n", -kMsgInvalidTime,
       "\"25:6... (5 characters)\" is not a valid time (Erfolgreich importiert: 2, Feld: At = 25:6... (5 "
       "characters), Zeile 3)"},
      {"4x;a;;;;\r\n", -kMsgNumberExpected, "Number expected (Erfolgreich importiert: 0, Feld: Nr = 4... (2 characters), "
                                        "Zeile 1)"},
      // A value longer than its column is refused, not cut.
      {"1;abcdefgh;;;;\r\n", -kMsgValueOutOfAllowedRange,
       "The value is outside the allowed range: \"Name\" (Erfolgreich importiert: 0, Feld: Name = abcd... (8 "
       "characters), Zeile 1)"},
      // A quoted value over two lines: the line counts them both.
      {"1;\"a\r\nb\";;;;\r\n2;b;x\r\n", -kMsgInvalidDate,
       "\"... (1 character)\" is not a valid date (Erfolgreich importiert: 1, Feld: Day = ... (1 character), Zeile 3)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const int16_t orders = MakeOrders(u"Orders" + AnsiToWide(std::to_string(++n)));
    EXPECT_EQ(ImportText(orders, c.Text), kApiImportFailed);
    EXPECT_EQ(errors_, 1);
    EXPECT_EQ(LastError(), std::make_pair(c.Code, c.Error));
  }
}

TEST_P(ImportFaultOneKindTest, AHeaderMustNameTheColumnsItFills) {
  OpenDatabase();
  const struct {
    std::string Header;
    int32_t Result;
    std::string Error;
  } cases[] = {
      {"nr;NAME;Day;At;Flag;Price", 1, ""},
      {"Nr;Kunde;Day;At;Flag;Price", kApiImportFailed,
       "Unknown identifier \"Kunde\" (Erfolgreich importiert: 0, Feld: Name, Zeile 1)"},
      {"Nr;Name", kApiImportFailed,
       "The number of columns given does not fit (Erfolgreich importiert: 0, Feld: Day, Zeile 1)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Header);
    const int16_t orders = MakeOrders(u"Orders" + AnsiToWide(std::to_string(++n)));
    EXPECT_EQ(ImportText(orders, c.Header + "\r\n1;Anna;01.02.2024;10:00;True;1.5\r\n", QlbEng::kImportAppend, true),
              c.Result);
    EXPECT_EQ(LastError().second, c.Error);
    EXPECT_EQ(Rows(orders).size(), c.Result > 0 ? 1u : 0u);
  }
  // An empty file has no header: a copy from it still empties the table.
  const int16_t full = MakeOrders(u"Full", {{u"1"}});
  EXPECT_EQ(ImportText(full, "", QlbEng::kImportCopy, true), 0) << LastError().second;
  EXPECT_TRUE(Rows(full).empty());
}

// The copy mode empties the table and fills it as one unit: a bad line or
// a stop undoes the emptying too, for this session, another one and
// another process.
TEST_P(ImportFaultTest, AFailedCopyLeavesTheTableAsItWas) {
  testing::Pipe go;
  testing::Pipe done;
  const std::string location = location_;
  testing::Child child([&] {
    if (go.Receive() != 'g') return 2;
    TQlbLocalSession other(TQlbEngine::Default());
    if (!testing::OpenChildSession(other, location)) return 3;
    const int16_t slot = other.OpenTableByName(u"Orders", u"", 15, false, false);
    if (slot < 1) return 4;
    TQlbAccessor accessor(other, "Child", static_cast<uint16_t>(slot));
    const std::vector<std::string> rows = testing::AccessorRows(accessor);
    return rows == std::vector<std::string>{"7|Gina|NULL|NULL|NULL|NULL", "8|Hans|NULL|NULL|NULL|NULL"} ? 0 : 5;
  });
  OpenDatabase();
  const int16_t orders = MakeOrders(u"Orders", {{u"7", u"Gina"}, {u"8", u"Hans"}});
  const std::vector<std::string> before = Rows(orders);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(ImportText(orders, "1;a;;;;\r\n2;b;;;;\r\n3;c;31.02.2024;;;\r\n", QlbEng::kImportCopy), kApiImportFailed);
  EXPECT_EQ(LastError().first, -kMsgInvalidDate);
  EXPECT_NE(LastError().second.find("Erfolgreich importiert: 0,"), std::string::npos) << LastError().second;
  EXPECT_EQ(Rows(orders), before);
  // A later error has no context of its own: the import's is not told.
  EXPECT_EQ(QlbEng::CreateIndex(MakeRelationHandle(Session().SessionNumber(), orders), "Bad", "Nope", 1, 1000, nullptr),
            kApiInvalidIndexDefinition);
  EXPECT_EQ(LastError().second.find("Erfolgreich"), std::string::npos) << LastError().second;
  // A key the unique index holds already: its own error stays the one told.
  ASSERT_EQ(QlbEng::CreateIndex(MakeRelationHandle(Session().SessionNumber(), orders), "ByNr", "Nr", 1, 1000, nullptr),
            0)
      << LastError().second;
  EXPECT_EQ(ImportText(orders, "1;a;;;;\r\n1;b;;;;\r\n", QlbEng::kImportCopy), kApiImportFailed);
  EXPECT_EQ(LastError().first, -kMsgRecordsNotUnique) << LastError().second;
  EXPECT_NE(LastError().second.find("unique with respect to \"Nr\""), std::string::npos) << LastError().second;
  EXPECT_NE(LastError().second.find("Zeile 2"), std::string::npos) << LastError().second;
  EXPECT_EQ(Rows(orders), before);
  // A stop after the first line.
  int32_t calls = 0;
  const auto stop = [&](int32_t, int32_t) -> int16_t { return ++calls == 2 ? 1 : 0; };
  EXPECT_EQ(ImportText(orders, "1;a\r\n2;b\r\n", QlbEng::kImportCopy, false, stop), kApiImportFailed);
  EXPECT_EQ(LastError().first, -kMsgOperationCanceled);
  EXPECT_EQ(Rows(orders), before);
  {
    testing::RegisteredSession other;
    testing::OpenDatabaseAt(*other, location_);
    const int16_t slot = other->OpenTableByName(u"Orders", u"", 15, false, false);
    ASSERT_GT(slot, 0);
    TQlbAccessor accessor(*other, "Other", static_cast<uint16_t>(slot));
    EXPECT_EQ(testing::AccessorRows(accessor), before);
  }
  ASSERT_EQ(Session().CloseTable(orders), 0);
  go.Send('g');
  EXPECT_EQ(child.Wait(), 0);
  // A copy that succeeds still replaces every record.
  const int16_t reopened = Session().OpenTableByName(u"Orders", u"", 15, false, false);
  ASSERT_GT(reopened, 0);
  EXPECT_EQ(ImportText(reopened, "1;a\r\n"), 1);
  EXPECT_EQ(ImportText(reopened, "2;b\r\n", QlbEng::kImportCopy), 1) << LastError().second;
  EXPECT_EQ(Rows(reopened), std::vector<std::string>{"2|b|NULL|NULL|NULL|NULL"});
}

TEST_P(ImportFaultOneKindTest, EightBitFilesRefuseLettersBeyondTheirCodePage) {
  OpenDatabase();
  const int16_t names = testing::LoadTable(Session(), u"Names", {{"Nr", kColumnLongInt}, {"Name", kColumnWideString, 20}},
                                           {{u"1", u"M\u00fcller"}, {u"2", u"\u041c\u0438\u0440 \u4e16"}});
  const int16_t map[] = {1, 2};
  const struct {
    const char* Kind;
    std::string File;
    std::function<int32_t(TQlbHandle, const std::string&)> Export;
    std::string Cause;
  } kinds[] = {
      {"ANSI text", File("names.txt"),
       [&](TQlbHandle c, const std::string& f) { return QlbEng::ExportToText(c, f, '"', ';', false, false, map, "", nullptr); },
       "Column \"Name\": 4 letters without a form in code page 1252"},
      {"OEM text", File("oem.txt"),
       [&](TQlbHandle c, const std::string& f) { return QlbEng::ExportToText(c, f, '"', ';', false, true, map, "", nullptr); },
       "Column \"Name\": 4 letters without a form in code page 850"},
      {"dBase", File("names.dbf"),
       [&](TQlbHandle c, const std::string& f) { return QlbEng::ExportToDBase(c, f, 0, map, "", nullptr); },
       "Error while setting dBase field value. Field NAME: 4 letters without a form in code page 1252"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.Kind);
    EXPECT_EQ(kind.Export(Open(names), kind.File), kApiExportFailed);
    EXPECT_EQ(LastError(), std::make_pair(static_cast<int16_t>(-kMsgFileWriteError),
                                          "Error while writing to file \"" + kind.File + "\": \"" + kind.Cause +
                                              "\" (Erfolgreich exportiert: 1)"));
    EXPECT_FALSE(std::filesystem::exists(kind.File));
  }
  // A letter of code page 850 alone: OEM text goes by way of ANSI, where it
  // has no form.
  const int16_t box = testing::LoadTable(Session(), u"Box", {{"Nr", kColumnLongInt}, {"Name", kColumnWideString, 20}},
                                         {{u"1", u"\u2554\u2550"}});
  EXPECT_EQ(QlbEng::ExportToText(Open(box), File("box.txt"), '"', ';', false, true, map, "", nullptr),
            kApiExportFailed);
  EXPECT_NE(LastError().second.find("2 letters without a form in code page 850"), std::string::npos)
      << LastError().second;
  // Character 26 would end the file's data where it stands.
  const int16_t stop = testing::LoadTable(Session(), u"Stop", {{"Nr", kColumnLongInt}, {"Name", kColumnWideString, 20}},
                                          {{u"1", u"a\u001Ab"}});
  EXPECT_EQ(QlbEng::ExportToText(Open(stop), File("stop.txt"), '"', ';', false, false, map, "", nullptr),
            kApiExportFailed);
  EXPECT_NE(LastError().second.find("Column \"Name\": character 0 or 26, which a text file cannot hold"),
            std::string::npos)
      << LastError().second;
}

// Each Float leaves as text that reads back to its double: a money column
// at its scale where that is exact; a dBase field, whose width and decimals
// are fixed, refuses a number it would round.
TEST_P(ImportFaultOneKindTest, FloatsLeaveAsTextThatReadsBackToThem) {
  OpenDatabase();
  const int16_t numbers = testing::LoadTable(
      Session(), u"Numbers", {{"Plain", kColumnFloat, 0}, {"Four", kColumnFloat, 4}, {"Money", kColumnFloat, 2}},
      {{u"0.1", u"3.14159", u"1.5"},
       {u"1234.5", u"0.00005", u"-0.25"},
       {u"1.7976931348623157e308", u"5e-324", u"1e-10"},
       {u"-3", u"2.5", u"1234567.89"}});
  const int16_t map[] = {1, 2, 3};
  ASSERT_EQ(QlbEng::ExportToText(Open(numbers), File("n.txt"), 0, ';', false, false, map, "", nullptr), 4)
      << LastError().second;
  EXPECT_EQ(ReadBytes(File("n.txt")),
            "0.1;3.14159;1.50\r\n"
            "1234.5;5e-05;-0.25\r\n"
            "1.7976931348623157e+308;5e-324;1e-10\r\n"
            "-3;2.5000;1234567.89\r\n");
  const int16_t back = testing::LoadTable(
      Session(), u"Back", {{"Plain", kColumnFloat, 0}, {"Four", kColumnFloat, 4}, {"Money", kColumnFloat, 2}}, {});
  int32_t errors = -1;
  ASSERT_EQ(QlbEng::ImportFromText(Open(back), File("n.txt"), QlbEng::kImportAppend, 0, ';', false, false, map, "", 0,
                                   false, nullptr, errors),
            4)
      << LastError().second;
  TQlbAccessor original(Session(), "Original", static_cast<uint16_t>(numbers));
  TQlbAccessor copy(Session(), "Copy", static_cast<uint16_t>(back));
  for (TQlbResult a = original.First(), b = copy.First(); a == 0; a = original.Next(), b = copy.Next()) {
    ASSERT_EQ(b, 0);
    for (int32_t column = 1; column <= 3; ++column) {
      TQlbVariant x;
      TQlbVariant y;
      original.GetFieldValue(column, x);
      copy.GetFieldValue(column, y);
      EXPECT_EQ(QlbVarAsFloat(y), QlbVarAsFloat(x)) << column;
    }
  }
  // dBase: a number its field holds goes out; 0.1 in a field without
  // decimals would be 0 there.
  const int16_t held = testing::LoadTable(
      Session(), u"Held", {{"Plain", kColumnFloat, 0}, {"Four", kColumnFloat, 4}, {"Money", kColumnFloat, 2}},
      {{u"-3", u"2.5", u"1234567.89"}});
  EXPECT_EQ(QlbEng::ExportToDBase(Open(held), File("n.dbf"), 0, map, "", nullptr), 1) << LastError().second;
  EXPECT_EQ(QlbEng::ExportToDBase(Open(numbers), File("p.dbf"), 0, map, "", nullptr), kApiExportFailed);
  EXPECT_EQ(LastError().first, -kMsgFileWriteError);
  EXPECT_NE(LastError().second.find("Field PLAIN: 0.1 has more than its 0 decimals"), std::string::npos)
      << LastError().second;
  EXPECT_FALSE(std::filesystem::exists(File("p.dbf")));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ImportFaultTest, ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);
INSTANTIATE_TEST_SUITE_P(OneKind, ImportFaultOneKindTest, ::testing::Values(DatabaseKind::kDirectory),
                         testing::DatabaseKindName);

}  // namespace
}  // namespace qlb
