// Orders of the filter tests, and the same orders in SQLite (dates and times
// as ISO text): the rows a grid filter shows are the rows SQLite selects.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <QDate>
#include <QTime>

#include <gtest/gtest.h>

#if QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

namespace kestrix::testing {

// A null text is nullptr, a null date or time invalid, a null total negative.
struct TFilterOrder {
  int ShopperID;
  const char* Username;
  QDate InvoiceDate;
  QTime InvoiceTime;
  double Total;
  const char* Status;
  bool New = false;
};

#if QLB_TEST_SQLITE

// Texts compare without case, as the grid's filter does.
class TSqliteOrders {
 public:
  explicit TSqliteOrders(std::span<const TFilterOrder> orders) {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "CREATE TABLE Orders (ShopperID INTEGER, Username TEXT COLLATE NOCASE, Invoice_date TEXT, "
                           "Invoice_time TEXT, Total REAL, Status TEXT COLLATE NOCASE)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO Orders VALUES (?, ?, ?, ?, ?, ?)", -1, &insert, nullptr), SQLITE_OK);
    for (const TFilterOrder& order : orders) {
      sqlite3_reset(insert);
      sqlite3_bind_int(insert, 1, order.ShopperID);
      BindText(insert, 2, order.Username);
      const std::string date = order.InvoiceDate.toString(Qt::ISODate).toStdString();
      BindText(insert, 3, order.InvoiceDate.isValid() ? date.c_str() : nullptr);
      const std::string time = order.InvoiceTime.toString(QStringLiteral("hh:mm:ss")).toStdString();
      BindText(insert, 4, order.InvoiceTime.isValid() ? time.c_str() : nullptr);
      if (order.Total >= 0) {
        sqlite3_bind_double(insert, 5, order.Total);
      } else {
        sqlite3_bind_null(insert, 5);
      }
      BindText(insert, 6, order.Status);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    }
    sqlite3_finalize(insert);
  }
  ~TSqliteOrders() { sqlite3_close(db_); }
  TSqliteOrders(const TSqliteOrders&) = delete;
  TSqliteOrders& operator=(const TSqliteOrders&) = delete;

  // The ShopperIDs of the rows the condition selects, in order.
  std::vector<int> Select(const std::string& where) {
    std::vector<int> ids;
    sqlite3_stmt* select = nullptr;
    const std::string sql = "SELECT ShopperID FROM Orders WHERE " + where + " ORDER BY ShopperID";
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &select, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(select) == SQLITE_ROW) ids.push_back(sqlite3_column_int(select, 0));
    sqlite3_finalize(select);
    return ids;
  }

 private:
  static void BindText(sqlite3_stmt* statement, int column, const char* text) {
    if (text == nullptr) {
      sqlite3_bind_null(statement, column);
    } else {
      sqlite3_bind_text(statement, column, text, -1, SQLITE_TRANSIENT);
    }
  }
  sqlite3* db_ = nullptr;
};

#endif

}  // namespace kestrix::testing
