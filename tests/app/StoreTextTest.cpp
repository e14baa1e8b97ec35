// Text the order store cannot hold: an edit of an 8-bit field with letters
// outside the code page asks first (inspector and grid), naming the field and
// what will be stored; templates saved as UTF-8 are read as UTF-8 (checked
// against Python's strict decoder), the rest as the code page.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "InspectorTestSupport.h"
#include "OracleSupport.h"
#include "TestTempDir.h"
#include "app/EmailDialog.h"
#include "app/FormMain.h"
#include "app/InspectorOrders4.h"
#include "app/platform/CodePage.h"
#include "app/platform/DataSetModel.h"
#include "exchange/ExchangeTestSupport.h"

namespace kestrix {
namespace store_text_test {

namespace fs = std::filesystem;
using testing::TShippedStore;

// Cyrillic, CJK and an emoji (a surrogate pair): one "?" per UTF-16 unit.
const QString kForeign = QString::fromUtf8("Анна Дюбуа 山田 😀");
// Four and five Cyrillic letters, two CJK characters and the emoji's two units give groups of 4,
// 5, 2 and 2; the spaces stay.
constexpr const char* kForeignStored = "???? ????? ?? ??";

// The parent folders are made first, since an output stream does not create them and would fail
// without a word.
void WriteFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// ----- decoding a file's text

TEST(FileTextTest, Utf8ByItsMarkOrByBytesOnlyUtf8ExplainsElseTheCodePage) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    QString Text;
  };
  // Some literals are split, as in "\x9F" "e", because a hex escape takes in every hex digit that
  // follows and would swallow the "e". The last case shows that the choice holds for the whole
  // text: a single byte that is no UTF-8 makes the valid pair before it read as two code page
  // letters.
  const TCase cases[] = {
      {"UTF-8 with its mark", "\xEF\xBB\xBF" "f\xC3\xBCr", QString::fromUtf8("für")},
      {"UTF-8 without a mark", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", QString::fromUtf8("Grüße €")},
      {"four bytes", "\xF0\x9F\x98\x80", QString::fromUtf8("😀")},
      {"the mark alone", "\xEF\xBB\xBF", ""},
      {"ASCII", "plain <b>", "plain <b>"},
      {"Windows-1252", "f\xFCr Gr\xFC\xDF" "e \x80", QString::fromUtf8("für Grüße €")},
      {"a lead byte without its follower", "Caf\xC3", QString::fromUtf8("CafÃ")},
      {"an overlong form", "\xC0\xAF", QString::fromUtf8("À¯")},
      {"a surrogate", "\xED\xA0\x80", AnsiToQString("\xED\xA0\x80")},
      {"above U+10FFFF", "\xF4\x90\x80\x80", AnsiToQString("\xF4\x90\x80\x80")},
      {"UTF-8 then a Windows-1252 byte", "\xC3\xBC \xFC", QString::fromUtf8("Ã¼ ü")},
  };
  for (const TCase& c : cases) EXPECT_EQ(FileTextToQString(c.Bytes), c.Text) << c.Name;
}

// Random bytes, weighted to UTF-8's lead and follower bytes: IsUtf8 agrees
// with Python's strict UTF-8 decoder on each.
TEST(FileTextTest, IsUtf8AgreesWithPythonsDecoder) {
  // The fixed seed gives the same samples on every run, so a sample number in a failure message
  // can be looked up again.
  std::mt19937 random(91);
  static const unsigned char kBytes[] = {'a',  0x7F, 0x80, 0x8F, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                         0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0x90, 0xA5, 0x82};
  std::vector<std::string> samples;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    // One to six bytes: room for a complete four-byte form with something around it, and never an
    // empty sample.
    const int length = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < length; ++k) bytes += static_cast<char>(kBytes[random() % std::size(kBytes)]);
    samples.push_back(bytes);
  }
  qlb::testing::TempDir dir;
  std::string hexLines;
  for (const std::string& bytes : samples) {
    // Taken as unsigned char, since a plain char may be negative above 0x7F and the shift would
    // then give a negative index into kHex.
    for (const unsigned char c : bytes) {
      static constexpr char kHex[] = "0123456789abcdef";
      // High digit first, so 0xC3 becomes "c3". As hex, one sample fills exactly one line,
      // whatever bytes it holds.
      hexLines += kHex[c >> 4];
      hexLines += kHex[c & 15];
    }
    hexLines += '\n';
  }
  WriteFile(fs::path(dir.File("samples.txt")), hexLines);
  // The script prints one digit for each line it reads, 1 if the bytes decode and 0 if not, so
  // position i in its output belongs to sample i.
  WriteFile(fs::path(dir.File("check.py")),
            "import sys\n"
            "out = []\n"
            "for line in open(sys.argv[1]):\n"
            "    try:\n"
            "        bytes.fromhex(line.strip()).decode('utf-8', 'strict'); out.append('1')\n"
            "    except UnicodeDecodeError:\n"
            "        out.append('0')\n"
            "print(''.join(out))\n");
  int status = 0;
  const std::string verdicts =
      qlb::testing::RunCommand("python3 " + dir.File("check.py") + " " + dir.File("samples.txt"), status);
  // A shell ends with 127 when it cannot find the command, and the wait status holds that code in
  // its upper byte, hence the factor 256. A missing python3 is thus told apart from a script that
  // failed.
  QLB_NEED_ORACLE(status != 127 * 256, "python3");
  ASSERT_EQ(status, 0);
  // The output may be longer than the samples, as print ends it with a line break. A shorter one
  // would be read past its end in the loop below.
  ASSERT_GE(verdicts.size(), samples.size());
  int agreed = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(IsUtf8(samples[i]), verdicts[i] == '1') << "sample " << i;
    agreed += IsUtf8(samples[i]) ? 1 : 0;
  }
  // Both kinds were met.
  EXPECT_GT(agreed, 30);
  EXPECT_LT(agreed, 2900);
}

