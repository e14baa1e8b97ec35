// The order views: the orders grid with its filter and row styles, the lines
// of the focused order, the rules that keep orders and lines consistent, the
// status triggers and the switch to the archive.
#include "app/FormMain.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QDate>
#include <QDateTime>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QKeyEvent>
#include <QMenu>
#include <QPalette>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/platform/CodePage.h"
#include "app/platform/DataSetModel.h"
#include "app/platform/FilterBox.h"
#include "app/platform/FilterBuilder.h"
#include "app/platform/GridLayout.h"
#include "app/platform/GroupByBox.h"
#include "app/platform/GroupingProxy.h"
#include "app/platform/LookupDelegate.h"
#include "app/platform/Seams.h"

namespace kestrix {

using qlb::data::TDataSet;

namespace {

// The orders grid: a tree so that it can show groups. The user's first step
// into a cell is reported before the editor opens, since that report may
// post the row and reset the model under it.
class TOrdersTreeView : public QTreeView {
 public:
  using QTreeView::QTreeView;
  // False keeps the editor closed.
  std::function<bool(const QModelIndex& index)> OnEditing;
  std::function<void()> OnDelete;
  std::function<void()> OnWidthChanged;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTreeView::resizeEvent(event);
    if (OnWidthChanged && event->size().width() != event->oldSize().width()) OnWidthChanged();
  }

  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override {
    const bool starts = index.isValid() && state() != EditingState && (index.flags() & Qt::ItemIsEditable) &&
                        (trigger == AllEditTriggers || (editTriggers() & trigger) != 0);
    if (!starts || !OnEditing) return QTreeView::edit(index, trigger, event);
    auto* proxy = dynamic_cast<TGroupingProxy*>(model());
    const int sourceRow = proxy != nullptr ? proxy->SourceRow(index) : index.row();
    const int column = index.column();
    if (!OnEditing(index)) return false;
    const QModelIndex again = proxy != nullptr ? proxy->FromSourceRow(sourceRow, column) : index;
    if (!again.isValid()) return false;
    if (currentIndex() != again) setCurrentIndex(again);
    return QTreeView::edit(again, trigger, event);
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Delete && (event->modifiers() & Qt::ControlModifier) != 0 && OnDelete) {
      OnDelete();
      return;
    }
    QTreeView::keyPressEvent(event);
  }
};

constexpr const char* kTriggerTag = " method: QlbqueryOrdersAfterPost";

// The orders grid's cell editors: the Status cell is a drop-down of the
// Status table's values that reports every change the user makes in it,
// before the pick is written.
class TOrdersDelegate : public TLookupDelegate {
 public:
  TOrdersDelegate(qlb::data::TDataSet& statusTable, std::function<void()> changed, QObject* parent)
      : TLookupDelegate(statusTable, "Status", parent), changed_(std::move(changed)) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!IsStatus(index)) return QStyledItemDelegate::createEditor(parent, option, index);
    QWidget* editor = TLookupDelegate::createEditor(parent, option, index);
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
      connect(combo, &QComboBox::currentIndexChanged, combo, [this] { changed_(); });
    }
    return editor;
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    if (!IsStatus(index)) return QStyledItemDelegate::setEditorData(editor, index);
    // Showing the row's value is not the user's change.
    const QSignalBlocker blocker(editor);
    TLookupDelegate::setEditorData(editor, index);
  }

  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    if (!IsStatus(index)) return QStyledItemDelegate::setModelData(editor, model, index);
    TLookupDelegate::setModelData(editor, model, index);
  }

 private:
  static bool IsStatus(const QModelIndex& index) {
    const QVariant name = index.model()->headerData(index.column(), Qt::Horizontal, TDataSetModel::kFieldNameRole);
    return name.toString().compare("Status", Qt::CaseInsensitive) == 0;
  }

  std::function<void()> changed_;
};

// The nine columns of the default view, in their order.
const char* const kDefaultColumns[] = {"ShopperID", "Username", "Invoice_date", "Invoice_name", "Invoice_email",
                                       "Payment_method", "Total", "Selected", "Status"};

// Order of the rewrites as the grid's filter texts need them.
const std::pair<std::string_view, std::string_view> kFilterRewrites[] = {
    {"Invoice_date = ", "Invoice_date = Date"}, {"Invoice_date <= ", "Invoice_date <= Date"},
    {"Invoice_date >= ", "Invoice_date >=Date"}, {"Invoice_date > ", "Invoice_date > Date"},
    {"Invoice_date < ", "Invoice_date < Date"},  {"Invoice_date <> ", "Invoice_date <>Date"},
    {"Invoice_time = ", "Invoice_time = TIME"}, {"Invoice_time <= ", "Invoice_time <= TIME"},
    {"Invoice_time >= ", "Invoice_time >=TIME"}, {"Invoice_time > ", "Invoice_time > TIME"},
    {"Invoice_time < ", "Invoice_time < TIME"},  {"Invoice_time <> ", "Invoice_time <>TIME"},
};

