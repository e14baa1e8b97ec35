// Reports in a fresh program folder on the shipped store: its seed reports,
// the order list and the invoice as PDF read back by the PDF tools, the data
// the layouts print (view order, current order, lines by order), a layout of
// another format, and the preview of the orders grid.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFont>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QPrintPreviewWidget>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QLocale>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/ExportDialog.h"
#include "app/FormMain.h"
#include "app/ReportData.h"
#include "app/ReportExplorer.h"
#include "app/ReportRenderer.h"
#include "app/platform/DataSetModel.h"
#include "app/platform/FormatSettings.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "OracleSupport.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// One missing tool is enough for a false result, since the tests behind this check use all three
// between them. The search goes through PATH and gives an empty string for a tool it doesn't find.
bool HasPdfTools() {
  for (const char* tool : {"pdftotext", "pdftoppm", "pdfinfo"}) {
    if (QStandardPaths::findExecutable(tool).isEmpty()) return false;
  }
  return true;
}

// Stands first in the tests that read a PDF back. Tests that only ask whether the file exists run
// without it.
#define SKIP_WITHOUT_PDF_TOOLS() \
  QLB_NEED_ORACLE(HasPdfTools(), "poppler-utils")

// Runs a tool found on PATH with posix_spawn (a fork of this threaded
// process is not what the thread checker accepts) and returns its exit code,
// -1 when it could not run; its standard output goes to `output`.
int RunTool(const std::vector<std::string>& command, std::string* output = nullptr) {
  int pipeEnds[2];
  // Close-on-exec keeps both pipe ends out of any other process started meanwhile. A stray copy of
  // the write end would hold the pipe open and keep the read loop below from seeing its end.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry the close-on-exec flag, so the tool keeps its standard
  // output while the original pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  // The tool's warnings are dropped so that they can't mix with the output or clutter the test
  // log.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers refer to the caller's strings, which outlive the spawn call. The list must end
  // with a null pointer, added next.
  for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // The result is an error number, not -1 with errno. It is kept and looked at only after the pipe
  // has been dealt with.
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  char buffer[4096];
  // The parent's copy of the write end is closed by now; with it open, read would never report the
  // end of the output. If the spawn failed, no writer is left and the first read ends the loop.
  for (;;) {
    const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The output is read even when nobody wants it, because a tool that fills the pipe would
    // otherwise block and never exit.
    if (output != nullptr) output->append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeEnds[0]);
  // Tested after both pipe ends are closed, so a failed start leaks no descriptor. There is no
  // child to wait for in that case.
  if (spawned != 0) return -1;
  int status = 0;
  // Collects the child so that no zombie stays behind, and waits again when a signal interrupts
  // the call.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal has no exit code and gives -1, the same as one that could not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The PDF's text as pdftotext lays it out; pages end with a form feed.
std::string PdfText(const fs::path& pdf) {
  std::string text;
  // The final "-" sends the text to standard output, where RunTool picks it up. A failing tool is
  // recorded as a test failure, yet the text read so far is still returned for the caller's
  // checks.
  EXPECT_EQ(RunTool({"pdftotext", "-layout", pdf.string(), "-"}, &text), 0) << pdf;
  return text;
}

QImage FirstPageImage(const fs::path& pdf, const fs::path& prefix) {
  // With -singlefile the tool writes exactly the prefix plus .png, without a page number, so the
  // path below can be built without searching. If no file was made, the returned image is null.
  EXPECT_EQ(RunTool({"pdftoppm", "-png", "-r", "50", "-f", "1", "-l", "1", "-singlefile", pdf.string(),
                     prefix.string()}),
            0);
  return QImage(QString::fromStdString(prefix.string() + ".png"));
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Matches do not overlap: "aa" is counted once in "aaa". The part must not be empty, since the
  // search would then stay in one place and never end.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The positions of the parts in the text, in the order given; npos for a
// part not found after the one before.
std::vector<size_t> PositionsInOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<size_t> found;
  size_t from = 0;
  for (const std::string& part : parts) {
    const size_t at = text.find(part, from);
    found.push_back(at);
    // Stopping here makes npos the last element whenever a part is missing, so callers need to
    // look only at back(). For the text "a b" and the parts "b", "a" the result is 2, npos. The
    // list of parts must not be empty, or back() has nothing to return.
    if (at == std::string::npos) break;
    from = at + part.size();
  }
  return found;
}

struct TOrder {
  int Id;
  const char* Name;
  const char* Email;
  const char* Method;
  double Total;
  const char* Status;
};

// Inserted in this order: the dataset's order, not sorted by any column.
const TOrder kOrders[] = {
    {1042, "Zoe Walker", "zoe@example.com", "PayPal", 19.5, "Unpaid"},
    {1007, "Adam Brook", "adam@example.com", "Credit card", 250.0, "Completed"},
    {1031, "Mia Chen", "mia@example.com", "Cheque", 7.25, "Unpaid"},
};

// The fixture for all report tests. Its base classes supply the temporary folder dir_, the
// recorded message boxes in boxes_ and the dialogs in windows_: the names of opened dialogs
// collect in Opened, and Hand is the function that plays the user in each of them.
class ReportsTest : public ::testing::Test, protected testing::TStoreModules, protected testing::TScriptedSeams {
 protected:
  // The fixed time is a static constant, so it can be handed to the base before this class is
  // constructed. Tests compare the printing date and a saved report's Modified field with it.
  ReportsTest() : TScriptedSeams(kNoon) {}

  // 2026-12-14 10:30:15 as days since 1899-12-30.
  static constexpr qlb::TDateTime kNoon = 46370.0 + (10 * 3600 + 30 * 60 + 15) / 86400.0;
  // 2026-12-01, the date of the inserted orders.
  static constexpr qlb::TDateTime kOrderDate = 46357.0;

  fs::path Home() const { return fs::path(dir_.Path()) / home_; }
  fs::path Temp(const std::string& name) const { return fs::path(dir_.Path()) / name; }
  // Builds a new main window on the present Home(), so a test that wants another folder has to
  // change home_ first.
  std::unique_ptr<TFormMain> Start() { return std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR); }

  static void InsertOrder(TMainStore& store, const TOrder& order) {
    std::ostringstream sql;
    // The texts go between quotes as they are, so a name with an apostrophe would end the SQL
    // literal early. The date is the same for each order and matches kOrderDate.
    sql << "INSERT INTO Orders (ShopperID, Username, Invoice_date, Invoice_name, Invoice_email, Payment_method, "
           "Total, Status) VALUES ("
        << order.Id << ", 'shop', DATE '2026-12-01', '" << order.Name << "', '" << order.Email << "', '"
        << order.Method << "', " << order.Total << ", '" << order.Status << "')";
    store.QlbDatabase1.ExecSQL(sql.str());
  }
  static void InsertLine(TMainStore& store, int order, int line, const std::string& table = "Items") {
    std::ostringstream sql;
    sql << "INSERT INTO " << table << " (ShopperID, Qty, ProductCode, Product, Price, Amount) VALUES (" << order
        << ", 1, 'P" << line << "', 'Item " << order << "-" << (line < 100 ? line < 10 ? "00" : "0" : "") << line
        << "', 2.5, 2.5)";
    store.QlbDatabase1.ExecSQL(sql.str());
  }
  // `count` paid orders of one line each, added in one transaction.
  static void AddPaidOrders(TFormMain& form, int count) {
    TMainStore& store = form.Store();
    store.QlbDatabase1.StartTransaction();
    // The ids run from 1 to count in insertion order, so the order in row n has ShopperID n. The
    // cancel test relies on this to tell which row is being read.
    for (int id = 1; id <= count; ++id) {
      InsertOrder(store, {id, "Buyer", "b@example.com", "PayPal", 10.5, "Paid"});
      InsertLine(store, id, 1);
    }
    store.QlbDatabase1.Commit();
    // Comes after the commit: the tests add rows by SQL, then call ResetDB, and only then look at
    // the orders through the form.
    form.ResetDB();
  }
  std::vector<std::string> LogLines() {
    const std::string text = ReadFile(Home() / "logs" / kErrorLogName);
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
      // getline splits at LF only and leaves the CR of a CR LF ending on the line, where it would
      // spoil comparisons with the end of a message.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  // Runs the explorer through "Reports" (or the other command), selects the
  // report and runs `command` on it; file dialogs are answered with `pdf`.
  void RunReport(TFormMain& form, const QString& caption, const QString& report,
                 void (TReportExplorer::*command)(), const fs::path& pdf = {}) {
    // The save dialog is opened by the explorer's own command, so this function is entered a
    // second time while its first call is still running; the object name tells the two apart. It
    // holds references to this call's arguments and therefore serves only dialogs opened during
    // the trigger below.
    windows_.Hand = [&](QDialog& dialog) {
      if (dialog.objectName() == "ppReportExplorer1") {
        auto& explorer = dynamic_cast<TReportExplorer&>(dialog);
        // A failed ASSERT inside a lambda leaves just the lambda. The report command is then not
        // run, but the test itself goes on to its own checks.
        ASSERT_TRUE(explorer.SelectReport(report)) << report.toStdString();
        (explorer.*command)();
      } else if (dialog.objectName() == "SavePdfDialog") {
        auto& files = dynamic_cast<QFileDialog&>(dialog);
        files.selectFile(QString::fromStdString(pdf.string()));
        dialog.done(QDialog::Accepted);
      }
    };
    // Returns once the explorer has been dealt with, so callers can look at the PDF, the log and
    // the status bar straight away.
    form.Command(caption)->trigger();
  }

  // Read anew at each Home() call, so a change moves the next Start() and LogLines() to another
  // folder.
  std::string home_ = "home";
};

TEST_F(ReportsTest, TheShippedStoreHoldsTheOrderListAndTheInvoicesInOneFolder) {
  auto form = Start();
  // The explorer is built directly on the store's two tables. The data function returns nothing,
  // which is enough as no report is previewed or printed here.
  TReportExplorer explorer(form->Store().QlbTableRepFolders, form->Store().QlbTableRepReports,
                           [](const TReportLayout&) { return TReportData{}; }, nullptr);
  EXPECT_EQ(explorer.windowTitle(), "Report Explorer");
  EXPECT_EQ(explorer.size(), QSize(600, 400));
  QTreeWidget* tree = explorer.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  const QTreeWidgetItem* folder = tree->topLevelItem(0);
  EXPECT_EQ(folder->text(0), "Orders");
  ASSERT_EQ(folder->childCount(), 3);

  // The stored texts are parsed and compared as layouts, so this test checks what the seed rows
  // mean and leaves the exact bytes to the layout text's own tests.
  const std::map<std::string, TReportLayout> expected = {
      {"Order list", BuiltInOrderList()},
      {"Invoice", InvoiceLayout(TReportOrders::View)},
      {"Invoice (current order)", InvoiceLayout(TReportOrders::Current)}};
  qlb::data::TQlbTable& reports = form->Store().QlbTableRepReports;
  std::map<std::string, TReportLayout> read;
  for (reports.First(); !reports.Eof(); reports.Next()) {
    const std::string layout = reports.FieldByName("Template")->AsString();
    // Size must be the byte length of the Template text in the same row.
    EXPECT_EQ(reports.FieldByName("Size")->AsInteger(), static_cast<int32_t>(layout.size()));
    EXPECT_EQ(reports.FieldByName("ItemType")->AsInteger(), kReportItemType);
    EXPECT_FALSE(reports.FieldByName("Deleted")->AsBoolean());
    read[reports.FieldByName("Name")->AsString()] = ParseReportLayout(layout);
  }
  EXPECT_EQ(read, expected);
  // Ties the tree to the table: together with the three children counted above, each name shown
  // must be one of the three expected.
  for (int i = 0; i < folder->childCount(); ++i) EXPECT_EQ(expected.count(folder->child(i)->text(0).toStdString()), 1u);
}

TEST_F(ReportsTest, FoldersNestByParentAndDeletedOrOrphanedRowsAreHandled) {
  // The rows below rely on the ids they will get. The shipped folder is 1, so Monthly, Old, Lost
  // and Loop become 2 to 5 in the order they are inserted.
  auto form = Start();
  TMainStore& store = form->Store();
  // 2 under 1, 3 under 2; 4 names a missing parent; 5 is its own parent.
  for (const char* sql : {"INSERT INTO RepFolders (Name, ParentId) VALUES ('Monthly', 1)",
                          "INSERT INTO RepFolders (Name, ParentId) VALUES ('Old', 2)",
                          "INSERT INTO RepFolders (Name, ParentId) VALUES ('Lost', 99)",
                          "INSERT INTO RepFolders (Name, ParentId) VALUES ('Loop', 5)",
                          "INSERT INTO RepReports (FolderId, Name, Deleted) VALUES (3, 'Deep', false)",
                          "INSERT INTO RepReports (FolderId, Name, Deleted) VALUES (3, 'Binned', true)",
                          "INSERT INTO RepReports (FolderId, Name) VALUES (77, 'Homeless')"}) {
    store.QlbDatabase1.ExecSQL(sql);
  }
  form->ResetDB();
  TReportExplorer explorer(store.QlbTableRepFolders, store.QlbTableRepReports,
                           [](const TReportLayout&) { return TReportData{}; }, nullptr);
  // The map is keyed by the shown text, so the names in this test have to be unique; two items
  // with one name would leave a single entry.
  std::map<QString, QString> parentOf;
  for (QTreeWidgetItemIterator it(explorer.Tree()); *it != nullptr; ++it) {
    parentOf[(*it)->text(0)] = (*it)->parent() == nullptr ? "(top)" : (*it)->parent()->text(0);
  }
  // Binned is absent because it is marked deleted, while Homeless, whose Deleted is not set, is
  // shown. A missing folder or parent moves an item to the top instead of losing it, and so does a
  // folder naming itself, which would otherwise never be reached from the root.
  const std::map<QString, QString> expected = {
      {"Orders", "(top)"},  {"Order list", "Orders"}, {"Invoice", "Orders"}, {"Invoice (current order)", "Orders"},
      {"Monthly", "Orders"}, {"Old", "Monthly"},       {"Deep", "Old"},       {"Lost", "(top)"},
      {"Loop", "(top)"},    {"Homeless", "(top)"}};
  EXPECT_EQ(parentOf, expected);
}

TEST_F(ReportsTest, TheOrderListAsPdfShowsItsHeaderTitlesAndTheOrdersInViewOrder) {
  SKIP_WITHOUT_PDF_TOOLS();
  auto form = Start();
  for (const TOrder& order : kOrders) InsertOrder(form->Store(), order);
  form->ResetDB();
  const char* keep = std::getenv("KESTRIX_KEEP_REPORT_PDF");
  // When the variable holds a path, the PDF is written there and outlives the temporary folder, so
  // it can be looked at by hand. An empty value counts as not set.
  const fs::path pdf = keep != nullptr && *keep != '\0' ? fs::path(keep) : Temp("order list.pdf");
  RunReport(*form, "Reports", "Order list", &TReportExplorer::SavePdfSelected, pdf);
  ASSERT_TRUE(fs::exists(pdf));
  EXPECT_TRUE(boxes_.Shown.empty());
  // The order matters: the explorer opens first and the save dialog from within it, with no
  // preview in between.
  EXPECT_EQ(windows_.Opened, (std::vector<QString>{"ppReportExplorer1", "SavePdfDialog"}));

  const std::string text = PdfText(pdf);
  // The whole part of kNoon, which is the date without its time of day.
  const std::string date = DateTimeToText(46370.0);
  // Each list is searched from the start of the text again, so only the order inside a list is
  // tested. The third one follows a row across its columns, where the total 19.5 has to appear as
  // 19.50; the fourth follows the rows down the page.
  for (const std::vector<std::string>& inOrder :
       {std::vector<std::string>{"List selected orders", "Printing date:", date},
        {"ID", "Date", "Name", "Email address", "Total", "Status"},
        {"1042", DateTimeToText(kOrderDate), "Zoe Walker", "zoe@example.com", "PayPal", "19.50", "Unpaid"},
        {"Zoe Walker", "Adam Brook", "Mia Chen"},
        {"1007", "Adam Brook", "adam@example.com", "Credit card", "250.00", "Completed"}}) {
    const std::vector<size_t> found = PositionsInOrder(text, inOrder);
    // A part missing early gives a shorter result, and a missing last part gives the full length
    // ending in npos, so the size and the last element are both checked.
    EXPECT_EQ(found.size(), inOrder.size()) << text;
    EXPECT_NE(found.back(), std::string::npos) << inOrder.back() << " out of order in\n" << text;
  }
  EXPECT_EQ(Count(text, "\f"), 1u) << "one page";

  const QImage page = FirstPageImage(pdf, Temp("page1"));
  ASSERT_FALSE(page.isNull());
  // Letter at 50 dpi.
  EXPECT_EQ(page.width(), 425);
  EXPECT_EQ(page.height(), 550);
  // Counts pixels darker than mid grey. The page has 425 x 550 of them, and more than 200 dark
  // ones show that something was really painted, which the text extraction alone would not prove.
  int dark = 0;
  for (int y = 0; y < page.height(); ++y) {
    for (int x = 0; x < page.width(); ++x) dark += qGray(page.pixel(x, y)) < 128 ? 1 : 0;
  }
  EXPECT_GT(dark, 200);
}

TEST_F(ReportsTest, TheOrderListFollowsTheGridsSortOrder) {
  SKIP_WITHOUT_PDF_TOOLS();
  auto form = Start();
  for (const TOrder& order : kOrders) InsertOrder(form->Store(), order);
  form->ResetDB();
  // The form hands out its view as a general model; finding a column by field name needs the
  // concrete class.
  auto* grid = dynamic_cast<TDataSetModel*>(form->OrdersView());
  ASSERT_NE(grid, nullptr);
  const int column = grid->ColumnOf("ShopperID");
  ASSERT_GE(column, 0);
  struct TCase {
    Qt::SortOrder Order;
    std::vector<std::string> Names;
  };
  // By ShopperID the orders run 1007 Adam, 1031 Mia, 1042 Zoe. Neither direction equals the
  // insertion order Zoe, Adam, Mia, so a list that ignored the grid's sorting would fail both
  // cases.
  for (const TCase& test : {TCase{Qt::AscendingOrder, {"Adam Brook", "Mia Chen", "Zoe Walker"}},
                            TCase{Qt::DescendingOrder, {"Zoe Walker", "Mia Chen", "Adam Brook"}}}) {
    grid->sort(column, test.Order);
    const fs::path pdf = Temp("sorted.pdf");
    // Both passes use one path. Without the removal, a second run that wrote nothing would be
    // judged by the first run's file.
    fs::remove(pdf);
    RunReport(*form, "Reports", "Order list", &TReportExplorer::SavePdfSelected, pdf);
    const std::string text = PdfText(pdf);
    EXPECT_NE(PositionsInOrder(text, test.Names).back(), std::string::npos) << text;
  }
}

// Long dates, e-mail addresses and payment methods show whole where the page
// has room for them, each column under its title (pdftotext the judge).
TEST_F(ReportsTest, TheOrderListShowsLongDatesAndAddressesWholeUnderTheirTitles) {
  SKIP_WITHOUT_PDF_TOOLS();
  // The data is made by hand and given straight to the PDF writer, so neither a form nor a
  // database takes part and the texts can be as long as the test wants.
  TReportData data;
  data.PrintingDate = "14/12/2026";
  const char* const emails[] = {"margaret@example-shop.co.uk", "zoe@example.com"};
  for (int i = 0; i < 2; ++i) {
    TReportOrder order;
    order.Values.Set("ShopperID", QString::number(5707 + i), true);
    order.Values.Set("Invoice_date", "10 Dec 2025");
    order.Values.Set("Invoice_name", "Margaret Feather");
    order.Values.Set("Invoice_email", emails[i]);
    order.Values.Set("Payment_method", "Bank transfer");
    order.Values.Set("Total", "1,234.50", true);
    order.Values.Set("Status", "Completed");
    data.Orders.push_back(order);
  }
  // A store made before the payment column had its title holds it untitled.
  TReportLayout untitled = BuiltInOrderList();
  // Recreates such a store's layout by clearing that one title in the built-in list.
  for (TReportColumn& column : untitled.Columns) {
    if (column.Field == "Payment_method") column.Title.clear();
  }
  const std::vector<std::string> titles = {"ID", "Date", "Name", "Email address", "Payment method", "Total", "Status"};
  // The same seven titles are expected from both layouts, so "Payment method" must be printed even
  // when the layout leaves that column's title empty.
  for (const TReportLayout& layout : {BuiltInOrderList(), untitled}) {
    const fs::path pdf = Temp("titles.pdf");
    fs::remove(pdf);
    WriteReportPdf(layout, data, pdf);
    const std::string text = PdfText(pdf);
    EXPECT_NE(PositionsInOrder(text, titles).back(), std::string::npos) << text;
  }
  const fs::path pdf = Temp("wide list.pdf");
  WriteReportPdf(BuiltInOrderList(), data, pdf);
  const std::string text = PdfText(pdf);
  EXPECT_NE(PositionsInOrder(text, {"5707", "10 Dec 2025", "Margaret Feather", emails[0],
                                    "Bank transfer", "1,234.50", "Completed"})
                .back(),
            std::string::npos)
      << text;
  // Neither three dots nor the single ellipsis character may occur: either would be the sign of a
  // value cut to its column's width.
  EXPECT_EQ(text.find("..."), std::string::npos) << text;
  EXPECT_EQ(text.find("\u2026"), std::string::npos) << text;
}

TEST_F(ReportsTest, ALongOrderListRepeatsItsHeaderOnEveryPageAndListsEachOrderOnce) {
  SKIP_WITHOUT_PDF_TOOLS();
  TReportData data;
  data.PrintingDate = "14/12/2026";
  for (int i = 1; i <= 100; ++i) {
    TReportOrder order;
    order.Values.Set("ShopperID", QString::number(5000 + i), true);
    // Padded to three digits, so that "Customer 001" occurs once; an unpadded "Customer 1" would
    // also be found in "Customer 10". The search below builds the same text with %03d.
    order.Values.Set("Invoice_name", QString("Customer %1").arg(i, 3, 10, QChar('0')));
    data.Orders.push_back(order);
  }
  const fs::path pdf = Temp("long list.pdf");
  WriteReportPdf(BuiltInOrderList(), data, pdf);
  const std::string text = PdfText(pdf);
  // 10 inches of page less the header band hold 46 lines a page.
  EXPECT_EQ(Count(text, "\f"), 3u);
  // One hundred orders at 46 a page make 46 + 46 + 8, so three pages, and the title and the
  // printing date must appear once on each.
  EXPECT_EQ(Count(text, "List selected orders"), 3u);
  EXPECT_EQ(Count(text, "Printing date:"), 3u);
  std::vector<std::string> names;
  for (int i = 1; i <= 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Customer %03d", i);
    EXPECT_EQ(Count(text, name), 1u) << name;
    names.push_back(name);
  }
  // The names were counted one by one above; this adds that they follow each other in the order of
  // the data across the page breaks.
  EXPECT_NE(PositionsInOrder(text, names).back(), std::string::npos);
}

TEST_F(ReportsTest, TwoHundredInvoiceLinesRunOverPagesEachOnce) {
  SKIP_WITHOUT_PDF_TOOLS();
  auto form = Start();
  TMainStore& store = form->Store();
  InsertOrder(store, kOrders[0]);
  InsertOrder(store, kOrders[1]);
  // Order 1042 gets 200 lines to force page breaks inside one invoice, and order 1007 gets two, to
  // show that the next invoice begins after them.
  for (int line = 1; line <= 200; ++line) InsertLine(store, kOrders[0].Id, line);
  for (int line = 1; line <= 2; ++line) InsertLine(store, kOrders[1].Id, line);
  form->ResetDB();
  const fs::path pdf = Temp("invoices.pdf");
  RunReport(*form, "Reports", "Invoice", &TReportExplorer::SavePdfSelected, pdf);
  const std::string text = PdfText(pdf);
  for (int line = 1; line <= 200; ++line) {
    char name[32];
    std::snprintf(name, sizeof name, "Item 1042-%03d", line);
    EXPECT_EQ(Count(text, name), 1u) << name;
  }
  EXPECT_EQ(Count(text, "Item 1007-"), 2u);
  EXPECT_EQ(Count(text, "Item 1042-001"), 1u);
  // 200 lines at 14 points on 10-inch pages take four pages; the second
  // order starts a page of its own.
  EXPECT_GE(Count(text, "\f"), 5u);
  // Two pages open an order and carry no such heading: the first page of 1042 and the single page
  // of 1007. With five pages in all, three are continuations.
  EXPECT_EQ(Count(text, "Invoice 1042 (continued)"), Count(text, "\f") - 2);
  // The last line of 1042 has to come before the heading of 1007, so the lines of the two orders
  // are not mixed.
  EXPECT_NE(PositionsInOrder(text, {"Order 1042", "Item 1042-200", "Order 1007", "Item 1007-001"}).back(),
            std::string::npos)
      << text;
}

TEST_F(ReportsTest, ALayoutOfAnotherFormatSaysSoAndReportsLogIt) {
  struct TCase {
    const char* Command;
    bool Logged;
  };
  // Both commands open the explorer and show the same message, but a failure is written to the
  // error log only when the explorer was opened through "Reports".
  for (const TCase& test : {TCase{"Reports", true}, TCase{"&Open reports", false}}) {
    SCOPED_TRACE(test.Command);
    // Each command gets a folder of its own. In a shared one, the line logged by the first pass
    // would make the second look as if it had logged too.
    home_ = std::string("home ") + test.Command;
    boxes_.Shown.clear();
    auto form = Start();
    // The template is plain text without the signature line, so it is refused as another format
    // and not for an error in one of its lines.
    form->Store().QlbDatabase1.ExecSQL(
        "INSERT INTO RepReports (FolderId, Name, Template, Deleted) VALUES (1, 'Foreign', 'object Report: a "
        "stored band layout', false)");
    form->ResetDB();
    RunReport(*form, test.Command, "Foreign", &TReportExplorer::PreviewSelected);
    ASSERT_EQ(boxes_.Shown.size(), 1u);
    EXPECT_EQ(boxes_.Shown[0].Kind, TMsgKind::Error);
    const std::string said = boxes_.Shown[0].Text.toStdString();
    EXPECT_NE(said.find("\"Foreign\" is not in a format this program reads"), std::string::npos) << said;
    // No preview opened.
    EXPECT_EQ(windows_.Opened.back(), "ppReportExplorer1");
    const std::vector<std::string> log = test.Logged ? LogLines() : std::vector<std::string>{};
    if (test.Logged) {
      ASSERT_EQ(log.size(), 1u);
      // What stands before the colon is left open; the rest of the log line must be word for word
      // what the message box said.
      EXPECT_TRUE(log[0].ends_with(": " + said)) << log[0];
    } else {
      EXPECT_FALSE(fs::exists(Home() / "logs" / kErrorLogName));
    }
  }
}

TEST_F(ReportsTest, ANewLayoutIsSavedInTheSelectedFolderAndEditedInPlace) {
  auto form = Start();
  TMainStore& store = form->Store();
  TReportExplorer explorer(store.QlbTableRepFolders, store.QlbTableRepReports,
                           [](const TReportLayout&) { return TReportData{}; }, nullptr);
  const TReportLayout made{TReportKind::Invoice, TReportOrders::Current, "Packing slip",
                           {{"Qty", "Qty", 40}, {"Product", "Article", 300}}};
  // The cast to a reference throws if any other dialog opens, so this also checks that creating a
  // report asks for nothing else.
  windows_.Hand = [&](QDialog& dialog) {
    auto& layout = dynamic_cast<TReportLayoutDialog&>(dialog);
    layout.SetReport("Packing slip", made);
    dialog.accept();
  };
  // The selected folder decides where the new report goes; the FolderId of 1 is checked below.
  explorer.Tree()->setCurrentItem(explorer.Tree()->topLevelItem(0));
  explorer.NewReport();
  // This does more than check that the report is in the tree: the selection made here is what
  // EditSelected works on further down.
  ASSERT_TRUE(explorer.SelectReport("Packing slip"));
  ASSERT_TRUE(store.QlbTableRepReports.Locate("Name", qlb::data::TQlbValue("Packing slip"), {}));
  EXPECT_EQ(store.QlbTableRepReports.FieldByName("FolderId")->AsInteger(), 1);
  // The fixture's clock stands still, so the time of saving can be compared for equality.
  EXPECT_EQ(store.QlbTableRepReports.FieldByName("Modified")->AsDateTime(), kNoon);
  EXPECT_EQ(ParseReportLayout(store.QlbTableRepReports.FieldByName("Template")->AsString()), made);

  // The dialog opens on the stored layout; a column added there is kept.
  TReportLayout shown;
  windows_.Hand = [&](QDialog& dialog) {
    auto& layout = dynamic_cast<TReportLayoutDialog&>(dialog);
    // Taken before the column is added, so it holds what the dialog loaded from the store and not
    // the edited state.
    shown = layout.Layout();
    layout.AddColumn({"Amount", "Amount", 80});
    dialog.accept();
  };
  explorer.EditSelected();
  EXPECT_EQ(shown, made);
  TReportLayout edited = made;
  edited.Columns.push_back({"Amount", "Amount", 80});
  // The row is looked up again so that the template is read from the table as it stands after the
  // edit.
  ASSERT_TRUE(store.QlbTableRepReports.Locate("Name", qlb::data::TQlbValue("Packing slip"), {}));
  EXPECT_EQ(ParseReportLayout(store.QlbTableRepReports.FieldByName("Template")->AsString()), edited);
  int32_t count = 0;
  for (store.QlbTableRepReports.First(); !store.QlbTableRepReports.Eof(); store.QlbTableRepReports.Next()) ++count;
  // Three shipped reports and the new one. A fifth row would mean that editing had added a copy
  // instead of changing the row in place.
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(boxes_.Shown.empty());
}

TEST_F(ReportsTest, TheDataFollowsTheViewOrderTheCurrentOrderAndTheLinesTable) {
  auto form = Start();
  TMainStore& store = form->Store();
  for (const TOrder& order : kOrders) InsertOrder(store, order);
  InsertLine(store, 1007, 1);
  InsertLine(store, 1007, 2);
  InsertLine(store, 1031, 1);
  InsertLine(store, 1031, 9, "ItemsArchive");
  form->ResetDB();
  qlb::data::TQlbQuery& orders = store.QlbQueryOrders;
  const std::string database = store.QlbDatabase1.DatabaseName();
  // Turns the data into one string such as "Adam Brook(Item 1007-001;Item 1007-002;)", so a single
  // comparison covers the orders, their sequence and the lines of each.
  const auto names = [](const TReportData& data) {
    std::string text;
    for (const TReportOrder& order : data.Orders) {
      text += order.Values.Value("Invoice_name").toStdString() + "(";
      for (const TReportRow& line : order.Lines) text += line.Value("Product").toStdString() + ";";
      text += ")";
    }
    return text;
  };
  struct TCase {
    const char* Name;
    bool Current;
    std::vector<int> ViewRows;
    const char* Lines;
    const char* Expected;
  };
  // The view rows are zero-based positions in the dataset, where 0 is Zoe, 1 is Adam and 2 is Mia:
  // {1, 2, 0} gives Adam, Mia, Zoe and {2} gives Mia alone. An empty list means the dataset's own
  // order. With the current order asked for, the view rows play no part.
  const TCase cases[] = {
      {"dataset order", false, {}, "Items",
       "Zoe Walker()Adam Brook(Item 1007-001;Item 1007-002;)Mia Chen(Item 1031-001;)"},
      {"sorted view", false, {1, 2, 0}, "Items",
       "Adam Brook(Item 1007-001;Item 1007-002;)Mia Chen(Item 1031-001;)Zoe Walker()"},
      {"view leaving rows out", false, {2}, "Items", "Mia Chen(Item 1031-001;)"},
      {"archive lines", false, {2}, "ItemsArchive", "Mia Chen(Item 1031-009;)"},
      {"current order", true, {2, 1, 0}, "Items", "Adam Brook(Item 1007-001;Item 1007-002;)"},
  };
  for (const TCase& test : cases) {
    // Puts the dataset on its second row, Adam's order 1007. That row is the current order for the
    // last case, and the one the dataset must stand on again after each collection.
    orders.First();
    orders.Next();
    const TReportData data = CollectReportData(orders, test.Current, test.ViewRows, database, test.Lines, "14.12.");
    EXPECT_EQ(names(data), test.Expected) << test.Name;
    EXPECT_EQ(data.PrintingDate, "14.12.");
    // The grid's row stays where it was.
    EXPECT_EQ(orders.FieldByName("ShopperID")->AsInteger(), 1007) << test.Name;
  }
  // With no view rows, the first order is Zoe's. Her total 19.5 arrives as the text 19.50 and is
  // flagged as a number, while the name is not.
  const TReportData data = CollectReportData(orders, false, {}, database, "Items", "");
  EXPECT_EQ(data.Orders[0].Values.Value("Total"), "19.50");
  EXPECT_EQ(data.Orders[0].Values.Value("Invoice_date").toStdString(), DateTimeToText(kOrderDate));
  EXPECT_TRUE(data.Orders[0].Values.IsNumber("Total"));
  EXPECT_FALSE(data.Orders[0].Values.IsNumber("Invoice_name"));
}

// The reading counts every order from the first one, as it reads it, and a
// Cancel heard by the count stops it at that order, whatever the view.
TEST_F(ReportsTest, ReadingTheOrdersCountsFromTheFirstAndStopsAtTheNextOrderOnCancel) {
  constexpr int kOrderCount = 300;
  auto form = Start();
  AddPaidOrders(*form, kOrderCount);
  form->ResetDB();
  TMainStore& store = form->Store();
  qlb::data::TQlbQuery& orders = store.QlbQueryOrders;
  std::vector<int> reversed(kOrderCount);
  // The reversed view maps row 0 to 299 and row 299 to 0, as far from the dataset's order as a
  // view can be.
  for (int row = 0; row < kOrderCount; ++row) reversed[static_cast<size_t>(row)] = kOrderCount - 1 - row;
  for (const std::vector<int>& viewRows : {std::vector<int>{}, reversed}) {
    SCOPED_TRACE(viewRows.size());
    // Cancels at the first order, early on, and at the very last one, where the reading is
    // complete but must still end in the exception.
    for (const int cancelAt : {1, 7, kOrderCount}) {
      SCOPED_TRACE(cancelAt);
      // Starts on the last row, so the check after the cancel can tell a restored position from
      // one left where the reading stopped.
      orders.Last();
      std::vector<std::pair<int64_t, int64_t>> heard;
      std::vector<int> positions;
      EXPECT_THROW(CollectReportData(orders, false, viewRows, store.QlbDatabase1.DatabaseName(), "Items", "",
                                     [&](int64_t done, int64_t total) {
                                       // Records the count and, beside it, the id of the row the
                                       // dataset stands on at that moment. The exception thrown
                                       // from here is the way a cancel leaves the reading, and it
                                       // must reach the caller unchanged.
                                       heard.emplace_back(done, total);
                                       positions.push_back(orders.FieldByName("ShopperID")->AsInteger());
                                       if (done == cancelAt) throw EReportCancelled();
                                     }),
                   EReportCancelled);
      // As many calls as the order cancelled at: none may follow the exception.
      ASSERT_EQ(heard.size(), static_cast<size_t>(cancelAt));
      for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i], std::make_pair(static_cast<int64_t>(i + 1), static_cast<int64_t>(kOrderCount)));
        // Heard while that order is read, not after all were.
        EXPECT_EQ(positions[i], static_cast<int>(i + 1));
      }
      // The dataset is back on order 300 although the collection ended by an exception.
      EXPECT_EQ(orders.FieldByName("ShopperID")->AsInteger(), kOrderCount);
    }
  }
}