TEST(FileTextTest, TheStoredFormIsNamedOnlyWhenLettersAreLost) {
  // A question mark the user typed is no loss, although it looks just like the replacement for a
  // lost letter.
  EXPECT_EQ(AnsiLoss(QString::fromUtf8("Café € ‚„…† ?")), std::nullopt);
  EXPECT_EQ(AnsiLoss(kForeign), QString(kForeignStored));
  // Only the letter missing from the code page is replaced; the ë in the same text is kept.
  EXPECT_EQ(AnsiLoss(QString::fromUtf8("Zoë Łukasz")), QString::fromUtf8("Zoë ?ukasz"));
}

// ----- the edit

class StoreTextEditTest : public ::testing::Test {
 protected:
  // Order 101 is the one the inspector edits and order 102 the one the grid edits. In the
  // inspector test, order 102 also shows that no other row was written.
  void SetUp() override {
    shipped_.AddOrders({TShippedStore::Order(101, "ann"), TShippedStore::Order(102, "bob")});
    Store().QlbQueryOrders.First();
  }
  TMainStore& Store() { return shipped_.Store(); }
  // Reads through the table and not through the query being edited, after a refresh, so the value
  // is what was really posted. "(none)" keeps a missing order apart from an empty field.
  std::string Stored(int shopperId, const std::string& field) {
    qlb::data::TQlbTable& orders = Store().QlbTableOrders;
    orders.Refresh();
    for (orders.First(); !orders.Eof(); orders.Next()) {
      if (orders.FieldByName("ShopperID")->AsInteger() == shopperId) return orders.FieldByName(field)->AsString();
    }
    return "(none)";
  }

  TShippedStore shipped_;
  testing::TScriptedMessageBoxes boxes_;
  // Declared after boxes_, which it refers to, so it is destroyed first and the default boxes are
  // back before the double goes away.
  TMessageBoxesOverride boxesOverride_{boxes_};
};

