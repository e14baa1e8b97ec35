// Detail tables following their master on real local sessions in a fresh
// folder: through the engine's link columns, and by condition on the
// master's field values (a null value takes the details without one); a
// master scroll that keeps or resets the detail record; new detail records
// taking the master's values; and the errors of a link that cannot be made.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DataSetTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace master_detail_test {

using testing::AddFieldDefs;
using testing::TTestField;
// Gives the text of the EDatabaseError that the action raises. An exception of another type passes
// through and fails the test; if nothing is raised, the failure is recorded and the test goes on
// with an empty text.
std::string RaisedMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing raised";
  return {};
}

// The values of one field over the dataset's records, from the first.
std::vector<std::string> Column(TDataSet& dataSet, const std::string& fieldName) {
  // Reading moves the dataset and leaves it at its end, so a test that cares about the current
  // record has to position it again afterwards.
  std::vector<std::string> values;
  dataSet.First();
  while (!dataSet.Eof()) {
    TField* field = dataSet.FieldByName(fieldName);
    // A null gets a text of its own, so that it cannot pass for an empty string in a comparison.
    values.push_back(field->IsNull() ? "<null>" : field->AsString());
    dataSet.Next();
  }
  return values;
}

// Owns the tables, data sources and memory master of a test and keeps them until TearDown. The
// Make methods fill the tables and leave the details closed, so that a test can set the link
// properties before it opens them.
class QlbMasterDetailTest : public ::testing::Test, public testing::TShopDatabase {
 protected:
  void SetUp() override {
    UseShop();
  }
  void TearDown() override {
    // Details before their masters' sources.
    for (auto it = tables_.rbegin(); it != tables_.rend(); ++it) (*it)->Close();
    // The sources go once the tables are closed but before the datasets they point to are
    // destroyed. The database closes last, when no table uses it any more.
    sources_.clear();
    tables_.clear();
    customers_.reset();
    database_.Close();
  }

  // The returned reference stays valid when more tables are made: growing the vector moves the
  // owning pointers, not the tables. The table exists in the database afterwards but is still
  // closed.
  TQlbTable& MakeTable(const std::string& tableName, const std::vector<TTestField>& fields) {
    tables_.push_back(std::make_unique<TQlbTable>(nullptr));
    TQlbTable& table = *tables_.back();
    table.SetDatabaseName("Shop");
    table.SetTableName(tableName);
    AddFieldDefs(table, fields);
    table.CreateTable();
    return table;
  }

  // Each call makes a new source, even for a dataset that already has one. It lives until TearDown
  // and so outlasts the links a test makes with it.
  TDataSource& SourceOf(TDataSet& dataSet) {
    sources_.push_back(std::make_unique<TDataSource>(nullptr));
    sources_.back()->SetDataSet(&dataSet);
    return *sources_.back();
  }

  // Orders (No, Id) with lines (Order Link to Orders, Item): order 10 has
  // a and b, order 20 has c, order 30 none.
  void MakeOrdersAndLines() {
    orders_ = &MakeTable("Orders", {{"No", dtInteger}, {"Id", dtAutoInc}});
    // Order is a Link column that names Orders, and its values are record numbers of that table.
    lines_ = &MakeTable("Lines", {{"Order", dtLink, 0, false, "Orders"}, {"Item", dtString, 10}});
    orders_->Open();
    for (const int32_t no : {10, 20, 30}) {
      orders_->Append();
      orders_->FieldByName("No")->SetAsInteger(no);
      orders_->Post();
    }
    lines_->Open();
    // Order 1 is the record with No 10 and order 2 the one with No 20. Its two lines are records 1
    // and 3 with c between them, so showing a plain run of records would not pass for a link.
    for (const auto& [order, item] : std::vector<std::pair<int32_t, std::string>>{{1, "a"}, {2, "c"}, {1, "b"}}) {
      lines_->Append();
      lines_->FieldByName("Order")->SetAsInteger(order);
      lines_->FieldByName("Item")->SetAsString(item);
      lines_->Post();
    }
    // The detail is closed for the link properties to be set, while the master stays open on order
    // 1.
    lines_->Close();
    orders_->First();
  }

