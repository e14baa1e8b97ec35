// The order inspector beside the grids and the "Sales Chart" level of the
// orders grid.
#include "app/FormMain.h"

#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>

namespace kestrix {

void TFormMain::BuildInspector() {
  InspectorOrders4_ = new QTreeWidget(cxSplitter1_);
  InspectorOrders4_->setObjectName(kLayoutOrderInspector);
  InspectorOrders4_->setHeaderLabels({"Property", "Value"});
  InspectorOrders4_->setEnabled(false);
}

void TFormMain::BuildSalesChart() {}

}  // namespace kestrix
