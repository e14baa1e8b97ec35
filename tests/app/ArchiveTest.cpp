// "&Archive orders" and the archive dialog on a real store, against a model
// of Orders, Items, OrdersArchve and ItemsArchive: orders move with their
// lines, all or nothing.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QShowEvent>
#include <QDateEdit>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest/QTest>

#include "ArchiveTestSupport.h"
#include "ProcessTestSupport.h"
#include "app/FormCompact.h"
#include "app/platform/Seams.h"

namespace kestrix {
namespace {

struct TOrderRow {
  int32_t ShopperID;
  QDate Date;  // invalid: no date
  const char* Status;
};

struct TLineRow {
  int32_t ShopperID;
  QDate Date;
  const char* Product;
};

const QDate kBoundary(2026, 12, 10);

// Lines dated unlike their orders, and a line without an order, show that
// lines go by their order, not by their own date.
const TOrderRow kOrders[] = {
    {1, QDate(2026, 12, 1), "Unpaid"}, {2, kBoundary, "Completed"},          {3, QDate(2026, 12, 11), "Completed"},
    {4, QDate(2026, 12, 11), "Unpaid"}, {5, QDate(), "Completed"},
};
const TLineRow kLines[] = {
    {1, QDate(2026, 12, 1), "apples"}, {1, QDate(2026, 12, 1), "pears"}, {2, QDate(2026, 12, 12), "figs"},
    {3, QDate(2026, 12, 5), "plums"},  {4, QDate(2026, 12, 11), "kiwis"}, {5, QDate(2026, 12, 1), "limes"},
    {9, QDate(2026, 12, 1), "dates"},
};

qlb::TDateTime ToDays(const QDate& date) { return static_cast<qlb::TDateTime>(QDate(1899, 12, 30).daysTo(date)); }

// The end of a run that moved `count` orders.
QString Completed(int count) {
  return "Archiving completed. " + QLocale().toString(count) + (count == 1 ? " order" : " orders") +
         " moved to the archive.";
}

// The confirmation of a run that will move `count` orders: by date up to
// `upTo`, else the 'Completed' ones.
QString Confirmation(int count, const QDate& upTo = QDate()) {
  return "Move orders to Archive? This opertaton cannot be undone. \n\n" + QLocale().toString(count) +
         (count == 1 ? " order" : " orders") +
         (upTo.isValid() ? " dated up to and including " + QLocale().toString(upTo, "d MMMM yyyy")
                         : QString(" with the status 'Completed'")) +
         " will move to the archive.";
}

std::string OrderText(const TOrderRow& row) { return std::to_string(row.ShopperID) + "|" + row.Status; }
std::string LineText(const TLineRow& row) { return std::to_string(row.ShopperID) + "|" + row.Product; }

// The four tables as sorted "ShopperID|Status" and "ShopperID|Product" rows.
struct TTables {
  std::vector<std::string> Orders, Items, OrdersArchive, ItemsArchive;
  bool operator==(const TTables&) const = default;
};

void PrintTo(const TTables& t, std::ostream* os) {
  const auto list = [&](const char* name, const std::vector<std::string>& rows) {
    *os << name << ":";
    for (const std::string& row : rows) *os << " " << row;
    *os << "\n";
  };
  list("Orders", t.Orders);
  list("Items", t.Items);
  list("OrdersArchve", t.OrdersArchive);
  list("ItemsArchive", t.ItemsArchive);
}

// What the tables hold after moving the orders the predicate picks, with
// every line of their ShopperIDs.
TTables Model(const std::function<bool(const TOrderRow&)>& moves) {
  TTables t;
  std::set<int32_t> moved;
  for (const TOrderRow& row : kOrders) {
    (moves(row) ? t.OrdersArchive : t.Orders).push_back(OrderText(row));
    if (moves(row)) moved.insert(row.ShopperID);
  }
  for (const TLineRow& row : kLines) (moved.count(row.ShopperID) ? t.ItemsArchive : t.Items).push_back(LineText(row));
  for (auto* rows : {&t.Orders, &t.Items, &t.OrdersArchive, &t.ItemsArchive}) std::sort(rows->begin(), rows->end());
  return t;
}

class ArchiveTest : public testing::TMainWindowFixture {
 protected:
  // `count` completed orders of two lines each, dated `date` where it is
  // valid, added in one transaction.
  static void AddCompletedOrders(TFormMain& form, int32_t count, const QDate& date = QDate()) {
    TMainStore& store = form.Store();
    qlb::data::TQlbQuery order(nullptr);
    order.SetDatabaseName(store.QlbDatabase1.DatabaseName());
    order.SetSQLText(date.isValid() ? "INSERT INTO Orders (ShopperID, Username, Invoice_date, Status) VALUES (:s, "
                                      "'shop', :d, 'Completed')"
                                    : "INSERT INTO Orders (ShopperID, Username, Status) VALUES (:s, 'shop', 'Completed')");
    qlb::data::TQlbQuery line(nullptr);
    line.SetDatabaseName(store.QlbDatabase1.DatabaseName());
    line.SetSQLText("INSERT INTO Items (ShopperID, Product) VALUES (:s, :p)");
    store.QlbDatabase1.StartTransaction();
    for (int32_t id = 1; id <= count; ++id) {
      order.Params().ParamByName("s")->SetAsInteger(id);
      if (date.isValid()) order.Params().ParamByName("d")->SetAsDate(ToDays(date));
      order.ExecSQL();
      for (const char* product : {"apples", "pears"}) {
        line.Params().ParamByName("s")->SetAsInteger(id);
        line.Params().ParamByName("p")->SetAsString(product);
        line.ExecSQL();
      }
    }
    store.QlbDatabase1.Commit();
    form.ResetDB();
  }

