#include "app/FormCompact.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QApplication>
#include <QCalendarWidget>
#include <QLocale>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/MainWindowHost.h"
#include "app/platform/CodePage.h"
#include "app/platform/FormatSettings.h"
#include "app/platform/Seams.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"

namespace kestrix {

namespace {

// The blank minimum of the date field: no date chosen.
const QDate kNoDate(100, 1, 1);

QDate Today() { return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(Clock().Now()))); }

// The archive's date: typed in the locale's short form, its long form, as
// "31 Dec 2025" or as ISO "2025-12-31", or picked in the calendar, which
// opens on today while nothing is chosen.
class TArchiveDateEdit final : public QDateEdit {
 public:
  explicit TArchiveDateEdit(QWidget* parent) : QDateEdit(parent) {
    setCalendarPopup(true);
    setMinimumDate(kNoDate);
    setSpecialValueText(" ");
    setDate(kNoDate);
    calendarWidget()->installEventFilter(this);
    // Room for a long date as typed, beside the calendar's button.
    setMinimumWidth(fontMetrics().horizontalAdvance("30 September 2025") + 48);
  }

  static QDate ParseTyped(const QString& typed) {
    const QString text = typed.simplified();
    if (text.isEmpty()) return {};
    const QLocale locale;
    const QLocale english(QLocale::English, QLocale::UnitedKingdom);
    const QString formats[] = {locale.dateFormat(QLocale::ShortFormat), locale.dateFormat(QLocale::LongFormat),
                               "yyyy-MM-dd", "d MMM yyyy", "d MMMM yyyy", "d.M.yyyy", "d/M/yyyy"};
    for (const QString& format : formats) {
      for (const QLocale& reading : {locale, english}) {
        QDate date = reading.toDate(text, format);
        if (!date.isValid()) continue;
        // A two-digit year means this century.
        if (!format.contains("yyyy") && date.year() < 2000) date = date.addYears(100);
        return date;
      }
    }
    return {};
  }

  // The field's text as it stands, blanks simplified: what the user typed,
  // or the date last set or picked.
  QString Typed() const { return lineEdit()->text().simplified(); }

 protected:
  QValidator::State validate(QString& input, int& pos) const override {
    if (input.trimmed().isEmpty() || ParseTyped(input).isValid()) return QValidator::Acceptable;
    // The field's own check sees a copy: it would make a day that does not
    // exist ("31 Nov") the last one of the month, unseen.
    QString copy = input;
    int copyPos = pos;
    const QValidator::State own = QDateEdit::validate(copy, copyPos);
    return own == QValidator::Acceptable && copy == input ? own : QValidator::Intermediate;
  }
  // Text that is not a date is left as typed: the field's own fixup would
  // turn it into some date, unseen.
  void fixup(QString& input) const override {
    if (!input.trimmed().isEmpty() && !ParseTyped(input).isValid()) return;
    QDateEdit::fixup(input);
  }
  // Typed characters go into the text as they are: the field's own sections
  // would take a blank for a step to the next one and drop it. The first key
  // typed after the field takes the focus replaces the date it shows: a date
  // typed into the middle of another would be a third one.
  void keyPressEvent(QKeyEvent* event) override {
    const QString text = event->text();
    const bool plain = (event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) == 0;
    if (plain && text.size() == 1 && text[0].isPrint()) {
      if (!typing_) lineEdit()->selectAll();
      typing_ = true;
      lineEdit()->insert(text);
      event->accept();
      return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && NotADate()) {
      // Left for OK to refuse: the field would bring back its last date.
      event->ignore();
      return;
    }
    if (event->matches(QKeySequence::Paste) && !typing_) lineEdit()->selectAll();
    if (event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut) ||
        event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) {
      typing_ = true;
    }
    QDateEdit::keyPressEvent(event);
  }
  // Text that is not a date stays as typed, for OK to refuse, instead of the
  // last date coming back unseen when the focus moves.
  void focusInEvent(QFocusEvent* event) override {
    typing_ = false;
    KeepingText([&] { QDateEdit::focusInEvent(event); });
  }
  void focusOutEvent(QFocusEvent* event) override {
    KeepingText([&] { QDateEdit::focusOutEvent(event); });
  }
  QDateTime dateTimeFromText(const QString& text) const override {
    if (text.trimmed().isEmpty()) return QDateTime(kNoDate, QTime(0, 0));
    const QDate typed = ParseTyped(text);
    return typed.isValid() ? QDateTime(typed, QTime(0, 0)) : QDateEdit::dateTimeFromText(text);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == calendarWidget() && event->type() == QEvent::Show && date() == kNoDate) {
      const QDate today = Today();
      calendarWidget()->setCurrentPage(today.year(), today.month());
    }
    return QDateEdit::eventFilter(watched, event);
  }

 private:
  bool NotADate() const { return !Typed().isEmpty() && !ParseTyped(Typed()).isValid(); }
  template <typename TStep>
  void KeepingText(const TStep& step) {
    const QString typed = lineEdit()->text();
    const bool keep = NotADate();
    step();
    if (keep && lineEdit()->text() != typed) {
      // Unseen by the field's own handlers, which would take it back again.
      const QSignalBlocker quiet(lineEdit());
      lineEdit()->setText(typed);
    }
  }

  // A key has been typed since the field took the focus.
  bool typing_ = false;
};

