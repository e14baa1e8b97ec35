/*
 * Builds the preferences dialog: tabs of grids and line edits that work directly on the main
 * store's tables, plus plain widgets that mirror the main window's settings. Typing puts a table
 * into edit state and leaves the change pending there. A normal close goes through done() to
 * FormClose, which checks the minutes, posts the pending edits, applies the database and backup
 * locations and saves the configuration. Escape takes another way: keyPressEvent cancels the
 * pending edits, puts back the two flags noted in showEvent and goes round FormClose. Grids show a
 * table through a dataset model and a proxy that adds captions, masks and check boxes.
 */
#include "app/FormPrefs.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "app/MainWindowHost.h"
#include "app/platform/CodePage.h"
#include "app/platform/DataSetModel.h"
#include "app/platform/FormatSettings.h"
#include "app/platform/Seams.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMaskedText = "********";

// A row being inserted counts as well as one being changed: both hold data that is not posted yet.
bool Editing(const qlb::data::TDataSet& table) {
  return table.State() == qlb::data::dsEdit || table.State() == qlb::data::dsInsert;
}

// Works on the text of the path alone, so the file need not exist: "/data/x/../a.qlbd" becomes
// "/data/a.qlbd". If no absolute form can be had, the path is normalized as given.
fs::path Normal(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return (error ? path : absolute).lexically_normal();
}

// The same name, or two names of one file.
bool SamePlace(const fs::path& a, const fs::path& b) {
  // Names are compared first because equivalent() needs files on disk, while a backup file may not
  // have been written yet. A failed disk check counts as two different places.
  if (Normal(a) == Normal(b)) return true;
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

// Captions of the grid's columns by field name; secret fields show a mask.
class TPrefsGridModel final : public QIdentityProxyModel {
 public:
  // All three collections are keyed by field name, not column number, so they hold whatever the
  // order of the columns is.
  TPrefsGridModel(std::map<QString, QString> captions, std::set<QString> secrets, std::set<QString> checks,
                  QObject* parent)
      : QIdentityProxyModel(parent),
        captions_(std::move(captions)),
        secrets_(std::move(secrets)),
        checks_(std::move(checks)) {}

  bool IsSecret(int column) const { return secrets_.count(FieldName(column)) > 0; }
  bool IsCheck(int column) const { return checks_.count(FieldName(column)) > 0; }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags result = QIdentityProxyModel::flags(index);
    // In a check column the editable flag is traded for the checkable one, so a click toggles the
    // box and no text editor opens. The order matters: editability is tested before it is removed,
    // so a cell the source holds read-only gets a box that can't be toggled.
    if (index.isValid() && IsCheck(index.column())) {
      if (result & Qt::ItemIsEditable) result |= Qt::ItemIsUserCheckable;
      result &= ~Qt::ItemIsEditable;
    }
    return result;
  }

  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    // The view sends a check state, but the source model takes a value under EditRole, so the
    // state is turned into a bool here: Qt::Checked gives true, the other states false.
    if (role == Qt::CheckStateRole && index.isValid() && IsCheck(index.column())) {
      return QIdentityProxyModel::setData(index, value.toInt() == Qt::Checked, Qt::EditRole);
    }
    return QIdentityProxyModel::setData(index, value, role);
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
      // A field without a caption in the map falls through to the source model's own header.
      const auto found = captions_.find(FieldName(section));
      if (found != captions_.end()) return found->second;
    }
    return QIdentityProxyModel::headerData(section, orientation, role);
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (index.isValid() && IsCheck(index.column())) {
      if (role == Qt::CheckStateRole) {
        return static_cast<int>(QIdentityProxyModel::data(index, Qt::EditRole).toBool() ? Qt::Checked : Qt::Unchecked);
      }
      // No text for a check column, or the value would be drawn beside its box.
      if (role == Qt::DisplayRole || role == Qt::EditRole) return {};
    }
    // The mask has the same eight characters for a secret of any length, and an empty or null
    // value stays blank, so a user can tell which ones are set. EditRole is not masked: the editor
    // has to start from the real value, and TSecretDelegate hides it there.
    if (role == Qt::DisplayRole && IsSecret(index.column())) {
      const QVariant value = QIdentityProxyModel::data(index, Qt::EditRole);
      return value.isNull() || value.toString().isEmpty() ? QVariant(QString()) : QVariant(QString(kMaskedText));
    }
    return QIdentityProxyModel::data(index, role);
  }

 private:
  // Asks the base class, past the headerData override above, which itself calls this method to
  // look up captions.
  QString FieldName(int column) const {
    return QIdentityProxyModel::headerData(column, Qt::Horizontal, TDataSetModel::kFieldNameRole).toString();
  }

  std::map<QString, QString> captions_;
  std::set<QString> secrets_;
  std::set<QString> checks_;
};