  std::unique_ptr<TFormMain> StartWithOrders() {
    auto form = Start();
    qlb::data::TQlbQuery insert(nullptr);
    insert.SetDatabaseName(form->Store().QlbDatabase1.DatabaseName());
    const auto setDate = [&](const QDate& date) {
      if (date.isValid()) {
        insert.Params().ParamByName("d")->SetAsDate(ToDays(date));
      } else {
        insert.Params().ParamByName("d")->Clear();
        insert.Params().ParamByName("d")->SetDataType(qlb::data::ftDate);
      }
    };
    for (const TOrderRow& row : kOrders) {
      insert.SetSQLText("INSERT INTO Orders (ShopperID, Username, Invoice_date, Status) VALUES (" +
                        std::to_string(row.ShopperID) + ", 'shop', :d, '" + row.Status + "')");
      setDate(row.Date);
      insert.ExecSQL();
    }
    for (const TLineRow& row : kLines) {
      insert.SetSQLText("INSERT INTO Items (ShopperID, Invoice_date, Product) VALUES (" + std::to_string(row.ShopperID) +
                        ", :d, '" + row.Product + "')");
      setDate(row.Date);
      insert.ExecSQL();
    }
    form->ResetDB();
    return form;
  }

  TTables Tables(TFormMain& form) {
    const auto rows = [&](const std::string& table, const char* second) {
      qlb::data::TQlbQuery query(nullptr);
      query.SetDatabaseName(form.Store().QlbDatabase1.DatabaseName());
      query.SetSQLText("SELECT ShopperID, " + std::string(second) + " FROM " + table);
      query.Open();
      std::vector<std::string> result;
      for (query.First(); !query.Eof(); query.Next()) {
        result.push_back(query.Fields().Fields(0)->AsString() + "|" + query.Fields().Fields(1)->AsString());
      }
      query.Close();
      std::sort(result.begin(), result.end());
      return result;
    };
    return {rows("Orders", "Status"), rows("Items", "Product"), rows("OrdersArchve", "Status"),
            rows("ItemsArchive", "Product")};
  }

