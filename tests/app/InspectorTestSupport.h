// Helpers of the inspector, chart and lookup tests: the main window's store
// on a copy of the shipped store in a fresh folder, with orders added.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/FormMainStore.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix::testing {

class TShippedStore {
 public:
  TShippedStore() {
    const std::filesystem::path file = std::filesystem::path(dir_.Path()) / "Kestrix.qlbd";
    std::filesystem::copy_file(KESTRIX_SHIPPED_STORE, file);
    store_.SetDatabaseFile(file.string());
    store_.ResetDB();
  }
  ~TShippedStore() { store_.Close(); }
  TShippedStore(const TShippedStore&) = delete;
  TShippedStore& operator=(const TShippedStore&) = delete;

  TMainStore& Store() { return store_; }

  // Appends an order through the Orders table; the orders query is reopened.
  struct TOrder {
    int ShopperID = 0;
    std::string Username;
    std::string Method;
    double Total = 0;
    // Days since 1899-12-30.
    int Date = 46000;
    std::string Status = "Unpaid";
    std::string Email;
  };
  static TOrder Order(int shopperId, std::string username, std::string status = "Unpaid", std::string method = "",
                      double total = 0, int date = 46000) {
    TOrder order;
    order.ShopperID = shopperId;
    order.Username = std::move(username);
    order.Status = std::move(status);
    order.Method = std::move(method);
    order.Total = total;
    order.Date = date;
    return order;
  }
  void AddOrders(const std::vector<TOrder>& orders) {
    qlb::data::TQlbTable& table = store_.QlbTableOrders;
    for (const TOrder& order : orders) {
      table.Append();
      table.FieldByName("ShopperID")->SetAsInteger(order.ShopperID);
      table.FieldByName("Username")->SetAsString(order.Username);
      if (!order.Method.empty()) table.FieldByName("Payment_method")->SetAsString(order.Method);
      table.FieldByName("Total")->SetAsFloat(order.Total);
      table.FieldByName("Invoice_date")->SetAsDateTime(order.Date);
      table.FieldByName("Status")->SetAsString(order.Status);
      if (!order.Email.empty()) table.FieldByName("Invoice_email")->SetAsString(order.Email);
      table.Post();
    }
    store_.QlbQueryOrders.Close();
    store_.QlbQueryOrders.Open();
  }

 private:
  qlb::testing::TempDir dir_;
  qlb::TScriptModuleUse script_;
  qlb::TSqlModuleUse sql_;
  qlb::QlbEng::TEngineApiUse api_;
  TMainStore store_;
};

}  // namespace kestrix::testing
