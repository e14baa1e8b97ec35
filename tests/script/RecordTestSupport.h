// The interpreter's session with richer tables than Items alone: Stock has a
// RecordId column, two indexes, a memo and a blob column; Shelf shares some
// of Stock's column names for the copying functions.
//
// Stock: 1 Id (RecordId), 2 Name (String 20), 3 Qty (LongInt), 4 Price
// (Float, 2 decimals, nullable), 5 Notes (Memo), 6 Picture (Blob), 7 Code
// (String 40); indexes "ByName" (Name) and "ByQty" (Qty); four records
// (Apple 3 1.5, Pear 5 2.25, Plum 7 0.5, Fig 2 4), the first current.
// Shelf: 1 Name (String 20), 2 Qty (LongInt), 3 Place (String 10); empty.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "SolverTestSupport.h"

namespace qlb::testing {

class RecordSession : public SolverSession {
 public:
  enum : int32_t { kId = 1, kStockName = 2, kStockQty = 3, kStockPrice = 4, kNotes = 5, kPicture = 6, kCode = 7 };
  enum : int32_t { kShelfName = 1, kShelfQty = 2, kPlace = 3 };
  static constexpr int32_t kStockRecords = 4;

  RecordSession() {
    const std::vector<TableColumn> stock = {{"Id", kColumnRecordId, 1},
                                            {"Name", kColumnString, 20},
                                            {"Qty", kColumnLongInt},
                                            {"Price", kColumnFloat, 2, kColumnFlagNullByte | kColumnFlagNullable},
                                            {"Notes", kColumnMemo},
                                            {"Picture", kColumnBlob},
                                            {"Code", kColumnString, 40}};
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Stock", ColumnInfos(stock)), 0)
        << Services().GetErrorText();
    stock_ = Session().OpenTableByName(u"Stock", u"", 15, false, false);
    EXPECT_GT(stock_, 0) << Services().GetErrorText();
    const std::vector<TableColumn> shelf = {
        {"Name", kColumnString, 20}, {"Qty", kColumnLongInt}, {"Place", kColumnString, 10}};
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Shelf", ColumnInfos(shelf)), 0)
        << Services().GetErrorText();
    shelf_ = Session().OpenTableByName(u"Shelf", u"", 15, false, false);
    EXPECT_GT(shelf_, 0) << Services().GetErrorText();

    for (const auto& [name, qty, price] : {std::tuple{u"Apple", 3, u"1.5"}, std::tuple{u"Pear", 5, u"2.25"},
                                           std::tuple{u"Plum", 7, u"0.5"}, std::tuple{u"Fig", 2, u"4"}}) {
      AppendStock(name, qty, price);
    }
    TQlbRelation& relation = Stock().Relation();
    byName_ = relation.CreateIndex("ByName", "Name", nullptr, 0, false);
    EXPECT_GE(byName_, 0) << Services().GetErrorText();
    byQty_ = relation.CreateIndex("ByQty", "Qty", nullptr, 0, false);
    EXPECT_GE(byQty_, 0) << Services().GetErrorText();
    EXPECT_EQ(Stock().First(), 0);
  }

  int16_t StockSlot() const { return stock_; }
  int16_t ShelfSlot() const { return shelf_; }
  int16_t ByNameIndex() const { return byName_; }
  int16_t ByQtyIndex() const { return byQty_; }
  TQlbAccessor& Stock() { return *Session().DefaultAccessor(stock_); }
  TQlbAccessor& Shelf() { return *Session().DefaultAccessor(shelf_); }

  void AppendStock(std::u16string_view name, int32_t qty, std::u16string_view price) {
    TQlbAccessor& stock = Stock();
    EXPECT_EQ(stock.InitRecord(true), 0);
    EXPECT_EQ(stock.SetFieldAsString(kStockName, name, false), 0);
    EXPECT_EQ(stock.SetFieldAsString(kStockQty, AnsiToWide(std::to_string(qty)), false), 0);
    EXPECT_EQ(stock.SetFieldAsString(kStockPrice, price, false), 0);
    EXPECT_EQ(stock.AppendRecord(), 0) << Services().GetErrorText();
  }

  // A column of a stored record of a table, read through a fresh record
  // buffer (the accessor's own is left alone).
  std::u16string StoredText(int16_t slot, int32_t recordNo, int32_t column) {
    TQlbRelation& relation = *Session().Relation(slot);
    std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()) + 1);
    if (relation.ReadRecord(recordNo, record.data()) != 0) return u"<unreadable>";
    std::u16string text;
    relation.GetColumnAsWideText(record.data(), column, text);
    return text;
  }

 private:
  int16_t stock_ = 0;
  int16_t shelf_ = 0;
  int16_t byName_ = -1;
  int16_t byQty_ = -1;
};

}  // namespace qlb::testing