  // Opens the dialog through the command; the hand picks the kind of run and
  // the date (invalid: left blank), then presses OK.
  void RunArchive(TFormMain& form, bool byDate, const QDate& date) {
    windows_.Hand = [&](QDialog& dialog) {
      auto& compact = static_cast<TFormCompact&>(dialog);
      (byDate ? compact.cxRadioButtonDate : compact.cxRadioButtonCompleted)->click();
      compact.cxDateEdit1->setDate(date.isValid() ? date : compact.cxDateEdit1->minimumDate());
      compact.cxButton2->click();
    };
    form.Command("&Archive orders")->trigger();
    windows_.Hand = nullptr;
  }
};

TEST_F(ArchiveTest, TheRunMovesExactlyTheSelectedOrdersWithTheirLines) {
  struct TCase {
    const char* Name;
    bool ByDate;
    QDate Date;
    std::vector<TMsgAnswer> Answers;
    std::function<bool(const TOrderRow&)> Moves;  // null: nothing changes
    std::vector<QString> Shown;
    QString Status;
    int Result;
  };
  const auto byDate = [](const QDate& upTo) {
    return [upTo](const TOrderRow& row) { return row.Date.isValid() && row.Date <= upTo; };
  };
  // The date is checked before the confirmation, which names it and the count.
  const TCase cases[] = {
      {"by date, the boundary day included", true, kBoundary, {}, byDate(kBoundary), {Confirmation(2, kBoundary)},
       Completed(2), QDialog::Accepted},
      {"by date, the day before", true, kBoundary.addDays(-1), {}, byDate(kBoundary.addDays(-1)),
       {Confirmation(1, kBoundary.addDays(-1))}, Completed(1), QDialog::Accepted},
      {"by date, before every order", true, QDate(2020, 1, 1), {}, byDate(QDate(2020, 1, 1)),
       {Confirmation(0, QDate(2020, 1, 1))}, Completed(0), QDialog::Accepted},
      {"'Completed'", false, kBoundary, {},
       [](const TOrderRow& row) { return std::string(row.Status) == "Completed"; }, {Confirmation(3)}, Completed(3),
       QDialog::Accepted},
      {"by date, no date", true, QDate(), {}, nullptr, {"Please Select a date...."}, "before", QDialog::Rejected},
      {"Cancel in the confirmation", true, kBoundary, {TMsgAnswer::Cancel}, nullptr, {Confirmation(2, kBoundary)},
       "before", QDialog::Rejected},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto form = StartWithOrders();
    const TTables before = Tables(*form);
    ASSERT_EQ(before, Model([](const TOrderRow&) { return false; }));
    form->SetStatusText("before");
    boxes_.Shown.clear();
    boxes_.Answers.assign(c.Answers.begin(), c.Answers.end());
    int result = -1;
    windows_.Hand = [&](QDialog& dialog) {
      auto& compact = static_cast<TFormCompact&>(dialog);
      (c.ByDate ? compact.cxRadioButtonDate : compact.cxRadioButtonCompleted)->click();
      EXPECT_EQ(compact.cxDateEdit1->isEnabled(), c.ByDate);
      compact.cxDateEdit1->setDate(c.Date.isValid() ? c.Date : compact.cxDateEdit1->minimumDate());
      EXPECT_EQ(compact.DateIsBlank(), !c.Date.isValid());
      compact.cxButton2->click();
      result = compact.result();
    };
    form->Command("&Archive orders")->trigger();
    windows_.Hand = nullptr;
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(Tables(*form), c.Moves ? Model(c.Moves) : before);
    std::vector<QString> shown;
    for (const auto& box : boxes_.Shown) shown.push_back(box.Text);
    EXPECT_EQ(shown, c.Shown);
    EXPECT_EQ(form->StatusText(), c.Status);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_TRUE(form->Store().QlbTableGlobal.Active());
    EXPECT_FALSE(form->Store().QlbDatabase1.InTransaction());
    form.reset();
    std::filesystem::remove_all(Home());
  }
}

TEST_F(ArchiveTest, AFailureAfterTheOrderAppendsLeavesAllFourTablesAndARerunDuplicatesNothing) {
  struct TCase {
    const char* Name;
    const char* FailAt;
    bool ByDate;
  };
  const TCase cases[] = {
      {"by date, after the order appends", "orders appended", true},
      {"'Completed', after the order appends", "orders appended", false},
      {"by date, after the line deletes", "lines deleted", true},
      {"'Completed', after every delete", "orders deleted", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto form = StartWithOrders();
    const TTables before = Tables(*form);
    form->FormCompact()->OnArchiveStep = [&](const std::string& step, TMainStore&) {
      if (step == c.FailAt) throw std::runtime_error("the disk went away");
    };
    form->SetStatusText("before");
    RunArchive(*form, c.ByDate, kBoundary);
    EXPECT_EQ(Tables(*form), before);
    EXPECT_EQ(form->StatusText(), "the disk went away");
    // The date alone, no tag.
    EXPECT_EQ(LogLines(), std::vector<std::string>{DateTimeToText(std::floor(kNoon)) + ": the disk went away"});
    EXPECT_FALSE(form->Store().QlbDatabase1.InTransaction());
    EXPECT_TRUE(form->Store().QlbTableOrders.Active());

    form->FormCompact()->OnArchiveStep = nullptr;
    RunArchive(*form, c.ByDate, kBoundary);
    EXPECT_EQ(form->StatusText(), Completed(c.ByDate ? 2 : 3));
    RunArchive(*form, c.ByDate, kBoundary);
    EXPECT_EQ(form->StatusText(), Completed(0));
    EXPECT_EQ(Tables(*form), c.ByDate ? Model([](const TOrderRow& row) {
      return row.Date.isValid() && row.Date <= kBoundary;
    })
                                      : Model([](const TOrderRow& row) {
                                          return std::string(row.Status) == "Completed";
                                        }));
    form.reset();
    std::filesystem::remove_all(Home());
  }
}

// The run goes on its own session off the window's thread: held after its
// first statement, the window answers, shows Cancel and keeps its menus;
// Cancel undoes the run.
TEST_F(ArchiveTest, TheWindowWorksDuringTheRunAndCancelUndoesIt) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "finish");
    auto form = StartWithOrders();
    const TTables before = Tables(*form);
    std::atomic<bool> held{false};
    std::atomic<bool> gate{false};
    form->FormCompact()->OnArchiveStep = [&](const std::string& step, TMainStore&) {
      if (step != "orders appended") return;
      held.store(true);
      for (int i = 0; i < 30000 && !gate.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    bool cancelShown = false;
    bool menusOn = false;
    QString statusHeld;
    QTimer watch;
    watch.setInterval(2);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!held.load() || gate.load()) return;
      statusHeld = form->StatusText();
      cancelShown = !form->CancelButton()->isHidden();
      menusOn = form->menuBar()->isEnabled() && form->Command("Refresh")->isEnabled() &&
                form->FormCompact()->result() == QDialog::Accepted;
      if (cancel) form->CancelButton()->click();
      gate.store(true);
    });
    watch.start();
    RunArchive(*form, false, QDate());
    watch.stop();
    EXPECT_TRUE(gate.load());
    EXPECT_TRUE(cancelShown);
    EXPECT_TRUE(menusOn);
    EXPECT_EQ(statusHeld, "Your Database is archiving...");
    if (cancel) {
      EXPECT_EQ(form->StatusText(), "Archiving cancelled: no order has been moved.");
      EXPECT_EQ(Tables(*form), before);
    } else {
      EXPECT_EQ(form->StatusText(), Completed(3));
      EXPECT_EQ(Tables(*form), Model([](const TOrderRow& row) { return std::string(row.Status) == "Completed"; }));
    }
    EXPECT_TRUE(LogLines().empty());
    EXPECT_TRUE(form->Store().QlbTableGlobal.Active());
    EXPECT_FALSE(form->WorkRunning());
    form.reset();
    std::filesystem::remove_all(Home());
  }
}

