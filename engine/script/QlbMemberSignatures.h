// Member signatures and the argument stack: building TMemberAttributes from
// text declarations (with the declaration-list parser), the process-wide
// signature list of the catalogue functions, the script module's start and
// stop, and TUserStackBuilder, through which the interpreter hands arguments
// to script objects and takes their results back. Called by the object
// classes, the compiler and the interpreter.
//
// Argument stack entry (at most 20 on a stack):
//   id     32-bit  parameter id (low 16 bits used), 0 for none
//   kind   16-bit  3 Float (IEEE double), 16 LongInt, 18 WideString,
//                  20 HugeInt (64-bit)
//   flags  16-bit  1 a value; 3 a value with id (by reference); 7 an owned
//                  array (bit 2: the entry owns its buffer)
//   value  8 bytes the scalar, little-endian; arrays keep their elements (8
//                  bytes each) and texts their characters beside it
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbEngine.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbResWords.h"

namespace qlb {

// A static member declaration, from which a class's attributes are built.
struct TMemberDeclaration {
  uint16_t Key = 0;
  std::string_view Name;
  std::string_view SecondName;
  std::string_view ParameterText;  // a declaration list: "X: Real; VAR Y: String"
  uint16_t RequiredParams = 0;
  uint8_t Flags = 0;  // bit 0 property, bit 1 flag 3 of the attributes
  std::string_view ResultType;  // empty for none
  std::string_view Description;
};

using TMemberAttributesList = std::vector<TMemberAttributes>;

// One attributes record per declaration, appended. 0, or -50 at the first
// unknown result type name (the records before it stay). Errors of the
// declaration parser pass through as EParser; a declaration list followed by
// anything else fails with 102.
TQlbResult BuildMemberAttributes(std::span<const TMemberDeclaration> declarations,
                                 std::vector<TMemberAttributes>& attributes);
// One record per function of the catalogue (usage class 1) into the list;
// entries whose result type is unknown ("Variant") are left out. A parameter
// text the declaration parser refuses throws EParser: it is a fault of the
// catalogue's data.
void BuildCatalogueSignatures(std::span<const TQlbResWord> catalogue, TMemberAttributesList& list);

// The catalogue's signature list (empty while the module is stopped).
const TMemberAttributesList& CatalogueSignatures();
void SetCatalogueSignatures(TMemberAttributesList list);

// The script module. The first start creates the class registry and builds
// the signature list from the catalogue (the built-in one unless a test
// hands in its own); the matching last stop frees both. Hosts and tests hold
// a TScriptModuleUse while they use the language.
// The start also installs the language's services into the default engine
// and the last stop withdraws them.
void StartScriptModule(std::span<const TQlbResWord> catalogue = BuiltinCatalogue());
void StopScriptModule();
bool ScriptModuleStarted();
// The language's calls into the engine: the variables, compiler, interpreter
// and external-call makers and the engine language's calculations and
// conditions of tables. An engine's sessions use them while the module is
// started.
void InstallScriptServices(TQlbEngine& engine);
void WithdrawScriptServices(TQlbEngine& engine);

class TScriptModuleUse {
 public:
  explicit TScriptModuleUse(std::span<const TQlbResWord> catalogue = BuiltinCatalogue()) {
    StartScriptModule(catalogue);
  }
  ~TScriptModuleUse() { StopScriptModule(); }
  TScriptModuleUse(const TScriptModuleUse&) = delete;
  TScriptModuleUse& operator=(const TScriptModuleUse&) = delete;
};

enum : uint16_t {
  kStackKindFloat = 3,
  kStackKindLongInt = 16,
  kStackKindWideString = 18,
  kStackKindHugeInt = 20,
};
enum : uint16_t {
  kStackValue = 1,
  kStackValueWithId = 3,
  kStackOwnedArray = 7,
};

struct TUserStackEntry {
  uint32_t Id = 0;
  uint16_t Kind = 0;
  uint16_t Flags = 0;
  std::array<uint8_t, 8> Value{};
  std::vector<uint64_t> Elements;  // an array's elements (bit patterns)
  std::u16string Text;             // a string's characters; the callee may write it
  bool IsArray = false;
};

class TUserStackBuilder {
 public:
  static constexpr size_t kCapacity = 20;
  // Characters a by-reference string holds for the callee to write back.
  static constexpr size_t kRefStringCapacity = 1023;

  TUserStackBuilder() = default;
  TUserStackBuilder(const TUserStackBuilder&) = delete;
  TUserStackBuilder& operator=(const TUserStackBuilder&) = delete;

  // Empties the stack and makes room for 20 entries.
  void Init();
  void Clear();
  size_t Count() const { return count_; }

  // Each push is refused (false, nothing pushed) on a full stack.
  [[nodiscard]] bool PushReal(double value);
  [[nodiscard]] bool PushRealArray(std::span<const double> values);
  [[nodiscard]] bool PushLongInt(int32_t value);
  [[nodiscard]] bool PushHugeInt(int64_t value);
  [[nodiscard]] bool PushHugeIntArray(std::span<const int64_t> values);
  [[nodiscard]] bool PushString(std::u16string_view text);
  [[nodiscard]] bool PushRealRef(double value, uint32_t id);
  [[nodiscard]] bool PushRealArrayRef(std::span<const double> values, uint32_t id);
  [[nodiscard]] bool PushHugeIntRef(int64_t value, uint32_t id);
  [[nodiscard]] bool PushHugeIntArrayRef(std::span<const int64_t> values, uint32_t id);
  [[nodiscard]] bool PushStringRef(std::u16string_view text, uint32_t id);

  // Pops take the top entry; popping an empty stack breaks a precondition.
  uint64_t PopValue8();
  // The array's elements, 8 bytes each, into the destination; refused
  // (false, the entry kept) when they do not fit.
  [[nodiscard]] bool PopArray(std::span<uint64_t> destination, size_t& count);
  [[nodiscard]] bool PopArrayWithId(std::span<uint64_t> destination, size_t& count, uint32_t& id);
  uint32_t PopWord32();
  void PopValueWithId(TQlbVariant& value, uint32_t& id);
  std::u16string PopString();
  void PopValue(TQlbVariant& value);

  // Zeroes bounds 0..n; for an array or string on top, bound 0 becomes its
  // element count - 1.
  void TopArrayBounds(std::span<int32_t> bounds, size_t n) const;
  uint32_t TopId() const;
  // The entry i places below the top, for a callee that reads or writes back.
  TUserStackEntry& Entry(size_t fromTop);

 private:
  TUserStackEntry* Append(uint16_t kind, uint16_t flags, uint32_t id);
  TUserStackEntry& Top();

  std::vector<TUserStackEntry> entries_;
  size_t count_ = 0;
};

}  // namespace qlb
