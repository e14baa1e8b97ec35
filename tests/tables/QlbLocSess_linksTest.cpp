// Link and Relation columns resolved by the local session as tables open and
// close and as a table's index set changes; link and relation texts written
// with their tables open and closed; the session's expansion of a relation
// set by the link model's masters.

#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// ---------------------------------------------------------------------------
// Resolution of Link and Relation columns.

TEST_F(LinkSessionTest, OpeningResolvesLinkAndRelationColumns) {
  OpenAll();
  const TQlbAdlColumnDef& customer = Column(orders_, 1);
  EXPECT_EQ(customer.FirstSlot, customers_);
  EXPECT_EQ(customer.SecondSlot, 0);
  EXPECT_EQ(customer.IndexSlot, IndexSlot(orders_, "sys_In1"));
  EXPECT_EQ(customer.LinkField, 0);
  const TQlbAdlColumnDef& tags = Column(orders_, 3);
  EXPECT_EQ(tags.FirstSlot, tags_);
  EXPECT_EQ(tags.SecondSlot, keywords_);
  EXPECT_EQ(tags.IndexSlot, Rel(tags_).IndexSlotOf(1));
  EXPECT_EQ(tags.LinkedTable, "Keywords");
  EXPECT_EQ(Column(tags_, 1).FirstSlot, orders_);
  EXPECT_EQ(Column(tags_, 2).FirstSlot, keywords_);
  EXPECT_EQ(Column(tags_, 2).IndexSlot, IndexSlot(tags_, "sys_In2"));

  EXPECT_TRUE(Table(orders_).LinksResolved);
  EXPECT_TRUE(Table(tags_).LinksResolved);
  EXPECT_FALSE(Table(customers_).LinksResolved);  // no Link or Relation column
  EXPECT_TRUE(RelationSetContains(Table(orders_).LinkSlots, customers_));
  EXPECT_TRUE(RelationSetContains(Table(tags_).LinkSlots, orders_));
  EXPECT_TRUE(RelationSetContains(Table(tags_).LinkSlots, keywords_));
}

TEST_F(LinkSessionTest, ColumnsFollowTheirTablesOpeningAndClosing) {
  orders_ = Open(u"Orders");  // without its relation table
  EXPECT_EQ(Column(orders_, 1).FirstSlot, 0);
  EXPECT_EQ(Column(orders_, 3).FirstSlot, 0);
  EXPECT_EQ(Column(orders_, 3).SecondSlot, 0);
  EXPECT_EQ(Column(orders_, 3).IndexSlot, 255);
  EXPECT_TRUE(Table(orders_).LinksResolved);  // it has a Link column

  customers_ = Open(u"Customers");
  EXPECT_EQ(Column(orders_, 1).FirstSlot, customers_);
  ASSERT_EQ(session_->CloseTable(customers_), 0);
  EXPECT_EQ(Column(orders_, 1).FirstSlot, 0);
  EXPECT_FALSE(RelationSetContains(Table(orders_).LinkSlots, customers_));
}

TEST_F(LinkSessionTest, LinkColumnWithoutTableLinksToItsOwnTable) {
  Create(u"Staff", {{"Boss", kColumnLink}, {"Id", kColumnRecordId}});
  const int16_t staff = Open(u"Staff");
  EXPECT_EQ(Column(staff, 1).FirstSlot, staff);
}

// A dropped index moves the slots above it down; the Link column's index
// byte follows.
TEST_F(LinkSessionTest, LinkIndexByteFollowsADroppedIndex) {
  Create(u"Notes", {{"Amount", kColumnLongInt}, {"Customer", kColumnLink, 0, kColumnFlagUnindexedLink, "Customers"}});
  const int16_t notes = Open(u"Notes");
  TQlbRelation& relation = Rel(notes);
  const int16_t byAmount = relation.CreateIndex("ByAmount", "Amount", nullptr, 0, false);
  const int16_t byCustomer = relation.CreateIndex("ByCustomer", "Customer", nullptr, 0, false);
  ASSERT_GE(byAmount, 0) << Services().GetErrorText();
  ASSERT_EQ(byCustomer, byAmount + 1);
  session_->ResolveLinkColumns(1);
  EXPECT_EQ(Column(notes, 2).IndexSlot, byCustomer);
  {
    // As a drop does: the session's unlock thread flushes an idle table.
    TQlbTableLock lock(relation);
    ASSERT_GE(lock.Result(), 0);
    relation.GetIndexFile(byAmount)->CloseIndexFile();
    relation.RemoveIndexSlot(byAmount);
  }
  EXPECT_EQ(Column(notes, 2).IndexSlot, byAmount);
}