std::optional<TDataSetModel::TRowStyle> OrderRowStyle(const TDataSetModel::TRowValue& value) {
  const bool isNew = value("New").toBool();
  const bool unpaid = value("Status").toString() == "Unpaid";
  const QPalette palette;
  if (isNew && !unpaid) {
    return TDataSetModel::TRowStyle{"Verdana", true, palette.color(QPalette::WindowText),
                                    palette.color(QPalette::Window)};
  }
  if (isNew) return TDataSetModel::TRowStyle{"Verdana", true, QColor(Qt::red), QColor(Qt::white)};
  if (unpaid) return TDataSetModel::TRowStyle{"Verdana", false, QColor(Qt::red), QColor(Qt::white)};
  return std::nullopt;
}

// The fonts the orders grid draws its rows in: its own and each row style's.
std::vector<QFont> OrderRowFonts(const QFont& gridFont) {
  std::vector<QFont> fonts{gridFont};
  for (const bool isNew : {false, true}) {
    for (const char* status : {"", "Unpaid"}) {
      const std::optional<TDataSetModel::TRowStyle> style = OrderRowStyle([&](std::string_view field) -> QVariant {
        if (field == "New") return isNew;
        if (field == "Status") return QString(status);
        return {};
      });
      const QVariant font = style ? TDataSetModel::StyleFont(*style) : QVariant();
      if (font.isValid()) fonts.push_back(qvariant_cast<QFont>(font).resolve(gridFont));
    }
  }
  return fonts;
}

// What a column that can be cut keeps at least, in average characters: a
// status, a payment method, the start of a name.
constexpr int kCutColumnChars = 12;

// A view makes a selection model for each model it is given and leaves the
// old one to its owner.
void SetViewModel(QAbstractItemView& view, QAbstractItemModel* model) {
  QItemSelectionModel* old = view.selectionModel();
  view.setModel(model);
  if (old != nullptr) old->deleteLater();
}

}  // namespace

struct TFormMain::TOrderViews {
  std::unique_ptr<TDataSetModel> Orders;
  std::unique_ptr<TGroupingProxy> Proxy;
  std::unique_ptr<TDataSetModel> Items;
  // Set once the orders columns were arranged from the layout or the defaults.
  bool ColumnsArranged = false;
  // What each column asked when the program last measured its texts, and
  // the widths it gave them; the user's own widths differ from these.
  std::vector<TColumnRoom> ColumnWishes;
  std::vector<int> FittedWidths;
  // The conditions the user picked from the grid's cells.
  TFilterBuilder Filter;
};

void TFormMain::TOrderViewsDeleter::operator()(TOrderViews* views) const { std::default_delete<TOrderViews>()(views); }

// ---------------------------------------------------------------------------
// Grids