// The printed grid shows dates as the grid's cells do, in its locale, never
// in ISO form, and every column's title whole where the page has room.
TEST_F(ReportsTest, GridPrintingShowsDatesAsTheGridAndKeepsTitlesWhole) {
  const QDate date(2026, 12, 14);
  const QDateTime stamp(date, QTime(9, 5, 0));
  QStandardItemModel model(1, 3);
  model.setHorizontalHeaderLabels({"Invoice_date", "Payment_method", "Last changed at"});
  // Stored as a real date and not as text, so its printed form is decided by the collecting code
  // under test.
  model.setData(model.index(0, 0), date);
  model.setData(model.index(0, 1), "PayPal");
  model.setData(model.index(0, 2), stamp);
  QTreeView grid;
  grid.setModel(&model);
  // Thirty pixels are too few for these titles, so printed widths simply copied from the screen
  // would cut them.
  for (int column = 0; column < 3; ++column) grid.setColumnWidth(column, 30);
  // The two locales write a short date differently, which shows that the grid's locale is followed
  // and not a fixed format.
  for (const QLocale& locale : {QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::English, QLocale::UnitedStates)}) {
    SCOPED_TRACE(locale.name().toStdString());
    grid.setLocale(locale);
    const TGridPrintTable table = CollectGridTable(model, grid.header());
    ASSERT_EQ(table.Rows.size(), 1u);
    EXPECT_EQ(table.Rows[0][0], locale.toString(date, QLocale::ShortFormat));
    EXPECT_EQ(table.Rows[0][1], "PayPal");
    EXPECT_EQ(table.Rows[0][2], locale.toString(stamp, QLocale::ShortFormat));
    EXPECT_FALSE(table.Rows[0][0].contains("2026-12-14"));

    // The titles are measured here separately, in 8 pixel bold DejaVu Sans, so the widths are held
    // against the font's own metrics.
    QFont titleFont("DejaVu Sans");
    titleFont.setPixelSize(8);
    titleFont.setBold(true);
    const QFontMetricsF metrics(titleFont);
    const std::vector<double> roomy = GridPrintWidths(table, 600);
    ASSERT_EQ(roomy.size(), 3u);
    for (size_t i = 0; i < roomy.size(); ++i) {
      EXPECT_GE(roomy[i], metrics.horizontalAdvance(table.Titles[i])) << table.Titles[i].toStdString();
    }
    double narrow = 0;
    // At 120 the titles no longer fit, but the columns must still stay within the page. The extra
    // 0.01 allows for rounding in the sum.
    for (const double width : GridPrintWidths(table, 120)) narrow += width;
    EXPECT_LE(narrow, 120.01);
  }
}