qlb::TDateTime ToDateTime(const QDate& date) { return static_cast<qlb::TDateTime>(QDate(1899, 12, 30).daysTo(date)); }

// One statement of the run on the store's session, prepared once and run
// again with new values; the date, when the run goes by date, is the
// parameter :UpTo and never part of the text.
class TArchiveStatement {
 public:
  TArchiveStatement(TMainStore& store, const TArchiveSelection& selection, const std::string& sql)
      : selection_(selection) {
    query_.SetDatabaseName(store.QlbDatabase1.DatabaseName());
    query_.SetSQLText(sql);
  }
  ~TArchiveStatement() {
    try {
      query_.Close();
    } catch (const std::exception&) {
      // Closing a finished statement reports nothing.
    }
  }
  TArchiveStatement(const TArchiveStatement&) = delete;
  TArchiveStatement& operator=(const TArchiveStatement&) = delete;

  // The selection's own condition on Orders, the same in every statement.
  static std::string OrderCondition(const TArchiveSelection& selection) {
    return selection.ByDate ? "(Invoice_date <= :UpTo)" : "(Status = 'Completed')";
  }

  // The first column of every row.
  std::vector<int32_t> Column() {
    SetValues();
    query_.Open();
    std::vector<int32_t> values;
    for (query_.First(); !query_.Eof(); query_.Next()) {
      const qlb::data::TField* field = query_.Fields().Fields(0);
      if (!field->IsNull()) values.push_back(field->AsInteger());
    }
    query_.Close();
    return values;
  }
  int32_t Exec(std::optional<int32_t> shopperId = std::nullopt) {
    SetValues();
    if (shopperId) query_.Params().ParamByName("ShopperID")->SetAsInteger(*shopperId);
    query_.ExecSQL();
    return query_.RowsAffected();
  }

 private:
  void SetValues() {
    if (selection_.ByDate && query_.Params().FindParam("UpTo") != nullptr) {
      query_.Params().ParamByName("UpTo")->SetAsDate(std::floor(selection_.UpTo));
    }
  }

  TArchiveSelection selection_;
  qlb::data::TQlbQuery query_{nullptr};
};

