// What the tests of the link model and of link resolution share: a session
// on a directory database with the test compiler (which also compiles the
// short index descriptions of join sides) and four engine tables:
//   Customers: 1 Name (String 20), 2 City (String 20), 3 Id (RecordId)
//   Orders:    1 Customer (Link to Customers), 2 Amount (LongInt),
//              3 Tags (Relation to Keywords), 4 Id (RecordId)
//   Tags.rel:  1 O-Orders (Link to Orders), 2 R-Keywords (Link to Keywords)
//   Keywords:  1 Word (String 20), 2 Id (RecordId)
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TableTestSupport.h"
#include "foundation/QlbServices.h"
#include "tables/QlbAdlModel.h"
#include "tables/QlbLocSess.h"

namespace qlb::testing {

using LinkTestCoder = TestCoder;

inline TQlbLinkKeyDef KeyOf(std::initializer_list<uint8_t> bytes) {
  TQlbLinkKeyDef key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

inline TQlbLinkKeyDef IndexKeyOf(TQlbRelation& relation, int32_t indexSlot) {
  TQlbLinkKeyDef key{};
  const TQlbIndexFile* file = relation.GetIndexFile(static_cast<int16_t>(indexSlot));
  EXPECT_NE(file, nullptr) << indexSlot;
  if (file != nullptr) std::copy_n(file->Definition().Bytes.begin(), key.size(), key.begin());
  return key;
}

class LinkSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    Services().SetCoder(std::make_unique<LinkTestCoder>(session_.Number()));
    Services().SetSolver(std::make_unique<TestSolver>(session_.Number()));
    Create(u"Customers", {{"Name", kColumnString, 20}, {"City", kColumnString, 20}, {"Id", kColumnRecordId}});
    Create(u"Orders", {{"Customer", kColumnLink, 0, 0, "Customers"},
                       {"Amount", kColumnLongInt},
                       {"Tags", kColumnRelation, 0, 0, "Keywords"},
                       {"Id", kColumnRecordId}});
    Create(u"Tags.rel", {{"O-Orders", kColumnLink, 0, 0, "Orders"}, {"R-Keywords", kColumnLink, 0, 0, "Keywords"}});
    Create(u"Keywords", {{"Word", kColumnString, 20}, {"Id", kColumnRecordId}});
  }

  TQlbServices& Services() { return *session_->Services(); }
  TQlbAdlModel& Model() { return session_->LinkModel(); }
  TQlbRelation& Rel(int32_t slot) { return *session_->Relation(slot); }
  TQlbAdlColumnDef& Column(int32_t slot, int32_t column) {
    return dynamic_cast<TQlbAdlColumnDef&>(Rel(slot).GetColumnDef(column));
  }
  TQlbTable& Table(int32_t slot) { return dynamic_cast<TQlbTable&>(Rel(slot)); }

  void Create(std::u16string_view name, const std::vector<TableColumn>& columns) {
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, ColumnInfos(columns)), 0)
        << Services().GetErrorText();
  }
  int16_t Open(std::u16string_view name, bool openLinked = false) {
    const int16_t slot = session_->OpenTableByName(name, u"", 15, openLinked, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }
  // Orders with its relation table, Customers and Keywords.
  void OpenAll() {
    orders_ = Open(u"Orders", true);
    tags_ = static_cast<int16_t>(session_->RelationNumberByName("Tags"));
    ASSERT_GT(tags_, 0);
    customers_ = Open(u"Customers");
    keywords_ = Open(u"Keywords");
  }
  // An alias over Customers: an engine table of its own with a Link column to
  // Customers, in the slot OpenAlias gives it.
  int16_t OpenBuyersAlias() {
    Create(u"Buyers", {{"Customer", kColumnLink, 0, 0, "Customers"}, {"Id", kColumnRecordId}});
    std::u16string path;
    session_->ResolveTablePath(u"Buyers", path);
    session_->SetAliasMaker([path](TQlbServices& services, std::string_view, TQlbRelation&) {
      std::unique_ptr<TQlbRelation> alias = TQlbLocalSession::EngineTableMaker()(services);
      dynamic_cast<IQlbSessionTable&>(*alias).SetTablePath(path);
      alias->SetAccessFlags(15);
      return alias;
    });
    const int16_t slot = session_->OpenAlias("Buyers", customers_);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }
  // The index slot of the relation's index of that name.
  int16_t IndexSlot(int32_t slot, std::string_view name) { return Rel(slot).IndexNoByName(name); }

  ShortLockWaits waits_;
  TempDir dir_;
  RegisteredSession session_;
  int16_t orders_ = 0;
  int16_t tags_ = 0;
  int16_t customers_ = 0;
  int16_t keywords_ = 0;
};

}  // namespace qlb::testing