// A day's orders printed from the grid as it shows on the default window:
// the Letter page holds every title, date, total and order number whole,
// while long e-mail addresses and names give way.
TEST_F(ReportsTest, ThePrintedGridKeepsTitlesDatesTotalsAndOrderNumbersWhole) {
  SKIP_WITHOUT_PDF_TOOLS();
  auto form = Start();
  const char* const kEmails[] = {"margaret.featherstonehaugh@highland-woollens.example.co.uk",
                                 "jean-baptiste.delacroix@boulangerie-artisanale.example.fr", "ida@example.com"};
  // Odd orders fall in September with a negative total, even ones in December with a positive
  // total. The days run from 14 to 25 and exist in both months, and the three addresses take
  // turns.
  for (int i = 0; i < 12; ++i) {
    form->Store().QlbDatabase1.ExecSQL(
        "INSERT INTO Orders (ShopperID, Username, Invoice_date, Invoice_name, Invoice_email, Payment_method, Total, "
        "Status) VALUES (" +
        std::to_string(10001 + i) + ", 'shop', DATE '2026-" + (i % 2 != 0 ? "09" : "12") + "-" +
        std::to_string(14 + i) + "', 'Margaret Featherstonehaugh-Smythe', '" + kEmails[i % 3] + "', 'Bank transfer', " +
        (i % 2 != 0 ? "-" : "") + "12345.5, 'Completed')");
  }
  form->ResetDB();
  form->show();
  // Lets the events posted by showing the window run, so that the grid has its real size when its
  // column widths are read.
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  auto* grid = form->findChild<QTreeView*>("cxGridOrders2");
  ASSERT_NE(grid, nullptr);
  const TGridPrintTable table = CollectGridTable(*grid->model(), grid->header());
  ASSERT_EQ(table.Rows.size(), 12u);
  const fs::path pdf = Temp("day.pdf");
  {
    // The block destroys the writer before the file is read back, so pdftotext sees a finished
    // PDF.
    QPdfWriter writer(QString::fromStdString(pdf.string()));
    SetLetterPage(writer);
    ASSERT_EQ(RenderGridTable(table, writer), 1);
  }
  const std::string text = PdfText(pdf);
  for (const QString& title : table.Titles) EXPECT_NE(text.find(title.toStdString()), std::string::npos) << title.toStdString();
  for (const char* whole : {"ShopperID", "Invoice_date", "Total"}) {
    // The column is looked up by its title because the table holds the shown columns in visual
    // order, which need not be the order of the fields.
    const auto at = std::find(table.Titles.begin(), table.Titles.end(), QString(whole));
    ASSERT_NE(at, table.Titles.end()) << whole;
    for (const std::vector<QString>& row : table.Rows) {
      const std::string shown = row[static_cast<size_t>(at - table.Titles.begin())].toStdString();
      // Searches for the cell's text exactly as collected; a shortened value on the page would not
      // be found.
      EXPECT_NE(text.find(shown), std::string::npos) << whole << " " << shown;
    }
  }
  EXPECT_EQ(text.find("2026-12-14"), std::string::npos);
  form->hide();
}