// The lines of a batch of orders (their numbers sorted, each once): the
// range of the batch lets the index on ShopperID answer; within it, runs of
// consecutive numbers are ranges and the rest a list, which every line is
// checked against. The numbers are the store's own integers, never text from
// outside.
std::string BatchCondition(std::span<const int32_t> shoppers) {
  const std::string first = std::to_string(shoppers.front());
  const std::string last = std::to_string(shoppers.back());
  std::string condition = "ShopperID >= " + first + " AND ShopperID <= " + last;
  if (int64_t{shoppers.back()} - shoppers.front() + 1 == static_cast<int64_t>(shoppers.size())) return condition;
  std::vector<std::string> parts;
  std::string list;
  for (size_t i = 0; i < shoppers.size();) {
    size_t end = i + 1;
    while (end < shoppers.size() && int64_t{shoppers[end]} == int64_t{shoppers[end - 1]} + 1) ++end;
    if (end - i >= 3) {
      parts.push_back("(ShopperID >= " + std::to_string(shoppers[i]) + " AND ShopperID <= " +
                      std::to_string(shoppers[end - 1]) + ")");
    } else {
      for (size_t k = i; k < end; ++k) list += (list.empty() ? "" : ",") + std::to_string(shoppers[k]);
    }
    i = end;
  }
  if (!list.empty()) parts.push_back("ShopperID IN (" + list + ")");
  condition += " AND (";
  for (size_t i = 0; i < parts.size(); ++i) condition += (i == 0 ? "" : " OR ") + parts[i];
  return condition + ")";
}

// The store's session opened for the run alone when no other session or
// process has the store open, else shared; shared again at the end.
class TExclusiveRun {
 public:
  explicit TExclusiveRun(qlb::data::TQlbDatabase& database) : database_(database) {
    database_.SetExclusive(true);
    try {
      database_.Open();
      return;
    } catch (const std::exception&) {
      // In use elsewhere: the run shares the store.
    }
    database_.SetExclusive(false);
    database_.Open();
  }
  ~TExclusiveRun() {
    if (!database_.Exclusive()) return;
    try {
      // Leaving alone closes the session; the caller reopens its datasets.
      database_.SetExclusive(false);
    } catch (const std::exception&) {
      // A close that fails leaves nothing for the run to undo.
    }
  }
  TExclusiveRun(const TExclusiveRun&) = delete;
  TExclusiveRun& operator=(const TExclusiveRun&) = delete;

 private:
  qlb::data::TQlbDatabase& database_;
};

struct TArchiveCancelled : std::runtime_error {
  TArchiveCancelled() : std::runtime_error("Archiving cancelled") {}
};

[[noreturn]] void RaiseCountMismatch(const char* what, int32_t selected, int32_t appended, int32_t deleted) {
  const std::string text = std::string("Archiving stopped: ") + what + " selected " + std::to_string(selected) +
                           ", appended " + std::to_string(appended) + ", deleted " + std::to_string(deleted);
  throw qlb::EQlbEngine(qlb::kMsgFreeText, std::u16string(text.begin(), text.end()));
}

}  // namespace