void TFormMain::BuildGrids() {
  auto* ordersPage = new QWidget(ordersLevels_);
  auto* layout = new QVBoxLayout(ordersPage);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  groupByBox_ = new TGroupByBox(ordersPage);
  groupByBox_->setObjectName("cxGridOrders2GroupByBox");
  groupByBox_->hide();
  auto* ordersTree = new TOrdersTreeView(ordersPage);
  cxGridOrders2_ = ordersTree;
  cxGridOrders2_->setObjectName(kLayoutOrdersGrid);
  cxGridOrders2_->setRootIsDecorated(false);
  cxGridOrders2_->setUniformRowHeights(true);
  // Unsorted until the user clicks a header: a sort reads its column over
  // all rows.
  cxGridOrders2_->header()->setSortIndicator(-1, Qt::AscendingOrder);
  cxGridOrders2_->header()->setSortIndicatorClearable(true);
  cxGridOrders2_->setSortingEnabled(true);
  cxGridOrders2_->setAlternatingRowColors(false);
  cxGridOrders2_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                  QAbstractItemView::AnyKeyPressed);
  cxGridOrders2_->header()->setSectionsMovable(false);
  cxGridOrders2_->header()->setContextMenuPolicy(Qt::CustomContextMenu);
  filterBox_ = new TFilterBox(ordersPage);
  filterBox_->setObjectName("cxGridOrders2FilterBox");
  layout->addWidget(groupByBox_);
  layout->addWidget(cxGridOrders2_, 1);
  layout->addWidget(filterBox_);
  connect(filterBox_, &TFilterBox::ClearRequested, this, [this] { SetOrdersGridFilter(QString()); });
  cxGridOrders2_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(cxGridOrders2_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex cell = cxGridOrders2_->indexAt(at);
    const QString field = cell.isValid() ? cell.model()
                                               ->headerData(cell.column(), Qt::Horizontal, TDataSetModel::kFieldNameRole)
                                               .toString()
                                         : QString();
    if (field.isEmpty() || views_->Proxy->SourceRow(cell) < 0) return;
    QMenu menu(cxGridOrders2_);
    const QString value = cell.data(Qt::DisplayRole).toString();
    const std::pair<const char*, TFilterOperator> kinds[] = {{"=", TFilterOperator::Equal},
                                                             {"<>", TFilterOperator::NotEqual},
                                                             {"<", TFilterOperator::Less},
                                                             {">", TFilterOperator::Greater}};
    std::vector<std::pair<QAction*, TFilterOperator>> actions;
    for (const auto& [text, op] : kinds) {
      actions.emplace_back(menu.addAction(QString("Filter: %1 %2 %3").arg(field, text, value)), op);
    }
    QAction* clear = menu.addAction("Clear filter");
    clear->setEnabled(!gridFilter_.isEmpty());
    QAction* chosen = menu.exec(cxGridOrders2_->viewport()->mapToGlobal(at));
    if (chosen == nullptr) return;
    if (chosen == clear) return SetOrdersGridFilter(QString());
    for (const auto& [action, op] : actions) {
      if (action == chosen) FilterOrdersByCell(cell, op);
    }
  });
  ordersLevels_->addTab(ordersPage, "Orders");
  cxGridItems_ = new QTableView(cxSplitter2_);
  cxGridItems_->setObjectName("cxGridItems");
  cxGridItems_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  cxGridItems_->horizontalHeader()->setSortIndicatorClearable(true);
  cxGridItems_->setSortingEnabled(true);

  cxGridOrders2_->setItemDelegate(new TOrdersDelegate(
      Store().QlbTableStatus, [this] { cxGridOrdersDBTableView2StatusPropertiesChange(); }, cxGridOrders2_));
  // The grid's own handlers: what they raise goes to the application's
  // handler here, never through the view's event code.
  ordersTree->OnEditing = [this](const QModelIndex& index) {
    const int row = views_->Proxy->SourceRow(index);
    try {
      if (row >= 0) cxGridOrdersDBTableView2Editing(row);
      return true;
    } catch (const std::exception& e) {
      AppException(cxGridOrders2_, e);
      return false;
    }
  };
  // The sort arrow takes room from its column's title.
  connect(cxGridOrders2_->header(), &QHeaderView::sortIndicatorChanged, this, [this] {
    if (!fitColumnsOnShow_ && ColumnWidthsFitted()) FitDefaultColumnWidths();
  });
  // A merchant who widens the window gives the room to the columns, as
  // long as their widths are the program's.
  ordersTree->OnWidthChanged = [this] {
    if (!fitColumnsOnShow_ && ColumnWidthsFitted()) ShareColumnWidths();
  };
  ordersTree->OnDelete = [this] {
    try {
      DeleteFocusedOrder();
    } catch (const std::exception& e) {
      AppException(cxGridOrders2_, e);
    }
  };
  connect(cxGridOrders2_->header(), &QHeaderView::customContextMenuRequested, this, [this](const QPoint& at) {
    if (!groupingEnabled_) return;
    const int column = cxGridOrders2_->header()->logicalIndexAt(at);
    const QString field =
        views_->Orders->headerData(column, Qt::Horizontal, TDataSetModel::kFieldNameRole).toString();
    QMenu menu(cxGridOrders2_);
    QAction* group = field.isEmpty() ? nullptr : menu.addAction("Group by " + field);
    QAction* none = menu.addAction("No grouping");
    QAction* chosen = menu.exec(cxGridOrders2_->header()->mapToGlobal(at));
    if (chosen != nullptr && chosen == group) {
      GroupOrdersBy(field);
    } else if (chosen != nullptr && chosen == none) {
      GroupOrdersBy({});
    }
  });
  connect(groupByBox_, &TGroupByBox::UngroupRequested, this, [this] { GroupOrdersBy({}); });

  TMainStore& store = Store();
  for (qlb::data::TQlbTable* items : {&store.QlbTableItems, &store.QlbTableItemsArchive}) {
    items->SetMasterSource(&store.DataSourceOrders);
    items->SetMasterFields("ShopperID");
  }
  store.QlbQueryOrders.AfterPost = [this](TDataSet&) { QlbQueryOrdersAfterPost(); };
  store.QlbQueryOrders.BeforeDelete = [this](TDataSet& dataSet) { QlbQueryOrdersBeforeDelete(dataSet); };
  store.QlbQueryOrders.AfterDelete = [this](TDataSet&) { QlbQueryOrdersAfterDelete(); };
  store.QlbQueryOrders2.BeforeDelete = [this](TDataSet& dataSet) { QlbQueryOrdersBeforeDelete(dataSet); };
  store.QlbQueryOrders2.AfterDelete = [this](TDataSet&) { DeleteLinesOf("Items", deletingOrder_); };
  store.QlbTableOrdersArchive.BeforeDelete = [this](TDataSet&) { QlbTableOrdersArchiveBeforeDelete(); };
  store.QlbTableOrdersArchive.AfterDelete = [this](TDataSet&) { QlbTableOrdersArchiveAfterDelete(); };
  store.QlbTableItems.BeforePost = [this](TDataSet&) { QlbTableItemsBeforePost(); };
  LinkGrids();
}

void TFormMain::LinkGrids() {
  // The other view's orders have the same columns: the user's arrangement
  // carries over through the layout store.
  SaveViewLayout();
  const bool fitted = ColumnWidthsFitted();
  SetViewModel(*cxGridOrders2_, nullptr);
  SetViewModel(*cxGridItems_, nullptr);
  std::unique_ptr<TOrderViews, TOrderViewsDeleter> views(new TOrderViews);
  if (views_ != nullptr) views->Filter = views_->Filter;
  views_.reset();
  views->Orders = std::make_unique<TDataSetModel>(OrdersDataSet());
  views->Orders->SetRowStyler(OrderRowStyle);
  views->Proxy = std::make_unique<TGroupingProxy>(*views->Orders);
  views->Items = std::make_unique<TDataSetModel>(ItemsDataSet());
  views_ = std::move(views);
  SetViewModel(*cxGridOrders2_, views_->Proxy.get());
  views_->Proxy->AttachView(cxGridOrders2_);
  SetViewModel(*cxGridItems_, views_->Items.get());
  connect(cxGridOrders2_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { FocusedOrderChanged(); });
  groupByBox_->SetGroupCaption({});
  GridsReopened();
  // Widths the program chose fit the other view's orders in turn.
  if (fitted && !fitColumnsOnShow_) FitDefaultColumnWidths();
}