// Secret cells are edited in a masked line.
class TSecretDelegate final : public QStyledItemDelegate {
 public:
  TSecretDelegate(const TPrefsGridModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

  // The base class picks the editor for the value's type; only a line edit has an echo mode, so
  // any other kind of editor is returned as it came.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* line = qobject_cast<QLineEdit*>(editor); line != nullptr && model_.IsSecret(index.column())) {
      line->setEchoMode(QLineEdit::Password);
    }
    return editor;
  }

 private:
  // Held by reference and read when an editor is opened; AddGrid passes the proxy that the same
  // view shows.
  const TPrefsGridModel& model_;
};

}  // namespace

// What AddGrid made for one table. The table belongs to the store and the view to its tab, so only
// the dataset model is owned here.
struct TFormPrefs::TGrid {
  qlb::data::TQlbTable* Table = nullptr;
  QTableView* View = nullptr;
  // The model reads the table while the view lives.
  std::unique_ptr<TDataSetModel> Model;
};

// Ties a widget to a field of a table for LoadFieldEdits. One of Line and Box is set and the other
// is null. Field is kept as a bare pointer, so it must be a string that lives as long as the
// dialog, such as a literal.
struct TFormPrefs::TFieldEdit {
  qlb::data::TQlbTable* Table = nullptr;
  const char* Field = nullptr;
  QLineEdit* Line = nullptr;
  QCheckBox* Box = nullptr;
};

// Takes one to five plain digits, so "+5", "1.5" and "20 " are refused, and the number can't pass
// 99999. AutoDownloadInterval then has the last word: its result must be above zero.
bool MinutesAccepted(const QString& minutes) {
  if (minutes.isEmpty() || minutes.size() > 5) return false;
  for (const QChar c : minutes) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return AutoDownloadInterval(minutes.toStdString()) > 0;
}