// 10,000 orders of two lines each. Finished, the run moves them all and says
// how far it got batch by batch; cancelled once its first batch reported, it
// stops at that batch's end and leaves the four tables as they were.
TEST_F(ArchiveTest, TenThousandOrdersMoveBatchByBatchAndACancelLeavesEverythingAsBefore) {
  constexpr int32_t kOrderCount = 10000;
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "finish");
    auto form = Start();
    AddCompletedOrders(*form, kOrderCount, QDate(2026, 1, 1));
    const TTables before = Tables(*form);
    ASSERT_EQ(before.Orders.size(), static_cast<size_t>(kOrderCount));

    std::mutex mutex;
    std::vector<int64_t> reported;
    int64_t reportedTotal = 0;
    std::atomic<bool> held{false};
    std::atomic<bool> gate{false};
    form->OnWorkProgress = [&](int64_t done, int64_t total) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        reported.push_back(done);
        reportedTotal = total;
      }
      if (!cancel || held.load()) return;
      held.store(true);
      for (int i = 0; i < 30000 && !gate.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    QTimer watch;
    watch.setInterval(2);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!held.load() || gate.load()) return;
      form->CancelButton()->click();
      gate.store(true);
    });
    watch.start();
    RunArchive(*form, false, QDate());
    watch.stop();
    form->OnWorkProgress = nullptr;

    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reportedTotal, kOrderCount);
    for (const int64_t done : reported) {
      EXPECT_TRUE(done % kArchiveBatchOrders == 0 || done == kOrderCount) << done;
    }
    if (cancel) {
      EXPECT_TRUE(gate.load());
      EXPECT_EQ(reported, std::vector<int64_t>{kArchiveBatchOrders}) << "the run stops at the batch's end";
      EXPECT_EQ(form->StatusText(), "Archiving cancelled: no order has been moved.");
      EXPECT_EQ(Tables(*form), before);
    } else {
      EXPECT_EQ(reported.size(), static_cast<size_t>(kOrderCount / kArchiveBatchOrders));
      EXPECT_EQ(reported.back(), kOrderCount);
      EXPECT_EQ(form->StatusText(), Completed(kOrderCount));
      const TTables after = Tables(*form);
      EXPECT_TRUE(after.Orders.empty());
      EXPECT_TRUE(after.Items.empty());
      EXPECT_EQ(after.OrdersArchive, before.Orders);
      EXPECT_EQ(after.ItemsArchive, before.Items);
    }
    EXPECT_TRUE(LogLines().empty());
    EXPECT_FALSE(form->WorkRunning());
    form.reset();
    std::filesystem::remove_all(Home());
  }
}