void TFormMain::GridsReopened() {
  if (views_ == nullptr) return;
  TDataSetModel& items = *views_->Items;
  for (const char* hidden : {"ShopperID", "Invoice_date"}) items.SetColumnVisible(hidden, false);
  TDataSetModel& orders = *views_->Orders;
  if (orders.DataSet().FieldCount() == 0) return;
  if (views_->ColumnsArranged) {
    // Orders that came in meet widths the program chose, not the user:
    // they are chosen again for them.
    if (!fitColumnsOnShow_ && ColumnWidthsFitted()) FitDefaultColumnWidths();
    return;
  }
  views_->ColumnsArranged = true;
  SetDefaultColumns();
  RestoreColumnLayout(orders, *cxGridOrders2_->header(), kLayoutOrdersGridView, cxPropertiesStore1_);
  // Widths the user kept stand; the defaults are fitted again to the grid
  // as it first shows.
  fitColumnsOnShow_ =
      !cxPropertiesStore1_.Value(std::string(kLayoutOrdersGridView) + "ShopperID", "Width").has_value();
}

void TFormMain::FocusShownOrder() {
  if (views_ == nullptr || cxGridOrders2_->currentIndex().isValid()) return;
  TDataSet& orders = views_->Orders->DataSet();
  if (!orders.Active() || orders.IsEmpty()) return;
  const int shown = orders.IsSequenced() ? orders.RecNo() - 1 : 0;
  const int rows = views_->Orders->rowCount(QModelIndex());
  for (int row = 0; row < rows; ++row) {
    if (views_->Orders->DataSetRow(row) != shown) continue;
    const QModelIndex index = views_->Proxy->FromSourceRow(row);
    if (index.isValid()) cxGridOrders2_->setCurrentIndex(index);
    return;
  }
}

std::optional<int32_t> TFormMain::CurrentShopperId() {
  try {
    const TDataSet& orders = OrdersDataSet();
    if (!orders.Active() || orders.IsEmpty()) return std::nullopt;
    const qlb::data::TField* shopper = orders.FindField("ShopperID");
    if (shopper == nullptr || shopper->IsNull()) return std::nullopt;
    return shopper->AsInteger();
  } catch (const std::exception& e) {
    LogError(e.what(), " method: CurrentShopperId");
    return std::nullopt;
  }
}

bool TFormMain::FocusOrder(int32_t shopperId) {
  if (views_ == nullptr) return false;
  const std::vector<QVariant> shoppers = views_->Orders->ColumnValues("ShopperID");
  for (size_t row = 0; row < shoppers.size(); ++row) {
    if (shoppers[row].isNull() || shoppers[row].toLongLong() != shopperId) continue;
    const QModelIndex index = views_->Proxy->FromSourceRow(static_cast<int>(row));
    if (!index.isValid()) return false;
    cxGridOrders2_->setCurrentIndex(index);
    cxGridOrders2_->scrollTo(index);
    // The dataset follows the focus even when the view's index did not change.
    FocusedOrderChanged();
    return true;
  }
  return false;
}

void TFormMain::RestoreViewLayout() {
  if (views_ == nullptr || views_->Orders->DataSet().FieldCount() == 0) return;
  views_->ColumnsArranged = true;
  RestoreColumnLayout(*views_->Orders, *cxGridOrders2_->header(), kLayoutOrdersGridView, cxPropertiesStore1_);
}

void TFormMain::SaveViewLayout() {
  if (views_ == nullptr || views_->Orders->DataSet().FieldCount() == 0) return;
  SaveColumnLayout(*views_->Orders, *cxGridOrders2_->header(), kLayoutOrdersGridView, cxPropertiesStore1_);
}

void TFormMain::ForgetWidthsOfEmptyGrid() {
  if (views_ == nullptr || views_->Orders->rowCount(QModelIndex()) > 0) return;
  if (!fitColumnsOnShow_ && !ColumnWidthsFitted()) return;
  const qlb::data::TDataSet& orders = views_->Orders->DataSet();
  for (int i = 0; i < orders.FieldCount(); ++i) {
    cxPropertiesStore1_.RemoveValue(std::string(kLayoutOrdersGridView) + orders.Fields()[i]->FieldName(), "Width");
  }
}

QAbstractItemModel* TFormMain::OrdersView() const { return views_->Orders.get(); }
TDataSet& TFormMain::OrdersDataSet() { return *Store().DataSourceOrders.DataSet(); }
TDataSet& TFormMain::ItemsDataSet() { return *Store().DataSourceItems.DataSet(); }
bool TFormMain::AutoSizeEnabled() const { return autoSize_; }

