/*
 * Records the external procedures a script declares and calls them through libffi. A procedure's
 * number is its position in the list plus one, and Clear does not change it. Declaring opens no
 * library: the first Call on a procedure without an address goes through Resolve to LoadLibrary,
 * which fills in the addresses for that whole library. Call then copies the argument stack into
 * slots, makes the call and writes results back into the same stack entries. Clear drops addresses
 * and libraries but keeps the declarations, so a later Call resolves again.
 */
#include "script/QlbExtCalls.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <ffi.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformFile.h"
#include "script/QlbMemberSignatures.h"

namespace qlb {

namespace {

bool EndsInSeparator(std::string_view path) { return !path.empty() && (path.back() == '\\' || path.back() == '/'); }

// A file name with no way out of the library folder: no separator of either
// system, no parent step, no drive.
bool IsBareFileName(std::string_view name) {
  if (name.empty() || name == ".") return false;
  // The view is given its length, 4, because a constructor that measured the literal would stop at
  // the zero character and leave it out of the set. A zero inside a name matters because system
  // calls that take C strings end the name there.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  // Two dots in a row are refused anywhere, not just as a path step, so "a..b.dll" does not load
  // either.
  return name.find("..") == std::string_view::npos;
}

// Types without a case of their own cross as 32-bit integers, the empty type of a procedure
// without a result included. Call does not use the result's kind: it chooses the return type from
// the stack's result entry.
uint8_t MarshalKindOf(TEasyType type, bool ansiStrings) {
  switch (type) {
    case etReal: return kMarshalFloat;
    case etInteger: return kMarshalHugeInt;
    case etString: return ansiStrings ? kMarshalAnsiString : kMarshalWideString;
    default: return kMarshalLongInt;
  }
}

// One argument as the call hands it over; `Value` is what the procedure
// receives, the rest holds what a pointer in it points to.
struct TArgumentSlot {
  // The members share one address, so libffi can be given &Value whichever is set; Type tells it
  // how to read the bytes.
  union {
    double Float;
    int64_t Huge;
    int32_t Long;
    void* Pointer;
  } Value{};
  // Storage for numbers passed by reference: Value.Pointer points here, the procedure writes here,
  // and Call copies the number back to the entry afterwards.
  double FloatTarget = 0;
  int64_t HugeTarget = 0;
  std::string Ansi;
  std::u16string Wide;
  ffi_type* Type = nullptr;
};

}  // namespace

bool TFoldedNameLess::operator()(const std::string& a, const std::string& b) const {
  return CompareShortFolded(a, b) < 0;
}

// ---------------------------------------------------------------------------
// Function list

TQlbResult TFunctionList::Add(const TDllProcDeclaration& declaration) {
  // The map compares folded names, so "Beep" and "BEEP" are duplicates. This check and the
  // attribute build both come before anything is stored, so either failure leaves the list as it
  // was.
  const std::string name(declaration.Name);
  if (names_.contains(name)) return -kMsgDuplicateIdentifier;
  const int32_t number = static_cast<int32_t>(procedures_.size()) + 1;
  const TMemberDeclaration member{
      .Key = static_cast<uint16_t>(number),
      .Name = declaration.Name,
      .SecondName = declaration.Name,
      .ParameterText = declaration.ParameterText,
      .RequiredParams = 0,
      .Flags = 0,
      .ResultType = declaration.ResultType,
      .Description = {},
  };
  std::vector<TMemberAttributes> built;
  if (const TQlbResult result = BuildMemberAttributes(std::span(&member, 1), built); result != 0) return result;

  TProcedure procedure;
  procedure.Attributes = std::move(built.front());
  // A declared procedure has no optional parameters, so the required count is the signature less
  // its result element: "X: Real; VAR S: String" gives 3 elements and a count of 2.
  procedure.Attributes.RequiredParams = static_cast<uint16_t>(procedure.Attributes.Signature.size() - 1);
  for (const TEasyMemberParam& element : procedure.Attributes.Signature) {
    procedure.MarshalKinds.push_back(MarshalKindOf(element.Type, declaration.AnsiStrings));
  }
  const auto library = std::find_if(libraries_.begin(), libraries_.end(), [&](const TDeclaredLibrary& entry) {
    return CompareShortFolded(entry.FileName, declaration.Library) == 0;
  });
  // For a library not declared before, the distance to end() equals the size, which is the index
  // push_back then gives it. It is taken first because push_back may invalidate the iterator.
  procedure.LibraryIndex = static_cast<size_t>(library - libraries_.begin());
  if (library == libraries_.end()) libraries_.push_back(TDeclaredLibrary{std::string(declaration.Library), nullptr});
  procedures_.push_back(std::move(procedure));
  names_.emplace(name, number);
  return number;
}

int32_t TFunctionList::Find(std::string_view name) const {
  const auto found = names_.find(std::string(name));
  return found == names_.end() ? 0 : found->second;
}

// The pointer leads into a vector, so it holds until the next Add, which may move the procedures.
TFunctionList::TProcedure* TFunctionList::Procedure(int32_t number) {
  if (number < 1 || static_cast<size_t>(number) > procedures_.size()) return nullptr;
  return &procedures_[static_cast<size_t>(number) - 1];
}

// ---------------------------------------------------------------------------
// The table

TQlbExternalCalls::~TQlbExternalCalls() { Clear(); }

void TQlbExternalCalls::SetBaseDirectory(std::string_view directory) {
  baseDirectory_ = directory;
  if (!baseDirectory_.empty() && !EndsInSeparator(baseDirectory_)) baseDirectory_ += '\\';
}

void TQlbExternalCalls::SetLibraryFolder(std::string_view folder) {
  std::string absolute;
  // An empty folder stays empty, which LoadLibrary takes as a ban on loading. A separator added to
  // it would name the root.
  if (!folder.empty()) {
    absolute = platform::ExpandFileName(std::string(folder));
    if (!EndsInSeparator(absolute)) absolute += '\\';
  }
  // Setting the same folder again keeps loaded libraries and resolved addresses. The texts are
  // compared exactly, so another spelling of the same folder frees them and the next call loads
  // again.
  if (absolute == libraryFolder_) return;
  // Nothing loaded from a former folder may answer for the new one.
  Clear();
  libraryFolder_ = std::move(absolute);
}

TQlbResult TQlbExternalCalls::DeclareProcedure(const TDllProcDeclaration& declaration) {
  return functions_.Add(declaration);
}

bool TQlbExternalCalls::FindFunction(uint8_t kind, std::string_view name, int32_t& number,
                                     TMemberAttributes& attributes) {
  if (kind != functions_.Kind()) return false;
  const int32_t found = functions_.Find(name);
  if (found == 0) return false;
  number = found;
  // Find gives just numbers that Add issued, so Procedure does not return nullptr here. The out
  // parameters change on success alone.
  attributes = functions_.Procedure(found)->Attributes;
  return true;
}

void TQlbExternalCalls::GetAttributes(uint8_t kind, int32_t number, TMemberAttributes& attributes) {
  const TFunctionList::TProcedure* procedure = kind == functions_.Kind() ? functions_.Procedure(number) : nullptr;
  // FindFunction reports an unknown name with false, but a bad number here raises an error. The
  // raise must not return, as the statement after it reads through the pointer.
  if (procedure == nullptr) {
    RaiseEngineError(kMsgFreeText, u"No external procedure number " + AnsiToWide(std::to_string(number)));
  }
  attributes = procedure->Attributes;
}

void TQlbExternalCalls::Clear() {
  // Addresses go before the libraries they lead into, so that no procedure keeps an address in an
  // unloaded library.
  for (TFunctionList::TProcedure& procedure : functions_.Procedures()) procedure.Address = nullptr;
  for (TFunctionList::TDeclaredLibrary& library : functions_.Libraries()) library.Handle = nullptr;
  loaded_.clear();
}

const platform::TDynamicLibrary* TQlbExternalCalls::LoadLibrary(const std::string& fileName) {
  // Looking here first means a library is opened once however many procedures use it. The returned
  // pointer leads into loaded_ and is good until the next load or Clear.
  for (const TLoadedDllEntry& entry : loaded_) {
    if (CompareShortFolded(entry.FileName, fileName) == 0) return &entry.Library;
  }
  if (libraryFolder_.empty() || !IsBareFileName(fileName)) return nullptr;
  platform::TDynamicLibrary library;
  // A failed open is not remembered: each later call of such a procedure tries the file again.
  if (!library.OpenInside(libraryFolder_, fileName)) return nullptr;
  loaded_.push_back(TLoadedDllEntry{fileName, std::move(library)});
  return &loaded_.back().Library;
}

// Looks up the library's declared procedures again, those resolved earlier included. A procedure
// declared after its library was loaded thus gets its address at its own first call.
void TQlbExternalCalls::Resolve(size_t libraryIndex) {
  TFunctionList::TDeclaredLibrary& declared = functions_.Libraries()[libraryIndex];
  const platform::TDynamicLibrary* library = LoadLibrary(declared.FileName);
  if (library == nullptr) return;
  // Holds the procedures visited so far, so that they can be undone: with A and B found and C
  // missing, A and B lose their addresses again.
  std::vector<TFunctionList::TProcedure*> members;
  for (TFunctionList::TProcedure& procedure : functions_.Procedures()) {
    if (procedure.LibraryIndex != libraryIndex) continue;
    procedure.Address = library->FindExport(procedure.Attributes.Name);
    members.push_back(&procedure);
    if (procedure.Address == nullptr) {
      // One missing export leaves the whole library unresolved, so that no
      // procedure of a library that does not match its declarations runs.
      for (TFunctionList::TProcedure* member : members) member->Address = nullptr;
      return;
    }
  }
  declared.Handle = library->Handle();
}

int32_t TQlbExternalCalls::Call(uint8_t kind, int32_t number, TUserStackBuilder& stack) {
  TFunctionList::TProcedure* procedure = kind == functions_.Kind() ? functions_.Procedure(number) : nullptr;
  if (procedure == nullptr) return kCallNoAddress;
  if (procedure->Address == nullptr) Resolve(procedure->LibraryIndex);
  if (procedure->Address == nullptr) return kCallNoAddress;

  const size_t count = stack.Count();
  // The subtraction below relies on this: the count is unsigned, so 1 - 2 would wrap to a huge
  // number of arguments.
  Precondition(count >= 2, "The argument stack of an external call has no result entry");
  const size_t argumentCount = count - 2;
  // With three arguments the stack holds 5 entries, argumentCount is 3 and MarshalKinds must have
  // 4 elements, the result included. Otherwise the loop below could read past the end of
  // MarshalKinds.
  if (argumentCount + 1 != procedure->MarshalKinds.size()) return kCallRaised;
  // Entry i from the bottom of the stack.
  auto entryAt = [&](size_t i) -> TUserStackEntry& { return stack.Entry(count - 1 - i); };

  // Sized once and not resized afterwards: libffi gets pointers into the slots, and moving a slot
  // would break them, above all for short strings held inside the string object.
  std::vector<TArgumentSlot> slots(argumentCount);
  std::vector<ffi_type*> types(argumentCount);
  std::vector<void*> values(argumentCount);
  for (size_t i = 0; i < argumentCount; ++i) {
    const TUserStackEntry& entry = entryAt(i + 2);
    const uint8_t marshal = procedure->MarshalKinds[i + 1];
    const bool byReference = (entry.Flags & 2) != 0;
    TArgumentSlot& slot = slots[i];
    if (entry.IsArray) return kCallRaised;
    // The declared marshal kind matters for ANSI text alone; otherwise the entry's own kind
    // decides how the argument passes.
    if (marshal == kMarshalAnsiString) {
      if (entry.Kind != kStackKindWideString) return kCallRaised;
      // The 8-bit copy keeps the room the entry offers the procedure.
      const size_t capacity =
          byReference ? std::max(entry.Text.size(), TUserStackBuilder::kRefStringCapacity) : entry.Text.size();
      const std::string ansi = WideToAnsi(entry.Text);
      slot.Ansi.assign(capacity + 1, '\0');
      std::memcpy(slot.Ansi.data(), ansi.data(), ansi.size());
      slot.Value.Pointer = slot.Ansi.data();
      slot.Type = &ffi_type_pointer;
    } else {
      switch (entry.Kind) {
        case kStackKindWideString: {
          const size_t capacity =
              byReference ? std::max(entry.Text.size(), TUserStackBuilder::kRefStringCapacity) : entry.Text.size();
          // The procedure gets a copy even by value, so what it writes there does not reach the
          // entry; a wide text is copied back just when it went by reference.
          slot.Wide.assign(capacity + 1, u'\0');
          std::copy(entry.Text.begin(), entry.Text.end(), slot.Wide.begin());
          slot.Value.Pointer = slot.Wide.data();
          slot.Type = &ffi_type_pointer;
          break;
        }
        case kStackKindFloat:
          slot.FloatTarget = TvrMemory::GetDouble(entry.Value.data(), entry.Value.size(), 0);
          if (byReference) {
            slot.Value.Pointer = &slot.FloatTarget;
            slot.Type = &ffi_type_pointer;
          } else {
            slot.Value.Float = slot.FloatTarget;
            slot.Type = &ffi_type_double;
          }
          break;
        case kStackKindHugeInt:
          slot.HugeTarget = TvrMemory::GetInt64(entry.Value.data(), entry.Value.size(), 0);
          if (byReference) {
            slot.Value.Pointer = &slot.HugeTarget;
            slot.Type = &ffi_type_pointer;
          } else {
            slot.Value.Huge = slot.HugeTarget;
            slot.Type = &ffi_type_sint64;
          }
          break;
        default:
          slot.Value.Long = TvrMemory::GetInteger(entry.Value.data(), entry.Value.size(), 0);
          slot.Type = &ffi_type_sint32;
          break;
      }
    }
    types[i] = slot.Type;
    // libffi wants the address of each argument's value. For a pointer argument that is the
    // address of the slot's Pointer, not the pointer itself.
    values[i] = &slot.Value;
  }

  TUserStackEntry& resultEntry = entryAt(1);
  // A result entry of another kind, such as a text, makes this a void call and is left as it was.
  ffi_type* resultType = &ffi_type_void;
  switch (resultEntry.Kind) {
    case kStackKindFloat: resultType = &ffi_type_double; break;
    case kStackKindHugeInt: resultType = &ffi_type_sint64; break;
    case kStackKindLongInt: resultType = &ffi_type_sint32; break;
    default: break;
  }
  ffi_cif cif;
  // The cif keeps the pointer to types, not a copy, so types must live until ffi_call is done.
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(argumentCount), resultType, types.data()) != FFI_OK) {
    return kCallRaised;
  }
  // Integer results narrower than a register come back widened to ffi_arg.
  union {
    double Float;
    int64_t Huge;
    ffi_sarg Long;
  } result{};
  try {
    ffi_call(&cif, FFI_FN(procedure->Address), &result, values.data());
  } catch (...) {
    // Returning here skips the write-back, so the stack entries keep the values they had before
    // the call.
    return kCallRaised;
  }

  switch (resultEntry.Kind) {
    case kStackKindFloat: TvrMemory::PutDouble(resultEntry.Value.data(), 0, result.Float); break;
    case kStackKindHugeInt: TvrMemory::PutInt64(resultEntry.Value.data(), 0, result.Huge); break;
    case kStackKindLongInt:
      // The low 32 bits are sign-extended to 8 bytes because PopValue reads a 32-bit entry as a
      // 64-bit number: a result of -1 would otherwise pop as 4294967295.
      TvrMemory::PutInt64(resultEntry.Value.data(), 0, static_cast<int32_t>(result.Long));
      break;
    default: break;
  }
  for (size_t i = 0; i < argumentCount; ++i) {
    TUserStackEntry& entry = entryAt(i + 2);
    const bool byReference = (entry.Flags & 2) != 0;
    const TArgumentSlot& slot = slots[i];
    if (procedure->MarshalKinds[i + 1] == kMarshalAnsiString) {
      // An ANSI text is read back even when passed by value, so the entry then holds the text
      // converted to 8 bits and back, cut at its first zero.
      entry.Text = AnsiToWide(TvrMemory::GetPChar(slot.Ansi.data(), slot.Ansi.size(), 0));
      // The assignment may have replaced the entry's buffer, so the room for by-reference texts is
      // reserved again.
      if (byReference) entry.Text.reserve(TUserStackBuilder::kRefStringCapacity);
    } else if (byReference) {
      switch (entry.Kind) {
        case kStackKindWideString:
          // If the procedure wrote over the terminator, find returns end() and the whole buffer of
          // capacity + 1 units is taken.
          entry.Text.assign(slot.Wide.begin(), std::find(slot.Wide.begin(), slot.Wide.end(), u'\0'));
          entry.Text.reserve(TUserStackBuilder::kRefStringCapacity);
          break;
        case kStackKindFloat: TvrMemory::PutDouble(entry.Value.data(), 0, slot.FloatTarget); break;
        case kStackKindHugeInt: TvrMemory::PutInt64(entry.Value.data(), 0, slot.HugeTarget); break;
        default: break;
      }
    }
  }
  return kCallDone;
}

// ---------------------------------------------------------------------------

TQlbExternalCalls* ScriptExternalCalls(TQlbServices& services) {
  return dynamic_cast<TQlbExternalCalls*>(&services.ExternalCalls());
}

std::unique_ptr<TExternalCalls> MakeScriptExternalCalls() { return std::make_unique<TQlbExternalCalls>(); }

}  // namespace qlb
