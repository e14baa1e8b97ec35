/*
 * Checks how declaration text turns into signatures and how argument values travel on the user
 * stack. BuildMemberAttributes parses a declaration into a vector whose slot 0 is the result,
 * BuildCatalogueSignatures does the same for catalogue rows, and FindBuiltinSignature looks a row
 * up by category and number. The signature tests keep a TScriptModuleUse alive around their
 * lookups and most of their parsing. The stack tests need no module: they call Init first, push,
 * and then read values back from the top.
 */
#include "script/QlbMemberSignatures.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "foundation/QlbMessages.h"
#include "script/EasyPars.h"
#include "script/QlbEasyValues.h"

namespace qlb {
namespace {

struct TExpectedParam {
  std::string Name;
  TEasyType Type;
  uint8_t ByReference;
  int16_t Dimensions;
};

TEST(MemberSignaturesTest, DeclarationsBecomeSignatures) {
  TScriptModuleUse module;
  // A type after a name list applies to each name, so "X, Y: Real" gives two etReal entries. VAR
  // shows up as ByReference 2. Dimensions counts the array's dimensions and not its size: "[]"
  // gives 1 and "[3, 4]" gives 2. An empty result type still takes slot 0, as etEmpty.
  const struct {
    std::string_view ParameterText;
    std::string_view ResultType;
    std::vector<TExpectedParam> Signature;  // element 0 the result
  } cases[] = {
      {"X, Y: Real", "Integer", {{"", etInteger, 0, 0}, {"X", etReal, 0, 0}, {"Y", etReal, 0, 0}}},
      {"VAR S: String", "", {{"", etEmpty, 0, 0}, {"S", etString, 2, 0}}},
      {"A: Integer []", "real", {{"", etReal, 0, 0}, {"A", etInteger, 0, 1}}},
      {"M: Real [3, 4]; VAR T: Date", "Bit", {{"", etBit, 0, 0}, {"M", etReal, 0, 2}, {"T", etDate, 2, 0}}},
      {"", "DateTime", {{"", etDateTime, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ParameterText);
    // The 1 and the 3 are the same for all cases, which is why the flag and RequiredParams
    // expectations below are constants and not table columns.
    const TMemberDeclaration declaration{7, "Name", "Other", c.ParameterText, 1, 3, c.ResultType, "Text"};
    std::vector<TMemberAttributes> built;
    ASSERT_EQ(BuildMemberAttributes(std::span(&declaration, 1), built), 0);
    ASSERT_EQ(built.size(), 1u);
    const TMemberAttributes& a = built.front();
    EXPECT_EQ(a.Key, 7);
    EXPECT_EQ(a.Name, "Name");
    EXPECT_EQ(a.SecondName, "Other");
    EXPECT_EQ(a.PropertyFlag, 1);
    EXPECT_EQ(a.Flag2, 0);
    EXPECT_EQ(a.Flag3, 1);
    EXPECT_EQ(a.RequiredParams, 1);
    EXPECT_EQ(a.Description, "Text");
    // This has to be fatal: the loop below indexes both vectors by the same i.
    ASSERT_EQ(a.Signature.size(), c.Signature.size());
    for (size_t i = 0; i < c.Signature.size(); ++i) {
      EXPECT_EQ(a.Signature[i].Name, c.Signature[i].Name) << i;
      EXPECT_EQ(a.Signature[i].Type, c.Signature[i].Type) << i;
      EXPECT_EQ(a.Signature[i].ByReference, c.Signature[i].ByReference) << i;
      EXPECT_EQ(a.Signature[i].Dimensions, c.Signature[i].Dimensions) << i;
    }
  }
}

// "Gadget" sits in the middle on purpose. The entry built before it stays in the output, and the
// valid third declaration is not reached, so one entry is left.
TEST(MemberSignaturesTest, UnknownResultTypesStopTheBuild) {
  TScriptModuleUse module;
  const TMemberDeclaration declarations[] = {
      {1, "A", "A", "", 0, 0, "Integer", ""},
      {2, "B", "B", "", 0, 0, "Gadget", ""},
      {3, "C", "C", "", 0, 0, "Real", ""},
  };
  std::vector<TMemberAttributes> built;
  // Failure comes back as the negated message number, while 0 means that the whole span was built.
  EXPECT_EQ(BuildMemberAttributes(declarations, built), -kMsgUnknownIdentifier);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built.front().Key, 1);
}

// A list the parser stops in must not lose the parameters after it.
TEST(MemberSignaturesTest, TokensAfterTheDeclarationListAreRefused) {
  TScriptModuleUse module;
  // Three ways to leave text over: a second declaration without ";", a stray ")", and a name that
  // has no type.
  const std::string_view texts[] = {"X: Real Y: Real", "X: Real)", "X: Real; Y"};
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    const TMemberDeclaration declaration{1, "A", "A", text, 0, 0, "", ""};
    std::vector<TMemberAttributes> built;
    try {
      BuildMemberAttributes(std::span(&declaration, 1), built);
      // Reached only if nothing was thrown. ADD_FAILURE records the failure without throwing, so
      // the loop goes on to the next text.
      ADD_FAILURE() << "accepted";
    } catch (const EParser& e) {
      EXPECT_EQ(e.ErrorNumber, kMsgEndprocExpected);
    }
    // The entry is added only after its whole parameter text is accepted, so the exception leaves
    // the output empty.
    EXPECT_TRUE(built.empty());
  }
}

TEST(MemberSignaturesTest, TheCatalogueGivesSignaturesOfItsFunctions) {
  // Of the five rows three become entries: "Print" is a statement and "Odd" has an unknown result
  // type, while "Today" with no result type at all is kept. The first two rows share category 201
  // and number 3, so the lookup below also shows which of them wins.
  const TQlbResWord catalogue[] = {
      {"Upper", 3, 201, 2, 1, "S: String", 1, "String", "Upper case"},
      {"Gro\xDF", 3, 201, 1, 1, "S: String", 1, "String", "Upper case"},
      {"Print", 210, 0, 2, 3, "X: Real", 1, "", "A statement"},
      {"Odd", 9, 207, 2, 1, "", 0, "Gadget", "Unknown result type"},
      {"Today", 33, 207, 2, 1, "", 0, "", "No result type"},
  };
  TMemberAttributesList list;
  BuildCatalogueSignatures(catalogue, list);
  ASSERT_EQ(list.size(), 3u);
  // The category goes above the low eight bits: 201 << 8 | 3 is 51459. A number must therefore
  // stay below 256 or it would run into the category.
  EXPECT_EQ(list[0].Key, 201 << 8 | 3);
  EXPECT_EQ(list[0].SecondName, "Upper");
  EXPECT_EQ(list[2].Signature.front().Type, etEmpty);

  TScriptModuleUse module(catalogue);
  TMemberAttributes found;
  FindBuiltinSignature(201, 3, found);
  EXPECT_EQ(found.Name, "Upper");
  ASSERT_EQ(found.Signature.size(), 2u);
  EXPECT_EQ(found.Signature[1].Type, etString);
  EXPECT_EQ(found.Description, "Upper case");
  // The same variable still holds "Upper" here, so a miss has to overwrite the old answer: Key 0
  // and an empty name mean not found.
  FindBuiltinSignature(207, 9, found);
  EXPECT_EQ(found.Key, 0);
  EXPECT_TRUE(found.Name.empty());
  FindBuiltinSignature(0, 210, found);
  EXPECT_EQ(found.Key, 0);
}

TEST(MemberSignaturesTest, ModuleStartBuildsTheSignaturesOfTheBuiltinFunctions) {
  TScriptModuleUse module;
  size_t functions = 0;
  std::vector<std::string_view> leftOut;
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    if (word.UsageClass != kUsageFunction) continue;
    ++functions;
    TMemberAttributes found;
    FindBuiltinSignature(word.Category, word.Number, found);
    // An empty result name is legal and also maps to etEmpty, so it is ruled out first. Only a
    // name that is present but unknown leaves the function out.
    if (!word.ResultType.empty() && TypeNameToEasyType(word.ResultType) == etEmpty) {
      EXPECT_EQ(found.Key, 0) << word.Name;
      leftOut.push_back(word.Name);
      continue;
    }
    ASSERT_EQ(found.Key, word.Category << 8 | word.Number) << word.Name;
    EXPECT_EQ(found.Name, word.Name);
    EXPECT_EQ(found.RequiredParams, word.ParameterCount) << word.Name;
    // One more than the parameters, for the result in slot 0: two parameters give size 3.
    ASSERT_EQ(found.Signature.size(), static_cast<size_t>(CountParamsInText(word.ParameterText)) + 1)
        << word.Name;
    // Starts at 1 because the result in slot 0 may rightly be etEmpty, while a parameter must have
    // a type.
    for (size_t i = 1; i < found.Signature.size(); ++i) {
      EXPECT_NE(found.Signature[i].Type, etEmpty) << word.Name;
    }
  }
  // Must be changed whenever a function joins or leaves the catalogue. With the two names below
  // left out, 87 signatures remain.
  EXPECT_EQ(functions, 89u);
  EXPECT_EQ(CatalogueSignatures().size(), functions - leftOut.size());
  // "Variant" is no type name: the signature list has no entry for them.
  EXPECT_EQ(leftOut, (std::vector<std::string_view>{"Calc", "Choice"}));
}

TEST(MemberSignaturesTest, EveryFunctionParameterTextOfTheCatalogueParses) {
  TScriptModuleUse module;
  for (const TQlbResWord& word : BuiltinCatalogue()) {
    if (word.UsageClass != kUsageFunction) continue;
    // Choice's "..." stands for any number of alternatives.
    if (word.ParameterText.ends_with("...")) continue;
    // ResultType stays unset, so a function whose result type is unknown still gets its parameter
    // text checked here.
    TMemberDeclaration declaration;
    declaration.Name = word.Name;
    declaration.ParameterText = word.ParameterText;
    std::vector<TMemberAttributes> built;
    try {
      ASSERT_EQ(BuildMemberAttributes(std::span(&declaration, 1), built), 0) << word.Name;
    } catch (const EParser& e) {
      ADD_FAILURE() << word.Name << ": " << e.what() << " in " << word.ParameterText;
      // After an exception built may be empty, and front() below would then be undefined.
      continue;
    }
    EXPECT_EQ(built.front().Signature.size(), static_cast<size_t>(CountParamsInText(word.ParameterText)) + 1)
        << word.Name;
  }
}

TEST(UserStackTest, ValuesComeBackInReverseOrder) {
  TUserStackBuilder stack;
  stack.Init();
  ASSERT_TRUE(stack.PushReal(2.5));
  ASSERT_TRUE(stack.PushLongInt(-3));
  // Needs more than 32 bits, so a push or pop that narrowed the value would show.
  ASSERT_TRUE(stack.PushHugeInt(int64_t{1} << 40));
  ASSERT_TRUE(stack.PushString(u"abc"));
  // The id is wider than 16 bits for the same reason, and it has to come back whole from TopId and
  // PopValueWithId.
  ASSERT_TRUE(stack.PushHugeIntRef(9, 0x10005));
  EXPECT_EQ(stack.TopId(), 0x10005u);

  TQlbVariant v;
  uint32_t id = 0;
  stack.PopValueWithId(v, id);
  EXPECT_EQ(id, 0x10005u);
  EXPECT_EQ(v.Tag, etInteger);
  EXPECT_EQ(v.PayloadInt64(), 9);
  stack.PopValue(v);
  EXPECT_EQ(v.Tag, etString);
  EXPECT_EQ(v.Text, u"abc");
  EXPECT_EQ(stack.PopValue8(), uint64_t{1} << 40);
  stack.PopValue(v);
  EXPECT_EQ(v.Tag, etInteger);
  EXPECT_EQ(v.PayloadInt64(), -3);
  // PopValue8 hands back the raw eight bytes, so the real has to be reinterpreted and not
  // converted.
  EXPECT_EQ(std::bit_cast<double>(stack.PopValue8()), 2.5);
  EXPECT_EQ(stack.Count(), 0u);
  EXPECT_THROW(stack.PopValue8(), EvrPreconditionFailed);
}

TEST(UserStackTest, ATwentyFirstPushIsRefused) {
  TUserStackBuilder stack;
  stack.Init();
  // Twenty entries fill the stack, with 19 on top.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(stack.PushHugeInt(i));
  const double values[] = {1.0};
  EXPECT_FALSE(stack.PushHugeInt(20));
  EXPECT_FALSE(stack.PushReal(1));
  EXPECT_FALSE(stack.PushString(u"x"));
  EXPECT_FALSE(stack.PushStringRef(u"x", 1));
  EXPECT_FALSE(stack.PushRealArray(values));
  EXPECT_EQ(stack.Count(), 20u);
  // The refused pushes must leave the top entry alone: it is still the 19 from the last accepted
  // push.
  EXPECT_EQ(stack.PopValue8(), 19u);
}

TEST(UserStackTest, ArraysPopOnlyIntoRoomEnough) {
  TUserStackBuilder stack;
  stack.Init();
  const int64_t values[] = {4, 5, 6};
  ASSERT_TRUE(stack.PushHugeIntArrayRef(values, 12));
  int32_t bounds[3] = {9, 9, 9};
  // The second argument is the highest dimension to fill, so slots 0 and 1 are written and the 9
  // in slot 2 survives. A bound is the highest index: three values give 2. The missing second
  // dimension reads 0.
  stack.TopArrayBounds(bounds, 1);
  EXPECT_EQ(bounds[0], 2);
  EXPECT_EQ(bounds[1], 0);
  EXPECT_EQ(bounds[2], 9);

  uint64_t small[2] = {};
  size_t count = 0;
  EXPECT_FALSE(stack.PopArray(small, count));
  EXPECT_EQ(stack.Count(), 1u);  // refused: the entry stays
  uint64_t room[3] = {};
  uint32_t id = 0;
  ASSERT_TRUE(stack.PopArrayWithId(room, count, id));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(id, 12u);
  EXPECT_EQ(room[2], 6u);
  EXPECT_EQ(stack.Count(), 0u);
}

TEST(UserStackTest, ByReferenceStringsCarryTheCalleesText) {
  TUserStackBuilder stack;
  stack.Init();
  ASSERT_TRUE(stack.PushStringRef(u"in", 3));
  // Room is reserved beyond the two characters pushed, so that longer text can be written back
  // into the entry.
  EXPECT_GE(stack.Entry(0).Text.capacity(), TUserStackBuilder::kRefStringCapacity);
  int32_t bounds[1] = {};
  stack.TopArrayBounds(bounds, 0);
  EXPECT_EQ(bounds[0], 1);
  stack.Entry(0).Text = u"written back";
  EXPECT_EQ(stack.PopString(), u"written back");
  stack.Clear();
  EXPECT_EQ(stack.Count(), 0u);
}

}  // namespace
}  // namespace qlb