TEST_F(ReportsTest, GridPrintingTakesTheShownColumnsInVisualOrderAndTheRowsInTheModelsOrder) {
  QStandardItemModel model(3, 4);
  model.setHorizontalHeaderLabels({"ID", "Hidden", "Name", "Total"});
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      // The text names the cell's place at creation, so after hiding, moving and sorting one can
      // still see where it came from. The model takes over the item.
      model.setItem(row, column, new QStandardItem(QString("r%1c%2").arg(row).arg(column)));
    }
  }
  QTreeView grid;
  grid.setModel(&model);
  grid.setColumnHidden(1, true);
  // Changes only the visual position; the logical index of Total stays 3, and so
  // grid.columnWidth(3) comes first in the expected widths.
  grid.header()->moveSection(3, 0);  // Total first
  grid.setColumnWidth(2, 150);
  // The descending sort puts the last row created first, which is why the expected first rows
  // begin with r2.
  model.sort(0, Qt::DescendingOrder);
  struct TCase {
    const char* Name;
    const QHeaderView* Header;
    std::vector<QString> Titles;
    std::vector<int> Widths;
    std::vector<QString> FirstRow;
  };
  // A header without a model has no sections that match this table. It must be treated like no
  // header at all: all four columns in model order, 100 wide each.
  QHeaderView unrelated(Qt::Horizontal);
  const TCase cases[] = {
      {"the grid's header", grid.header(), {"Total", "ID", "Name"}, {grid.columnWidth(3), grid.columnWidth(0), 150},
       {"r2c3", "r2c0", "r2c2"}},
      {"no header", nullptr, {"ID", "Hidden", "Name", "Total"}, {100, 100, 100, 100}, {"r2c0", "r2c1", "r2c2", "r2c3"}},
      {"a header over other columns", &unrelated, {"ID", "Hidden", "Name", "Total"}, {100, 100, 100, 100},
       {"r2c0", "r2c1", "r2c2", "r2c3"}},
  };
  for (const TCase& test : cases) {
    const TGridPrintTable table = CollectGridTable(model, test.Header);
    EXPECT_EQ(table.Titles, test.Titles) << test.Name;
    EXPECT_EQ(table.Widths, test.Widths) << test.Name;
    ASSERT_EQ(table.Rows.size(), 3u) << test.Name;
    EXPECT_EQ(table.Rows[0], test.FirstRow) << test.Name;
    // The ID column is second when the grid's header puts Total first, and first otherwise. After
    // the descending sort, the last row is the one created first.
    EXPECT_EQ(table.Rows[2][test.Header == grid.header() ? 1 : 0], "r0c0") << test.Name;
  }
}

