// Referential integrity in a real local session, with the script module's
// compiler: tables made by the session's CreateTable with a primary key and
// foreign keys, and their records changed through the tables' default
// accessors. Customers(Id, Name) is the parent of Orders(No, Customer),
// whose key cascades changes and sets NULL on deletion, and of
// Notes(No, Customer), whose key refuses both.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Used for the Customer columns of Orders and Notes: setting the key to NULL on deletion, and
// adding an order without a customer, both need a column that can hold NULL.
constexpr uint32_t kNullableColumn = kColumnFlagNullByte | kColumnFlagNullable;

// Gives each test three empty tables, with the parent made first, and helpers that change records
// through the accessors so that the integrity rules run.
class SessionIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    TQlbNamedDefs primary;
    primary.Add(std::make_unique<TQlbCandidateKeyDef>("CustomerId", "Id", true));
    Create(u"Customers", {{"Id", kColumnLongInt}, {"Name", kColumnString, 20}}, &primary, nullptr);
    // A foreign key is made against its open parent.
    const int16_t parent = Open(u"Customers");
    TQlbNamedDefs toOrders;
    // After the key's name come the child column, the parent table and its column, then the action
    // for a changed parent key and the action for a deleted parent.
    toOrders.Add(std::make_unique<TQlbForeignKeyDef>("OrderCustomer", "Customer", "Customers", "Id", kActionCascade,
                                                     kActionSetNull));
    Create(u"Orders", {{"No", kColumnLongInt}, {"Customer", kColumnLongInt, 0, kNullableColumn}}, nullptr, &toOrders);
    TQlbNamedDefs toNotes;
    toNotes.Add(
        std::make_unique<TQlbForeignKeyDef>("NoteCustomer", "Customer", "Customers", "Id", kActionNone, kActionNone));
    Create(u"Notes", {{"No", kColumnLongInt}, {"Customer", kColumnLongInt, 0, kNullableColumn}}, nullptr, &toNotes);
    // The parent is closed once both children exist, so that opening them has to bring it back.
    // Its slot is then looked up by name, and a slot above 0 proves that they opened it.
    ASSERT_EQ(session_->CloseRelation(parent, true, true), 0) << Error();
    // The children open their parent.
    orders_ = Open(u"Orders");
    notes_ = Open(u"Notes");
    customers_ = static_cast<int16_t>(session_->RelationNumberByName("Customers"));
    ASSERT_GT(customers_, 0);
  }

  void Create(std::u16string_view name, const std::vector<TableColumn>& columns, const TQlbNamedDefs* keys,
              const TQlbNamedDefs* foreignKeys) {
    const std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
    // A failed assertion leaves only this helper, not SetUp, so later steps still run and may fail
    // in turn.
    ASSERT_EQ(session_->CreateTable(name, u"*", kProtectNone, u"", 5, 1000, infos, keys, nullptr, foreignKeys, true,
                                    nullptr),
              0)
        << Error();
  }
  int16_t Open(std::u16string_view name) {
    const int16_t slot = session_->OpenTableByName(name, u"", 15, true, false);
    // An ASSERT macro cannot be used in a function that returns a value, so a failed open is
    // reported and its result still goes to the caller.
    EXPECT_GT(slot, 0) << Error();
    return slot;
  }
  std::string Error() { return session_->Services()->GetErrorText(); }
  // The helpers share one accessor per table and leave it at different records, so each starts
  // with Insert, First or Find.
  TQlbAccessor& Accessor(int16_t slot) { return *session_->DefaultAccessor(slot); }

  // A record of two columns; a missing second value is NULL.
  TQlbResult Append(int16_t slot, int32_t first, std::optional<std::string> second) {
    TQlbAccessor& accessor = Accessor(slot);
    EXPECT_EQ(accessor.Insert(), 0);
    EXPECT_EQ(accessor.SetFieldAsAnsiString(1, std::to_string(first), false), 0);
    // The empty string only fills the argument when there is no second value; the last argument is
    // what marks the field as NULL.
    EXPECT_EQ(accessor.SetFieldAsAnsiString(2, second.value_or(""), !second), 0);
    const TQlbResult posted = accessor.Post();
    // A refused record is still pending in the accessor and is dropped so that the next helper can
    // use it. The tests read Error() after this, so they count on Cancel keeping the message.
    if (posted < 0) accessor.Cancel();
    return posted;
  }
  // Stands the accessor on the record whose first column holds the number.
  void Find(TQlbAccessor& accessor, int32_t first) {
    for (TQlbResult r = accessor.First(); r >= 0; r = accessor.Next()) {
      // The whole text is compared, so 1 does not match 10. Without a match the failure is
      // recorded, but the caller carries on.
      std::string text;
      accessor.GetFieldAsString(1, text);
      if (text == std::to_string(first)) return;
    }
    ADD_FAILURE() << "no record " << first;
  }
  TQlbResult Change(int16_t slot, int32_t first, int32_t column, const std::string& value) {
    TQlbAccessor& accessor = Accessor(slot);
    Find(accessor, first);
    EXPECT_EQ(accessor.Edit(), 0) << Error();
    EXPECT_EQ(accessor.SetFieldAsAnsiString(column, value, false), 0);
    const TQlbResult posted = accessor.Post();
    if (posted < 0) accessor.Cancel();
    return posted;
  }
  TQlbResult Delete(int16_t slot, int32_t first) {
    TQlbAccessor& accessor = Accessor(slot);
    Find(accessor, first);
    return accessor.Delete();
  }
  // The records as "first|second" in record order, "NULL" for NULL.
  std::vector<std::string> Records(int16_t slot) {
    TQlbAccessor& accessor = Accessor(slot);
    std::vector<std::string> records;
    for (TQlbResult r = accessor.First(); r >= 0; r = accessor.Next()) {
      TQlbVariant second;
      std::string first;
      accessor.GetFieldAsString(1, first);
      accessor.GetFieldValue(2, second);
      // NULL is tested before the conversion to text, so it reads "1|NULL" while an empty string
      // would read "1|".
      records.push_back(first + "|" + (QlbVarIsNull(second) ? std::string("NULL") : QlbVarToText(second)));
    }
    return records;
  }

  // Members are destroyed in reverse order: the session goes before the directory that holds its
  // files, and the script module outlasts both.
  TScriptModuleUse module_;
  TempDir dir_;
  ShortLockWaits waits_;
  RegisteredSession session_;
  int16_t customers_ = 0;
  int16_t orders_ = 0;
  int16_t notes_ = 0;
};