// ---------------------------------------------------------------------------
// Link and relation texts written to a record.

// Appends a customer through the table's default accessor: its RecordId.
int32_t AppendCustomer(TQlbLocalSession& session, int32_t slot, std::u16string_view name) {
  TQlbAccessor& customers = *session.DefaultAccessor(slot);
  EXPECT_EQ(customers.InitRecord(true), 0);
  EXPECT_EQ(customers.SetFieldAsString(1, name, false), 0);
  EXPECT_EQ(customers.AppendRecord(), 0) << session.Services()->GetErrorText();
  int32_t id = 0;
  customers.GetRecordId(id);
  return id;
}

TQlbVariant Text(std::u16string_view text) {
  TQlbVariant value;
  QlbVarSetString(value, text, false);
  return value;
}

int32_t LinkValue(TQlbRelation& relation, const uint8_t* record, int32_t column) {
  return TvrMemory::GetInteger(record, relation.GetColumnOffset(column));
}

TEST_F(LinkSessionTest, LinkTextFindsOrAppendsTheLinkedRecordWhileItsTableIsOpen) {
  OpenAll();
  const int32_t ann = AppendCustomer(*session_, customers_, u"Ann");
  const int32_t bob = AppendCustomer(*session_, customers_, u"Bob");
  ASSERT_NE(ann, bob);
  TQlbRelation& orders = Rel(orders_);
  std::vector<uint8_t> record(static_cast<size_t>(orders.GetRecordSize()) + 1, 0);

  // The key text of a linked record is its RecordId.
  ASSERT_EQ(orders.StoreColumnValue(record.data(), 1, Text(AnsiToWide(std::to_string(bob)))), 0)
      << Services().GetErrorText();
  EXPECT_EQ(LinkValue(orders, record.data(), 1), bob);
  EXPECT_EQ(Rel(customers_).GetRecordCount(), 2);

  // A key no record holds makes one.
  ASSERT_EQ(orders.StoreColumnValue(record.data(), 1, Text(u"77")), 0) << Services().GetErrorText();
  EXPECT_EQ(Rel(customers_).GetRecordCount(), 3);
  EXPECT_EQ(LinkValue(orders, record.data(), 1), 77);
}

TEST_F(LinkSessionTest, TextForATableThatIsNotOpenIsRefused) {
  orders_ = Open(u"Orders");  // Customers, Tags.rel and Keywords closed
  TQlbRelation& orders = Rel(orders_);
  std::vector<uint8_t> record(static_cast<size_t>(orders.GetRecordSize()) + 1, 0);
  const struct {
    int32_t Column;
    const char16_t* Text;
    TQlbResult Result;
    const char* Detail;
    int32_t Link;  // the Link column's value afterwards (5 before)
  } cases[] = {
      {1, u"2", -kMsgTableNotFound, "Customers", 5},
      {1, u"", 0, "", 0},  // an empty text is no link
      {3, u"2/3", -kMsgTableNotFound, "Tags.rel", 5},
      {3, u"", 0, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Column << " " << WideToAnsi(c.Text));
    TvrMemory::PutInteger(record.data(), orders.GetColumnOffset(1), 5);
    Services().ClearError();
    EXPECT_EQ(orders.StoreColumnValue(record.data(), c.Column, Text(c.Text)), c.Result);
    EXPECT_EQ(Services().ErrorDetail(), c.Detail);
    EXPECT_EQ(LinkValue(orders, record.data(), 1), c.Link);
  }
}

TEST_F(LinkSessionTest, RelationTextNeedsTheLinkedTableOpen) {
  OpenAll();
  TQlbRelation& orders = Rel(orders_);
  std::vector<uint8_t> record(static_cast<size_t>(orders.GetRecordSize()) + 1, 0);
  ASSERT_EQ(orders.StoreColumnValue(record.data(), 3, Text(u"100/200")), 0) << Services().GetErrorText();
  EXPECT_EQ(Rel(tags_).GetRecordCount(), 2);
  EXPECT_EQ(Rel(keywords_).GetRecordCount(), 2);

  ASSERT_EQ(session_->CloseTable(keywords_), 0) << Services().GetErrorText();
  Services().ClearError();
  EXPECT_EQ(orders.StoreColumnValue(record.data(), 3, Text(u"6")), -kMsgTableNotFound);
  EXPECT_EQ(Services().ErrorDetail(), "Keywords");
  EXPECT_EQ(Rel(tags_).GetRecordCount(), 2);
}

}  // namespace
}  // namespace qlb