TEST_F(ReportsTest, PrintPreviewsTheGridAsShownAndRebuildsItForEveryPreview) {
  auto form = Start();
  TMainStore& store = form->Store();
  // Adds ids from "from" to "from + count - 1" and refreshes the form, so that it can also be used
  // while the preview is open.
  const auto addOrders = [&](int from, int count) {
    for (int id = from; id < from + count; ++id) {
      store.QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username, Invoice_name, Status) VALUES (" +
                                 std::to_string(id) + ", 'shop', 'Customer " + std::to_string(id) + "', 'Unpaid')");
    }
    form->ResetDB();
  };
  addOrders(1, 10);
  ASSERT_NE(form->OrdersView(), nullptr);
  ASSERT_EQ(form->OrdersView()->rowCount(), 10);
  std::vector<int> pages;
  windows_.Hand = [&](QDialog& dialog) {
    ASSERT_EQ(dialog.objectName(), "PrintPreview");
    auto* preview = dialog.findChild<QPrintPreviewWidget*>();
    ASSERT_NE(preview, nullptr);
    // Repaints at once, so the page count read next belongs to the present data.
    preview->updatePreview();
    pages.push_back(preview->pageCount());
    // The orders grow from 10 to 110 while the preview is open. A table collected once, when the
    // dialog opened, would still give one page after the second update.
    addOrders(11, 100);
    preview->updatePreview();
    pages.push_back(preview->pageCount());
  };
  form->Command("Print...")->trigger();
  ASSERT_EQ(pages.size(), 2u);
  // Ten rows fit on one page; 110 rows at 48 a page make 48 + 48 + 14, so three.
  EXPECT_EQ(pages[0], 1);
  // 48 rows a page between the titles and the footer band.
  EXPECT_EQ(pages[1], 3);
  EXPECT_EQ(windows_.Opened, std::vector<QString>{"PrintPreview"});
}

