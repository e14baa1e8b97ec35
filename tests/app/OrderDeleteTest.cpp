// An order deleted in the grid (Ctrl+Delete) goes with its lines or not at
// all, in the current view and in the archive view: a program killed between
// the two writes, and a lines' write refused because another process holds
// one of them, leave the order and every line of it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTreeView>

#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"
#include "CrashTestSupport.h"
#include "app/platform/DataSetModel.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

constexpr int kOrderCount = 5;
constexpr int kLinesPerOrder = 3;
// Neither the first nor the last order, so neighbours on both sides show whether a delete took too
// much.
constexpr int kVictim = 3;

// Name serves as the trace label and as the argument by which a child process finds the view
// again. Orders and Items go unchanged into SQL and SetTableName, so they must be spelled exactly
// as the store spells them.
struct TView {
  const char* Name;
  bool Archive;
  const char* Orders;
  const char* Items;
};
const TView kViews[] = {{"current view", false, "Orders", "Items"},
                        {"archive view", true, "OrdersArchve", "ItemsArchive"}};

// Child processes receive strings alone, so the view travels by name. An unknown name throws
// instead of falling back to some view.
const TView& ViewNamed(const std::string& name) {
  for (const TView& view : kViews) {
    if (name == view.Name) return view;
  }
  throw std::runtime_error("no view " + name);
}

// Counts by stepping through the rows of a new query, so the result comes from the database and
// not from what the grid has loaded.
int CountOf(qlb::data::TQlbDatabase& database, const std::string& sql) {
  qlb::data::TQlbQuery query(nullptr);
  query.SetDatabaseName(database.DatabaseName());
  query.SetSQLText(sql);
  query.Open();
  int count = 0;
  for (query.First(); !query.Eof(); query.Next()) ++count;
  query.Close();
  return count;
}

class OrderDeleteTest : public testing::TMainWindowFixture {
 protected:
  static void AddOrders(TFormMain& form, const TView& view) {
    qlb::data::TQlbDatabase& database = form.Store().QlbDatabase1;
    for (int id = 1; id <= kOrderCount; ++id) {
      database.ExecSQL(std::string("INSERT INTO ") + view.Orders + " (ShopperID, Username, Status) VALUES (" +
                       std::to_string(id) + ", 'shop', 'Unpaid')");
      for (int line = 1; line <= kLinesPerOrder; ++line) {
        database.ExecSQL(std::string("INSERT INTO ") + view.Items + " (ShopperID, Product) VALUES (" +
                         std::to_string(id) + ", 'P" + std::to_string(line) + "')");
      }
    }
    // The rows were inserted behind the form's back with plain SQL, so the form has to reload
    // before its grid can show them.
    form.ResetDB();
  }

  // The victim's order and lines still there, and everything else.
  static void ExpectAllThere(TFormMain& form, const TView& view) {
    qlb::data::TQlbDatabase& database = form.Store().QlbDatabase1;
    const std::string victim = " WHERE ShopperID = " + std::to_string(kVictim);
    // With the constants above, the four counts must be 1, 3, 5 and 15. The totals catch damage to
    // the neighbouring orders that the victim's own counts would miss.
    EXPECT_EQ(CountOf(database, std::string("SELECT * FROM ") + view.Orders + victim), 1);
    EXPECT_EQ(CountOf(database, std::string("SELECT * FROM ") + view.Items + victim), kLinesPerOrder);
    EXPECT_EQ(CountOf(database, std::string("SELECT * FROM ") + view.Orders), kOrderCount);
    EXPECT_EQ(CountOf(database, std::string("SELECT * FROM ") + view.Items), kOrderCount * kLinesPerOrder);
    // A delete that failed must not leave its transaction open on the connection.
    EXPECT_FALSE(database.InTransaction());
  }

  // The user's Ctrl+Delete on the victim's row, confirmed.
  static void DeleteVictim(TFormMain& form, const TView& view) {
    if (view.Archive && !form.ViewingArchive()) form.dxBarButtonViewArchiveClick();
    auto& grid = *form.findChild<QTreeView*>("cxGridOrders2");
    QAbstractItemModel& model = *grid.model();
    int row = -1;
    // The column is found by its field name, not by its title, and the row by the order number, so
    // neither column order nor sorting matters.
    for (int r = 0; r < model.rowCount(); ++r) {
      for (int c = 0; c < model.columnCount(); ++c) {
        if (model.headerData(c, Qt::Horizontal, TDataSetModel::kFieldNameRole).toString() == "ShopperID" &&
            model.index(r, c).data().toInt() == kVictim) {
          row = r;
        }
      }
    }
    // A failed assertion returns from this helper alone; the calling test goes on to its own
    // checks.
    ASSERT_GE(row, 0);
    grid.setCurrentIndex(model.index(row, 0));
    grid.setFocus();
    QKeyEvent event(QEvent::KeyPress, Qt::Key_Delete, Qt::ControlModifier);
    // sendEvent handles the key before it returns, so the delete has succeeded, been refused or
    // killed the process by the next statement.
    QCoreApplication::sendEvent(&grid, &event);
  }