void TFormMain::FocusedOrderChanged() {
  const int row = views_->Proxy->SourceRow(cxGridOrders2_->currentIndex());
  try {
    views_->Orders->SetCurrentRow(row);
  } catch (const std::exception& e) {
    LogError(e.what(), " method: cxGridOrdersDBTableView2FocusedRecordChanged");
    return;
  }
  if (const std::optional<int32_t> shopper = CurrentShopperId()) focusedShopperId_ = shopper;
  PasteDetailsFocusedRecordChanged();
}

// ---------------------------------------------------------------------------
// Filter

std::string TFormMain::TranslateOrdersFilter(const std::string& gridFilter) {
  std::string result;
  result.reserve(gridFilter.size() + 16);
  char quote = 0;
  size_t i = 0;
  while (i < gridFilter.size()) {
    const char c = gridFilter[i];
    if (quote != 0) {
      // A doubled quote closes and opens the literal again: same state.
      if (c == quote) quote = 0;
      result += c;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      result += c;
      ++i;
      continue;
    }
    bool rewritten = false;
    for (const auto& [find, replace] : kFilterRewrites) {
      if (gridFilter.compare(i, find.size(), find) == 0) {
        result += replace;
        i += find.size();
        rewritten = true;
        break;
      }
    }
    if (!rewritten) {
      result += c;
      ++i;
    }
  }
  return result;
}

void TFormMain::SetOrdersGridFilter(const QString& filter) {
  views_->Filter.Clear();
  gridFilter_ = filter;
  cxGridOrdersDBTableView2DataControllerFilterChanged();
}

void TFormMain::FilterOrdersByCell(const QModelIndex& cell, TFilterOperator op) {
  const int row = views_->Proxy->SourceRow(cell);
  TDataSetModel& model = *views_->Orders;
  if (row < 0) return;
  const QString field = model.headerData(cell.column(), Qt::Horizontal, TDataSetModel::kFieldNameRole).toString();
  const QVariant value = model.index(row, cell.column()).data(Qt::EditRole);
  // The grid's filter may have been typed; a pick then starts anew.
  if (views_->Filter.Text() != gridFilter_) views_->Filter.Clear();
  TFilterBuilder next = views_->Filter;
  try {
    next.Add(field, op, value);
  } catch (const std::invalid_argument&) {
    // An empty cell has no order to compare with: the filter stays.
    return;
  }
  views_->Filter = next;
  gridFilter_ = next.Text();
  cxGridOrdersDBTableView2DataControllerFilterChanged();
}

void TFormMain::cxGridOrdersDBTableView2DataControllerFilterChanged() {
  TMainStore& store = Store();
  TDataSet& target = viewingArchive_ ? static_cast<TDataSet&>(store.QlbTableOrdersArchive)
                                     : static_cast<TDataSet&>(store.QlbQueryOrders);
  const std::string filter = TranslateOrdersFilter(QStringToAnsi(gridFilter_));
  filterBox_->SetFilterText(gridFilter_);
  // The order the merchant is on stays current while the filter lets it pass.
  std::optional<int32_t> current = CurrentShopperId();
  if (!current) current = focusedShopperId_;
  try {
    target.SetFilterOptions(qlb::data::foCaseInsensitive);
    target.SetFilterText(filter);
    target.SetFiltered(!filter.empty());
    if (!current || !FocusOrder(*current)) FocusShownOrder();
    cxGridOrdersDBTableView2DataControllerFilterRecord();
  } catch (const std::exception& e) {
    // The grid and its dataset must not disagree: a filter the engine
    // refuses is dropped from both.
    gridFilter_.clear();
    views_->Filter.Clear();
    filterBox_->SetFilterText({});
    try {
      target.SetFiltered(false);
      target.SetFilterText("");
    } catch (const std::exception&) {
      // Clearing a filter only reopens the rows; what failed is logged below.
    }
    SetStatusText("No matches found. All orders shown");
    LogError(e.what(), " application error");
  }
}

void TFormMain::cxGridOrdersDBTableView2DataControllerFilterRecord() {
  if (gridFilter_.isEmpty() || views_ == nullptr) {
    SetStatusText(QString());
    return;
  }
  const int shown = views_->Orders->rowCount(QModelIndex());
  SetStatusText("The filter shows " + QLocale().toString(shown) + (shown == 1 ? " order." : " orders."));
}

// ---------------------------------------------------------------------------
// Dataset rules

void TFormMain::cxGridOrdersDBTableView2Editing(int row) {
  TDataSet& orders = OrdersDataSet();
  if (!views_->Orders->SetCurrentRow(row)) return;
  qlb::data::TField* isNew = orders.FindField("New");
  if (isNew == nullptr || (!isNew->IsNull() && !isNew->AsBoolean())) return;
  orders.Edit();
  try {
    isNew->SetAsBoolean(false);
    orders.Post();
  } catch (const std::exception&) {
    // The order stays as it was; the grid reports the failure.
    orders.Cancel();
    throw;
  }
}

void TFormMain::cxGridOrdersDBTableView2StatusPropertiesChange() { StatusChanged = true; }