TEST_F(ReportsTest, GridPagesAreLetterWithHalfInchMarginsAndNumberedFooters) {
  SKIP_WITHOUT_PDF_TOOLS();
  TGridPrintTable table;
  table.Titles = {"ID", "Name"};
  // The second width is far wider than the page, so the table fits only if its columns are scaled
  // down.
  table.Widths = {60, 2000};
  // Sixty rows at 48 a page need a second page, which gives the footers a total to show.
  for (int i = 0; i < 60; ++i) table.Rows.push_back({QString::number(i), QString("Customer %1").arg(i)});
  const fs::path pdf = Temp("grid.pdf");
  {
    QPdfWriter writer(QString::fromStdString(pdf.string()));
    SetLetterPage(writer);
    EXPECT_EQ(RenderGridTable(table, writer), 2);
  }
  const std::string text = PdfText(pdf);
  EXPECT_EQ(Count(text, "Page 1 of 2"), 1u);
  EXPECT_EQ(Count(text, "Page 2 of 2"), 1u);
  // The line end in the search tells "Customer 1" from "Customer 10". It works because the name is
  // the last column of its row.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(Count(text, "Customer " + std::to_string(i) + "\n"), 1u) << i;
  std::string info;
  ASSERT_EQ(RunTool({"pdfinfo", pdf.string()}, &info), 0);
  EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;
}

TEST_F(ReportsTest, PreviewAndPrintOfAReportPaintTheOrdersOfTheView) {
  SKIP_WITHOUT_PDF_TOOLS();
  auto form = Start();
  for (const TOrder& order : kOrders) InsertOrder(form->Store(), order);
  form->ResetDB();
  int previewPages = 0;
  double zoom = 0;
  const fs::path printed = Temp("printed.pdf");
  // Plays both inner dialogs. The explorer's function below passes on whatever is not the explorer
  // itself, since the preview and print dialogs open while its command is still running.
  const auto hand = [&](QDialog& dialog) {
    if (dialog.objectName() == "PrintPreview") {
      auto* preview = dialog.findChild<QPrintPreviewWidget*>();
      ASSERT_NE(preview, nullptr);
      preview->updatePreview();
      previewPages = preview->pageCount();
      zoom = preview->zoomFactor();
    } else if (dialog.objectName() == "PrintDialog") {
      // The printer stands in for a physical one by printing to a file.
      QPrinter* printer = dynamic_cast<QPrintDialog&>(dialog).printer();
      // Has to happen before the dialog is accepted, as the report is painted on this printer
      // afterwards.
      printer->setOutputFormat(QPrinter::PdfFormat);
      printer->setOutputFileName(QString::fromStdString(printed.string()));
      dialog.done(QDialog::Accepted);
    }
  };
  // The two commands are run as member function pointers, each in an explorer opened afresh, which
  // is why the explorer appears twice in the list of dialogs.
  for (void (TReportExplorer::*command)() : {&TReportExplorer::PreviewSelected, &TReportExplorer::PrintSelected}) {
    windows_.Hand = [&](QDialog& dialog) {
      if (dialog.objectName() != "ppReportExplorer1") return hand(dialog);
      auto& explorer = dynamic_cast<TReportExplorer&>(dialog);
      ASSERT_TRUE(explorer.SelectReport("Invoice"));
      (explorer.*command)();
    };
    form->Command("&Open reports")->trigger();
  }
  EXPECT_EQ(windows_.Opened,
            (std::vector<QString>{"ppReportExplorer1", "PrintPreview", "ppReportExplorer1", "PrintDialog"}));
  // One invoice page per order, at 100 %.
  EXPECT_EQ(previewPages, 3);
  EXPECT_DOUBLE_EQ(zoom, 1.0);
  const std::string text = PdfText(printed);
  // Order numbers and names must alternate in the view's sequence, so each invoice carries its own
  // customer.
  EXPECT_NE(PositionsInOrder(text, {"Order 1042", "Zoe Walker", "Order 1007", "Adam Brook", "Order 1031", "Mia Chen"})
                .back(),
            std::string::npos)
      << text;
  EXPECT_TRUE(boxes_.Shown.empty());
}