  // The roles the test's children play: a program that deletes the victim and
  // is killed between its writes; a program that holds one of the victim's
  // lines in edit until told to let go.
  void ServeTheRoles() {
    // Arguments go by position and must match the callers' lists. "delete" takes the home folder
    // and the view name; "hold" takes the store file, the view name, the marker it writes and the
    // marker it waits for.
    qlb::crash::ServeRoles({
        {"delete",
         [](const qlb::crash::TRoleArgs& args) -> std::string {
           const TView& view = ViewNamed(args.at(1));
           TFormMain form(args.at(0), KESTRIX_SHIPPED_DIR);
           // SIGKILL cannot be caught, so no destructor or rollback runs and the store stays just
           // as the first write left it.
           form.OnOrderDeleted = [] { ::kill(::getpid(), SIGKILL); };
           DeleteVictim(form, view);
           return "the program was not killed between the writes";
         }},
        {"hold",
         [](const qlb::crash::TRoleArgs& args) -> std::string {
           const TView& view = ViewNamed(args.at(1));
           TMainStore store;
           store.SetDatabaseFile(args.at(0));
           store.QlbDatabase1.Open();
           qlb::data::TQlbTable lines(nullptr);
           lines.SetDatabaseName(store.QlbDatabase1.DatabaseName());
           lines.SetTableName(view.Items);
           lines.Open();
           while (!lines.Eof() && lines.FieldByName("ShopperID")->AsInteger() != kVictim) lines.Next();
           // Returning here leaves the marker unwritten; the parent stops waiting because it also
           // watches for the child's end.
           if (lines.Eof()) return "no line of the order";
           lines.Edit();
           // Written after Edit, so once the file exists the parent can count on the line being
           // held.
           std::ofstream(args.at(2)).put('1');
           while (!fs::exists(args.at(3))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
           // Cancel drops the edit without a change, so the line counts still hold afterwards.
           lines.Cancel();
           lines.Close();
           return "";
         }},
    });
  }
};

TEST_F(OrderDeleteTest, AProgramKilledBetweenTheOrdersDeleteAndItsLinesLeavesBoth) {
  ServeTheRoles();
  qlb::crash::TRoleChildren children(dir_.Path());
  for (const TView& view : kViews) {
    SCOPED_TRACE(view.Name);
    // Both views start from an empty home; orders left from the first pass would upset the exact
    // counts.
    std::filesystem::remove_all(Home());
    auto form = Start();
    AddOrders(*form, view);
    // The parent lets go of its form and store before the child opens the same home.
    form.reset();
    const std::string text = children.Run("delete", {Home().string(), view.Name});
    // Nothing may stand before the signal note: a child that outlived the hook would have returned
    // its own message. Signal 9 is SIGKILL.
    EXPECT_EQ(text, " [child died of signal 9]");
    // Starting again is what has to bring the half-deleted order back, so the counts are taken on
    // the reopened store.
    form = Start();
    ExpectAllThere(*form, view);
    // Not killed, the delete takes both.
    DeleteVictim(*form, view);
    const std::string victim = " WHERE ShopperID = " + std::to_string(kVictim);
    EXPECT_EQ(CountOf(form->Store().QlbDatabase1, std::string("SELECT * FROM ") + view.Orders + victim), 0);
    EXPECT_EQ(CountOf(form->Store().QlbDatabase1, std::string("SELECT * FROM ") + view.Items + victim), 0);
    // Four orders remain with three lines each, which makes 12.
    EXPECT_EQ(CountOf(form->Store().QlbDatabase1, std::string("SELECT * FROM ") + view.Items),
              (kOrderCount - 1) * kLinesPerOrder);
  }
}

TEST_F(OrderDeleteTest, ALinesWriteRefusedByAnotherProcessLeavesTheOrderAndItsLines) {
  ServeTheRoles();
  qlb::crash::TRoleChildren children(dir_.Path());
  for (const TView& view : kViews) {
    SCOPED_TRACE(view.Name);
    std::filesystem::remove_all(Home());
    auto form = Start();
    AddOrders(*form, view);
    const fs::path held = fs::path(dir_.Path()) / "held";
    const fs::path release = fs::path(dir_.Path()) / "release";
    // Both passes use the same marker paths. A leftover "held" would let the parent delete before
    // the line is held, and a leftover "release" would make the child let go at once.
    fs::remove(held);
    fs::remove(release);
    std::string text;
    std::atomic<bool> ended{false};
    const qlb::crash::TRoleArgs args{StoreFile().string(), view.Name, held.string(), release.string()};
    // Run blocks until the child ends, so it needs its own thread while this one deletes. The
    // ended flag keeps the wait below from hanging if the child stops before writing its marker.
    std::thread holder([&] {
      text = children.Run("hold", args);
      ended.store(true);
    });
    while (!fs::exists(held) && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    boxes_.Shown.clear();
    DeleteVictim(*form, view);
    // Released after the delete has been tried, so the line is held throughout the attempt. The
    // text is read after the join, when the thread can no longer write it.
    std::ofstream(release).put('1');
    holder.join();
    EXPECT_EQ(text, "");
    ExpectAllThere(*form, view);
    // The refusal is said and logged.
    EXPECT_FALSE(LogLines().empty());
    // Opening the store afresh shows that the order survived on disk and not just in the running
    // form.
    form.reset();
    form = Start();
    ExpectAllThere(*form, view);
  }
}

}  // namespace
}  // namespace kestrix