TArchiveCounts ArchiveOrders(TMainStore& store, const TArchiveSelection& selection, const TArchiveStepHook& onStep,
                             const TArchiveProgress& onProgress) {
  const auto step = [&](const char* name) {
    if (onStep) onStep(name, store);
  };
  // A record a grid holds in edit would stop the statements, a cursor's read
  // lock the commit: every dataset of the store is closed, the session stays.
  store.QlbDatabase1.Close();
  // The run has the store to itself when it can: a table opened alone marks
  // no record in the file shared with other sessions, which is most of what
  // a delete costs. Where another session or process has the store open,
  // the run shares it.
  TExclusiveRun exclusive(store.QlbDatabase1);
  const std::string orders = TArchiveStatement::OrderCondition(selection);
  // Chosen before the transaction: a result set made inside one leaves its
  // log file behind. An order that comes between fails the counts' check.
  std::vector<int32_t> shoppers =
      TArchiveStatement(store, selection, "SELECT ShopperID FROM Orders WHERE " + orders).Column();
  std::sort(shoppers.begin(), shoppers.end());
  const int32_t ordersSelected = static_cast<int32_t>(shoppers.size());
  // Each order's lines once, by the index on their ShopperID.
  shoppers.erase(std::unique(shoppers.begin(), shoppers.end()), shoppers.end());
  TArchiveStatement appendOrders(store, selection, "INSERT INTO OrdersArchve SELECT * FROM Orders WHERE " + orders);
  TArchiveStatement deleteOrders(store, selection, "DELETE FROM Orders WHERE " + orders);
  const int32_t orderCount = static_cast<int32_t>(shoppers.size());
  store.QlbDatabase1.StartTransaction();
  try {
    step("selected");
    const int32_t ordersAppended = appendOrders.Exec();
    step("orders appended");
    int32_t linesAppended = 0;
    int32_t linesDeleted = 0;
    for (int32_t done = 0; done < orderCount;) {
      const int32_t batchEnd = std::min(orderCount, done + kArchiveBatchOrders);
      // One statement per batch, not per order: each statement costs the
      // session a unit written through to the disk.
      const std::string batch = BatchCondition(
          std::span<const int32_t>(shoppers).subspan(static_cast<size_t>(done), static_cast<size_t>(batchEnd - done)));
      const int32_t appended =
          TArchiveStatement(store, selection, "INSERT INTO ItemsArchive SELECT * FROM Items WHERE " + batch).Exec();
      const int32_t deleted = TArchiveStatement(store, selection, "DELETE FROM Items WHERE " + batch).Exec();
      if (appended != deleted) RaiseCountMismatch("lines", appended, appended, deleted);
      linesAppended += appended;
      linesDeleted += deleted;
      done = batchEnd;
      // Between two batches the run can stop: the transaction is undone.
      if (onProgress) onProgress(done, orderCount);
    }
    step("lines appended");
    step("lines deleted");
    const int32_t ordersDeleted = deleteOrders.Exec();
    step("orders deleted");
    if (ordersAppended != ordersSelected || ordersDeleted != ordersSelected) {
      RaiseCountMismatch("orders", ordersSelected, ordersAppended, ordersDeleted);
    }
    if (linesAppended != linesDeleted) RaiseCountMismatch("lines", linesAppended, linesAppended, linesDeleted);
    store.QlbDatabase1.Commit();
    return {ordersSelected, linesAppended};
  } catch (...) {
    if (store.QlbDatabase1.InTransaction()) store.QlbDatabase1.Rollback();
    throw;
  }
}

int32_t CountArchiveOrders(TMainStore& store, const TArchiveSelection& selection) {
  const std::vector<int32_t> count =
      TArchiveStatement(store, selection,
                        "SELECT COUNT(*) FROM Orders WHERE " + TArchiveStatement::OrderCondition(selection))
          .Column();
  return count.empty() ? 0 : count.front();
}

TFormCompact::TFormCompact(TMainWindowHost& main) : QDialog(main.Window()), main_(main) {
  setObjectName("FormCompact");
  setWindowTitle("Archive Records");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Archive older or 'Completed' orders", this));
  cxRadioButtonDate = new QRadioButton("Archive by date", this);
  cxRadioButtonDate->setObjectName("cxRadioButtonDate");
  cxRadioButtonDate->setChecked(true);
  cxRadioButtonCompleted = new QRadioButton("Archive 'Completed' orders", this);
  cxRadioButtonCompleted->setObjectName("cxRadioButtonCompleted");
  layout->addWidget(cxRadioButtonDate);
  layout->addWidget(cxRadioButtonCompleted);
  auto* dateRow = new QHBoxLayout;
  dateRow->addWidget(new QLabel("Orders up to and including", this));
  cxDateEdit1 = new TArchiveDateEdit(this);
  cxDateEdit1->setObjectName("cxDateEdit1");
  dateRow->addWidget(cxDateEdit1);
  layout->addLayout(dateRow);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cxButton2 = new QPushButton("OK", this);
  cxButton2->setObjectName("cxButton2");
  cxButtonLocations = new QPushButton("Cancel", this);
  cxButtonLocations->setObjectName("cxButtonLocations");
  buttons->addWidget(cxButton2);
  buttons->addWidget(cxButtonLocations);
  layout->addLayout(buttons);
  connect(cxRadioButtonDate, &QRadioButton::clicked, this, [this] { cxRadioButtonDateClick(); });
  connect(cxRadioButtonCompleted, &QRadioButton::clicked, this, [this] { cxRadioButtonCompletedClick(); });
  connect(cxButton2, &QPushButton::clicked, this, [this] { cxButton2Click(); });
  connect(cxButtonLocations, &QPushButton::clicked, this, [this] { reject(); });
}

