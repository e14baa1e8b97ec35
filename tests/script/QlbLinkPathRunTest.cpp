// A condition over a link path compiled by a real session's coder and run by
// its solver: Orders has a Link column to Customers, and "Customer.City"
// reads the city of each order's customer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SolverTestSupport.h"
#include "foundation/QlbMessages.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Customers: 1 Name, 2 City, 3 Id (RecordId). Orders: 1 Customer (Link to
// Customers), 2 Amount.
class LinkPathRunTest : public ::testing::Test, public SolverSession {
 protected:
  void SetUp() override {
    Create(u"Customers", {{"Name", kColumnString, 20}, {"City", kColumnString, 20}, {"Id", kColumnRecordId}});
    Create(u"Orders", {{"Customer", kColumnLink, 0, 0, "Customers"}, {"Amount", kColumnLongInt}});
    orders_ = Session().OpenTableByName(u"Orders", u"", 15, false, false);
    customers_ = Session().OpenTableByName(u"Customers", u"", 15, false, false);
    ASSERT_GT(orders_, 0) << Services().GetErrorText();
    ASSERT_GT(customers_, 0) << Services().GetErrorText();
  }

  void Create(std::u16string_view name, const std::vector<TableColumn>& columns) {
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), name, ColumnInfos(columns)), 0)
        << Services().GetErrorText();
  }
  // A customer: its RecordId.
  int32_t AddCustomer(std::u16string_view name, std::u16string_view city) {
    TQlbAccessor& customers = *Session().DefaultAccessor(customers_);
    EXPECT_EQ(customers.InitRecord(true), 0);
    EXPECT_EQ(customers.SetFieldAsString(1, name, false), 0);
    EXPECT_EQ(customers.SetFieldAsString(2, city, false), 0);
    EXPECT_EQ(customers.AppendRecord(), 0) << Services().GetErrorText();
    TQlbRelation& relation = *Session().Relation(customers_);
    std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()) + 1);
    EXPECT_EQ(relation.ReadRecord(relation.GetRecordCount(), record.data()), 0);
    int32_t id = 0;
    relation.GetRecordId(record.data(), id);
    return id;
  }
  // An order whose customer is given by its key text.
  void AddOrder(int32_t customerId, int32_t amount) {
    TQlbAccessor& orders = *Session().DefaultAccessor(orders_);
    EXPECT_EQ(orders.InitRecord(true), 0);
    EXPECT_EQ(orders.SetFieldAsString(1, AnsiToWide(std::to_string(customerId)), false), 0)
        << Services().GetErrorText();
    EXPECT_EQ(orders.SetFieldAsString(2, AnsiToWide(std::to_string(amount)), false), 0);
    EXPECT_EQ(orders.AppendRecord(), 0) << Services().GetErrorText();
  }

  int16_t orders_ = 0;
  int16_t customers_ = 0;
};

TEST_F(LinkPathRunTest, ConditionOverALinkPathReadsTheLinkedRecord) {
  EXPECT_EQ(AddCustomer(u"Nobody", u""), 0);  // RecordId 0, which a link cannot hold
  const int32_t ann = AddCustomer(u"Ann", u"Paris");
  const int32_t bob = AddCustomer(u"Bob", u"Oslo");
  ASSERT_NE(ann, bob);
  ASSERT_NE(ann, 0);
  AddOrder(bob, 10);
  AddOrder(ann, 20);
  AddOrder(bob, 30);

  std::string code;
  TQlbRelationSet used{};
  ASSERT_EQ(Services().Coder()->CompileCondition(0, static_cast<uint16_t>(orders_), code, used,
                                                 u"Customer.City = 'Paris'"),
            0)
      << Services().GetErrorText();
  EXPECT_TRUE(RelationSetContains(used, orders_));

  TQlbAccessor& orders = *Session().DefaultAccessor(orders_);
  const bool expected[] = {false, true, false};
  for (int32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(orders.GotoRecord(n), 0);
    int16_t error = 0;
    uint16_t level = 0;
    Solver().ClearErrorText();
    const bool holds = Solver().EvalCondition(static_cast<uint16_t>(orders_), code, kFullEvaluationMode, error, level);
    ASSERT_EQ(error, 0) << WideToAnsi(Solver().ErrorText());
    EXPECT_EQ(holds, expected[n - 1]);
  }
}

// Without the linked table open the path names the missing table.
TEST_F(LinkPathRunTest, LinkPathToAClosedTableDoesNotCompile) {
  ASSERT_EQ(Session().CloseTable(customers_), 0) << Services().GetErrorText();
  std::string code;
  TQlbRelationSet used{};
  EXPECT_EQ(Services().Coder()->CompileCondition(0, static_cast<uint16_t>(orders_), code, used,
                                                 u"Customer.City = 'Paris'"),
            -kMsgTableNotFound);
  EXPECT_EQ(Services().ErrorDetail(), "Customers");
}

}  // namespace
}  // namespace qlb
