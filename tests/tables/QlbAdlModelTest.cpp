// The session's link model on real engine tables of a directory database:
// Customers; Orders with a Link column to Customers and a Relation column
// Tags to Keywords (through the relation table Tags.rel); Keywords; and an
// alias Buyers (a test double: an engine table of its own that the session
// takes as an alias). Trees are checked through MasterSlot, LinkIndex, the
// key definitions and their texts; joins through AddLink and its errors.

#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "tables/QlbAdlModel.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// ---------------------------------------------------------------------------
// Trees from Link and Relation columns.

struct Placement {
  const char* Detail;
  const char* Master;  // "" for none
  uint8_t Kind;
  uint16_t Source;
};

TEST_F(LinkSessionTest, TreesFromEachRoot) {
  OpenAll();
  const struct {
    const char* Root;
    std::vector<Placement> Expected;
  } cases[] = {
      // Orders links to the root; its relation table and Keywords follow.
      {"Customers",
       {{"Orders", "Customers", kLinkDetailColumn, 1},
        {"Tags", "Orders", kLinkDetailColumn, 1},
        {"Keywords", "Tags", kLinkMasterColumn, 2}}},
      // Relation columns first, then Link columns.
      {"Orders",
       {{"Tags", "Orders", kLinkDetailColumn, 1},
        {"Keywords", "Tags", kLinkMasterColumn, 2},
        {"Customers", "Orders", kLinkMasterColumn, 1}}},
      // A relation table: its Link columns first.
      {"Tags",
       {{"Orders", "Tags", kLinkMasterColumn, 1},
        {"Keywords", "Tags", kLinkMasterColumn, 2},
        {"Customers", "Orders", kLinkMasterColumn, 1}}},
      // Reached only through the relation table's Link column to it.
      {"Keywords",
       {{"Tags", "Keywords", kLinkDetailColumn, 2},
        {"Orders", "Tags", kLinkMasterColumn, 1},
        {"Customers", "Orders", kLinkMasterColumn, 1}}},
  };
  auto slotOf = [&](const char* name) -> int32_t {
    return *name == '\0' ? 0 : session_->RelationNumberByName(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Root);
    const int32_t root = slotOf(c.Root);
    ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(root)), 0);
    EXPECT_EQ(Model().RootSlot(), root);
    EXPECT_EQ(Model().MasterSlot(root), 0);
    for (const Placement& p : c.Expected) {
      SCOPED_TRACE(p.Detail);
      const int32_t detail = slotOf(p.Detail);
      EXPECT_EQ(Model().MasterSlot(detail), slotOf(p.Master));
      EXPECT_EQ(Model().LinkKind(detail), p.Kind);
      EXPECT_EQ(Model().LinkSource(detail), p.Source);
      // Kind 2 uses the detail column's index, kind 3 index 0.
      const int16_t index = p.Kind == kLinkDetailColumn ? static_cast<int16_t>(Column(detail, p.Source).IndexSlot) : 0;
      EXPECT_EQ(Model().LinkIndex(detail), index);
      EXPECT_TRUE(RelationSetContains(Model().LinkedSet(), detail));
    }
  }
}

TEST_F(LinkSessionTest, RootZeroLinksNothingEvenWithJoins) {
  OpenAll();
  ASSERT_GE(Rel(keywords_).CreateIndex("ByWord", "Word", nullptr, 0, false), 0) << Services().GetErrorText();
  ASSERT_EQ(Model().AddLink(u" Customers[City]= Keywords[Word]", false), 0) << Services().GetErrorText();
  ASSERT_EQ(Model().BuildFor(0), 0);
  for (int32_t slot : {orders_, tags_, customers_, keywords_}) {
    EXPECT_EQ(Model().MasterSlot(slot), 0) << slot;
    EXPECT_EQ(Model().LinkKind(slot), kLinkNone) << slot;
    EXPECT_EQ(Model().LinkIndex(slot), -1) << slot;
  }
}

