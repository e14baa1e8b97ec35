// The order views: the orders grid with its filter and row styles, the lines
// of the focused order, the rules that keep orders and lines consistent, the
// status triggers and the switch to the archive.
#include "app/FormMain.h"

#include <QSplitter>
#include <QTabWidget>
#include <QTableView>

namespace kestrix {

void TFormMain::BuildGrids() {
  cxGridOrders2_ = new QTableView(ordersLevels_);
  cxGridOrders2_->setObjectName(kLayoutOrdersGrid);
  ordersLevels_->addTab(cxGridOrders2_, "Orders");
  cxGridItems_ = new QTableView(cxSplitter2_);
  cxGridItems_->setObjectName("cxGridItems");
}

void TFormMain::WireViewCommands() {}

}  // namespace kestrix