  // Customers (Name, Town), a master that is no table, and their visits
  // (Customer, Town, Note): the customer names are apart from the towns so
  // that a link by name and one by town give different details.
  void MakeCustomersAndVisits() {
    customers_ = std::make_unique<dstest::TMemDataSet>(
        nullptr, std::vector<dstest::TMemColumn>{{"Name", ftString, 10}, {"Town", ftString, 10}});
    customers_->AddRow({TQlbValue("Ann"), TQlbValue("Oslo")});
    customers_->AddRow({TQlbValue("Bob"), TQlbValue("Oslo")});
    // This customer has a null name, which is not the same as an empty one; the visit v4 below is
    // its counterpart.
    customers_->AddRow({TQlbValue(), TQlbValue("Rome")});
    customers_->AddRow({TQlbValue("Cid"), TQlbValue("Bern")});
    customers_->Open();
    visits_ = &MakeTable("Visits", {{"Customer", dtString, 10}, {"Town", dtString, 10}, {"Note", dtString, 10}});
    visits_->Open();
    for (const auto& [customer, town, note] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"Ann", "Oslo", "v1"}, {"Bob", "Oslo", "v2"}, {"Ann", "Oslo", "v3"}, {"", "Rome", "v4"}}) {
      visits_->Append();
      // An empty text in the list stands for no customer: the field is left unset and is stored as
      // null.
      if (!customer.empty()) visits_->FieldByName("Customer")->SetAsString(customer);
      visits_->FieldByName("Town")->SetAsString(town);
      visits_->FieldByName("Note")->SetAsString(note);
      visits_->Post();
    }
    // As with the lines, the detail waits closed while its master stays open.
    visits_->Close();
  }

  // Owns the tables; orders_, lines_ and visits_ below merely point into it and are null until the
  // matching Make method has run.
  std::vector<std::unique_ptr<TQlbTable>> tables_;
  std::vector<std::unique_ptr<TDataSource>> sources_;
  TQlbTable* orders_ = nullptr;
  TQlbTable* lines_ = nullptr;
  // Held apart from tables_ because it is a memory dataset and not a table of the database.
  std::unique_ptr<dstest::TMemDataSet> customers_;
  TQlbTable* visits_ = nullptr;
};

// No field names are set: the engine finds the Link column by itself.
TEST_F(QlbMasterDetailTest, ALinkColumnToTheMasterLinksThroughTheEngine) {
  MakeOrdersAndLines();
  lines_->SetMasterSource(&SourceOf(*orders_));
  lines_->Open();
  // The value is 1 for a link found this way; the tests below that name plain fields, or link by
  // condition, read 0.
  EXPECT_EQ(lines_->MasterLink().EngineLink, 1);
  // Read as empty while the engine links the tables.
  EXPECT_EQ(lines_->MasterFields(), "");
  EXPECT_EQ(Column(*lines_, "Item"), (std::vector<std::string>{"a", "b"}));

  orders_->Next();
  EXPECT_EQ(Column(*lines_, "Item"), (std::vector<std::string>{"c"}));
  // Order 3 has no lines, so the detail is empty and does not keep showing c.
  orders_->Next();
  EXPECT_TRUE(Column(*lines_, "Item").empty());
}

TEST_F(QlbMasterDetailTest, TheEngineLinksByTheNamedFieldsOfTwoTables) {
  MakeOrdersAndLines();
  struct TCase {
    std::string MasterFields;
    std::string DetailFields;
  };
  // The detail's Link column names the master: the master's record number
  // stands for the master side.
  for (const TCase& c : std::vector<TCase>{{"", "Order"}, {"Id", "Order"}}) {
    // The link properties are set while lines_ is closed; the Close at the end of each round makes
    // this possible again.
    lines_->SetMasterSource(&SourceOf(*orders_));
    // The first round leaves the master side empty and the second names Id, the master's AutoInc
    // field. Both must give the same lines.
    lines_->SetMasterFields(c.MasterFields);
    lines_->SetDetailFields(c.DetailFields);
    // The round before left the master on order 2, so it goes back to the first order before the
    // detail opens.
    orders_->First();
    lines_->Open();
    EXPECT_EQ(Column(*lines_, "Item"), (std::vector<std::string>{"a", "b"})) << c.MasterFields;
    orders_->Next();
    EXPECT_EQ(Column(*lines_, "Item"), (std::vector<std::string>{"c"})) << c.MasterFields;
    lines_->Close();
  }
}