// Keys of a detail column link (Orders under Customers) and of a master
// column link (Customers under Orders), checked byte by byte: part = column
// (u16), length (u16), type.
TEST_F(LinkSessionTest, KeysAndTextsOfColumnLinks) {
  OpenAll();
  const TQlbLinkKeyDef linkKey = KeyOf({0x01, 0x00, 0x04, 0x00, kColumnLink});
  const TQlbLinkKeyDef customersId = KeyOf({0x03, 0x00, 0x04, 0x00, kColumnRecordId});
  TQlbLinkKeyDef key{};
  std::string text;

  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  Model().GetDetailLinkKey(orders_, key);
  EXPECT_EQ(key, linkKey);
  EXPECT_EQ(key, IndexKeyOf(Rel(orders_), Model().LinkIndex(orders_)));
  Model().GetMasterLinkKey(orders_, key);
  EXPECT_EQ(key, customersId);
  EXPECT_EQ(Model().DetailLinkText(orders_, customers_, text), 1);
  EXPECT_EQ(text, "$Customer");
  EXPECT_EQ(Model().MasterLinkText(orders_, customers_, text), 1);
  EXPECT_EQ(text, "$Id");
  // Asked for another master: 0 and no text.
  EXPECT_EQ(Model().DetailLinkText(orders_, keywords_, text), 0);
  EXPECT_EQ(text, "");

  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(orders_)), 0);
  Model().GetDetailLinkKey(customers_, key);
  EXPECT_EQ(key, customersId);
  Model().GetMasterLinkKey(customers_, key);
  EXPECT_EQ(key, linkKey);
  EXPECT_EQ(Model().DetailLinkText(customers_, orders_, text), 1);
  EXPECT_EQ(text, "$Id");
  EXPECT_EQ(Model().MasterLinkText(customers_, orders_, text), 1);
  EXPECT_EQ(text, "$Customer");
}

TEST_F(LinkSessionTest, ReadersOfSlotsTheTreeDoesNotCoverAnswerNotLinked) {
  OpenAll();
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  // A table opened after the rebuild lies beyond the per-slot records.
  Create(u"Later", {{"Customer", kColumnLink, 0, 0, "Customers"}, {"Id", kColumnRecordId}});
  const int16_t later = Open(u"Later");
  for (int32_t slot : {static_cast<int32_t>(later), 200, 254, 255, 0, -3}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(Model().MasterSlot(slot), 0);
    EXPECT_EQ(Model().LinkKind(slot), kLinkNone);
    EXPECT_EQ(Model().LinkIndex(slot), -1);
    TQlbLinkKeyDef key;
    key.fill(0xAA);
    Model().GetDetailLinkKey(slot, key);
    EXPECT_EQ(key, TQlbLinkKeyDef{});
    key.fill(0xAA);
    Model().GetMasterLinkKey(slot, key);
    EXPECT_EQ(key, TQlbLinkKeyDef{});
    std::string text = "x";
    EXPECT_EQ(Model().DetailLinkText(slot, customers_, text), 0);
    EXPECT_EQ(text, "");
  }
  // The next rebuild covers it.
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  EXPECT_EQ(Model().MasterSlot(later), customers_);
}

TEST_F(LinkSessionTest, ExpandLinkedRelationsAddsTheMasterChain) {
  OpenAll();
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  const struct {
    std::vector<int32_t> In;
    std::vector<int32_t> Out;
  } cases[] = {
      {{}, {}},
      {{customers_}, {customers_}},
      {{keywords_}, {keywords_, tags_, orders_, customers_}},
      {{orders_, tags_}, {orders_, tags_, customers_}},
  };
  for (const auto& c : cases) {
    TQlbRelationSet in{};
    TQlbRelationSet expected{};
    for (int32_t s : c.In) RelationSetInclude(in, s);
    for (int32_t s : c.Out) RelationSetInclude(expected, s);
    TQlbRelationSet out;
    RelationSetFill(out);
    session_->ExpandLinkedRelations(Model(), in, out);
    EXPECT_EQ(out, expected);
  }
}

TEST_F(LinkSessionTest, RequiredSetIsClosedUnderMasters) {
  OpenAll();
  RelationSetInclude(Model().RequiredSet(), keywords_);
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  for (int32_t slot : {keywords_, tags_, orders_, customers_}) {
    EXPECT_TRUE(RelationSetContains(Model().RequiredSet(), slot)) << slot;
  }
}

// ---------------------------------------------------------------------------
// Joins.