// The tabs are made in the order of kPrefsTabs, and ShowTab later finds them by these captions.
// Tables should be open by now if their boolean columns are to get check boxes, since AddGrid
// reads the field types only once.
TFormPrefs::TFormPrefs(TMainWindowHost& main) : QDialog(main.Window()), main_(main) {
  setObjectName("FormPrefs");
  setWindowTitle("Preferences");
  auto* outer = new QVBoxLayout(this);
  PCl0 = new QTabWidget(this);
  PCl0->setObjectName("PCl0");
  outer->addWidget(PCl0);
  TMainStore& store = main_.Store();

  QWidget* tab = AddTab(kPrefsTabs[0]);
  auto* form = new QFormLayout;
  // Index 0 puts the form above the stretch and the button row that AddTab has already placed.
  static_cast<QVBoxLayout*>(tab->layout())->insertLayout(0, form);
  // Takes the member pointer by reference in order to fill it in. It also captures tab and form by
  // reference, so it must be called before tab is moved on to the next page.
  auto chooser = [&](QLineEdit*& line, const char* name, const QString& label, void (TFormPrefs::*choose)()) {
    line = new QLineEdit(tab);
    line->setObjectName(name);
    auto* row = new QHBoxLayout;
    row->addWidget(line, 1);
    auto* browse = new QPushButton("...", tab);
    browse->setFixedWidth(32);
    connect(browse, &QPushButton::clicked, this, choose);
    row->addWidget(browse);
    form->addRow(label, row);
  };
  chooser(cxShellComboBoxDBLocation, "cxShellComboBoxDBLocation", "Active database ", &TFormPrefs::ChooseDatabase);
  chooser(cxShellComboBoxBackupLocation, "cxShellComboBoxBackupLocation", "Database backup dir.",
          &TFormPrefs::ChooseBackupFolder);
  cxDBCheckBoxAutobackup = new QCheckBox("Auto-backup enabled", tab);
  connect(cxDBCheckBoxAutobackup, &QCheckBox::clicked, this, [this] { cxDBCheckBoxAutobackupClick(); });
  form->addRow(cxDBCheckBoxAutobackup);

  tab = AddTab(kPrefsTabs[1]);
  cxDBTextEditFrom = AddFieldEdit(tab, "From email address", store.QlbTableEmail2, "From", false);
  cxDBCheckBoxPlaintext = new QCheckBox("send messages as plain-text", tab);
  // Index 1 is just below the form that AddFieldEdit has put at index 0, so this line must come
  // after that call.
  static_cast<QVBoxLayout*>(tab->layout())->insertWidget(1, cxDBCheckBoxPlaintext);
  // Registered without a line edit, so that LoadFieldEdits fills the check box instead.
  fieldEdits_.push_back(std::make_unique<TFieldEdit>(TFieldEdit{&store.QlbTableEmail2, "Plaintext", nullptr,
                                                                cxDBCheckBoxPlaintext}));
  // The clicked signal comes from the user, not from setChecked, so LoadFieldEdits can fill the
  // box without putting the table into edit state. The change waits there until FormClose posts it
  // or Escape cancels it.
  connect(cxDBCheckBoxPlaintext, &QCheckBox::clicked, this, [this, &store](bool checked) {
    try {
      if (!store.QlbTableEmail2.Active()) return;
      if (!Editing(store.QlbTableEmail2)) store.QlbTableEmail2.Edit();
      store.QlbTableEmail2.FieldByName("Plaintext")->SetAsBoolean(checked);
    } catch (const std::exception& e) {
      main_.AppException(this, e);
    }
  });

  tab = AddTab(kPrefsTabs[2]);
  AddGrid(tab, store.QlbTableTriggers,
          {{"Status", "Change status to..."}, {"Template", "Template used"}, {"Active", "Active"}});

  tab = AddTab(kPrefsTabs[3]);
  AddGrid(tab, store.QlbTableTemplates,
          {{"TemplateName", "Template name"}, {"RecordId", "RecordId"}, {"TemplateAddress", "Template file address"}});
  // Three grids share this tab; each AddGrid call goes in below the one before and above the Help
  // and Close row.
  AddGrid(tab, store.QlbTableMethod, {{"PaymentMethod", "Payment method"}});
  AddGrid(tab, store.QlbTableStatus, {{"Status", "Status"}, {"RecordId", "RecordId"}});

  tab = AddTab(kPrefsTabs[4]);
  auto* download = new QVBoxLayout;
  static_cast<QVBoxLayout*>(tab->layout())->insertLayout(0, download);
  cxRadioButtonAllAccounts = new QRadioButton("Auto-download orders for all accounts", tab);
  cxRadioButtonSelectedAccount = new QRadioButton("Auto-download orders for selected account only", tab);
  cxCheckBoxAutoDownload = new QCheckBox("Auto-download enabled", tab);
  connect(cxCheckBoxAutoDownload, &QCheckBox::clicked, this, [this] { cxCheckBoxAutoDownloadClick(); });
  cxComboBoxMinutes = new QComboBox(tab);
  cxComboBoxMinutes->setObjectName("cxComboBoxMinutes");
  // Editable, so any text can be typed besides the listed values; FormClose checks it with
  // MinutesAccepted.
  cxComboBoxMinutes->setEditable(true);
  cxComboBoxMinutes->addItems({"20", "30", "40", "50", "60"});
  auto* minutesRow = new QHBoxLayout;
  minutesRow->addWidget(cxComboBoxMinutes);
  minutesRow->addWidget(new QLabel("minutes", tab), 1);
  for (QWidget* widget : std::initializer_list<QWidget*>{cxRadioButtonAllAccounts, cxRadioButtonSelectedAccount,
                                                          cxCheckBoxAutoDownload}) {
    download->addWidget(widget);
  }
  download->addLayout(minutesRow);

  tab = AddTab(kPrefsTabs[5]);
  QTableView* users = AddGrid(tab, store.QlbTableUsers,
                              {{"Username", "Username"}, {"Website", "Site description"}, {"Pass", "Login password"},
                               {"Secure", "Payment password"}});
  users->setObjectName("cxGridUsers");

  tab = AddTab(kPrefsTabs[6]);
  cxDBTextEditProxyUser = AddFieldEdit(tab, "User", store.QlbTableProxy, "User", false);
  cxDBTextEditProxyPass = AddFieldEdit(tab, "Password", store.QlbTableProxy, "Pass", true);
  cxDBTextEditProxyServer = AddFieldEdit(tab, "Server", store.QlbTableProxy, "Server", false);
  cxDBTextEditProxyPort = AddFieldEdit(tab, "Port", store.QlbTableProxy, "Port", false);

  // FormCreate: the main window's settings, once.
  cxShellComboBoxDBLocation->setText(AnsiToQString(main_.DatabaseFile));
  cxShellComboBoxBackupLocation->setText(AnsiToQString(main_.BackupFolder));
  // Setting these boxes in code does not emit clicked, so the handlers that write back to the main
  // window don't run here.
  cxDBCheckBoxAutobackup->setChecked(main_.AutoBackup);
  cxCheckBoxAutoDownload->setChecked(main_.AutoDownload);
  cxRadioButtonAllAccounts->setChecked(main_.DownloadAllAccounts);
  cxRadioButtonSelectedAccount->setChecked(!main_.DownloadAllAccounts);
  cxComboBoxMinutes->setCurrentText(AnsiToQString(main_.AutoDownloadMinutes));
  resize(700, std::max(420, minimumSizeHint().height()));
}

