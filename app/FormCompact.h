// The archive dialog "Archive Records" and the archive run: orders up to a
// date, or the 'Completed' ones, move with their lines from Orders and Items
// into OrdersArchve and ItemsArchive. The main window's "&Archive orders"
// shows the dialog; the run works on the store's session (TMainStore).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QDialog>

#include "app/FormMainStore.h"
#include "foundation/QlbDates.h"

class QDateEdit;
class QPushButton;
class QRadioButton;

namespace kestrix {

class TMainWindowHost;

struct TArchiveSelection {
  bool ByDate = true;
  // Orders dated up to and including this day (days since 1899-12-30).
  qlb::TDateTime UpTo = 0;
};

struct TArchiveCounts {
  int32_t Orders = 0;
  int32_t Lines = 0;
};

// Called with the name of each step as it ends ("orders appended", ...); a
// test raises in it to cut the run there.
using TArchiveStepHook = std::function<void(const std::string& step, TMainStore& store)>;

// Called on the run's thread after each batch of orders whose lines moved
// (done of total); raising in it stops the run, undone.
using TArchiveProgress = std::function<void(int32_t done, int32_t total)>;
inline constexpr int32_t kArchiveBatchOrders = 500;

// Moves the selected orders and the lines of those orders (by ShopperID, each
// line once) all or nothing: one session transaction around the appends and
// the deletes, committed only when as many orders were appended as selected
// and deleted and every line appended was deleted, else rolled back and
// raised. The lines move a batch of orders at a time through the index on
// their ShopperID. The store's datasets are closed first (a record held in
// edit or a cursor's lock would stop the run) and its session is opened for
// the run alone when no other session or process has the store open (else
// shared); at the end the session is closed and ResetDB reopens it.
TArchiveCounts ArchiveOrders(TMainStore& store, const TArchiveSelection& selection,
                             const TArchiveStepHook& onStep = {}, const TArchiveProgress& onProgress = {});

// The number of orders the selection would move now.
int32_t CountArchiveOrders(TMainStore& store, const TArchiveSelection& selection);

class TFormCompact : public QDialog {
  Q_OBJECT

 public:
  explicit TFormCompact(TMainWindowHost& main);

  // The run of "OK"; the two radio buttons' handlers enable the date field.
  void cxButton2Click();
  void cxRadioButtonDateClick();
  void cxRadioButtonCompletedClick();
  // The date field shows its blank minimum: no date chosen.
  bool DateIsBlank() const;

  QRadioButton* cxRadioButtonDate = nullptr;
  QRadioButton* cxRadioButtonCompleted = nullptr;
  QDateEdit* cxDateEdit1 = nullptr;
  QPushButton* cxButton2 = nullptr;
  QPushButton* cxButtonLocations = nullptr;
  TArchiveStepHook OnArchiveStep;

 private:
  TMainWindowHost& main_;
};

}  // namespace kestrix