TEST_F(LinkSessionTest, JoinWithAnIndexPlacesItsDetail) {
  OpenAll();
  const int16_t byWord = Rel(keywords_).CreateIndex("ByWord", "Word", nullptr, 0, false);
  ASSERT_GE(byWord, 0) << Services().GetErrorText();
  ASSERT_EQ(Model().AddLink(u" Customers[City]= Keywords[Word]", false), 0) << Services().GetErrorText();
  ASSERT_EQ(Model().EntryCount(), 1);
  const TQlbAdlModel::TEntry& entry = Model().Entry(1);
  EXPECT_EQ(entry.Side1Slot, customers_);
  EXPECT_EQ(entry.Side2Slot, keywords_);
  // City: column 2, 21 bytes (20 characters and the length byte).
  EXPECT_EQ(entry.Side1Key, KeyOf({0x02, 0x00, 21, 0x00, kColumnString}));
  EXPECT_EQ(entry.Side2Key, KeyOf({0x01, 0x00, 21, 0x00, kColumnString}));

  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  EXPECT_EQ(Model().MasterSlot(keywords_), customers_);
  EXPECT_EQ(Model().LinkKind(keywords_), kLinkByEntry);
  EXPECT_EQ(Model().LinkSource(keywords_), 1);
  EXPECT_EQ(Model().LinkIndex(keywords_), byWord);
  TQlbLinkKeyDef key{};
  Model().GetDetailLinkKey(keywords_, key);
  EXPECT_EQ(key, entry.Side2Key);
  Model().GetMasterLinkKey(keywords_, key);
  EXPECT_EQ(key, entry.Side1Key);
  std::string text;
  EXPECT_EQ(Model().DetailLinkText(keywords_, customers_, text), 1);
  EXPECT_EQ(text, "$Word");
  EXPECT_EQ(Model().MasterLinkText(keywords_, customers_, text), 1);
  EXPECT_EQ(text, "$City");
  // Keywords, taken by the join, no longer pairs with Tags through the
  // Relation column: Tags reaches the tree by its Link column to Orders.
  EXPECT_EQ(Model().MasterSlot(tags_), orders_);
  EXPECT_EQ(Model().LinkKind(tags_), kLinkDetailColumn);
}

TEST_F(LinkSessionTest, JoinWithoutAnIndexPlacesNothing) {
  OpenAll();
  ASSERT_EQ(Model().AddLink(u" Customers[City]= Keywords[Word]", false), 0) << Services().GetErrorText();
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  // The join is used up without an index; the column links place Keywords.
  EXPECT_EQ(Model().MasterSlot(keywords_), tags_);
  EXPECT_EQ(Model().LinkKind(keywords_), kLinkMasterColumn);
}