// Defined here, where TGrid and TFieldEdit are complete types, because the unique_ptr lists must
// be able to delete them.
TFormPrefs::~TFormPrefs() = default;

// Leaves the page's layout as a stretch followed by the button row. AddGrid and the constructor
// count on this: the button row stays last, and content goes in before it.
QWidget* TFormPrefs::AddTab(const char* caption) {
  auto* page = new QWidget(PCl0);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* help = new QPushButton("Help", page);
  auto* close = new QPushButton("Close", page);
  connect(help, &QPushButton::clicked, this, [this] {
    // Qt does not support exceptions leaving a slot, so this handler, like the others that may
    // throw, catches them and hands them to AppException.
    try {
      main_.BarButtonHelpClick();
    } catch (const std::exception& e) {
      main_.AppException(this, e);
    }
  });
  // Close saves: reject() ends in the virtual done(), which runs FormClose. Only Escape drops the
  // changes.
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(help);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  PCl0->addTab(page, caption);
  return page;
}

// Data goes from the table through TDataSetModel and TPrefsGridModel to the view. The table is
// kept by address, so it must outlive the dialog's use of it.
QTableView* TFormPrefs::AddGrid(QWidget* tab, qlb::data::TQlbTable& table,
                                std::vector<std::pair<const char*, const char*>> captions) {
  auto grid = std::make_unique<TGrid>();
  grid->Table = &table;
  grid->Model = std::make_unique<TDataSetModel>(table);
  std::map<QString, QString> names;
  std::set<QString> secrets;
  for (const auto& [field, caption] : captions) names[field] = caption;
  // The users table is recognized by its address; its two password columns are the ones masked
  // here.
  if (&table == &main_.Store().QlbTableUsers) secrets = {"Pass", "Secure"};
  std::set<QString> checks;
  // Field types can be read only from an open table; for a closed one the loop ends at once and no
  // column is added.
  for (int32_t i = 0; table.Active() && i < table.FieldCount(); ++i) {
    const qlb::data::TField* field = table.Fields()[i];
    if (field->DataType() == qlb::data::ftBoolean) checks.insert(AnsiToQString(field->FieldName()));
  }
  // Gets a box whatever the field's type, and also when the table is closed.
  if (&table == &main_.Store().QlbTableTriggers) checks.insert("Active");
  auto* shown = new TPrefsGridModel(std::move(names), std::move(secrets), std::move(checks), tab);
  shown->setSourceModel(grid->Model.get());
  grid->View = new QTableView(tab);
  grid->View->setModel(shown);
  // The delegate gets the proxy and not the dataset model, since it is the proxy that knows which
  // columns are secret.
  grid->View->setItemDelegate(new TSecretDelegate(*shown, grid->View));
  grid->View->horizontalHeader()->setStretchLastSection(true);
  // Captions are read whole: each column starts as wide as its caption and values.
  grid->View->resizeColumnsToContents();
  // A tab of several lists still shows a few rows of each.
  constexpr int kRowsShown = 4;
  // Header, four rows and both frame edges, with two pixels to spare.
  grid->View->setMinimumHeight(grid->View->horizontalHeader()->sizeHint().height() +
                               kRowsShown * grid->View->verticalHeader()->defaultSectionSize() +
                               2 * grid->View->frameWidth() + 2);
  auto* layout = static_cast<QVBoxLayout*>(tab->layout());
  // Grids take the tab's height.
  if (layout->itemAt(layout->count() - 2)->spacerItem() != nullptr) {
    // On a new tab the layout is stretch, buttons: count 2, so item 0 is the stretch and is
    // removed. For a second grid it is view, Add/Delete row, buttons: count 3, item 1 is no spacer
    // and stays. takeAt hands over ownership, so the unique_ptr deletes the item.
    std::unique_ptr<QLayoutItem> spacer(layout->takeAt(layout->count() - 2));
  }
  layout->insertWidget(layout->count() - 1, grid->View, 1);
  // The Insert and Ctrl+Delete keys, as buttons for those who don't know them.
  auto* buttons = new QHBoxLayout;
  auto* add = new QPushButton("Add", tab);
  add->setToolTip("Add a row (Insert)");
  add->setObjectName(AnsiToQString("Add" + table.TableName()));
  auto* remove = new QPushButton("Delete", tab);
  remove->setObjectName(AnsiToQString("Delete" + table.TableName()));
  remove->setToolTip("Delete the current row (Ctrl+Delete)");
  buttons->addWidget(add);
  buttons->addWidget(remove);
  buttons->addStretch(1);
  layout->insertLayout(layout->count() - 1, buttons);
  // The lambdas keep this plain pointer. It stays valid after the move into grids_, because the
  // list holds unique_ptrs and the TGrid itself does not move when the list grows.
  TGrid* added = grid.get();
  connect(add, &QPushButton::clicked, this, [this, added] { AppendRow(*added); });
  connect(remove, &QPushButton::clicked, this, [this, added] { DeleteRow(*added); });
  connect(grid->Model.get(), &TDataSetModel::EditRefused, this,
          [this](int, const QString& message) { main_.SetStatusText(message); });
  // Brings the view's key presses to eventFilter, which handles Insert and Ctrl+Delete.
  grid->View->installEventFilter(this);
  QTableView* view = grid->View;
  grids_.push_back(std::move(grid));
  return view;
}