// Enter on a report previews it once (the dialog's default button used to
// run it again), as does a double-click; Enter on a folder previews nothing.
TEST_F(ReportsTest, EnterOnAReportPreviewsItOnce) {
  auto form = Start();
  for (const TOrder& order : kOrders) InsertOrder(form->Store(), order);
  form->ResetDB();
  struct TCase {
    const char* Report;  // empty: the first folder
    int Previews;
  };
  for (const TCase c : {TCase{"Invoice", 1}, TCase{"Order list", 1}, TCase{"", 0}}) {
    SCOPED_TRACE(c.Report);
    // The list is shared by the three passes, and the count at the end must cover this one alone.
    windows_.Opened.clear();
    windows_.Hand = [&](QDialog& dialog) {
      // The previews opened by the key presses arrive here too and are left at once, without doing
      // anything in them.
      if (dialog.objectName() != "ppReportExplorer1") return;
      auto& explorer = dynamic_cast<TReportExplorer&>(dialog);
      dialog.show();
      dialog.activateWindow();
      // Keyboard focus needs an active window; without this wait the keys could be sent before the
      // tree can take them.
      ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
      if (*c.Report != 0) {
        ASSERT_TRUE(explorer.SelectReport(c.Report));
      } else {
        explorer.Tree()->setCurrentItem(explorer.Tree()->topLevelItem(0));
      }
      explorer.Tree()->setFocus();
      ASSERT_TRUE(explorer.Tree()->hasFocus());
      // Return and the keypad's Enter are different keys in Qt, so both are tried.
      QTest::keyClick(explorer.Tree(), Qt::Key_Return);
      QTest::keyClick(explorer.Tree(), Qt::Key_Enter);
      dialog.hide();
    };
    form->Command("&Open reports")->trigger();
    // Two key presses, each with one preview, make 2 for a report; a folder makes 0. A press that
    // also set off the default button would give more.
    EXPECT_EQ(std::count(windows_.Opened.begin(), windows_.Opened.end(), QString("PrintPreview")), 2 * c.Previews);
  }
}

TEST_F(ReportsTest, ThePreviewShowsTheHourglassWhilePaintingAndRaisesAFailureOnceClosed) {
  std::vector<bool> waiting;
  bool closedBeforeRaise = false;
  windows_.Hand = [&](QDialog& dialog) {
    // Runs the paint function below, which throws. The flag on the next line is reached only if
    // that exception does not come out through the preview widget.
    dialog.findChild<QPrintPreviewWidget*>()->updatePreview();
    closedBeforeRaise = true;
  };
  const auto paint = [&](QPrinter&) {
    const QCursor* cursor = QApplication::overrideCursor();
    // Notes for each painting whether the wait cursor was up at that moment.
    waiting.push_back(cursor != nullptr && cursor->shape() == Qt::WaitCursor);
    throw qlb::EQlbEngine(qlb::kMsgFreeText, u"painting failed");
  };
  // The error is held back while the dialog is open and raised to the caller of ShowPrintPreview
  // when it is over.
  EXPECT_THROW(ShowPrintPreview(nullptr, "Preview", 0, paint), qlb::EQlbEngine);
  EXPECT_TRUE(closedBeforeRaise);
  // Without at least one painting the loop below would check nothing and still pass.
  ASSERT_FALSE(waiting.empty());
  for (const bool shown : waiting) EXPECT_TRUE(shown);
  // The cursor must be restored although the painting ended in an exception.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(ReportsTest, LayoutTextsAreWindows1252AndPrintAsTheirLetters) {
  SKIP_WITHOUT_PDF_TOOLS();
  TReportLayout layout = BuiltInOrderList();
  // Layout texts are bytes in Windows-1252, where E9 is é and 80 is €. The tool returns UTF-8, so
  // the checks below look for the same letters as Unicode characters.
  layout.Title = "Caf\xe9 \x80 orders";
  layout.Columns[0].Title = "N\xba";
  TReportData data;
  data.Orders.push_back({});
  data.Orders[0].Values.Set("ShopperID", QString::fromUtf8("77"), true);
  const fs::path pdf = Temp("letters.pdf");
  WriteReportPdf(layout, data, pdf);
  const std::string text = PdfText(pdf);
  EXPECT_NE(text.find("Caf\u00e9 \u20ac orders"), std::string::npos) << text;
  EXPECT_NE(text.find("N\u00ba"), std::string::npos) << text;
}

TEST_F(ReportsTest, AFileThatCannotBeWrittenIsTheEnginesError) {
  // The parent folder does not exist, so the file can't be created. The failure must arrive as the
  // engine's own exception type, which callers handle.
  EXPECT_THROW(WriteReportPdf(BuiltInOrderList(), {}, Temp("no such folder") / "list.pdf"), qlb::EQlbEngine);
}

// Every order's lines are read by one query per order: neither the items
// export nor the order list may leave a table behind per order, or the
// session runs out of tables and every later SQL use fails.
TEST_F(ReportsTest, TwoThousandOrdersExportTheirItemsAndPrintTheOrderListTwiceInOneSession) {
  constexpr int kOrderCount = 2000;
  auto form = Start();
  TMainStore& store = form->Store();
  AddPaidOrders(*form, kOrderCount);

  const fs::path csv = Temp("items.csv");
  // Answers the export dialog with a CSV file in the temporary folder. RunReport puts its own
  // function in this place later on.
  windows_.Hand = [&](QDialog& dialog) {
    ASSERT_EQ(dialog.objectName(), "ExportItemsDialog");
    dynamic_cast<TExportDialog&>(dialog).SetOptions({TExportKind::Csv, csv.string()});
    dialog.accept();
  };
  form->Command("Export items")->trigger();
  const std::string lines = ReadFile(csv);
  // One line for each of the 2000 items and one for the column titles, so 2001 line ends.
  EXPECT_EQ(Count(lines, "\n"), static_cast<size_t>(kOrderCount + 1));

  // Two runs in the same session, after the export, so that anything left behind per order would
  // add up to three times the number of orders.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const fs::path pdf = Temp("list" + std::to_string(run) + ".pdf");
    RunReport(*form, "Reports", "Order list", &TReportExplorer::SavePdfSelected, pdf);
    EXPECT_TRUE(fs::exists(pdf));
  }
  // The log file is expected not to exist at all, and its contents are shown if it does.
  EXPECT_FALSE(fs::exists(Home() / "logs" / kErrorLogName)) << ReadFile(Home() / "logs" / kErrorLogName);
  EXPECT_EQ(form->StatusText().indexOf("failed"), -1) << form->StatusText().toStdString();
  // SQL still works in the same session.
  store.QlbDatabase1.ExecSQL("UPDATE Orders SET Status = 'Shipped' WHERE ShopperID = 1");
}