TEST_F(LinkSessionTest, RefusedJoinsAppendNothing) {
  OpenAll();
  const struct {
    const char16_t* Text;
    TQlbResult Result;
    const char* Detail;  // nullptr: not checked
  } cases[] = {
      {u" Customers[City] Keywords[Word]", -kMsgEqualsMissing, " Customers[City] Keywords[Word]"},
      {u" Nowhere[City]= Keywords[Word]", -kMsgInvalidTableName, "Nowhere"},
      {u" Customers[City]= Nowhere[Word]", -kMsgInvalidTableName, "Nowhere"},
      {u" Customers[City]= Keywords", -2, nullptr},
      {u" Orders[Amount]= Keywords[Word]", -kMsgIncompatibleJoinFields, " Orders[Amount]= Keywords[Word]"},
      {u" Orders[Amount, Customer]= Customers[Id]", -kMsgIncompatibleJoinFields, nullptr},
      {u" Customers[Id]= Orders[Amount, Customer]", -kMsgIncompatibleJoinFields, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    Services().ClearError();
    EXPECT_EQ(Model().AddLink(c.Text, false), c.Result);
    if (c.Detail != nullptr) {
      EXPECT_EQ(Services().ErrorCode(), c.Result);
      EXPECT_EQ(Services().ErrorDetail(), c.Detail);
    }
    EXPECT_EQ(Model().EntryCount(), 0);
  }
  // A correct join only validated is not appended either.
  EXPECT_EQ(Model().AddLink(u" Customers[Id]= Orders[Amount]", true), 0) << Services().GetErrorText();
  EXPECT_EQ(Model().EntryCount(), 0);
}

TEST_F(LinkSessionTest, The255thJoinIsRefused) {
  OpenAll();
  for (int32_t i = 0; i < TQlbAdlModel::kMaxEntries; ++i) {
    ASSERT_EQ(Model().AddLink(u" Customers[City]= Keywords[Word]", false), 0) << i;
  }
  Services().ClearError();
  EXPECT_EQ(Model().AddLink(u" Customers[City]= Keywords[Word]", false), -kMsgNotEnoughMemory);
  EXPECT_EQ(Services().ErrorCode(), -kMsgNotEnoughMemory);
  EXPECT_EQ(Services().ErrorDetail(), "");
  EXPECT_EQ(Model().EntryCount(), TQlbAdlModel::kMaxEntries);
}

TEST_F(LinkSessionTest, DropTemporaryLinksRemovesExactlyTheTemporaryOnes) {
  OpenAll();
  ASSERT_EQ(Model().AddLink(u" Customers[City]= Keywords[Word]", false), 0);
  ASSERT_EQ(Model().AddTemporaryLink(u" Orders[Amount]= Customers[Id]"), 0);
  ASSERT_EQ(Model().AddTemporaryLink(u" Keywords[Word]= Customers[Name]"), 0);
  EXPECT_EQ(Model().AddTemporaryLink(u" Orders[Amount]= Keywords[Word]"), -kMsgIncompatibleJoinFields);
  EXPECT_EQ(Model().EntryCount(), 3);
  EXPECT_EQ(Model().TemporaryCount(), 2);
  Model().DropTemporaryLinks();
  EXPECT_EQ(Model().EntryCount(), 1);
  EXPECT_EQ(Model().TemporaryCount(), 0);
  EXPECT_EQ(Model().Entry(1).Side1Slot, customers_);
  Model().DropTemporaryLinks();
  EXPECT_EQ(Model().EntryCount(), 1);
}

TEST_F(LinkSessionTest, ClosingARelationOfAJoinDropsItsEntry) {
  OpenAll();
  ASSERT_EQ(Model().AddLink(u" Orders[Amount]= Customers[Id]", false), 0);
  ASSERT_EQ(Model().AddTemporaryLink(u" Customers[City]= Keywords[Word]"), 0);
  ASSERT_EQ(session_->CloseTable(keywords_), 0) << Services().GetErrorText();
  EXPECT_EQ(Model().EntryCount(), 1);
  EXPECT_EQ(Model().TemporaryCount(), 0);
  EXPECT_EQ(Model().Entry(1).Side2Slot, customers_);
}

// ---------------------------------------------------------------------------
// Aliases.

TEST_F(LinkSessionTest, AnAliasIsSetAsideFromColumnLinksButJoinsReachIt) {
  OpenAll();
  const int16_t buyers = OpenBuyersAlias();
  ASSERT_TRUE(session_->IsAliasSlot(buyers));
  EXPECT_FALSE(session_->IsAliasSlot(orders_));
  EXPECT_EQ(Column(buyers, 1).FirstSlot, customers_);  // its columns are resolved like any other

  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  EXPECT_EQ(Model().MasterSlot(orders_), customers_);
  EXPECT_EQ(Model().MasterSlot(buyers), 0);  // its Link column to the root does not place it

  ASSERT_EQ(Model().AddLink(u" Buyers[Customer]= Customers[Id]", false), 0) << Services().GetErrorText();
  EXPECT_EQ(Model().MasterSlot(buyers), customers_);
  EXPECT_EQ(Model().LinkKind(buyers), kLinkByEntry);
  EXPECT_EQ(Model().LinkIndex(buyers), IndexSlot(buyers, "sys_In1"));

  // An alias as root: no column links hang under it, only its joins.
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(buyers)), 0);
  for (int32_t slot : {orders_, tags_, keywords_}) EXPECT_EQ(Model().MasterSlot(slot), 0) << slot;
  EXPECT_EQ(Model().MasterSlot(customers_), buyers);
  EXPECT_EQ(Model().LinkKind(customers_), kLinkByEntry);

  ASSERT_EQ(session_->CloseRelation(buyers, false, true), 0) << Services().GetErrorText();
  EXPECT_FALSE(session_->IsAliasSlot(buyers));
  EXPECT_EQ(Model().EntryCount(), 0);
}

// The master link adds its temporary joins and then builds once: an entry
// added without a rebuild leaves the tree alone until the next build.
TEST_F(LinkSessionTest, ATemporaryLinkAddedWithoutRebuildWaitsForTheNextBuild) {
  OpenAll();
  ASSERT_GE(Rel(keywords_).CreateIndex("ByWord", "Word", nullptr, 0, false), 0) << Services().GetErrorText();
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  const uint16_t formerMaster = Model().MasterSlot(keywords_);
  const uint8_t formerKind = Model().LinkKind(keywords_);
  ASSERT_NE(formerKind, kLinkByEntry);

  ASSERT_EQ(Model().AddTemporaryLink(u" Customers[City]= Keywords[Word]", false), 0) << Services().GetErrorText();
  EXPECT_EQ(Model().TemporaryCount(), 1);
  EXPECT_EQ(Model().MasterSlot(keywords_), formerMaster);
  EXPECT_EQ(Model().LinkKind(keywords_), formerKind);

  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  EXPECT_EQ(Model().MasterSlot(keywords_), customers_);
  EXPECT_EQ(Model().LinkKind(keywords_), kLinkByEntry);

  Model().DropTemporaryLinks();
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  EXPECT_EQ(Model().MasterSlot(keywords_), formerMaster);
  EXPECT_EQ(Model().LinkKind(keywords_), formerKind);
}