QLineEdit* TFormPrefs::AddFieldEdit(QWidget* tab, const QString& label, qlb::data::TQlbTable& table,
                                    const char* field, bool secret) {
  auto* layout = static_cast<QVBoxLayout*>(tab->layout());
  // The first call on a tab finds the stretch at index 0, gets null and makes a form there. Later
  // calls find that form and add to it, so the four proxy fields line up in one.
  auto* form = qobject_cast<QFormLayout*>(layout->itemAt(0) ? layout->itemAt(0)->layout() : nullptr);
  if (form == nullptr) {
    form = new QFormLayout;
    layout->insertLayout(0, form);
  }
  auto* line = new QLineEdit(tab);
  if (secret) line->setEchoMode(QLineEdit::Password);
  form->addRow(label, line);
  fieldEdits_.push_back(std::make_unique<TFieldEdit>(TFieldEdit{&table, field, line, nullptr}));
  // textEdited reports typing but not setText, so filling the line from the table does not start
  // an edit. Each keystroke writes to the pending record, and the first one opens the edit.
  connect(line, &QLineEdit::textEdited, this, [this, &table, field](const QString& text) {
    try {
      if (!table.Active()) return;
      if (!Editing(table)) table.Edit();
      qlb::data::TField* target = table.FieldByName(field);
      // An emptied line stores null, not an empty string; LoadFieldEdits shows null as an empty
      // line again.
      if (text.isEmpty()) {
        target->Clear();
      } else {
        target->SetAsString(QStringToAnsi(text));
      }
    } catch (const std::exception& e) {
      main_.AppException(this, e);
    }
  });
  return line;
}