TEST_F(StoreTextEditTest, TheInspectorAsksBeforeLettersAreLostAndCancelKeepsTheValue) {
  TInspectorOrders4 inspector(Store().DataSourceOrders);
  inspector.setWindowTitle("Kestrix");
  struct TCase {
    const char* Name;
    QString Typed;
    std::optional<TMsgAnswer> Answer;  // nullopt: no box
    std::string Stored;
  };
  // The cases run in order on the same record: the cancelled one leaves "ann", the second stores
  // the question marks, and the third overwrites them with bytes 0xEB, 0xE9 and 0x80 for ë, é and
  // €.
  const TCase cases[] = {
      {"cancelled", kForeign, TMsgAnswer::Cancel, "ann"},
      {"stored as shown", kForeign, TMsgAnswer::Ok, kForeignStored},
      {"Windows-1252 letters ask nothing", QString::fromUtf8("Zoë Café €"), std::nullopt, "Zo\xEB Caf\xE9 \x80"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Emptied for each case, so the count and index 0 below refer to this case's box alone.
    boxes_.Shown.clear();
    if (c.Answer) boxes_.Answers.push_back(*c.Answer);
    // Stored walks the table, not this query, but the record is still set and read anew so that
    // each case starts from the stored value of order 101.
    Store().QlbQueryOrders.First();
    inspector.ReadRecord();
    const bool posted = inspector.WriteValue("Username", c.Typed);
    // An optional without a value is unequal to Cancel, so the case without a box also expects the
    // value to be posted.
    EXPECT_EQ(posted, c.Answer != TMsgAnswer::Cancel);
    EXPECT_EQ(Stored(101, "Username"), c.Stored);
    EXPECT_EQ(Stored(102, "Username"), "bob");
    // The inspector must show what was stored, not what was typed, or the user would still see the
    // lost letters.
    EXPECT_EQ(QStringToAnsi(inspector.Value("Username").toString()), c.Stored);
    ASSERT_EQ(boxes_.Shown.size(), c.Answer ? 1u : 0u);
    if (!c.Answer) continue;
    const QString text = boxes_.Shown[0].Text;
    EXPECT_EQ(boxes_.Shown[0].Buttons, TMsgButtons::OkCancel);
    EXPECT_TRUE(text.contains("Username")) << text.toStdString();
    EXPECT_TRUE(text.contains("Typed: " + kForeign)) << text.toStdString();
    EXPECT_TRUE(text.contains(QString("Stored: ") + kForeignStored)) << text.toStdString();
    // After either answer no edit is left open; a cancelled value must not wait in the record for
    // a later post.
    EXPECT_EQ(Store().QlbQueryOrders.State(), qlb::data::dsBrowse);
  }
}

TEST_F(StoreTextEditTest, TheGridAsksBeforeLettersAreLostAndCancelKeepsTheValue) {
  TDataSetModel model(Store().QlbQueryOrders);
  // Finds a column by its field name, not by its caption or a fixed position. A missing name is
  // reported as a failure and column 0 is returned so that the test can go on.
  const auto column = [&](const char* name) {
    for (int c = 0; c < model.columnCount(QModelIndex()); ++c) {
      if (model.headerData(c, Qt::Horizontal, TDataSetModel::kFieldNameRole).toString() == name) return c;
    }
    ADD_FAILURE() << "no column " << name;
    return 0;
  };
  // The row is looked up by ShopperID, so the test does not depend on the order in which the model
  // lists the rows.
  int row = -1;
  for (int r = 0; r < model.rowCount(QModelIndex()); ++r) {
    if (model.data(model.index(r, column("ShopperID")), Qt::EditRole).toInt() == 102) row = r;
  }
  ASSERT_GE(row, 0);
  const int name = column("Invoice_name");

  boxes_.Answers = {TMsgAnswer::Cancel};
  // setData returns false after Cancel, which tells the view that the value was not taken; the
  // field keeps its empty text.
  EXPECT_FALSE(model.setData(model.index(row, name), kForeign, Qt::EditRole));
  EXPECT_EQ(Stored(102, "Invoice_name"), "");
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_TRUE(boxes_.Shown[0].Text.contains("Invoice_name"));
  EXPECT_TRUE(boxes_.Shown[0].Text.contains(QString("Stored: ") + kForeignStored));

  boxes_.Answers = {TMsgAnswer::Ok};
  EXPECT_TRUE(model.setData(model.index(row, name), kForeign, Qt::EditRole));
  EXPECT_EQ(Stored(102, "Invoice_name"), kForeignStored);
  // Shown is not cleared in this test, so the count runs on: one box for the cancelled edit and
  // one for this.
  EXPECT_EQ(boxes_.Shown.size(), 2u);

  // A number typed as text is no letter to lose.
  EXPECT_TRUE(model.setData(model.index(row, column("Total")), QString("-24.5"), Qt::EditRole));
  EXPECT_EQ(boxes_.Shown.size(), 2u);
}

// ----- the e-mail template

class StoreTextTemplateTest : public ::testing::Test, protected testing::TStoreModules {
 protected:
  void SetUp() override {
    // The form comes first because Exec works on its store. ResetDB follows the statements so that
    // the form works with the rows they wrote.
    form_ = std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR);
    Exec("INSERT INTO Orders (ShopperID, Username, Invoice_name, Total) VALUES (7, 'shop', 'Jos\xE9', 5)");
    Exec("DELETE FROM Templates");
    Exec("INSERT INTO Templates (TemplateName, TemplateAddress) VALUES ('Shipped', 'shipped.htm')");
    form_->ResetDB();
    WriteFile(Home() / "email" / "items_template.htm", "<#Product>");
  }
  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }
  void Exec(const std::string& sql) { form_->Store().QlbDatabase1.ExecSQL(sql); }
  // Within a test the template's name stays the same while its file changes, so Refresh is clicked
  // after the selection to have the new bytes used.
  std::string Render(const std::string& bytes) {
    WriteFile(Home() / "email" / "shipped.htm", bytes);
    form_->EmailDialog().SelectTemplate("Shipped");
    form_->EmailDialog().dxBarButtonRefreshClick();
    return form_->EmailDialog().PageHtml();
  }

  // Declared before the form, so the folder is still there while the form is being destroyed.
  qlb::testing::TempDir dir_;
  std::unique_ptr<TFormMain> form_;
};

