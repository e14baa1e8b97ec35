// The order inspector beside the grids and the "Sales Chart" level of the
// orders grid.
#include "app/FormMain.h"

#include <stdexcept>

#include <QSplitter>
#include <QTabWidget>

#include "app/InspectorOrders4.h"
#include "app/SalesChart.h"

namespace kestrix {

void TFormMain::BuildInspector() {
  InspectorOrders4_ = new TInspectorOrders4(store_.DataSourceOrders, cxSplitter1_);
  InspectorOrders4_->setEnabled(false);
  InspectorOrders4_->SetLookup("Status", store_.QlbTableStatus, "Status");
  InspectorOrders4_->SetLookup("Payment_method", store_.QlbTableMethod, "PaymentMethod");
  // A refused post is the dataset's error that nothing here catches.
  InspectorOrders4_->OnEditRefused = [this](const std::string& message) {
    AppException(InspectorOrders4_, std::runtime_error(message));
  };
}

void TFormMain::BuildSalesChart() {
  SalesChart_ = new TSalesChart(store_.DataSourceOrders, ordersLevels_);
  ordersLevels_->addTab(SalesChart_, "Sales Chart");
}

void TFormMain::SaveInspectorLayout() { InspectorOrders4_->SaveLayout(cxPropertiesStore1_); }

void TFormMain::RestoreInspectorLayout() { InspectorOrders4_->RestoreLayout(cxPropertiesStore1_); }

}  // namespace kestrix