// Orders numbered with gaps, 'Completed' in runs and alone, lines of every
// order and lines whose number belongs to no order, in the gaps too: the
// run moves exactly the chosen orders and every line of their numbers,
// batch after batch, the lines of a gap inside a run of chosen orders staying.
TEST_F(ArchiveTest, OrdersChosenInRunsAndAloneAcrossBatchesMoveWithExactlyTheirLines) {
  for (const uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    auto form = Start();
    std::mt19937 random(seed);
    std::set<int32_t> chosen;
    std::vector<std::string> orders, lines, movedOrders, movedLines;
    {
      TMainStore& store = form->Store();
      qlb::data::TQlbQuery order(nullptr);
      order.SetDatabaseName(store.QlbDatabase1.DatabaseName());
      order.SetSQLText("INSERT INTO Orders (ShopperID, Username, Status) VALUES (:s, 'shop', :t)");
      qlb::data::TQlbQuery line(nullptr);
      line.SetDatabaseName(store.QlbDatabase1.DatabaseName());
      line.SetSQLText("INSERT INTO Items (ShopperID, Product) VALUES (:s, :p)");
      const auto addLine = [&](int32_t id, const std::string& product) {
        line.Params().ParamByName("s")->SetAsInteger(id);
        line.Params().ParamByName("p")->SetAsString(product);
        line.ExecSQL();
        (chosen.count(id) != 0 ? movedLines : lines).push_back(std::to_string(id) + "|" + product);
      };
      store.QlbDatabase1.StartTransaction();
      bool completed = false;
      for (int32_t id = 1; id <= 1600; ++id) {
        if (random() % 4 == 0) {
          // No order of this number; sometimes a line of it all the same.
          if (random() % 2 == 0) addLine(id, "stray");
          continue;
        }
        // Runs of either status, now and then one alone.
        if (random() % 5 == 0) completed = !completed;
        const bool alone = random() % 7 == 0;
        const char* status = (completed != alone) ? "Completed" : "Unpaid";
        order.Params().ParamByName("s")->SetAsInteger(id);
        order.Params().ParamByName("t")->SetAsString(status);
        order.ExecSQL();
        if (std::string(status) == "Completed") chosen.insert(id);
        (chosen.count(id) != 0 ? movedOrders : orders).push_back(std::to_string(id) + "|" + status);
        for (uint32_t k = random() % 3; k > 0; --k) addLine(id, "p" + std::to_string(k));
      }
      for (const int32_t id : {-5, 0, 1601, 5000}) addLine(id, "far");
      store.QlbDatabase1.Commit();
      form->ResetDB();
    }
    ASSERT_GT(chosen.size(), static_cast<size_t>(kArchiveBatchOrders));
    RunArchive(*form, false, QDate());
    EXPECT_EQ(form->StatusText(), Completed(static_cast<int>(chosen.size())));
    for (auto* rows : {&orders, &lines, &movedOrders, &movedLines}) std::sort(rows->begin(), rows->end());
    EXPECT_EQ(Tables(*form), (TTables{orders, lines, movedOrders, movedLines}));
    EXPECT_TRUE(LogLines().empty());
    form.reset();
    std::filesystem::remove_all(Home());
  }
}

// The run has the store to itself when it can; a session that has the store
// open meanwhile (another window or process) neither stops it nor is shut
// out: the run shares the store then.
TEST_F(ArchiveTest, ASessionThatHasTheStoreOpenMeanwhileIsSharedWith) {
  auto form = StartWithOrders();
  TMainStore other;
  other.SetDatabaseFile(StoreFile().string());
  other.QlbDatabase1.Open();
  other.QlbTableGlobal.Open();
  RunArchive(*form, false, QDate());
  EXPECT_EQ(form->StatusText(), Completed(3));
  EXPECT_EQ(Tables(*form), Model([](const TOrderRow& row) { return std::string(row.Status) == "Completed"; }));
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(other.QlbTableGlobal.Active());
  other.QlbTableOrders.Open();
  int32_t left = 0;
  for (other.QlbTableOrders.First(); !other.QlbTableOrders.Eof(); other.QlbTableOrders.Next()) ++left;
  EXPECT_EQ(left, 2);
  other.Close();
}