TEST_F(StoreTextTemplateTest, AUtf8TemplateReadsAsUtf8AndAWindows1252OneAsBefore) {
  struct TCase {
    const char* Name;
    std::string Template;
  };
  // One template in three encodings: each gives the same page and subject.
  const std::string utf8 = "<#Config Subject=\"Gr\xC3\xBC\xC3\x9F" "e f\xC3\xBCr Sie\">"
                           "<p>Gr\xC3\xBC\xC3\x9F" "e f\xC3\xBCr <#Invoice_name>: 5 \xE2\x82\xAC</p>";
  const TCase cases[] = {
      {"UTF-8", utf8},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8},
      {"Windows-1252", "<#Config Subject=\"Gr\xFC\xDF" "e f\xFCr Sie\">"
                       "<p>Gr\xFC\xDF" "e f\xFCr <#Invoice_name>: 5 \x80</p>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The page is held in code page bytes whatever the template's encoding, so € ends up as 0x80.
    // The Config tag leaves nothing in the page; its subject goes to the subject row.
    EXPECT_EQ(Render(c.Template), "<p>Gr\xFC\xDF" "e f\xFCr Jos\xE9: 5 \x80</p>");
    EXPECT_EQ(form_->EmailDialog().SubjectRow()->text(), QString::fromUtf8("Grüße für Sie"));
  }
}

TEST_F(StoreTextTemplateTest, LettersTheCodePageLacksStayInThePageAsCharacterReferences) {
  // The references carry the code point in decimal: U+0410 is 1040 and U+5C71 is 23665. The emoji
  // becomes one reference, 128512, and not two for its surrogate pair. A reference already in the
  // template and a plain question mark pass unchanged.
  EXPECT_EQ(Render("\xEF\xBB\xBF<p>\xD0\x90 \xE5\xB1\xB1 \xF0\x9F\x98\x80 &amp; ?</p>"),
            "<p>&#1040; &#23665; &#128512; &amp; ?</p>");
  // The items template is read the same way.
  Exec("INSERT INTO Items (ShopperID, Product) VALUES (7, 'Tea')");
  form_->ResetDB();
  // Here both letters exist in the code page: ü becomes 0xFC and the dash 0x97, so no references
  // appear. The order has one item, so its template is used once, with "Tea" in the middle.
  WriteFile(Home() / "email" / "items_template.htm", "\xC3\xBC<#Product>\xE2\x80\x94");
  EXPECT_EQ(Render("<#Items>"), "\xFCTea\x97");
}

}  // namespace store_text_test
}  // namespace kestrix