void TFormMain::QlbQueryOrdersAfterPost() {
  if (!StatusChanged) return;
  StatusChanged = false;
  try {
    TMainStore& store = Store();
    const std::string status = store.QlbQueryOrders.FieldByName("Status")->AsString();
    qlb::data::TQlbQuery& triggers = store.QlbQueryTriggers;
    triggers.SetSQLText("Select * from Triggers where Status = :Status AND Active=true");
    triggers.ParamByName("Status")->SetAsString(status);
    triggers.Open();
    const bool found = !triggers.Eof();
    if (found) TriggerTemplate = triggers.FieldByName("Template")->AsString();
    triggers.Close();
    if (!found) return;
    // The e-mail window is modal: it opens once the post has returned, not
    // inside the dataset's write.
    QTimer::singleShot(0, this, [this, name = TriggerTemplate] {
      try {
        SendTemplateEmail(name);
      } catch (const std::exception& e) {
        LogError(e.what(), kTriggerTag);
      }
    });
  } catch (const std::exception& e) {
    LogError(e.what(), kTriggerTag);
  }
}

void TFormMain::QlbQueryOrdersBeforeDelete(TDataSet& dataSet) {
  const qlb::data::TField* key = dataSet.FieldByName("ShopperID");
  deletingOrder_ = key->IsNull() ? std::nullopt : std::optional<int32_t>(key->AsInteger());
}

void TFormMain::QlbQueryOrdersAfterDelete() {
  DeleteLinesOf("Items", deletingOrder_);
  if (!deleteInTransaction_) ResetDB();
}

void TFormMain::QlbTableOrdersArchiveBeforeDelete() {
  const qlb::data::TField* key = Store().QlbTableOrdersArchive.FieldByName("ShopperID");
  deletingArchivedOrder_ = key->IsNull() ? std::nullopt : std::optional<int32_t>(key->AsInteger());
}

void TFormMain::QlbTableOrdersArchiveAfterDelete() {
  DeleteLinesOf("ItemsArchive", deletingArchivedOrder_);
  if (!deleteInTransaction_) ResetDB();
}

void TFormMain::DeleteLinesOf(const char* table, std::optional<int32_t>& key) {
  if (OnOrderDeleted) OnOrderDeleted();
  if (!key) return;
  qlb::data::TParams params;
  params.CreateParam(qlb::data::ftInteger, "ShopperID", qlb::data::ptInput)->SetAsInteger(*key);
  key.reset();
  Store().QlbDatabase1.ExecSQL(std::string("DELETE FROM ") + table + " WHERE ShopperID = :ShopperID", &params);
}

void TFormMain::DeleteFocusedOrder() {
  TDataSet& orders = OrdersDataSet();
  const int row = views_->Proxy->SourceRow(cxGridOrders2_->currentIndex());
  if (!orders.Active() || row < 0) return;
  if (MessageBoxes().Show(this, TMsgKind::Confirmation, "Confirm", "Delete record?", TMsgButtons::OkCancel) !=
      TMsgAnswer::Ok) {
    return;
  }
  if (!views_->Orders->SetCurrentRow(row)) return;
  // The order and its lines go together or not at all: lines left without
  // their order would come back with the next order of that number.
  qlb::data::TQlbDatabase& database = Store().QlbDatabase1;
  const bool own = !database.InTransaction();
  if (own) database.StartTransaction();
  deleteInTransaction_ = true;
  try {
    orders.Delete();
    if (own) database.Commit();
  } catch (...) {
    deleteInTransaction_ = false;
    deletingOrder_.reset();
    deletingArchivedOrder_.reset();
    if (own && database.InTransaction()) database.Rollback();
    // The grid shows the order again.
    ResetDB();
    throw;
  }
  deleteInTransaction_ = false;
  ResetDB();
}

void TFormMain::QlbTableItemsBeforePost() {
  TMainStore& store = Store();
  qlb::data::TQlbTable& items = store.QlbTableItems;
  for (const char* name : {"ShopperID", "Invoice_date"}) {
    items.FieldByName(name)->SetAsVariant(store.QlbQueryOrders.FieldByName(name)->AsVariant());
  }
}

// ---------------------------------------------------------------------------
// Columns

void TFormMain::SetDefaultColumns() {
  groupingEnabled_ = false;
  if (QAction* grouping = Command("Grouping")) grouping->setChecked(false);
  groupByBox_->hide();
  groupByBox_->SetGroupCaption({});
  cxGridOrders2_->header()->setSectionsMovable(false);
  views_->Proxy->SetGroupField({});
  TDataSetModel& model = *views_->Orders;
  const TDataSet& dataSet = model.DataSet();
  for (int i = 0; i < dataSet.FieldCount(); ++i) {
    model.SetColumnVisible(QString::fromStdString(dataSet.Fields()[i]->FieldName()), false);
  }
  for (const char* name : kDefaultColumns) model.SetColumnVisible(name, true);
  FitDefaultColumnWidths();
}