// A program killed while it archives, in a batch of lines or after the last
// delete, leaves the four tables as they were: the next open undoes the run
// it left. Killed again and again, the store takes the room of one run, not
// one more for every kill.
TEST_F(ArchiveTest, AnArchiveKilledAtAnyPointLeavesTheTablesAsBeforeAndTheStoreItsSize) {
  constexpr int32_t kOrderCount = 1500;
  auto form = Start();
  AddCompletedOrders(*form, kOrderCount);
  const TTables before = Tables(*form);
  const std::string file = StoreFile().string();
  form->Store().Close();
  const uintmax_t base = std::filesystem::file_size(StoreFile());
  // The room of one whole run, on a copy of the store: where a killed run's
  // units end varies with time, so the kills are measured against this.
  const std::string whole = file + ".whole";
  std::filesystem::copy_file(file, whole);
  qlb::testing::Child wholeRun([&] {
    TMainStore store;
    store.SetDatabaseFile(whole);
    store.QlbDatabase1.Open();
    ArchiveOrders(store, {false, 0}, [](const std::string&, TMainStore&) {}, [](int32_t, int32_t) {});
    return 0;
  });
  ASSERT_EQ(wholeRun.Wait(), 0);
  const uintmax_t room = std::filesystem::file_size(whole) - base;
  std::filesystem::remove(whole);
  struct TKill {
    const char* Name;
    int32_t AtBatch;  // 0: at the step
    const char* AtStep;
  };
  // The first kill comes after every statement: the room of a whole run.
  const TKill kills[] = {{"orders deleted", 0, "orders deleted"},
                         {"first batch", 1, ""},
                         {"middle batch", 2, ""},
                         {"orders appended", 0, "orders appended"},
                         {"last batch", 3, ""},
                         {"orders deleted again", 0, "orders deleted"}};
  std::vector<uintmax_t> sizes;
  for (const TKill& kill : kills) {
    SCOPED_TRACE(kill.Name);
    // The run has the store to itself, as in the program.
    form->Store().Close();
    qlb::testing::Child child([&] {
      TMainStore store;
      store.SetDatabaseFile(file);
      store.QlbDatabase1.Open();
      ArchiveOrders(
          store, {false, 0},
          [&](const std::string& step, TMainStore&) {
            if (step == kill.AtStep) ::kill(::getpid(), SIGKILL);
          },
          [&](int32_t done, int32_t) {
            if (done == kill.AtBatch * kArchiveBatchOrders) ::kill(::getpid(), SIGKILL);
          });
      return 0;
    });
    EXPECT_EQ(child.Wait(), -1) << "the child was to die inside the run";
    form->ResetDB();
    EXPECT_EQ(Tables(*form), before);
    form->Store().Close();
    sizes.push_back(std::filesystem::file_size(StoreFile()));
  }
  // The room a killed run took is used again by the next ones: six kills
  // leave the store far short of six runs' room.
  ASSERT_GT(room, 0u);
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_LE(sizes[i], base + 3 * room)
        << "after kill " << i << "; before the kills " << base << ", a whole run's room " << room;
  }
  form->ResetDB();
  RunArchive(*form, false, QDate());
  EXPECT_EQ(form->StatusText(), Completed(kOrderCount));
  const TTables after = Tables(*form);
  EXPECT_TRUE(after.Orders.empty());
  EXPECT_EQ(after.ItemsArchive, before.Items);
  EXPECT_TRUE(LogLines().empty());
}