bool TFormCompact::DateIsBlank() const { return !cxDateEdit1->date().isValid() || cxDateEdit1->date() == kNoDate; }

void TFormCompact::cxRadioButtonDateClick() { cxDateEdit1->setEnabled(true); }

void TFormCompact::cxRadioButtonCompletedClick() { cxDateEdit1->setEnabled(false); }

void TFormCompact::cxButton2Click() {
  const bool byDate = cxRadioButtonDate->isChecked();
  const QLocale locale;
  QString what;
  if (byDate) {
    // The text as it stands decides: a date typed but not yet taken by the
    // field counts, and text that is not a date is never some other date.
    auto* edit = static_cast<TArchiveDateEdit*>(cxDateEdit1);
    const QString typed = edit->Typed();
    const QDate date = TArchiveDateEdit::ParseTyped(typed);
    if (typed.isEmpty() || (date.isValid() && date == kNoDate)) {
      MessageBoxes().Show(this, TMsgKind::Information, windowTitle(), "Please Select a date....", TMsgButtons::Ok);
      return;
    }
    if (!date.isValid() || date < kNoDate) {
      MessageBoxes().Show(this, TMsgKind::Warning, windowTitle(),
                          "\"" + typed + "\" is not a date. Type a date such as " +
                              QLocale(QLocale::English).toString(Today(), "d MMM yyyy") +
                              ", or pick one in the calendar. No order has been moved.",
                          TMsgButtons::Ok);
      edit->setFocus();
      return;
    }
    cxDateEdit1->setDate(date);
    what = " dated up to and including " + locale.toString(date, "d MMMM yyyy");
  } else {
    what = " with the status 'Completed'";
  }
  const TArchiveSelection selection{byDate, ToDateTime(cxDateEdit1->date())};
  int32_t selected = 0;
  try {
    selected = CountArchiveOrders(main_.Store(), selection);
  } catch (const std::exception& e) {
    main_.Log(DateTimeToText(std::floor(Clock().Now())) + ": " + e.what(), kErrorLogName);
    MessageBoxes().Show(this, TMsgKind::Error, windowTitle(), AnsiToQString(e.what()), TMsgButtons::Ok);
    return;
  }
  const auto orders = [&locale](int32_t count) {
    return locale.toString(count) + (count == 1 ? " order" : " orders");
  };
  if (MessageBoxes().Show(this, TMsgKind::Warning, windowTitle(),
                          "Move orders to Archive? This opertaton cannot be undone. \n\n" + orders(selected) + what +
                              " will move to the archive.",
                          TMsgButtons::OkCancel) != TMsgAnswer::Ok) {
    return;
  }
  // The dialog goes first: the window stays usable while the run goes on
  // a session and a thread of its own.
  accept();
  main_.SetStatusText("Your Database is archiving...");
  const TArchiveStepHook onStep = OnArchiveStep;
  std::atomic<bool> stop{false};
  TArchiveCounts moved;
  // Closed so that no grid holds a record in edit or reads the tables meanwhile.
  main_.Store().Close();
  try {
    main_.RunOnOwnSession(
        [&](TMainStore& store) {
          moved = ArchiveOrders(
              store, selection,
              [&](const std::string& step, TMainStore& own) {
                if (onStep) onStep(step, own);
                // Between two statements the run can stop: the transaction is undone.
                if (stop.load()) throw TArchiveCancelled();
              },
              [&](int32_t done, int32_t total) {
                main_.ReportWorkProgress("Archiving", done, total);
                if (stop.load()) throw TArchiveCancelled();
              });
        },
        [&stop] { stop.store(true); });
    main_.SetStatusText("Archiving completed. " + orders(moved.Orders) + " moved to the archive.");
  } catch (const TArchiveCancelled&) {
    main_.SetStatusText("Archiving cancelled: no order has been moved.");
  } catch (const std::exception& e) {
    // This log line carries the date alone and no tag.
    main_.Log(DateTimeToText(std::floor(Clock().Now())) + ": " + e.what(), kErrorLogName);
    main_.SetStatusText(AnsiToQString(e.what()));
  }
  main_.ResetDB();
}

}  // namespace kestrix