void TFormMain::FitDefaultColumnWidths() {
  QTreeView& grid = *cxGridOrders2_;
  QHeaderView& header = *grid.header();
  TDataSetModel& model = *views_->Orders;
  const int columns = model.columnCount(QModelIndex());
  if (columns == 0) {
    views_->ColumnWishes.clear();
    views_->FittedWidths.clear();
    return;
  }
  // A title whole as the header's style sizes its section, with the sort
  // arrow where it shows, and the lines between sections beyond it.
  const auto titleWidth = [&header](int column, const QString& title) {
    QStyleOptionHeader option;
    option.initFrom(&header);
    option.orientation = Qt::Horizontal;
    option.section = column;
    option.text = title;
    if (header.isSortIndicatorShown() && header.sortIndicatorSection() == column) {
      option.sortIndicator =
          header.sortIndicatorOrder() == Qt::AscendingOrder ? QStyleOptionHeader::SortDown : QStyleOptionHeader::SortUp;
    }
    return header.style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), &header).width() + 4;
  };
  // The item delegate draws a cell's text inside the style's margin on
  // either side.
  const int cellMargins = 2 * (grid.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &grid) + 1);
  const std::vector<QFont> fonts = OrderRowFonts(grid.font());
  const QFontMetrics gridMetrics(grid.font());
  const auto* delegate = qobject_cast<const QStyledItemDelegate*>(grid.itemDelegate());
  const QLocale locale = grid.locale();
  const auto shown = [&](const QVariant& value) {
    const QVariant cell = TDataSetModel::ShownValue(value);
    return delegate != nullptr ? delegate->displayText(cell, locale) : cell.toString();
  };
  // Each column's texts as the grid shows them, in every font a row can
  // have: dates in the locale's form, money with its decimals.
  const std::vector<std::vector<QVariant>> values = model.ShownColumnValues();
  // Rows that cannot be read now (a row in edit) keep the widths they have.
  if (values.empty() && model.rowCount(QModelIndex()) > 0) return;
  std::vector<TColumnRoom> wishes(static_cast<size_t>(columns));
  for (int column = 0; column < columns; ++column) {
    const QString title = model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    const int titleNeeds = titleWidth(column, title);
    const qlb::data::TField* field = model.ColumnField(column);
    // One address far longer than the others would push every other column
    // out of sight: beyond the cap it is cut (its tooltip holds it whole).
    const bool addresses = field != nullptr && TDataSetModel::IsAddressField(*field);
    std::unordered_set<QString> texts;
    if (static_cast<size_t>(column) < values.size()) {
      for (const QVariant& value : values[static_cast<size_t>(column)]) {
        if (value.isNull()) continue;
        QString text = shown(value);
        if (addresses && text.size() > TDataSetModel::kLongAddressChars) {
          text = text.left(TDataSetModel::kLongAddressChars) + QChar(0x2026);
        }
        texts.insert(std::move(text));
      }
    }
    if (field != nullptr) {
      // A date or time column holds the widest one it can show: the
      // orders of the coming days fit as well.
      for (int month = 1; month <= 12; ++month) {
        const QDate date(2028, month, 28);
        switch (field->DataType()) {
          case qlb::data::ftDate: texts.insert(shown(date)); break;
          case qlb::data::ftDateTime:
          case qlb::data::ftTimeStamp: texts.insert(shown(QDateTime(date, QTime(23, 58, 58)))); break;
          case qlb::data::ftTime: texts.insert(shown(QTime(23, 58, 58))); break;
          default: break;
        }
      }
    }
    const int textWidth = WidestText(texts, fonts);
    int cellWidth = textWidth > 0 ? textWidth + cellMargins : 0;
    if (header.visualIndex(column) == 0 && grid.rootIsDecorated()) cellWidth += grid.indentation();
    TColumnRoom& wish = wishes[static_cast<size_t>(column)];
    wish.Needed = std::max(titleNeeds, cellWidth);
    const bool whole = field == nullptr || model.headerData(column, Qt::Horizontal, TDataSetModel::kKeepWholeRole).toBool();
    wish.Least = whole ? wish.Needed
                       : std::min(wish.Needed, std::max(titleNeeds, gridMetrics.averageCharWidth() * kCutColumnChars +
                                                                        cellMargins));
    wish.Liked = std::max(wish.Needed, field != nullptr ? model.WidthHintSize(field->Index()).width() : 100);
  }
  views_->ColumnWishes = std::move(wishes);
  ShareColumnWidths();
}

void TFormMain::ShareColumnWidths() {
  QTreeView& grid = *cxGridOrders2_;
  QHeaderView& header = *grid.header();
  const std::vector<TColumnRoom>& wishes = views_->ColumnWishes;
  if (wishes.empty() || static_cast<int>(wishes.size()) != header.count()) return;
  // The grid's width less a vertical scroll bar, whether one shows or not:
  // the widths do not change as one comes and goes. The default window
  // gives the width while the grid is not shown yet.
  const QScrollBar& bar = *grid.verticalScrollBar();
  int room = !grid.isVisible()   ? cxSplitter1_->sizes().value(1, width() / 2) - 24
             : bar.isVisible() ? grid.viewport()->width()
                               : grid.viewport()->width() - bar.sizeHint().width();
  room = std::max(room, 200);
  views_->FittedWidths = ShareColumnRoom(wishes, room);
  for (int column = 0; column < header.count(); ++column) {
    header.resizeSection(column, views_->FittedWidths[static_cast<size_t>(column)]);
  }
}

