/*
 * Exercises the key definitions and the list that owns them: cutting and looking up names, reading
 * and writing column lists, and cloning. A column list goes in as comma text, is held as separate
 * items, and comes out either as comma text, which quotes where needed and parses back to the same
 * items, or as a wide text. The wide text also leaves out the dollar that CreateFieldRefs puts
 * before each column.
 */
#include "foundation/QlbKeyDefs.h"

#include <gtest/gtest.h>

namespace qlb {
namespace {

// The list tests look only at names, so one default column is enough here.
std::unique_ptr<TQlbCandidateKeyDef> Key(std::string_view name, std::string_view columns = "A") {
  return std::make_unique<TQlbCandidateKeyDef>(name, columns, false);
}

TEST(TQlbNamedDef, NameIsCutTo255Characters) {
  TQlbCandidateKeyDef key(std::string(300, 'k'), "", true);
  EXPECT_EQ(key.Name(), std::string(255, 'k'));
  // 256 is the shortest length that loses a character, and SetName has to cut just as the
  // constructor does.
  key.SetName(std::string(256, 'n'));
  EXPECT_EQ(key.Name(), std::string(255, 'n'));
}

TEST(TQlbNamedDefs, IndexOfNameIgnoresOnlyAsciiCase) {
  TQlbNamedDefs defs;
  defs.Add(Key("PK_Orders"));
  // The hex escape ends at the n because n is not a hex digit; a letter from a to f there would be
  // read as part of the escape.
  defs.Add(Key("\xC4nderung"));  // Änderung
  struct Case { const char* name; int32_t index; };
  const Case cases[] = {
      {"PK_Orders", 0},
      {"pk_orders", 0},
      {"PK_ORDERS", 0},
      {"PK_Order", -1},
      {"\xC4nderung", 1},
      {"\xC4NDERUNG", 1},
      {"\xE4nderung", -1},  // äNDERUNG: the accented letter's case counts
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(defs.IndexOfName(c.name), c.index) << c.name;
}

TEST(TQlbNamedDefs, RemoveByNameFreesTheFirstMatchOnly) {
  TQlbNamedDefs defs;
  defs.Add(Key("A"));
  defs.Add(Key("b"));
  defs.Add(Key("B"));
  defs.RemoveByName("missing");
  EXPECT_EQ(defs.Count(), 3);
  // Lookup ignores ASCII case, so "B" first matches "b" at index 1. That entry goes, and the exact
  // "B" behind it moves up from index 2 to 1.
  defs.RemoveByName("B");
  ASSERT_EQ(defs.Count(), 2);
  EXPECT_EQ(defs[0]->Name(), "A");
  EXPECT_EQ(defs[1]->Name(), "B");
}

TEST(TQlbCandidateKeyDef, FieldRefsCarryADollarThatTheColumnsTextDrops) {
  auto key = TQlbCandidateKeyDef::CreateFieldRefs("PK", "OrderID,Line", true);
  EXPECT_EQ(key->IsPrimary, 1);
  EXPECT_EQ(key->GetColumnsText(), u"OrderID,Line");
  EXPECT_EQ(key->GetColumnsCommaText(), "$OrderID,$Line");

  // The plain constructor adds no dollar, so here both text forms agree.
  TQlbCandidateKeyDef plain("UQ", "OrderID,Line", false);
  EXPECT_EQ(plain.IsPrimary, 0);
  EXPECT_EQ(plain.GetColumnsCommaText(), "OrderID,Line");
  EXPECT_EQ(plain.GetColumnsText(), u"OrderID,Line");
}

TEST(TQlbCandidateKeyDef, AddColumnAppendsToAnEmptyKey) {
  // Empty text must give no columns at all. If it gave one empty column, the first AddColumn would
  // land behind it and the text would start with a comma.
  TQlbCandidateKeyDef key("PK", "", true);
  EXPECT_EQ(key.Columns.Count(), 0);
  key.AddColumn("ShopperID");
  // AddColumn takes one raw name, so the space does not split it; the quotes appear only when
  // comma text is written.
  key.AddColumn("Order No");
  EXPECT_EQ(key.GetColumnsText(), u"ShopperID,Order No");
  EXPECT_EQ(key.GetColumnsCommaText(), "ShopperID,\"Order No\"");
}

TEST(TQlbCandidateKeyDef, CommaTextWithQuotesReadsBackTheSameColumns) {
  struct Case { const char* text; std::vector<std::string> columns; };
  // Blanks around unquoted items are dropped, and a doubled quote inside quotes stands for one
  // quote. A trailing comma adds an empty last item, so "A," gives two columns. A bare pair of
  // quotes gives one empty column, where empty text gives none.
  const Case cases[] = {
      {"", {}},
      {"A", {"A"}},
      {"A,B", {"A", "B"}},
      {" A , B ", {"A", "B"}},
      {"\"Order No\",Line", {"Order No", "Line"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"A,", {"A", ""}},
      {"A,,B", {"A", "", "B"}},
      {"\"\"", {""}},
  };
  for (const auto& c : cases) {
    TQlbCandidateKeyDef key("K", c.text, false);
    EXPECT_EQ(key.Columns.Items(), c.columns) << c.text;
    // Items are compared rather than texts, because the written form may differ from the input: "
    // A , B " comes back as "A,B".
    TQlbCandidateKeyDef again("K", key.GetColumnsCommaText(), false);
    EXPECT_EQ(again.Columns, key.Columns) << c.text;
  }
}

TEST(TQlbCandidateKeyDef, CloneIsEqualAndIndependent) {
  TQlbCandidateKeyDef key("PK_Items", "OrderID,\"Item No\"", true);
  std::unique_ptr<TQlbNamedDef> copy = key.Clone();
  // Clone returns the base type, so the cast also proves that the copy kept its concrete type.
  auto* clone = dynamic_cast<TQlbCandidateKeyDef*>(copy.get());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Name(), "PK_Items");
  EXPECT_EQ(clone->IsPrimary, 1);
  EXPECT_EQ(clone->Columns, key.Columns);
  // If the two shared one column list, the original would now report three columns instead of two.
  clone->AddColumn("Extra");
  clone->SetName("Other");
  EXPECT_EQ(key.Columns.Count(), 2);
  EXPECT_EQ(key.Name(), "PK_Items");
}

TEST(TQlbForeignKeyDef, CreateFieldRefsPrefixesBothLists) {
  auto fk = TQlbForeignKeyDef::CreateFieldRefs("FK_Items", "OrderID,Shop", "Orders", "ID,Shop", kActionCascade,
                                               kActionSetNull);
  EXPECT_EQ(fk->GetColumnsCommaText(), "$OrderID,$Shop");
  EXPECT_EQ(fk->GetParentColumnsCommaText(), "$ID,$Shop");
  EXPECT_EQ(fk->GetColumnsText(), u"OrderID,Shop");
  EXPECT_EQ(fk->GetParentColumnsText(), u"ID,Shop");
  EXPECT_EQ(fk->ParentTable, "Orders");
  EXPECT_EQ(fk->UpdateAction, kActionCascade);
  EXPECT_EQ(fk->DeleteAction, kActionSetNull);
}

TEST(TQlbForeignKeyDef, BuiltStepByStepLikeTheSqlParserDoes) {
  // Both lists start empty, so the calls below alone fill them. Names added this way get no
  // dollar, unlike those from CreateFieldRefs.
  TQlbForeignKeyDef fk("FK", "", "", "", kActionNone, kActionNone);
  fk.AddColumn("OrderID");
  fk.AddParentColumn("ID");
  fk.SetParentTable("Orders");
  fk.SetUpdateAction(kActionSetDefault);
  fk.SetDeleteAction(kActionCascade);
  EXPECT_EQ(fk.GetColumnsCommaText(), "OrderID");
  EXPECT_EQ(fk.GetParentColumnsCommaText(), "ID");
  EXPECT_EQ(fk.ParentTable, "Orders");
  EXPECT_EQ(fk.UpdateAction, kActionSetDefault);
  EXPECT_EQ(fk.DeleteAction, kActionCascade);
}

TEST(TQlbForeignKeyDef, CloneHasSeparateLists) {
  // The two actions differ so that a copy which swapped them would fail.
  TQlbForeignKeyDef fk("FK", "A,B", "Parent", "X,Y", kActionSetNull, kActionCascade);
  std::unique_ptr<TQlbNamedDef> copy = fk.Clone();
  auto* clone = dynamic_cast<TQlbForeignKeyDef*>(copy.get());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Columns, fk.Columns);
  EXPECT_EQ(clone->ParentColumns, fk.ParentColumns);
  EXPECT_EQ(clone->ParentTable, "Parent");
  EXPECT_EQ(clone->UpdateAction, kActionSetNull);
  EXPECT_EQ(clone->DeleteAction, kActionCascade);
  clone->AddColumn("C");
  clone->AddParentColumn("Z");
  EXPECT_EQ(fk.GetColumnsCommaText(), "A,B");
  EXPECT_EQ(fk.GetParentColumnsCommaText(), "X,Y");
}

TEST(TQlbNamedDefs, OwnsDefinitionsOfEveryKind) {
  TQlbNamedDefs defs;
  defs.Add(std::make_unique<TQlbCandidateKeyDef>("PK", "A", true));
  defs.Add(std::make_unique<TQlbForeignKeyDef>("FK", "B", "P", "C", kActionNone, kActionNone));
  // Lower-case "fk" finds "FK" at index 1, and the cast shows that the list still holds the whole
  // derived object.
  EXPECT_NE(dynamic_cast<TQlbForeignKeyDef*>(defs.GetItem(defs.IndexOfName("fk"))), nullptr);
  // Two entries fill indexes 0 and 1, so 2 is the first one past the end, and it raises instead of
  // returning null.
  EXPECT_THROW(defs.GetItem(2), EvrException);
  defs.Clear();
  EXPECT_EQ(defs.Count(), 0);
}

}  // namespace
}  // namespace qlb