// ---------------------------------------------------------------------------
// Kept trees and compiles.

// A rebuild from what one of the last two rebuilds was made of takes that
// tree again; a root, a join, an index or a slot changed since builds anew.
TEST_F(LinkSessionTest, ARebuildFromTheSameTakesTheKeptTree) {
  OpenAll();
  ASSERT_GE(Rel(keywords_).CreateIndex("ByWord", "Word", nullptr, 0, false), 0) << Services().GetErrorText();
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  const uint64_t byCustomers = Model().TreeSerial();
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(orders_)), 0);
  const uint64_t byOrders = Model().TreeSerial();
  EXPECT_NE(byOrders, byCustomers);
  EXPECT_EQ(Model().MasterSlot(customers_), orders_);
  ASSERT_EQ(Model().BuildFor(static_cast<uint16_t>(customers_)), 0);
  EXPECT_EQ(Model().TreeSerial(), byCustomers);
  EXPECT_EQ(Model().MasterSlot(orders_), customers_);
  EXPECT_EQ(Model().MasterSlot(customers_), 0);
  EXPECT_EQ(Model().MasterSlot(keywords_), tags_);

  // A join places Keywords under Customers; without it the kept tree.
  ASSERT_EQ(Model().AddTemporaryLink(u" Customers[City]= Keywords[Word]"), 0) << Services().GetErrorText();
  const uint64_t joined = Model().TreeSerial();
  EXPECT_NE(joined, byCustomers);
  EXPECT_EQ(Model().MasterSlot(keywords_), customers_);
  EXPECT_EQ(Model().LinkKind(keywords_), kLinkByEntry);
  Model().DropTemporaryLinks();
  ASSERT_EQ(Model().BuildLinks(), 0);
  EXPECT_EQ(Model().TreeSerial(), byCustomers);
  EXPECT_EQ(Model().MasterSlot(keywords_), tags_);

  // An index more, then a slot closed and opened again: built anew, alike.
  ASSERT_GE(Rel(customers_).CreateIndex("ByCity", "City", nullptr, 0, false), 0) << Services().GetErrorText();
  ASSERT_EQ(Model().BuildLinks(), 0);
  const uint64_t indexed = Model().TreeSerial();
  EXPECT_NE(indexed, byCustomers);
  EXPECT_NE(indexed, joined);
  EXPECT_EQ(Model().MasterSlot(orders_), customers_);
  ASSERT_EQ(session_->CloseTable(keywords_), 0) << Services().GetErrorText();
  ASSERT_EQ(Model().BuildLinks(), 0);
  EXPECT_EQ(Model().MasterSlot(keywords_), 0);
  ASSERT_EQ(Open(u"Keywords"), keywords_);
  ASSERT_EQ(Model().BuildLinks(), 0);
  EXPECT_NE(Model().TreeSerial(), indexed);
  EXPECT_EQ(Model().MasterSlot(keywords_), tags_);
}

// A join text compiled once is compiled again when the slots changed: the
// same text then names the tables where they are now.
TEST_F(LinkSessionTest, AJoinTextFollowsItsTablesToTheirNewSlots) {
  customers_ = Open(u"Customers");
  keywords_ = Open(u"Keywords");
  ASSERT_EQ(Model().AddTemporaryLink(u" Customers[City]= Keywords[Word]"), 0) << Services().GetErrorText();
  EXPECT_EQ(Model().Entry(1).Side1Slot, customers_);
  EXPECT_EQ(Model().Entry(1).Side2Slot, keywords_);
  Model().DropTemporaryLinks();
  ASSERT_EQ(session_->CloseTable(customers_), 0);
  ASSERT_EQ(session_->CloseTable(keywords_), 0);
  const int16_t keywords = Open(u"Keywords");
  const int16_t customers = Open(u"Customers");
  ASSERT_EQ(keywords, customers_);
  ASSERT_EQ(customers, keywords_);
  ASSERT_EQ(Model().AddTemporaryLink(u" Customers[City]= Keywords[Word]"), 0) << Services().GetErrorText();
  EXPECT_EQ(Model().Entry(1).Side1Slot, customers);
  EXPECT_EQ(Model().Entry(1).Side2Slot, keywords);
  EXPECT_EQ(Model().Entry(1).Side1Key, KeyOf({0x02, 0x00, 21, 0x00, kColumnString}));
}

}  // namespace
}  // namespace qlb
