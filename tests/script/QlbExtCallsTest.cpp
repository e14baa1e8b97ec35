/*
 * Checks that script code can call procedures of a native library and gets what a direct C++ call
 * gives. A procedure is declared as text, a call stack is built by hand, Call runs the procedure
 * by its number, and the result entry or the by-reference arguments are then compared with the
 * same function called directly. The first fixture drives TQlbExternalCalls alone, with a copy of
 * the test library in a temporary folder. The second goes through a local session, so that its
 * compiler and interpreter find and run the same declarations. The library folder has to be set
 * before a call can succeed, while declaring works without it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbExtCalls.h"
#include "script/QlbMemberSignatures.h"
#include "script/extlib/QlbTestExtLib.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;

// Puts a copy of the test library at `path` (parent folders made).
void PlaceLibrary(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // Without the overwrite option, a second copy to the same path would throw.
  fs::copy_file(QLB_TEST_EXTLIB, path, fs::copy_options::overwrite_existing);
}

// A call's stack: the unused entry, the result entry of `resultKind`, then
// what `push` adds.
struct TCallStack {
  TUserStackBuilder Stack;

  // Fills the two entries below the arguments. Init comes before the first push, and the caller
  // pushes the arguments afterwards, in declaration order.
  explicit TCallStack(uint16_t resultKind) {
    Stack.Init();
    EXPECT_TRUE(Stack.PushLongInt(0));
    bool pushed = false;
    // Each branch pushes exactly one entry, so the first argument sits at index 2 from the bottom
    // whatever the result kind is. Tests of procedures without a result pass 0.
    switch (resultKind) {
      case kStackKindFloat: pushed = Stack.PushReal(0); break;
      case kStackKindHugeInt: pushed = Stack.PushHugeInt(0); break;
      case kStackKindLongInt: pushed = Stack.PushLongInt(0); break;
      default: pushed = Stack.PushString(u""); break;  // no result
    }
    EXPECT_TRUE(pushed);
  }
  // Entry i from the bottom.
  TUserStackEntry& At(size_t i) { return Stack.Entry(Stack.Count() - 1 - i); }
  // Reads the raw 8 bytes of the result entry, so floats and integers can be compared the same
  // way. A 32-bit result is expected widened to 64 bits with its sign.
  uint64_t ResultBits() { return static_cast<uint64_t>(TvrMemory::GetInt64(At(1).Value.data(), 8, 0)); }
  // Arguments count from 0 here; the 2 added skips the unused entry and the result entry.
  double ArgumentFloat(size_t argument) { return TvrMemory::GetDouble(At(argument + 2).Value.data(), 8, 0); }
  int64_t ArgumentHuge(size_t argument) { return TvrMemory::GetInt64(At(argument + 2).Value.data(), 8, 0); }
};

// Comparing bit patterns makes the float check exact, without any tolerance.
uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
// A 32-bit integer would be ambiguous between the two overloads, which is why callers widen it
// with int64_t{...} first.
uint64_t Bits(int64_t i) { return static_cast<uint64_t>(i); }

class ExternalCallsTest : public ::testing::Test {
 protected:
  // The library goes into a subfolder of the temporary folder, which leaves room for a copy one
  // level above it that must not be reachable.
  ExternalCallsTest() {
    PlaceLibrary(Folder() / "x.so");
    calls_.SetLibraryFolder(Folder().string());
  }
  fs::path Folder() const { return fs::path(dir_.Path()) / "lib"; }

  // Returns the procedure's number, counted from 1 in order of declaration, or the negated message
  // code when the declaration is refused. The library comes last here so that it can default, but
  // first in TDllProcDeclaration.
  int32_t Declare(std::string_view name, std::string_view parameters, std::string_view result,
                  bool ansi = false, std::string_view library = "x.so") {
    return calls_.DeclareProcedure(TDllProcDeclaration{library, name, parameters, result, ansi});
  }

  TScriptModuleUse module_;
  testing::TempDir dir_;
  // Members are destroyed in reverse order, so the calls object goes before the folder object its
  // libraries were loaded from.
  TQlbExternalCalls calls_;
};

// ---------------------------------------------------------------------------
// Values

TEST_F(ExternalCallsTest, ResultsEqualDirectCalls) {
  struct TCase {
    const char* Name;
    const char* Parameters;
    const char* Result;
    bool Ansi;
    uint16_t ResultKind;
    std::function<void(TUserStackBuilder&)> Push;
    uint64_t Expected;
  };
  // The lambdas of the two string rows capture this by reference, so it has to outlive the table.
  const std::u16string text = u"Gr\u00FC\u00DFe \u20AC 42";  // ANSI has every character
  // QxMix32 and QxMix64 are declared with the same parameter and result text; their rows differ in
  // the kinds of the pushed arguments and of the result entry. Expected comes from the direct
  // call, made while the table is built.
  const TCase cases[] = {
      {"QxScale", "X: Real; F: Real", "Real", false, kStackKindFloat,
       [](TUserStackBuilder& s) { EXPECT_TRUE(s.PushReal(2.5) && s.PushReal(-3.125)); }, Bits(QxScale(2.5, -3.125))},
      {"QxMix32", "A: Integer; B: Integer", "Integer", false, kStackKindLongInt,
       [](TUserStackBuilder& s) { EXPECT_TRUE(s.PushLongInt(-123456789) && s.PushLongInt(77)); },
       Bits(int64_t{QxMix32(-123456789, 77)})},
      // Both arguments and the result need all 64 bits.
      {"QxMix64", "A: Integer; B: Integer", "Integer", false, kStackKindHugeInt,
       [](TUserStackBuilder& s) { EXPECT_TRUE(s.PushHugeInt(0x123456789A) && s.PushHugeInt(-0x7000000000LL)); },
       Bits(QxMix64(0x123456789A, -0x7000000000LL))},
      {"QxWideHash", "S: String", "Integer", false, kStackKindLongInt,
       [&](TUserStackBuilder& s) { EXPECT_TRUE(s.PushString(text)); }, Bits(int64_t{QxWideHash(text.c_str())})},
      {"QxAnsiHash", "S: String", "Integer", true, kStackKindLongInt,
       [&](TUserStackBuilder& s) { EXPECT_TRUE(s.PushString(text)); },
       Bits(int64_t{QxAnsiHash(WideToAnsi(text).c_str())})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // All rows share calls_, so the numbers rise from row to row; the check asks only for a
    // positive one.
    const int32_t number = Declare(c.Name, c.Parameters, c.Result, c.Ansi);
    ASSERT_GT(number, 0);
    TCallStack call(c.ResultKind);
    c.Push(call.Stack);
    EXPECT_EQ(calls_.Call(TExternalCalls::kExternalKind, number, call.Stack), TExternalCalls::kCallDone);
    EXPECT_EQ(call.ResultBits(), c.Expected);
  }
}

TEST_F(ExternalCallsTest, ArgumentsByReferenceComeBackChanged) {
  ASSERT_EQ(Declare("QxTwiceRef", "VAR X: Real", ""), 1);
  ASSERT_EQ(Declare("QxAddRef64", "VAR X: Integer; D: Integer", ""), 2);
  TCallStack twice(0);
  // Doubling 3.5 gives exactly 7.0, so the plain equality below is sound for a double.
  ASSERT_TRUE(twice.Stack.PushRealRef(3.5, 1));
  ASSERT_EQ(calls_.Call(TExternalCalls::kExternalKind, 1, twice.Stack), 0);
  EXPECT_EQ(twice.ArgumentFloat(0), 7.0);

  TCallStack add(0);
  // 2^40 and 2^36 both have 32 zero low bits, so an argument cut to 32 bits would arrive as 0. The
  // expected sum is 1099511627776 - 68719476736 = 1030792151040.
  ASSERT_TRUE(add.Stack.PushHugeIntRef(int64_t{1} << 40, 1) && add.Stack.PushHugeInt(-(int64_t{1} << 36)));
  ASSERT_EQ(calls_.Call(TExternalCalls::kExternalKind, 2, add.Stack), 0);
  EXPECT_EQ(add.ArgumentHuge(0), (int64_t{1} << 40) - (int64_t{1} << 36));
  // Index 2 is the first argument. Writing the new value back must leave exactly this flag on the
  // entry.
  EXPECT_EQ(add.At(2).Flags, kStackValueWithId);
}

TEST_F(ExternalCallsTest, StringsChangedInPlaceComeBackAsTheChangedText) {
  ASSERT_EQ(Declare("QxShout", "VAR S: String", "", true), 1);
  ASSERT_EQ(Declare("QxCut", "VAR S: String; N: Integer", "", true), 2);
  ASSERT_EQ(Declare("QxReverseWide", "VAR S: String", ""), 3);
  // The direct call of the 8-bit procedures on a buffer of the same room.
  auto direct = [](const std::u16string& text, const std::function<void(char*)>& procedure) {
    // The buffer starts as all zeros and the copy below leaves the terminator out, so the zero
    // after the text ends it. The text may not be longer than kRefStringCapacity.
    std::string buffer(TUserStackBuilder::kRefStringCapacity + 1, '\0');
    const std::string ansi = WideToAnsi(text);
    std::memcpy(buffer.data(), ansi.data(), ansi.size());
    procedure(buffer.data());
    // Going through c_str() ends the text at the first zero, so a terminator written in the middle
    // shortens the result.
    return AnsiToWide(buffer.c_str());
  };
  struct TCase {
    const char* Label;
    int32_t Number;
    std::u16string Text;
    int32_t Length;  // QxCut's argument
    std::u16string Expected;
  };
  // 1,022 characters and a "!" fill the room a by-reference string offers.
  const std::u16string longText(TUserStackBuilder::kRefStringCapacity - 1, u'q');
  // The 8-bit rows take their expected text from the direct call; the UTF-16 row spells out the
  // four characters in reverse.
  const TCase cases[] = {
      {"8-bit, upper-cased", 1, u"caf\u00E9 au lait", 0, direct(u"caf\u00E9 au lait", QxShout)},
      {"8-bit, grown to the whole room", 1, longText, 0, direct(longText, QxShout)},
      {"8-bit, cut by a terminator inside", 2, u"abcdef", 2,
       direct(u"abcdef", [](char* s) { QxCut(s, 2); })},
      {"UTF-16", 3, u"ab\u20AC\u0416", 0, u"\u0416\u20ACba"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TCallStack call(0);
    ASSERT_TRUE(call.Stack.PushStringRef(c.Text, 9));
    // Only QxCut has a second parameter. Pushing one for the others would make the argument count
    // wrong and the call would be refused.
    if (c.Number == 2) {
      ASSERT_TRUE(call.Stack.PushLongInt(c.Length));
    }
    ASSERT_EQ(calls_.Call(TExternalCalls::kExternalKind, c.Number, call.Stack), 0);
    EXPECT_EQ(call.At(2).Text, c.Expected);
    // The entry keeps its full room even when the text is short, as with the four reversed
    // characters, so the write-back may not swap in a tightly sized string.
    EXPECT_GE(call.At(2).Text.capacity(), TUserStackBuilder::kRefStringCapacity);
  }
  // Makes sure the long row really reaches the limit: 1,022 characters plus the added one are
  // 1,023, and the direct call itself lost nothing.
  EXPECT_EQ(direct(longText, QxShout).size(), TUserStackBuilder::kRefStringCapacity);
}

// ---------------------------------------------------------------------------
// Loading and resolving

TEST_F(ExternalCallsTest, TwoProceduresOfOneLibraryLoadItOnce) {
  ASSERT_EQ(Declare("QxScale", "X: Real; F: Real", "Real"), 1);
  ASSERT_EQ(Declare("QxMix32", "A: Integer; B: Integer", "Integer"), 2);
  // Declaring loads nothing; the library is opened by the first call.
  EXPECT_EQ(calls_.LoadedLibraryCount(), 0u);
  // Procedure 1 loads the library, procedure 2 must reuse it, and the repeat of 1 must not load it
  // again.
  for (const int32_t number : {1, 2, 1}) {
    TCallStack call(number == 1 ? kStackKindFloat : kStackKindLongInt);
    ASSERT_TRUE(number == 1 ? call.Stack.PushReal(1) && call.Stack.PushReal(2)
                            : call.Stack.PushLongInt(1) && call.Stack.PushLongInt(2));
    EXPECT_EQ(calls_.Call(TExternalCalls::kExternalKind, number, call.Stack), 0);
    EXPECT_EQ(calls_.LoadedLibraryCount(), 1u);
  }
  // Clear lets go of the loaded libraries but keeps the declarations, so number 1 is still valid
  // below.
  calls_.Clear();
  EXPECT_EQ(calls_.LoadedLibraryCount(), 0u);
  // Cleared addresses are resolved again at the next call.
  TCallStack again(kStackKindFloat);
  ASSERT_TRUE(again.Stack.PushReal(4) && again.Stack.PushReal(0.5));
  EXPECT_EQ(calls_.Call(TExternalCalls::kExternalKind, 1, again.Stack), 0);
  EXPECT_EQ(again.ResultBits(), Bits(QxScale(4, 0.5)));
}

TEST_F(ExternalCallsTest, AMissingExportLeavesEveryProcedureOfItsLibraryUnresolved) {
  // The same library under a second name counts as a library of its own.
  PlaceLibrary(Folder() / "y.so");
  ASSERT_EQ(Declare("QxScale", "X: Real; F: Real", "Real"), 1);
  ASSERT_EQ(Declare("QxNotThere", "X: Real", "Real"), 2);
  ASSERT_EQ(Declare("QxMix32", "A: Integer; B: Integer", "Integer", false, "y.so"), 3);
  // Number 1 exists in the library and number 2 does not, yet both must fail. Starting with 1
  // shows that a good export is not called before its missing neighbour is noticed.
  for (const int32_t number : {1, 2, 1}) {
    TCallStack call(kStackKindFloat);
    // Procedure 2 is declared with one parameter but gets two arguments. The expected
    // kCallNoAddress shows that the missing address is reported ahead of the wrong argument count.
    ASSERT_TRUE(call.Stack.PushReal(1) && call.Stack.PushReal(2));
    EXPECT_EQ(calls_.Call(TExternalCalls::kExternalKind, number, call.Stack), TExternalCalls::kCallNoAddress)
        << number;
    EXPECT_EQ(calls_.Functions().Procedure(1)->Address, nullptr);
  }
  // Libraries are indexed from 0 in order of first mention, while procedure numbers start at 1.
  // Index 0 is therefore x.so, which must not stay open after the failure.
  EXPECT_EQ(calls_.Functions().Libraries()[0].Handle, nullptr);
  // Another library is not affected.
  TCallStack other(kStackKindLongInt);
  ASSERT_TRUE(other.Stack.PushLongInt(5) && other.Stack.PushLongInt(6));
  EXPECT_EQ(calls_.Call(TExternalCalls::kExternalKind, 3, other.Stack), 0);
  EXPECT_EQ(other.ResultBits(), Bits(int64_t{QxMix32(5, 6)}));
}

TEST_F(ExternalCallsTest, LibrariesLoadOnlyFromTheConfiguredFolder) {
  // <dir>/x.so, <dir>/lib/x.so (the configured folder), <dir>/lib/a/x.so
  PlaceLibrary(fs::path(dir_.Path()) / "x.so");
  // Real copies lie where "../x.so" and "a/x.so" point, so those rows fail because of the name and
  // not because a file is absent.
  PlaceLibrary(Folder() / "a" / "x.so");
  struct TCase {
    std::string Library;
    std::string Folder;  // "-" for the fixture's folder
    int32_t Expected;
  };
  // The last row loads the very file that the "a/x.so" row is denied: the folder setting may lead
  // there, the library name may not.
  const TCase cases[] = {
      {"x.so", "-", TExternalCalls::kCallDone},
      {"X.SO", "-", TExternalCalls::kCallNoAddress},  // the disk's names keep their case
      {"x.so", "", TExternalCalls::kCallNoAddress},   // no folder: external calls off
      {"../x.so", "-", TExternalCalls::kCallNoAddress},
      {(Folder() / "x.so").string(), "-", TExternalCalls::kCallNoAddress},
      {"a/x.so", "-", TExternalCalls::kCallNoAddress},
      {"a\\x.so", "-", TExternalCalls::kCallNoAddress},
      {"..", "-", TExternalCalls::kCallNoAddress},
      {"C:x.so", "-", TExternalCalls::kCallNoAddress},
      {"missing.so", "-", TExternalCalls::kCallNoAddress},
      {"x.so", dir_.Path() + "/lib/a", TExternalCalls::kCallDone},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Library + " in " + c.Folder);
    // A new object for each row keeps a library loaded by one row from helping the next, and makes
    // the procedure number 1 every time.
    TQlbExternalCalls calls;
    calls.SetLibraryFolder(c.Folder == "-" ? Folder().string() : c.Folder);
    // Even a name that can never be loaded is accepted here; the library name is judged only when
    // the call is made.
    ASSERT_EQ(calls.DeclareProcedure(TDllProcDeclaration{c.Library, "QxScale", "X: Real; F: Real", "Real"}), 1);
    TCallStack call(kStackKindFloat);
    ASSERT_TRUE(call.Stack.PushReal(3) && call.Stack.PushReal(3));
    EXPECT_EQ(calls.Call(TExternalCalls::kExternalKind, 1, call.Stack), c.Expected);
    // A refused call must also leave nothing loaded.
    EXPECT_EQ(calls.LoadedLibraryCount(), c.Expected == 0 ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------
// Declarations and calls that do not fit them

TEST_F(ExternalCallsTest, DeclarationsGiveTheProcedureItsSignature) {
  ASSERT_EQ(Declare("QxAddRef64", "VAR X: Integer; D: Integer", ""), 1);
  ASSERT_EQ(Declare("QxShout", "VAR S: String", "", true), 2);
  // Names are compared without regard to case, and different parameters do not make a second
  // procedure of the same name.
  EXPECT_EQ(Declare("qxshout", "S: String", ""), -kMsgDuplicateIdentifier);
  EXPECT_EQ(Declare("QxOther", "S: String", "NoSuchType"), -kMsgUnknownIdentifier);

  int32_t number = 0;
  TMemberAttributes attributes;
  // The lookup ignores case too, but the attributes give the name back as it was declared.
  ASSERT_TRUE(calls_.FindFunction(TExternalCalls::kExternalKind, "QXADDREF64", number, attributes));
  EXPECT_EQ(number, 1);
  EXPECT_EQ(attributes.Name, "QxAddRef64");
  // The signature holds the result first and then the parameters: 1 + 2 = 3 entries. A procedure
  // without a result has etEmpty in front.
  ASSERT_EQ(attributes.Signature.size(), 3u);
  EXPECT_EQ(attributes.Signature[0].Type, etEmpty);
  EXPECT_EQ(attributes.Signature[1].Type, etInteger);
  // A VAR parameter is marked with 2, a parameter passed by value with 0.
  EXPECT_EQ(attributes.Signature[1].ByReference, 2);
  EXPECT_EQ(attributes.Signature[2].ByReference, 0);
  EXPECT_FALSE(calls_.FindFunction(TExternalCalls::kExternalKind, "QxOther", number, attributes));

  // One parameter gives two kinds, because the result's place comes first here as well. It holds
  // kMarshalLongInt although this procedure returns nothing.
  const std::vector<uint8_t> shoutKinds{kMarshalLongInt, kMarshalAnsiString};
  EXPECT_EQ(calls_.Functions().Procedure(2)->MarshalKinds, shoutKinds);
  calls_.GetAttributes(TExternalCalls::kExternalKind, 2, attributes);
  EXPECT_EQ(attributes.Name, "QxShout");
  // Number 3 was never given out: the two refused declarations above used up no number.
  EXPECT_THROW(calls_.GetAttributes(TExternalCalls::kExternalKind, 3, attributes), EQlbEngine);
  // Both procedures name one library.
  EXPECT_EQ(calls_.Functions().Libraries().size(), 1u);
}

TEST_F(ExternalCallsTest, CallsThatDoNotFitTheDeclarationAreRefused) {
  ASSERT_EQ(Declare("QxScale", "X: Real; F: Real", "Real"), 1);
  ASSERT_EQ(Declare("QxAnsiHash", "S: String", "Integer", true), 2);
  struct TCase {
    const char* Label;
    int32_t Number;
    // Returns whether the pushes worked, so that a stack that could not be built is told apart
    // from a call that was refused.
    std::function<bool(TUserStackBuilder&)> Push;
    int32_t Expected;
  };
  const std::vector<double> values{1, 2};
  // kCallRaised answers a known procedure whose arguments do not fit, kCallNoAddress a number that
  // was never declared.
  const TCase cases[] = {
      {"one argument short", 1, [](TUserStackBuilder& s) { return s.PushReal(1); }, TExternalCalls::kCallRaised},
      {"one argument over", 1, [](TUserStackBuilder& s) { return s.PushReal(1) && s.PushReal(2) && s.PushReal(3); },
       TExternalCalls::kCallRaised},
      {"an array", 1, [&](TUserStackBuilder& s) { return s.PushRealArray(values) && s.PushReal(2); },
       TExternalCalls::kCallRaised},
      {"a number for an 8-bit string", 2, [](TUserStackBuilder& s) { return s.PushLongInt(1); },
       TExternalCalls::kCallRaised},
      {"a number that names no procedure", 3, [](TUserStackBuilder&) { return true; },
       TExternalCalls::kCallNoAddress},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TCallStack call(kStackKindFloat);
    ASSERT_TRUE(c.Push(call.Stack));
    EXPECT_EQ(calls_.Call(TExternalCalls::kExternalKind, c.Number, call.Stack), c.Expected);
  }
}

// ---------------------------------------------------------------------------
// Through a real local session

class ExternalCallsSessionTest : public ::testing::Test {
 protected:
  // The steps depend on each other: adding the session yields its number, the number finds and
  // connects it, and the path must be set before the database is opened.
  ExternalCallsSessionTest() {
    std::unique_ptr<TQlbSession> session =
        std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(session);
    local_ = FindLocalSession(TQlbEngine::Default(), number_);
    local_->Connect(static_cast<uint16_t>(number_));
    local_->SetDatabasePath(database_.Path());
    EXPECT_EQ(local_->OpenDatabase(), 0);
  }
  // The body runs before the members are destroyed, so the session leaves the list while its
  // database folder object still exists.
  ~ExternalCallsSessionTest() override { SessionList().Remove(number_); }

  // Gives the object that the session's compiler and interpreter use as well, so a procedure
  // declared through it is known to both.
  TQlbExternalCalls& Calls() {
    TQlbExternalCalls* calls = ScriptExternalCalls(*local_->Services());
    EXPECT_NE(calls, nullptr);
    return *calls;
  }

  TScriptModuleUse module_;
  testing::TempDir database_;
  // A second folder that the session is not told about when it opens.
  testing::TempDir other_;
  int32_t number_ = 0;
  // Points at the session found by number_ and does not own it; it must not be used after the
  // session is removed from the list.
  TQlbLocalSession* local_ = nullptr;
};

TEST_F(ExternalCallsSessionTest, TheDatabaseFolderServesOnlyWhenTheHostNamesIt) {
  PlaceLibrary(fs::path(database_.Path()) / "x.so");
  TQlbExternalCalls& calls = Calls();
  // The last character, the trailing separator, is cut off because fs::path treats "a/" and "a" as
  // different paths.
  EXPECT_EQ(fs::path(calls.BaseDirectory().substr(0, calls.BaseDirectory().size() - 1)), fs::path(database_.Path()));
  ASSERT_EQ(calls.DeclareProcedure(TDllProcDeclaration{"x.so", "QxScale", "X: Real; F: Real", "Real"}), 1);
  struct TCase {
    const char* Label;
    std::string Folder;
    int32_t Expected;
  };
  // The order matters: the call that succeeds comes after two that failed, which shows that a
  // failed load is tried again once the folder changes.
  const TCase cases[] = {
      {"no folder", "", TExternalCalls::kCallNoAddress},
      {"another folder", other_.Path(), TExternalCalls::kCallNoAddress},
      {"the database folder", calls.BaseDirectory(), TExternalCalls::kCallDone},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    calls.SetLibraryFolder(c.Folder);
    TCallStack call(kStackKindFloat);
    ASSERT_TRUE(call.Stack.PushReal(1.5) && call.Stack.PushReal(2));
    EXPECT_EQ(calls.Call(TExternalCalls::kExternalKind, 1, call.Stack), c.Expected);
    if (c.Expected == 0) {
      EXPECT_EQ(call.ResultBits(), Bits(QxScale(1.5, 2)));
    }
  }
}

TEST_F(ExternalCallsSessionTest, TheCompilerWritesDeclaredProceduresAsExternalCalls) {
  TQlbCoder& coder = *local_->Services()->Coder();
  // Before the declaration the name is unknown to the compiler, which it reports as -1.
  EXPECT_EQ(coder.FindExternalFunction("QxMix32"), -1);
  ASSERT_EQ(Calls().DeclareProcedure(TDllProcDeclaration{"x.so", "QxScale", "X: Real; F: Real", "Real"}), 1);
  ASSERT_EQ(Calls().DeclareProcedure(TDllProcDeclaration{"x.so", "QxMix32", "A: Integer; B: Integer", "Integer"}),
            2);
  EXPECT_EQ(coder.FindExternalFunction("qxmix32"), 2);
  // The start of a declared name is not a match.
  EXPECT_EQ(coder.FindExternalFunction("QxMix"), -1);

  std::string code;
  TQlbRelationSet used;
  // Compiling needs only the declaration; no library was put in place and no folder set. In the
  // expected code, \xE7 is 231 and \x02\x00 is procedure 2 with its low byte first. The explicit
  // length of 10 is needed because the zero byte would otherwise end the string early.
  ASSERT_EQ(coder.CompileCondition(0, 0, code, used, u"QxMix32(1, 2)"), 0);
  // 231 and procedure 2, then the argument list as the compiler writes any.
  EXPECT_EQ(code, std::string("\xE7\x02\x00(\x44\x01,\x44\x02)", 10));
}


// The interpreter calls a declared procedure with the values the code gives
// and takes its result into the expression.
TEST_F(ExternalCallsSessionTest, TheInterpreterCallsDeclaredProcedures) {
  // The library lies outside the database folder, so only the folder set on the next line can lead
  // to it.
  PlaceLibrary(fs::path(other_.Path()) / "x.so");
  Calls().SetLibraryFolder(other_.Path());
  ASSERT_EQ(Calls().DeclareProcedure(TDllProcDeclaration{"x.so", "QxScale", "X: Real; F: Real", "Real"}), 1);
  ASSERT_EQ(Calls().DeclareProcedure(TDllProcDeclaration{"x.so", "QxMix64", "A: Integer; B: Integer", "Integer"}),
            2);
  // The declaration is accepted although no such file exists; the last run below gets the message
  // instead of a value.
  ASSERT_EQ(Calls().DeclareProcedure(TDllProcDeclaration{"gone.so", "QxMix32", "A: Integer; B: Integer", "Integer"}),
            3);
  TQlbCoder& coder = *local_->Services()->Coder();
  TQlbSolver& solver = *local_->Services()->Solver();
  // Only a computing run has effects outside its value.
  solver.FullEvaluation = true;
  // Compiles and computes one expression. A compile error is recorded as a test failure, while the
  // solver's own code is returned so that callers can expect a message.
  auto run = [&](std::u16string_view source, TQlbVariant& value) {
    std::string code;
    TQlbRelationSet used;
    EXPECT_EQ(coder.CompileCondition(0, 0, code, used, source), 0);
    return solver.Calculate(0, code, value);
  };

  TQlbVariant value;
  // The literal 2 is an integer but F is declared Real, so it has to reach the procedure as a
  // float. The outer multiplication shows that the result can be used further in the expression.
  ASSERT_EQ(run(u"QxScale(1.5, 2) * 2", value), 0) << WideToAnsi(solver.ErrorText());
  EXPECT_EQ(value.Tag, etReal);
  EXPECT_EQ(value.PayloadDouble(), QxScale(1.5, 2) * 2);
  // 5000000000 is above 2^32 = 4294967296, so this argument survives only if all 64 bits are
  // passed.
  ASSERT_EQ(run(u"QxMix64(5000000000, 7)", value), 0) << WideToAnsi(solver.ErrorText());
  EXPECT_EQ(value.Tag, etInteger);
  EXPECT_EQ(value.PayloadInt64(), QxMix64(5000000000, 7));
  // A library that is not in the folder: nothing is called.
  EXPECT_EQ(run(u"QxMix32(1, 2)", value), kMsgExternalProcedureNotFound);
}

}  // namespace
}  // namespace qlb
