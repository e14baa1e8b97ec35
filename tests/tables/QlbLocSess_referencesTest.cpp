// The reference check of a record image before it is stored: the Link
// columns must name existing records of their open target tables.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using testing::LinkSessionTest;

// Appends a customer through the table's default accessor: its RecordId.
int32_t AppendCustomer(TQlbLocalSession& session, int32_t slot, std::u16string_view name) {
  TQlbAccessor& customers = *session.DefaultAccessor(slot);
  EXPECT_EQ(customers.InitRecord(true), 0);
  EXPECT_EQ(customers.SetFieldAsString(1, name, false), 0);
  EXPECT_EQ(customers.AppendRecord(), 0) << session.Services()->GetErrorText();
  return customers.Relation().GetRecordIdOf(customers.RecordNo());
}

// An Orders record image whose Customer link holds the value.
std::vector<uint8_t> OrderLinkedTo(TQlbRelation& orders, int32_t customerId) {
  std::vector<uint8_t> record(static_cast<size_t>(orders.GetRecordSize()) + 1, 0);
  const TQlbColumnDef& link = orders.GetColumnDef(1);
  WriteColumnLink(record.data(), link.Offset, link.Size, customerId, customerId == 0, orders.GetLevel());
  return record;
}

TEST_F(LinkSessionTest, BeforeAPostLinksMustNameAnExistingRecord) {
  OpenAll();
  // The first RecordId is 0, which a link reads as NULL: Bob is linked.
  AppendCustomer(*session_, customers_, u"Ann");
  const int32_t bob = AppendCustomer(*session_, customers_, u"Bob");
  ASSERT_GT(bob, 0);
  const uint16_t number = session_->SessionNumber();
  const struct {
    int32_t Link;
    int32_t Mode;
    TQlbResult Result;
  } cases[] = {
      {0, kReferencesBeforePost, 0},                             // NULL links nothing
      {bob, kReferencesBeforePost, 0},                           // an existing customer
      {bob + 50, kReferencesBeforePost, -kMsgParentRowMissing},  // dangling
      {bob + 50, 1, 0},                                          // other modes check nothing
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> record = OrderLinkedTo(Rel(orders_), c.Link);
    Services().ClearError();
    EXPECT_EQ(CheckSessionReferences(TQlbEngine::Default(), number, static_cast<uint16_t>(orders_),
                                     record.data(), c.Mode),
              c.Result)
        << c.Link << " " << c.Mode;
    if (c.Result < 0) {
      EXPECT_EQ(Services().ErrorCode(), c.Result);
      EXPECT_EQ(Services().ErrorDetail(), "Customer");
    }
  }
}

TEST_F(LinkSessionTest, ALinkIntoATableThatIsNotOpenIsLeftAsGiven) {
  orders_ = Open(u"Orders");  // Customers closed
  std::vector<uint8_t> record = OrderLinkedTo(Rel(orders_), 42);
  EXPECT_EQ(CheckSessionReferences(TQlbEngine::Default(), session_->SessionNumber(),
                                   static_cast<uint16_t>(orders_), record.data(),
                                   kReferencesBeforePost),
            0);
  // A slot without a relation cannot be checked.
  EXPECT_EQ(CheckSessionReferences(TQlbEngine::Default(), session_->SessionNumber(), 200,
                                   record.data(), kReferencesBeforePost),
            -kMsgTableNotFound);
}

}  // namespace
}  // namespace qlb