// Reads the current record of each table. A closed or empty table, a field not found or a null
// value gives an empty line or a cleared box, so nothing from an earlier record is left standing.
void TFormPrefs::LoadFieldEdits() {
  for (const auto& edit : fieldEdits_) {
    const bool has = edit->Table->Active() && !edit->Table->IsEmpty();
    qlb::data::TField* field = has ? edit->Table->FindField(edit->Field) : nullptr;
    if (edit->Line != nullptr) {
      edit->Line->setText(field != nullptr && !field->IsNull() ? AnsiToQString(field->AsString()) : QString());
    } else if (edit->Box != nullptr) {
      edit->Box->setChecked(field != nullptr && !field->IsNull() && field->AsBoolean());
    }
  }
}

void TFormPrefs::showEvent(QShowEvent* event) {
  // The two check boxes write to the main window as soon as they are clicked, so the values to go
  // back to on Escape must be noted before the user can touch them.
  shownAutoBackup_ = main_.AutoBackup;
  shownAutoDownload_ = main_.AutoDownload;
  try {
    LoadFieldEdits();
  } catch (const std::exception& e) {
    main_.AppException(this, e);
  }
  QDialog::showEvent(event);
}

// The caption must match exactly; if no tab has it, the current one stays. The field edits are
// refilled here too, since showEvent does not come again for a dialog that is already visible.
void TFormPrefs::ShowTab(const QString& caption) {
  for (int i = 0; i < PCl0->count(); ++i) {
    if (PCl0->tabText(i) == caption) PCl0->setCurrentIndex(i);
  }
  try {
    LoadFieldEdits();
  } catch (const std::exception& e) {
    main_.AppException(this, e);
  }
}

// Gives null for a table that has no grid here, such as the email and proxy tables, which are
// shown in field edits.
QTableView* TFormPrefs::Grid(const qlb::data::TDataSet& table) const {
  for (const auto& grid : grids_) {
    if (grid->Table == &table) return grid->View;
  }
  return nullptr;
}