TEST_F(QlbMasterDetailTest, ADetailOpenedBeforeItsMasterFollowsItOnceItOpens) {
  MakeOrdersAndLines();
  // MakeOrdersAndLines leaves the master open, so it is closed here to get the order of opening
  // under test.
  orders_->Close();
  lines_->SetMasterSource(&SourceOf(*orders_));
  lines_->Open();
  // Opening puts the master on order 1, and the detail has to follow without being opened again.
  orders_->Open();
  EXPECT_EQ(Column(*lines_, "Item"), (std::vector<std::string>{"a", "b"}));
  orders_->Next();
  EXPECT_EQ(Column(*lines_, "Item"), (std::vector<std::string>{"c"}));
}

TEST_F(QlbMasterDetailTest, TheEngineLinksTwoTablesByIndexedPlainFields) {
  TQlbTable& names = MakeTable("Names", {{"Name", dtString, 10}});
  // This table is built by hand and not by MakeTable, because the index definition has to be added
  // before the table is created.
  tables_.push_back(std::make_unique<TQlbTable>(nullptr));
  TQlbTable& visits = *tables_.back();
  visits.SetDatabaseName("Shop");
  visits.SetTableName("Calls");
  for (const char* name : {"Customer", "Note"}) {
    TQlbFieldDef& def = *visits.FieldDefsQlb().AddFieldDef();
    def.SetName(name);
    def.SetDataTypeQlb(dtString);
    def.SetSize(10);
  }
  // The engine links by a plain detail field through its index.
  visits.IndexDefs().Add("ByCustomer", "Customer", 0);
  // Creates the fields and the index together from the definitions above.
  visits.CreateTable();
  names.Open();
  for (const char* name : {"Ann", "Bob"}) {
    names.Append();
    names.FieldByName("Name")->SetAsString(name);
    names.Post();
  }
  visits.Open();
  for (const auto& [customer, note] :
       std::vector<std::pair<std::string, std::string>>{{"Ann", "v1"}, {"Bob", "v2"}, {"Ann", "v3"}}) {
    visits.Append();
    visits.FieldByName("Customer")->SetAsString(customer);
    visits.FieldByName("Note")->SetAsString(note);
    visits.Post();
  }
  visits.Close();
  // The master starts on Ann, whose calls v1 and v3 are records 1 and 3.
  names.First();
  visits.SetMasterSource(&SourceOf(names));
  visits.SetMasterFields("Name");
  visits.SetDetailFields("Customer");
  visits.Open();
  // A link by named plain fields does not go through a Link column, and EngineLink is 0.
  EXPECT_EQ(visits.MasterLink().EngineLink, 0);
  EXPECT_EQ(Column(visits, "Note"), (std::vector<std::string>{"v1", "v3"}));
  names.Next();
  EXPECT_EQ(Column(visits, "Note"), (std::vector<std::string>{"v2"}));

  // The engine fills a new detail's link field as well.
  visits.Append();
  // The value is there straight after Append, before Post and without the test setting it, because
  // Bob is the current master.
  EXPECT_EQ(visits.FieldByName("Customer")->AsString(), "Bob");
  visits.FieldByName("Note")->SetAsString("v4");
  visits.Post();
  EXPECT_EQ(Column(visits, "Note"), (std::vector<std::string>{"v2", "v4"}));
}

// Here the link points the other way: the Link column sits in the master, and the detail side is
// the invoice's record number. DetailFields is left empty.
TEST_F(QlbMasterDetailTest, AMasterLinkColumnNamingTheDetailLinksByTheDetailsRecordNumber) {
  // Each order names its one invoice.
  TQlbTable& invoices = MakeTable("Invoices", {{"Total", dtInteger}, {"Id", dtAutoInc}});
  TQlbTable& orders = MakeTable("Orders", {{"No", dtInteger}, {"Invoice", dtLink, 0, false, "Invoices"}});
  invoices.Open();
  for (const int32_t total : {100, 200}) {
    invoices.Append();
    invoices.FieldByName("Total")->SetAsInteger(total);
    invoices.Post();
  }
  invoices.Close();
  orders.Open();
  // The numbers are crossed on purpose: order 1 names invoice record 2 with a total of 200.
  // Pairing the tables by position would give 100 first and fail.
  for (const auto& [no, invoice] : std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {2, 1}}) {
    orders.Append();
    orders.FieldByName("No")->SetAsInteger(no);
    orders.FieldByName("Invoice")->SetAsInteger(invoice);
    orders.Post();
  }
  // Puts the master on the order that names invoice 2 before the detail opens.
  orders.First();

  invoices.SetMasterSource(&SourceOf(orders));
  invoices.SetMasterFields("Invoice");
  invoices.Open();
  EXPECT_EQ(invoices.MasterLink().EngineLink, 0);
  EXPECT_EQ(Column(invoices, "Total"), (std::vector<std::string>{"200"}));
  orders.Next();
  EXPECT_EQ(Column(invoices, "Total"), (std::vector<std::string>{"100"}));
}