// The user's hand in the dialog on a shown window: a click into the date
// field's text where it shows the date kept from the last run (or Ctrl+A
// first), the text typed key by key, then a click on OK. What is typed
// replaces the kept date, never merges with it; text that is not a date is
// refused with a message and moves nothing, and a date typed then is taken.
TEST_F(ArchiveTest, ADateTypedAfterAClickReplacesTheKeptDateAndTextThatIsNotADateIsRefused) {
  struct TCase {
    const char* Name;
    QDate Kept;
    bool SelectAll;
    int ClickAt;  // the character the click lands on; -1: after the text
    const char* Typed;
    QDate Wanted;  // invalid: refused
  };
  const TCase cases[] = {
      {"a click inside a later kept date", QDate(2026, 12, 11), false, 8, "1 Dec 2026", QDate(2026, 12, 1)},
      {"a click after the text", QDate(2026, 12, 1), false, -1, "10 Dec 2026", kBoundary},
      {"Ctrl+A after the click", QDate(2026, 12, 11), true, 3, "1 Dec 2026", QDate(2026, 12, 1)},
      {"ISO", QDate(2026, 12, 11), false, 0, "2026-12-10", kBoundary},
      {"a day that does not exist", kBoundary, false, 5, "31 Nov 2026", QDate()},
      {"words, after Ctrl+A", kBoundary, true, 2, "next Tuesday", QDate()},
  };
  const QDate corrected(2026, 12, 1);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto form = StartWithOrders();
    const TTables before = Tables(*form);
    TFormCompact* compact = form->FormCompact();
    QDateEdit* edit = compact->cxDateEdit1;
    auto* line = edit->findChild<QLineEdit*>();
    ASSERT_NE(line, nullptr);
    boxes_.Shown.clear();
    const auto typeInto = [&](const QString& typed, int clickAt, bool selectAll) {
      const QString shown = line->text();
      const int at = clickAt < 0 ? static_cast<int>(shown.size()) : clickAt;
      int x = 1;
      while (x < line->width() - 1 && line->cursorPositionAt(QPoint(x, line->height() / 2)) < at) ++x;
      QTest::mouseClick(line, Qt::LeftButton, {}, QPoint(x, line->height() / 2));
      ASSERT_EQ(QApplication::focusWidget(), edit);
      if (selectAll) QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(QApplication::focusWidget(), typed);
      EXPECT_EQ(line->text().simplified().toStdString(), typed.toStdString())
          << "the kept date was " << shown.toStdString();
      QTest::mouseClick(compact->cxButton2, Qt::LeftButton);
    };
    windows_.Hand = [&](QDialog& dialog) {
      compact->cxRadioButtonDate->click();
      edit->setDate(c.Kept);
      dialog.show();
      dialog.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
      typeInto(c.Typed, c.ClickAt, c.SelectAll);
      if (c.Wanted.isValid()) return;
      // Refused: said, nothing moved, the dialog open with the text as typed.
      EXPECT_TRUE(dialog.isVisible());
      EXPECT_EQ(line->text().simplified().toStdString(), c.Typed);
      ASSERT_EQ(boxes_.Shown.size(), 1u);
      EXPECT_EQ(boxes_.Shown[0].Text.toStdString(),
                std::string("\"") + c.Typed +
                    "\" is not a date. Type a date such as 14 Dec 2026, or pick one in the calendar. No order has "
                    "been moved.");
      EXPECT_EQ(Tables(*form), before);
      boxes_.Shown.clear();
      // The user puts it right.
      typeInto("1 Dec 2026", 4, false);
    };
    form->Command("&Archive orders")->trigger();
    windows_.Hand = nullptr;
    const QDate wanted = c.Wanted.isValid() ? c.Wanted : corrected;
    const int count = wanted == kBoundary ? 2 : 1;
    EXPECT_EQ(compact->result(), QDialog::Accepted);
    ASSERT_EQ(boxes_.Shown.size(), 1u);
    EXPECT_EQ(boxes_.Shown[0].Text.toStdString(), Confirmation(count, wanted).toStdString());
    EXPECT_EQ(form->StatusText().toStdString(), Completed(count).toStdString());
    EXPECT_EQ(compact->cxDateEdit1->date(), wanted);
    EXPECT_EQ(Tables(*form), Model([&](const TOrderRow& row) { return row.Date.isValid() && row.Date <= wanted; }));
    compact->hide();
    form.reset();
    std::filesystem::remove_all(Home());
  }
}

// The date typed key by key, as a user does, blanks and all: the field shows
// what was typed, takes it at OK and is wide enough to show it whole.
TEST_F(ArchiveTest, ADateTypedKeyByKeyIsShownAsTypedAndTakenAtOk) {
  auto form = StartWithOrders();
  TFormCompact* compact = form->FormCompact();
  QDateEdit* edit = compact->cxDateEdit1;
  auto* line = edit->findChild<QLineEdit*>();
  ASSERT_NE(line, nullptr);
  const QString typed = "10 Dec 2026";
  windows_.Hand = [&](QDialog&) {
    compact->cxRadioButtonDate->click();
    edit->setDate(edit->minimumDate());
    edit->setFocus();
    line->selectAll();
    for (const QChar c : typed) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(edit, &press);
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
      QApplication::sendEvent(edit, &release);
    }
    EXPECT_EQ(line->text().simplified(), typed) << line->text().toStdString();
    EXPECT_GE(edit->minimumWidth(), line->fontMetrics().horizontalAdvance(typed));
    compact->cxButton2->click();
  };
  form->Command("&Archive orders")->trigger();
  windows_.Hand = nullptr;
  EXPECT_EQ(compact->cxDateEdit1->date(), kBoundary);
  EXPECT_EQ(form->StatusText(), Completed(2));
  EXPECT_EQ(Tables(*form), Model([](const TOrderRow& row) { return row.Date.isValid() && row.Date <= kBoundary; }));
}