// The order list of two thousand orders is read on a session of its own off
// the window's thread: held halfway, the window's timers run and the status
// bar counts the orders; the saved report says where it went. A failure
// while reading reaches the status bar and the log.
TEST_F(ReportsTest, TheOrderListIsReadWhileTheWindowWorksAndItsOutcomeIsInTheStatusBar) {
  constexpr int kOrderCount = 2000;
  constexpr int kHeldAt = 1000;
  auto form = Start();
  AddPaidOrders(*form, kOrderCount);

  // The two flags pass control between the threads: "held" tells the window's side that the
  // reading has stopped at order 1000, and "gate" lets it go on. They are atomic because the
  // progress function runs off the window's thread.
  std::atomic<bool> held{false};
  std::atomic<bool> gate{false};
  form->OnWorkProgress = [&](int64_t done, int64_t) {
    if (done != kHeldAt) return;
    held.store(true);
    // Waits at most 30000 times one millisecond, so a window that never answers makes the test
    // fail instead of hang.
    for (int i = 0; i < 30000 && !gate.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // The count expected is 950, not 1000: the function holds the reading while order 1000 is being
  // reported, before the status bar has been given that number.
  const QString progress = TFormMain::WorkProgressText("Reading", kHeldAt - 50, kOrderCount);
  ASSERT_EQ(progress, "Reading... " + QLocale().toString(kHeldAt - 50) + " of " + QLocale().toString(kOrderCount) +
                          " orders");
  QString statusHeld;
  bool working = false;
  int ticks = 0;
  QTimer watch;
  watch.setInterval(2);
  // Runs on the window's thread, so its being called at all while the reading is held shows that
  // the window still works.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!held.load() || gate.load()) return;
    // Gives the status bar up to 2500 ticks of 2 ms, about five seconds, to show the expected
    // text. After that, whatever it shows is recorded and the gate opened, well before the
    // reading's own wait runs out.
    if (form->StatusText() != progress && ++ticks < 2500) return;
    statusHeld = form->StatusText();
    working = form->WorkRunning();
    gate.store(true);
  });
  watch.start();
  const fs::path pdf = Temp("held list.pdf");
  RunReport(*form, "Reports", "Order list", &TReportExplorer::SavePdfSelected, pdf);
  watch.stop();
  // True only if the timer opened the gate; a reading that merely gave up waiting would leave it
  // false.
  EXPECT_TRUE(gate.load());
  EXPECT_EQ(statusHeld, progress);
  EXPECT_TRUE(working);
  EXPECT_FALSE(form->WorkRunning());
  EXPECT_TRUE(fs::exists(pdf));
  EXPECT_EQ(form->StatusText(), "The report has been saved as " + QString::fromStdString(pdf.string()));
  EXPECT_TRUE(boxes_.Shown.empty());
  EXPECT_TRUE(LogLines().empty());

  // The second run throws at its second order, standing in for a failure in the middle of reading.
  form->OnWorkProgress = [](int64_t done, int64_t) {
    if (done == 2) throw std::runtime_error("The disk went away");
  };
  const fs::path failed = Temp("failed list.pdf");
  RunReport(*form, "Reports", "Order list", &TReportExplorer::SavePdfSelected, failed);
  form->OnWorkProgress = nullptr;
  // The failed run leaves no file, and its message goes to three places: the status bar, one
  // message box and one line in the log.
  EXPECT_FALSE(fs::exists(failed));
  EXPECT_EQ(form->StatusText(), "Report failed: The disk went away");
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(LogLines().size(), 1u);
  EXPECT_FALSE(form->WorkRunning());
}

// The order list's painting of two thousand orders counts in the status bar
// and beside the explorer's own Cancel (the explorer is modal, the window's
// Cancel out of reach); that Cancel, pressed halfway, stops it: no PDF and no
// file beside it, no failure said or logged, and the explorer takes commands
// again.
TEST_F(ReportsTest, TheOrderListsPaintingShowsItsProgressAndStopsAtTheExplorersCancel) {
  constexpr int kOrderCount = 2000;
  constexpr int kHeldAt = 1000;
  auto form = Start();
  AddPaidOrders(*form, kOrderCount);

  // The reading counts the orders first, the painting again from 1.
  std::atomic<int> phase{0};
  std::atomic<int64_t> last{0};
  std::atomic<int64_t> afterCancel{0};
  std::atomic<bool> held{false};
  std::atomic<bool> gate{false};
  form->OnWorkProgress = [&](int64_t done, int64_t) {
    // exchange returns the count before this one. Reading counts 1 to 2000, and when painting
    // starts again at 1 the count drops, which raises the phase to 1. The very first call compares
    // 1 with 0 and leaves the phase at 0.
    if (done < last.exchange(done)) ++phase;
    // Counts the reports heard after the Cancel was pressed, to show how soon the painting stops.
    if (gate.load()) ++afterCancel;
    // Lets the whole reading pass and holds only the painting, at its order 1000.
    if (phase.load() != 1 || done != kHeldAt) return;
    held.store(true);
    for (int i = 0; i < 30000 && !gate.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const QString progress = TFormMain::WorkProgressText("Making the report", kHeldAt - 50, kOrderCount);
  QString statusHeld;
  QString explorerHeld;
  bool cancelShown = false;
  bool windowCancelHidden = false;
  bool commandsOff = false;
  int ticks = 0;
  QTimer watch;
  watch.setInterval(2);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!held.load() || gate.load()) return;
    auto* explorer = form->findChild<TReportExplorer*>();
    if (explorer == nullptr) return;
    const auto* text = explorer->findChild<QLabel*>("labelReportWork");
    // Both the status bar and the explorer's label have to show the text. The ticks count up only
    // while one of them does not, and after 2500 of them the present state is recorded anyway.
    if ((form->StatusText() != progress || text == nullptr || text->text() != progress) && ++ticks < 2500) return;
    statusHeld = form->StatusText();
    explorerHeld = text == nullptr ? QString() : text->text();
    QPushButton* cancel = explorer->CancelButton();
    cancelShown = cancel->isVisible() && cancel->isEnabled();
    // The window's own Cancel cannot be reached under the modal explorer.
    const auto* windowCancel = form->findChild<QPushButton*>("buttonCancelWork");
    windowCancelHidden = windowCancel == nullptr || windowCancel->isHidden();
    // The disabled tree stands for the explorer's commands, which must not start a second report
    // during the work.
    commandsOff = !explorer->Tree()->isEnabled();
    // The click comes before the gate opens. The other way round, the painting could run on
    // through many orders before it learned of the cancel.
    cancel->click();
    gate.store(true);
  });
  watch.start();
  const fs::path pdf = Temp("cancelled list.pdf");
  TReportExplorer* seen = nullptr;
  bool commandsBack = false;
  windows_.Hand = [&](QDialog& dialog) {
    if (dialog.objectName() == "ppReportExplorer1") {
      auto& explorer = dynamic_cast<TReportExplorer&>(dialog);
      seen = &explorer;
      // The dialog has to be shown, because a button in a hidden dialog never counts as visible
      // and the check of Cancel would fail.
      dialog.show();
      ASSERT_TRUE(explorer.SelectReport("Order list"));
      explorer.SavePdfSelected();
      // Read as soon as the command returns and while the explorer is still open: the tree is
      // enabled again and Cancel hidden.
      commandsBack = explorer.Tree()->isEnabled() && !explorer.CancelButton()->isVisible();
    } else if (dialog.objectName() == "SavePdfDialog") {
      dynamic_cast<QFileDialog&>(dialog).selectFile(QString::fromStdString(pdf.string()));
      dialog.done(QDialog::Accepted);
    }
  };
  form->Command("Reports")->trigger();
  watch.stop();
  // Taken away so that the run at the end isn't counted or held.
  form->OnWorkProgress = nullptr;
  // Only compared with null, to show that the explorer was opened; the dialog itself may be gone
  // by now.
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(gate.load());
  EXPECT_EQ(statusHeld, progress);
  EXPECT_EQ(explorerHeld, progress);
  EXPECT_TRUE(cancelShown);
  EXPECT_TRUE(windowCancelHidden);
  EXPECT_TRUE(commandsOff);
  EXPECT_TRUE(commandsBack);
  // The painting stopped at its next order.
  EXPECT_LE(afterCancel.load(), 1);
  EXPECT_FALSE(form->WorkRunning());
  EXPECT_FALSE(fs::exists(pdf));
  // The test's home folder has no extension, so any entry with one would be the PDF or a partly
  // written file beside it.
  for (const auto& entry : fs::directory_iterator(dir_.Path())) {
    EXPECT_EQ(entry.path().extension(), fs::path()) << entry.path();
  }
  EXPECT_EQ(form->StatusText(), "Report cancelled.");
  EXPECT_TRUE(boxes_.Shown.empty());
  EXPECT_TRUE(LogLines().empty());

  // The next run is whole.
  RunReport(*form, "Reports", "Order list", &TReportExplorer::SavePdfSelected, pdf);
  // The same path is used again, so the cancelled run has left nothing behind that blocks the next
  // one.
  EXPECT_TRUE(fs::exists(pdf));
  EXPECT_EQ(form->StatusText(), "The report has been saved as " + QString::fromStdString(pdf.string()));
}

}  // namespace
}  // namespace kestrix