// The steps build on each other: each expected list includes the effects of the changes before it.
TEST_F(SessionIntegrityTest, ForeignKeysMadeByCreateTableHoldThroughTheAccessors) {
  ASSERT_EQ(Append(customers_, 1, "Ann"), 0) << Error();
  ASSERT_EQ(Append(customers_, 2, "Bob"), 0) << Error();
  ASSERT_EQ(Append(orders_, 1, "1"), 0) << Error();
  ASSERT_EQ(Append(orders_, 2, "2"), 0) << Error();
  ASSERT_EQ(Append(notes_, 1, "2"), 0) << Error();

  // There is no customer 9, so the order is refused and number 3 is free for the next one, whose
  // NULL refers to no parent and passes.
  EXPECT_EQ(Append(orders_, 3, "9"), -kMsgParentRowMissing);
  EXPECT_EQ(Error(), "No row could be found in the parent table for integrity rule \"OrderCustomer\"");
  EXPECT_EQ(Append(orders_, 3, std::nullopt), 0) << Error();

  // Customer 2 has an order, whose rule would set NULL, and a note, whose rule refuses. One
  // refusal stops the whole deletion, and the order list below still shows "2|2".
  EXPECT_EQ(Delete(customers_, 2), -kMsgIntegrityViolated);
  EXPECT_EQ(Error(), "The operation violates integrity rule \"NoteCustomer\"");
  EXPECT_EQ(Records(customers_), (std::vector<std::string>{"1|Ann", "2|Bob"}));

  // Only order 1 refers to customer 1, so it alone follows to 10; the note refers to customer 2
  // and does not block the change.
  EXPECT_EQ(Change(customers_, 1, 1, "10"), 0) << Error();
  EXPECT_EQ(Records(orders_), (std::vector<std::string>{"1|10", "2|2", "3|NULL"}));
  // The customer is now found under 10. Changing the name leaves the key as it was, so the orders
  // stay the same.
  EXPECT_EQ(Change(customers_, 10, 2, "Anne"), 0) << Error();
  EXPECT_EQ(Records(orders_), (std::vector<std::string>{"1|10", "2|2", "3|NULL"}));

  // With the note gone nothing refuses any more, so deleting customer 2 succeeds and order 2 stays
  // with NULL.
  ASSERT_EQ(Delete(notes_, 1), 0) << Error();
  EXPECT_EQ(Delete(customers_, 2), 0) << Error();
  EXPECT_EQ(Records(customers_), (std::vector<std::string>{"10|Anne"}));
  EXPECT_EQ(Records(orders_), (std::vector<std::string>{"1|10", "2|NULL", "3|NULL"}));
}

}  // namespace
}  // namespace qlb