bool TFormMain::ColumnWidthsFitted() const {
  if (views_ == nullptr || autoSize_) return false;
  const QHeaderView& header = *cxGridOrders2_->header();
  const std::vector<int>& fitted = views_->FittedWidths;
  if (fitted.empty() || static_cast<int>(fitted.size()) != header.count()) return false;
  // The last column stretches with the grid.
  const int last = header.logicalIndex(header.count() - 1);
  for (int column = 0; column < header.count(); ++column) {
    if (column != last && header.sectionSize(column) != fitted[static_cast<size_t>(column)]) return false;
  }
  return true;
}

void TFormMain::GroupOrdersBy(const QString& fieldName) {
  if (!groupingEnabled_ && !fieldName.isEmpty()) return;
  views_->Proxy->SetGroupField(fieldName);
  groupByBox_->SetGroupCaption(views_->Proxy->Grouped() ? views_->Proxy->GroupField() : QString());
}

QString TFormMain::OrdersGroupField() const { return views_->Proxy->Grouped() ? views_->Proxy->GroupField() : QString(); }

void TFormMain::EnableGrouping() {
  groupingEnabled_ = true;
  if (QAction* grouping = Command("Grouping")) grouping->setChecked(true);
  groupByBox_->show();
  cxGridOrders2_->header()->setSectionsMovable(true);
}

// ---------------------------------------------------------------------------
// Commands

void TFormMain::WireViewCommands() {
  const std::pair<const char*, void (TFormMain::*)()> commands[] = {
      {"Reset", &TFormMain::dxBarButtonResetClick},
      {"Grouping", &TFormMain::dxBarButtonColumnGroupingClick},
      {"Auto-size", &TFormMain::dxBarButtonAutosizeClick},
      {"&View archived orders", &TFormMain::dxBarButtonViewArchiveClick},
      {"Reload current orders", &TFormMain::dxBarButtonReloadDefaultDBClick},
  };
  for (const auto& [caption, handler] : commands) {
    QAction* action = Command(caption);
    action->setEnabled(true);
    connect(action, &QAction::triggered, this, [this, action, handler = handler] {
      try {
        (this->*handler)();
      } catch (const std::exception& e) {
        AppException(action, e);
      }
    });
  }
  Command("Grouping")->setCheckable(true);
  Command("Auto-size")->setCheckable(true);
}

void TFormMain::dxBarButtonResetClick() {
  TMainStore& store = Store();
  if (!store.QlbTableOrders.Active() || store.QlbTableOrders.IsEmpty()) return;
  try {
    store.QlbQueryOrders.SetSQLText("SELECT * FROM  ORDERS ");
    store.QlbQueryOrders.Open();
    SetDefaultColumns();
    store.QlbQueryOrders.SetSQLText("Select * From ORDERS");
    gridFilter_.clear();
    views_->Filter.Clear();
    filterBox_->SetFilterText({});
    store.QlbQueryOrders.SetFiltered(false);
    store.QlbQueryOrders.SetFilterText("");
    if (viewingArchive_) {
      store.QlbTableOrdersArchive.SetFiltered(false);
      store.QlbTableOrdersArchive.SetFilterText("");
    }
  } catch (const std::exception& e) {
    LogError(e.what(), "");
  }
  ResetDB();
}

void TFormMain::dxBarButtonColumnGroupingClick() {
  if (groupingEnabled_) {
    SetDefaultColumns();
    SetStatusText("Column Grouping disabled ");
  } else {
    EnableGrouping();
    SetStatusText("Column Grouping enabled");
  }
}

void TFormMain::dxBarButtonAutosizeClick() {
  autoSize_ = !autoSize_;
  const QHeaderView::ResizeMode mode = autoSize_ ? QHeaderView::Stretch : QHeaderView::Interactive;
  cxGridOrders2_->header()->setSectionResizeMode(mode);
  cxGridItems_->horizontalHeader()->setSectionResizeMode(mode);
  Command("Auto-size")->setChecked(autoSize_);
  SetStatusText(autoSize_ ? "Column auto-sizing enabled" : "Column auto-sizing disabled");
}

void TFormMain::dxBarButtonViewArchiveClick() {
  TMainStore& store = Store();
  store.DataSourceOrders.SetDataSet(&store.QlbTableOrdersArchive);
  store.DataSourceItems.SetDataSet(&store.QlbTableItemsArchive);
  viewingArchive_ = true;
  LinkGrids();
  // The grid keeps its filter; the dataset it now shows takes it.
  cxGridOrdersDBTableView2DataControllerFilterChanged();
  Command("&Download ")->setEnabled(false);
  Command("Download")->setEnabled(false);
  Timer2.stop();
  SetStatusText("Viewing archive...");
}

void TFormMain::dxBarButtonReloadDefaultDBClick() {
  TMainStore& store = Store();
  store.DataSourceOrders.SetDataSet(&store.QlbQueryOrders);
  store.DataSourceItems.SetDataSet(&store.QlbTableItems);
  viewingArchive_ = false;
  LinkGrids();
  ResetDB();
  cxGridOrdersDBTableView2DataControllerFilterChanged();
  Command("&Download ")->setEnabled(true);
  Command("Download")->setEnabled(true);
  const int32_t interval = AutoDownloadInterval(AutoDownloadMinutes);
  if (AutoDownload && interval > 0) Timer2.start(interval);
  SetStatusText("The default database has been reloaded");
}

}  // namespace kestrix