// The master is a memory dataset that the engine cannot link to, so the details are chosen by
// comparing field values.
TEST_F(QlbMasterDetailTest, ADetailLinkedByConditionShowsTheRecordsEqualToTheMastersValues) {
  MakeCustomersAndVisits();
  visits_->SetMasterSource(&SourceOf(*customers_));
  visits_->SetMasterFields("Name");
  visits_->SetDetailFields("Customer");
  visits_->Open();
  EXPECT_EQ(visits_->MasterLink().EngineLink, 0);
  // With a link by condition the property keeps the text that was set, unlike with a Link column
  // found by the engine.
  EXPECT_EQ(visits_->MasterFields(), "Name");

  struct TCase {
    std::string Customer;
    std::vector<std::string> Notes;
  };
  // The third customer has no name: the visits without a customer.
  const std::vector<TCase> cases = {{"Ann", {"v1", "v3"}}, {"Bob", {"v2"}}, {"<null>", {"v4"}}, {"Cid", {}}};
  // The rounds below step the master along with the list, so both have to start at their first
  // entry.
  customers_->First();
  for (const TCase& c : cases) {
    const TField* name = customers_->FieldByName("Name");
    // Makes sure that the master stands on the customer this case is about, so that a wrong step
    // is not taken for a wrong link.
    EXPECT_EQ(name->IsNull() ? "<null>" : name->AsString(), c.Customer);
    // Cid has no visits, so the last case expects an empty detail. Column moves just the detail;
    // the master stays where it is.
    EXPECT_EQ(Column(*visits_, "Note"), c.Notes) << c.Customer;
    customers_->Next();
  }
}

TEST_F(QlbMasterDetailTest, EmptyDetailFieldsTakeTheMasterFieldNames) {
  MakeCustomersAndVisits();
  visits_->SetMasterSource(&SourceOf(*customers_));
  visits_->SetMasterFields("Town");
  // DetailFields was not set, and after opening it reads as the master's field name.
  visits_->Open();
  EXPECT_EQ(visits_->DetailFields(), "Town");
  // The first customer lives in Oslo, and three visits were made there by two customers. A link by
  // name would have left out v2.
  EXPECT_EQ(Column(*visits_, "Note"), (std::vector<std::string>{"v1", "v2", "v3"}));
}

// Count is also the name of an SQL function, so a condition that uses it as a field name must
// still be read as the field.
TEST_F(QlbMasterDetailTest, ADetailFieldNamedLikeAFunctionLinksByCondition) {
  TQlbTable& stock = MakeTable("Stock", {{"Count", dtInteger}, {"Item", dtString, 10}});
  stock.Open();
  for (const auto& [count, item] : std::vector<std::pair<int32_t, std::string>>{{1, "a"}, {2, "b"}, {1, "c"}}) {
    stock.Append();
    stock.FieldByName("Count")->SetAsInteger(count);
    stock.FieldByName("Item")->SetAsString(item);
    stock.Post();
  }
  stock.Close();
  // A memory master leads to a link by condition, the kind in which the field name has to be read.
  // Its value 1 matches a and c.
  dstest::TMemDataSet counts(nullptr, {{"Count", ftInteger, 0}});
  counts.AddRow({TQlbValue(1)});
  counts.Open();
  stock.SetMasterSource(&SourceOf(counts));
  stock.SetMasterFields("Count");
  stock.Open();
  EXPECT_EQ(Column(stock, "Item"), (std::vector<std::string>{"a", "c"}));
  // The master is a local of this test and is gone before TearDown runs, so the detail is closed
  // while it still exists.
  stock.Close();
}

TEST_F(QlbMasterDetailTest, AMasterScrollKeepsTheDetailRecordThatStillBelongsElseGoesToTheFirst) {
  MakeCustomersAndVisits();
  visits_->SetMasterSource(&SourceOf(*customers_));
  visits_->SetMasterFields("Town");
  visits_->Open();
  // Oslo's visits are v1, v2 and v3. The second is chosen so that a reset to the first would show.
  visits_->Next();
  ASSERT_EQ(visits_->FieldByName("Note")->AsString(), "v2");

  // Bob lives in Oslo as well: v2 still belongs.
  customers_->Next();
  // A detail that had been reset would read v1 here.
  EXPECT_EQ(visits_->FieldByName("Note")->AsString(), "v2");
  // The next customer lives in Rome: v2 does not.
  customers_->Next();
  EXPECT_EQ(visits_->FieldByName("Note")->AsString(), "v4");
  // The old record is no longer among the details, so the detail was placed at its beginning and
  // did not just land on v4.
  EXPECT_TRUE(visits_->Bof());
}

