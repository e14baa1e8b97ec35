// The session's table of external procedures: procedures exported by shared
// libraries that the engine language declares (DLLPROC) and calls. The table
// keeps the declared procedures and their libraries, loads a library the first
// time one of its procedures is called, resolves the addresses and makes the
// call with the arguments the interpreter placed on an argument stack. The
// script module registers its maker with the services; the compiler finds
// procedures through it and the interpreter calls them. It calls the platform's
// dynamic libraries and the foreign-function call library.
//
// Libraries load only from the library folder, which the host sets (empty by
// default: no library loads). A declared library must be a bare file name; it
// is opened by its absolute path in that folder and never looked for anywhere
// else, the database folder included unless the host names it.
//
// Argument stack of a call, from the bottom: one entry the call does not use,
// the result entry (its kind chooses the result type: 3 a double, 20 a 64-bit
// and 16 a 32-bit integer, any other none), then the arguments first to last.
// An argument passes by its entry's kind and flags (bit 1: by reference):
//   kind                    by value            by reference
//   18 WideString           the text's address  the text's address (the
//                                               callee may write 1,023 units)
//   18 with marshal kind 11 the address of an 8-bit zero-terminated copy,
//                           read back after the call up to its terminator
//   3 Float                 the double          the address of a double
//   20 HugeInt              the 64-bit value    the address of a 64-bit value
//   other (16 LongInt)      the 32-bit value    the 32-bit value
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbScriptIntf.h"
#include "platform/PlatformDynLib.h"
#include "script/QlbEasyObjects.h"

namespace qlb {

class TQlbServices;

// How a signature element crosses to the called procedure.
enum : uint8_t {
  kMarshalFloat = 3,
  kMarshalAnsiString = 11,
  kMarshalLongInt = 16,
  kMarshalWideString = 18,
  kMarshalHugeInt = 20,
};

// A DLLPROC declaration as a module text gives it.
struct TDllProcDeclaration {
  std::string_view Library;        // file name in the library folder
  std::string_view Name;           // the exported name, also the language's name
  std::string_view ParameterText;  // a declaration list: "X: Real; VAR S: String"
  std::string_view ResultType;     // empty for none
  // String parameters pass as 8-bit zero-terminated text (ANSI) instead of
  // UTF-16.
  bool AnsiStrings = false;
};

struct TFoldedNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// The declared procedures and their libraries.
class TFunctionList {
 public:
  struct TDeclaredLibrary {
    std::string FileName;  // as declared
    const void* Handle = nullptr;  // set once every export of it resolved
  };
  struct TProcedure {
    TMemberAttributes Attributes;  // the name is the exported name
    std::vector<uint8_t> MarshalKinds;  // element 0 the result, then the parameters
    size_t LibraryIndex = 0;
    void* Address = nullptr;
  };

  TFunctionList() = default;
  TFunctionList(const TFunctionList&) = delete;
  TFunctionList& operator=(const TFunctionList&) = delete;

  uint8_t Kind() const { return kind_; }
  // The new procedure's number (1-based), or a negated engine error: 71 for a
  // name declared before, 50 for an unknown result type. A parameter text the
  // declaration parser refuses raises its EParser.
  TQlbResult Add(const TDllProcDeclaration& declaration);
  // The procedure's number, 0 when the name (any letter case) is not declared.
  int32_t Find(std::string_view name) const;
  // nullptr for a number that names no procedure.
  TProcedure* Procedure(int32_t number);
  std::vector<TDeclaredLibrary>& Libraries() { return libraries_; }
  std::vector<TProcedure>& Procedures() { return procedures_; }

 private:
  uint8_t kind_ = TExternalCalls::kExternalKind;
  std::vector<TDeclaredLibrary> libraries_;
  std::map<std::string, int32_t, TFoldedNameLess> names_;
  std::vector<TProcedure> procedures_;
};

class TQlbExternalCalls final : public TExternalCalls {
 public:
  TQlbExternalCalls() = default;
  ~TQlbExternalCalls() override;

  // Kept with a trailing separator.
  void SetBaseDirectory(std::string_view directory) override;
  const std::string& BaseDirectory() const { return baseDirectory_; }
  // Kept as an absolute name with a trailing separator; a different folder
  // first frees the libraries loaded from the former one.
  void SetLibraryFolder(std::string_view folder) override;

  // Adds a declared procedure: its number, or a negated engine error as
  // TFunctionList::Add gives.
  TQlbResult DeclareProcedure(const TDllProcDeclaration& declaration);

  bool FindFunction(uint8_t kind, std::string_view name, int32_t& number, TMemberAttributes& attributes) override;
  void GetAttributes(uint8_t kind, int32_t number, TMemberAttributes& attributes) override;
  // kCallNoAddress when the library is refused, missing or lacks one of the
  // declared exports; kCallRaised when the call cannot be made as declared
  // (an argument count or kind that the declaration does not give, an array
  // argument) or a C++ exception left the procedure. A fault inside the
  // procedure itself (a crash) is not caught.
  int32_t Call(uint8_t kind, int32_t number, TUserStackBuilder& stack) override;
  void Clear() override;

  size_t LoadedLibraryCount() const { return loaded_.size(); }
  TFunctionList& Functions() { return functions_; }

 private:
  struct TLoadedDllEntry {
    std::string FileName;
    platform::TDynamicLibrary Library;
  };

  // The loaded library of the declared name, loading it when needed; nullptr
  // when the name is refused or the file cannot be loaded.
  const platform::TDynamicLibrary* LoadLibrary(const std::string& fileName);
  void Resolve(size_t libraryIndex);

  std::string baseDirectory_;
  std::string libraryFolder_;
  TFunctionList functions_;
  std::vector<TLoadedDllEntry> loaded_;
};

// The session's table as the script language made it; nullptr when the
// services hold another (no script module was started when they were made).
TQlbExternalCalls* ScriptExternalCalls(TQlbServices& services);

// The maker the script module registers with the services.
std::unique_ptr<TExternalCalls> MakeScriptExternalCalls();

}  // namespace qlb