bool TFormPrefs::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  for (const auto& grid : grids_) {
    if (grid->View != watched) continue;
    // Modifiers are compared exactly, so Shift+Insert, for one, goes on to the view. Returning
    // true keeps a handled key from the view.
    if (key->key() == Qt::Key_Insert && key->modifiers() == Qt::NoModifier) {
      AppendRow(*grid);
      return true;
    }
    if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::ControlModifier) {
      DeleteRow(*grid);
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Posts the new row empty at once, then opens its first cell for editing. As it is already posted,
// Escape in the dialog does not take it away again.
void TFormPrefs::AppendRow(TGrid& grid) {
  try {
    grid.Table->Append();
    grid.Table->Post();
  } catch (const std::exception& e) {
    // A failed Post can leave the table in insert state; cancelling drops the half-made row, so
    // FormClose doesn't try to post it again.
    if (Editing(*grid.Table)) grid.Table->Cancel();
    main_.AppException(this, e);
    return;
  }
  QAbstractItemModel* shown = grid.View->model();
  // The last row shown is taken to be the new one.
  const QModelIndex last = shown->index(shown->rowCount() - 1, 0);
  grid.View->setCurrentIndex(last);
  grid.View->edit(last);
}

// Asks first, then walks the table to the record behind the selected row, since the grid's
// selection is a row number and Delete works on the current record.
void TFormPrefs::DeleteRow(TGrid& grid) {
  const QModelIndex current = grid.View->currentIndex();
  if (!current.isValid()) return;
  if (MessageBoxes().Show(this, TMsgKind::Confirmation, "Confirm", kDeleteRecord, TMsgButtons::OkCancel) !=
      TMsgAnswer::Ok) {
    return;
  }
  try {
    grid.Table->First();
    const int row = grid.Model->DataSetRow(current.row());
    // Deletes only if the whole distance was covered: for row 3, MoveBy must return 3. If it gets
    // only 2 records on, nothing is deleted, rather than a wrong record. The Eof check covers row
    // 0 of a table that has become empty, where MoveBy(0) also matches.
    if (grid.Table->MoveBy(row) == row && !grid.Table->Eof()) grid.Table->Delete();
  } catch (const std::exception& e) {
    main_.AppException(this, e);
  }
}

// Takes effect at once and keeps the main window's command in step, if there is one; Escape undoes
// both from shownAutoBackup_.
void TFormPrefs::cxDBCheckBoxAutobackupClick() {
  main_.AutoBackup = cxDBCheckBoxAutobackup->isChecked();
  if (QAction* button = main_.Command("Auto backup DB")) button->setChecked(main_.AutoBackup);
}

void TFormPrefs::cxCheckBoxAutoDownloadClick() { main_.AutoDownload = cxCheckBoxAutoDownload->isChecked(); }

// Only fills in the line. The choice is checked and applied when the dialog closes, by
// cxButtonLocationsClick.
void TFormPrefs::ChooseDatabase() {
  QFileDialog dialog(this, "Active database", cxShellComboBoxDBLocation->text());
  dialog.setObjectName("DatabaseChooser");
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  if (ModalWindows().ShowModal(dialog) == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
    cxShellComboBoxDBLocation->setText(dialog.selectedFiles().first());
  }
}

void TFormPrefs::ChooseBackupFolder() {
  QFileDialog dialog(this, "Database backup dir.", cxShellComboBoxBackupLocation->text());
  dialog.setObjectName("BackupChooser");
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  if (ModalWindows().ShowModal(dialog) == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
    cxShellComboBoxBackupLocation->setText(dialog.selectedFiles().first());
  }
}

// Called by FormClose at each close that passes the minutes check, whether the paths were changed
// or not. All checks come before the first assignment, so a refusal leaves both the database and
// the backup folder of the main window as they were.
void TFormPrefs::cxButtonLocationsClick() {
  const std::string database = QStringToAnsi(cxShellComboBoxDBLocation->text());
  const std::string backup = QStringToAnsi(cxShellComboBoxBackupLocation->text());
  const fs::path databasePath = AnsiToPath(database);
  const fs::path backupPath = AnsiToPath(backup);
  // The backup writes <folder>/Kestrix.qlbd: that file must not be the store.
  if (SamePlace(backupPath, databasePath) || SamePlace(backupPath / "Kestrix.qlbd", databasePath)) {
    MessageBoxes().Show(this, TMsgKind::Warning, "Warning", kBackupSameAsDatabase, TMsgButtons::Ok);
    return;
  }
  std::error_code error;
  // The error code overload doesn't throw; a path that can't be examined counts as no database,
  // and the line goes back to the one in use.
  if (!fs::is_regular_file(databasePath, error)) {
    MessageBoxes().Show(this, TMsgKind::Warning, "Warning", kNoDatabaseThere, TMsgButtons::Ok);
    cxShellComboBoxDBLocation->setText(AnsiToQString(main_.DatabaseFile));
    return;
  }
  // An empty string means the lock was obtained, any other is the reason to show. This must come
  // before DatabaseFile changes, so that a refused store is never switched to.
  if (const std::string refusal = main_.LockStore(databasePath); !refusal.empty()) {
    MessageBoxes().Show(this, TMsgKind::Warning, "Warning", AnsiToQString(refusal), TMsgButtons::Ok);
    cxShellComboBoxDBLocation->setText(AnsiToQString(main_.DatabaseFile));
    return;
  }
  main_.DatabaseFile = database;
  main_.Store().SetDatabaseFile(databasePath.string());
  main_.ResetDB();
  main_.SetStatusText("Your preferences have been saved.");
  main_.BackupFolder = backup;
  main_.SetStatusText("Your preferences have been saved ");
}

// Returns false only when the minutes are refused, and that check comes first, so nothing has been
// posted or saved when the dialog stays open.
bool TFormPrefs::FormClose() {
  const QString minutes = cxComboBoxMinutes->currentText().trimmed();
  if (!MinutesAccepted(minutes)) {
    MessageBoxes().Show(this, TMsgKind::Warning, "Warning", kMinutesRefused, TMsgButtons::Ok);
    return false;
  }
  TMainStore& store = main_.Store();
  // Without a connection there is nothing to post, but the settings below are still taken over and
  // saved.
  if (store.QlbDatabase1.Connected()) {
    qlb::data::TQlbTable* const tables[] = {&store.QlbTableEmail2,     &store.QlbTableTriggers, &store.QlbTableMethod,
                                            &store.QlbTableStatus,     &store.QlbTableTemplates, &store.QlbTableUsers,
                                            &store.QlbTableProxy};
    const char* tag = ": prefs close";
    for (qlb::data::TQlbTable* table : tables) {
      // Only what was edited: an edit of a table without rows would add an
      // empty one.
      try {
        // Each table has its own try, so one that refuses its record is logged and the others are
        // still posted.
        if (Editing(*table)) table->Post();
      } catch (const std::exception& e) {
        main_.Log(DateTimeToText(Clock().Now()) + tag + e.what(), kErrorLogName);
      }
      tag = ": prefs close ";
    }
  }
  // Comes after the posts, because it may reset the database these tables belong to.
  cxButtonLocationsClick();
  main_.DownloadAllAccounts = cxRadioButtonAllAccounts->isChecked();
  main_.AutoDownload = cxCheckBoxAutoDownload->isChecked();
  main_.ReservedMinutes = "20";
  // Set before ApplyDownloadMinutes, and SaveConfig comes last, so that the new values are in
  // place when each of them runs.
  main_.AutoDownloadMinutes = minutes.toStdString();
  main_.ApplyDownloadMinutes();
  if (store.QlbTableEmail.Active()) store.QlbTableEmail.First();
  main_.SaveConfig();
  return true;
}

void TFormPrefs::keyPressEvent(QKeyEvent* event) {
  // Only a plain Escape is handled here. Left to QDialog it would call reject() and so done(),
  // which saves.
  if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
    QDialog::keyPressEvent(event);
    return;
  }
  TMainStore& store = main_.Store();
  if (store.QlbDatabase1.Connected()) {
    for (qlb::data::TQlbTable* table : {&store.QlbTableEmail2, &store.QlbTableTriggers, &store.QlbTableMethod,
                                         &store.QlbTableStatus, &store.QlbTableTemplates, &store.QlbTableUsers,
                                         &store.QlbTableProxy}) {
      try {
        // Drops the pending record only; rows already posted or deleted through the grid stay that
        // way.
        if (Editing(*table)) table->Cancel();
      } catch (const std::exception& e) {
        main_.AppException(this, e);
      }
    }
  }
  main_.AutoBackup = shownAutoBackup_;
  if (QAction* button = main_.Command("Auto backup DB")) button->setChecked(shownAutoBackup_);
  main_.AutoDownload = shownAutoDownload_;
  main_.SetStatusText("The preferences were closed without saving the changes.");
  // The qualified call goes past the override below, so FormClose doesn't run and nothing is
  // posted or saved.
  QDialog::done(QDialog::Rejected);
}

void TFormPrefs::done(int result) {
  // FormClose can show message boxes, which run their own event loop; a second close request
  // arriving meanwhile is ignored instead of starting FormClose again.
  if (closing_) return;
  closing_ = true;
  // Stays true if FormClose throws, so an error is reported but doesn't keep the dialog open; only
  // refused minutes do.
  bool closed = true;
  try {
    closed = FormClose();
  } catch (const std::exception& e) {
    main_.AppException(this, e);
  }
  closing_ = false;
  if (closed) QDialog::done(result);
}

}  // namespace kestrix