TEST_F(QlbMasterDetailTest, NewDetailRecordsTakeTheMastersValues) {
  MakeOrdersAndLines();
  lines_->SetMasterSource(&SourceOf(*orders_));
  lines_->Open();
  // The master moves after the detail was opened, so the new line must take the current order 2
  // and not the one at opening.
  orders_->Next();
  lines_->Append();
  lines_->FieldByName("Item")->SetAsString("d");
  lines_->Post();
  // The test did not set Order; the value came from the master's record number.
  EXPECT_EQ(lines_->FieldByName("Order")->AsInteger(), 2);
  EXPECT_EQ(Column(*lines_, "Item"), (std::vector<std::string>{"c", "d"}));
}

TEST_F(QlbMasterDetailTest, NewDetailRecordsOfAConditionMasterTakeTheMastersValues) {
  MakeCustomersAndVisits();
  visits_->SetMasterSource(&SourceOf(*customers_));
  // Several fields are separated by semicolons and pair up by position: Name with Customer, Town
  // with Town.
  visits_->SetMasterFields("Name;Town");
  visits_->SetDetailFields("Customer;Town");
  visits_->Open();
  customers_->Next();
  // The fields are read before Post, so the master's values must have been filled in as the new
  // record was begun.
  visits_->Insert();
  EXPECT_EQ(visits_->FieldByName("Customer")->AsString(), "Bob");
  EXPECT_EQ(visits_->FieldByName("Town")->AsString(), "Oslo");
  visits_->FieldByName("Note")->SetAsString("v5");
  visits_->Post();

  // The master moves away and back: the new visit is one of Bob's.
  customers_->First();
  customers_->Next();
  EXPECT_EQ(Column(*visits_, "Note"), (std::vector<std::string>{"v2", "v5"}));
}

TEST_F(QlbMasterDetailTest, AMasterThatNeedsMasterFieldsIsRefusedWithoutThem) {
  MakeOrdersAndLines();
  MakeCustomersAndVisits();
  // A table the engine has no link for, and a master that is no table.
  for (TDataSet* master : std::vector<TDataSet*>{orders_, customers_.get()}) {
    visits_->SetMasterSource(&SourceOf(*master));
    EXPECT_EQ(RaisedMessage([&] { visits_->Open(); }), "You need to define a value for MasterFields")
        << (master == orders_ ? "table master" : "memory master");
    // A refused opening leaves the detail closed, which also lets the next round set another
    // source.
    EXPECT_FALSE(visits_->Active());
  }
}

TEST_F(QlbMasterDetailTest, ACircleOfMastersIsRefused) {
  MakeOrdersAndLines();
  TDataSource& ordersSource = SourceOf(*orders_);
  TDataSource& linesSource = SourceOf(*lines_);
  lines_->SetMasterSource(&ordersSource);
  // The lines already follow the orders, so the next assignment would close the circle.
  lines_->Open();
  EXPECT_EQ(RaisedMessage([&] { orders_->SetMasterSource(&linesSource); }), "Circular datalinks are not allowed");
  // The refused source is not kept, and the property still reads as null.
  EXPECT_EQ(orders_->MasterSource(), nullptr);
}

TEST_F(QlbMasterDetailTest, AFreedMasterSourceLeavesTheDetailOnEveryRecord) {
  MakeOrdersAndLines();
  // The test holds this source itself, and not through SourceOf, so that it can free it while the
  // detail is open.
  auto source = std::make_unique<TDataSource>(nullptr);
  source->SetDataSet(orders_);
  lines_->SetMasterSource(source.get());
  lines_->Open();
  // Two lines prove that the link was working before the source goes.
  ASSERT_EQ(Column(*lines_, "Item").size(), 2U);
  source.reset();
  EXPECT_EQ(lines_->MasterSource(), nullptr);
  // The detail is still open and shows all three lines in the order they were entered, so the
  // restriction went away with the source.
  EXPECT_EQ(Column(*lines_, "Item"), (std::vector<std::string>{"a", "c", "b"}));
}

}  // namespace master_detail_test
}  // namespace qlb::data