TEST_F(ArchiveTest, CountsThatDisagreeRollTheRunBack) {
  auto form = StartWithOrders();
  const TTables before = Tables(*form);
  // An order that appears between the count and the appends.
  // The run's own session: the row comes inside its transaction.
  form->FormCompact()->OnArchiveStep = [&](const std::string& step, TMainStore& store) {
    if (step == "selected") {
      store.QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username, Status) VALUES (6, 'shop', "
                                 "'Completed')");
    }
  };
  RunArchive(*form, false, QDate());
  EXPECT_EQ(Tables(*form), before);
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_NE(LogLines()[0].find("orders selected 3, appended 4, deleted 4"), std::string::npos) << LogLines()[0];
}

TEST_F(ArchiveTest, AnOrderHeldInEditByTheGridsDatasetsDoesNotStopTheRun) {
  auto form = StartWithOrders();
  form->Store().QlbTableOrders.First();
  form->Store().QlbTableOrders.Edit();
  form->Store().QlbQueryOrders.Last();
  form->Store().QlbQueryOrders.Edit();
  RunArchive(*form, false, QDate());
  EXPECT_EQ(form->StatusText(), Completed(3));
  EXPECT_EQ(Tables(*form), Model([](const TOrderRow& row) { return std::string(row.Status) == "Completed"; }));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(ArchiveTest, ArchivingNeedsTheDefaultDatabase) {
  auto form = StartWithOrders();
  const TTables before = Tables(*form);
  form->DatabaseFile = (Home() / "elsewhere" / "Kestrix.qlbd").string();
  form->Command("&Archive orders")->trigger();
  EXPECT_TRUE(windows_.Opened.empty());
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Kind, TMsgKind::Information);
  EXPECT_EQ(boxes_.Shown[0].Text, "Reload the default database before archiving  records.");
  EXPECT_EQ(Tables(*form), before);
}

TEST_F(ArchiveTest, TheDialogKeepsItsChoicesBetweenRunsAndEnablesTheDateByTheKindOfRun) {
  auto form = StartWithOrders();
  TFormCompact* compact = form->FormCompact();
  EXPECT_EQ(compact->windowTitle(), "Archive Records");
  EXPECT_TRUE(compact->cxRadioButtonDate->isChecked());
  EXPECT_TRUE(compact->cxDateEdit1->isEnabled());
  EXPECT_TRUE(compact->DateIsBlank());
  compact->cxRadioButtonCompleted->click();
  EXPECT_FALSE(compact->cxDateEdit1->isEnabled());
  compact->cxRadioButtonDate->click();
  EXPECT_TRUE(compact->cxDateEdit1->isEnabled());

  RunArchive(*form, true, QDate(2020, 1, 1));
  EXPECT_EQ(form->FormCompact(), compact);
  EXPECT_EQ(compact->cxDateEdit1->date(), QDate(2020, 1, 1));
  compact->cxButtonLocations->click();
  EXPECT_EQ(compact->result(), QDialog::Rejected);
}

TEST_F(ArchiveTest, ATypedDateInTheLocalesShortFormOrIsoIsTakenAndTheCalendarOpensOnToday) {
  auto form = StartWithOrders();
  TFormCompact* compact = form->FormCompact();
  QDateEdit* edit = compact->cxDateEdit1;
  auto* line = edit->findChild<QLineEdit*>();
  ASSERT_NE(line, nullptr);
  const QDate wanted(2025, 12, 31);
  const QString typed[] = {"31 Dec 2025", "2025-12-31", QLocale().toString(wanted, QLocale::ShortFormat),
                           QLocale().toString(wanted, QLocale::LongFormat)};
  for (const QString& text : typed) {
    SCOPED_TRACE(text.toStdString());
    edit->setDate(edit->minimumDate());
    ASSERT_TRUE(compact->DateIsBlank());
    line->setText(text);
    edit->interpretText();
    EXPECT_EQ(edit->date(), wanted);
    EXPECT_FALSE(compact->DateIsBlank());
  }
  // Nonsense leaves the field blank.
  edit->setDate(edit->minimumDate());
  line->setText("next Tuesday");
  edit->interpretText();
  EXPECT_TRUE(compact->DateIsBlank());

  // The calendar of a blank field shows this month, not the year 100.
  QCalendarWidget* calendar = edit->calendarWidget();
  ASSERT_NE(calendar, nullptr);
  QShowEvent shown;
  QApplication::sendEvent(calendar, &shown);
  const QDate today = QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(Clock().Now())));
  EXPECT_EQ(calendar->yearShown(), today.year());
  EXPECT_EQ(calendar->monthShown(), today.month());
  EXPECT_TRUE(compact->DateIsBlank()) << "opening the calendar chooses nothing";
}

}  // namespace
}  // namespace kestrix
