// Script object classes: the process-wide registry of classes with named,
// numbered members, the objects a solver creates from them and refers to by
// 16-bit handles, and the module procedures of the module classes (names
// beginning with ":"). The compiler looks members and procedures up here; the
// interpreter's solver owns a TQlbSolverObjects and calls objects through it.
// Calls the member signatures module for the catalogue's signatures.
//
// Numbering:
//   class id = registry slot + 1000 (32 is the class id form of etObject);
//   member numbers run over the class chain: the class's own members 1..k,
//   its parent's k+1..k+p, and so on upward;
//   procedure number = (module class id - 1000) x 110 + member number - 1, so
//   a module class holds at most 110 procedures;
//   handle = object-table slot + 1 (0 is no object).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbVariant.h"

namespace qlb {

// The class id that stands for etObject.
constexpr TEasyType kObjectClassId = 32;
constexpr int32_t kProceduresPerModule = 110;
// Past this many entries the object table reuses empty slots instead of
// growing.
constexpr size_t kObjectTableGrowLimit = 32'766;

// One element of a member signature: element 0 is the result, the others the
// parameters.
struct TEasyMemberParam {
  std::string Name;
  TEasyType Type = etEmpty;  // or a class id
  uint8_t ByReference = 0;   // 2 for a VAR parameter
  int16_t Dimensions = 0;    // 0 scalar, -1 open array
};
using TEasyMemberSignature = std::vector<TEasyMemberParam>;

struct TMemberAttributes {
  uint16_t Key = 0;  // member id; catalogue functions: category shl 8 or number
  std::string Name;
  std::string SecondName;
  uint8_t PropertyFlag = 0;  // 1 property, 0 method
  uint8_t Flag2 = 0;
  uint8_t Flag3 = 0;
  TEasyMemberSignature Signature;
  uint16_t RequiredParams = 0;
  std::string Description;
};

class TEasyObject;

class TEasyObjectClass {
 public:
  // Raises EQlbEngine 45 with the name for a member name that is not an
  // identifier.
  TEasyObjectClass(std::string_view name, std::vector<TMemberAttributes> members,
                   std::string_view parentName = {});
  virtual ~TEasyObjectClass() = default;
  TEasyObjectClass(const TEasyObjectClass&) = delete;
  TEasyObjectClass& operator=(const TEasyObjectClass&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& ParentName() const { return parentName_; }
  virtual int32_t MemberCount() const { return static_cast<int32_t>(members_.size()); }
  // Member n (1-based) of this class alone; false outside 1..count.
  virtual bool MemberAttributes(int32_t n, TMemberAttributes& attributes) const;
  virtual std::unique_ptr<TEasyObject> CreateObject(uint16_t contextIndex, TEasyType classId) const = 0;

 private:
  std::string name_;
  std::string parentName_;
  std::vector<TMemberAttributes> members_;
};

class TEasyObject {
 public:
  TEasyObject(uint16_t contextIndex, TEasyType classId) : ContextIndex(contextIndex), ClassId(classId) {}
  virtual ~TEasyObject() = default;
  TEasyObject(const TEasyObject&) = delete;
  TEasyObject& operator=(const TEasyObject&) = delete;

  // Reads, calls (flag 0) or assigns (flag 1) a member. The base has no
  // member that does anything.
  virtual TQlbResult InvokeMember(TUserStackBuilder& stack, uint16_t member, TQlbVariant& value, uint8_t flag) {
    (void)stack, (void)member, (void)value, (void)flag;
    return 0;
  }

  uint16_t ContextIndex;
  TEasyType ClassId;
  uint16_t Handle = 0;
};

// The process-wide class registry. A slot emptied by Unregister goes to the
// next class registered, so ids of registered classes stay stable. Not
// locked: classes come and go at module start and end.
class TEasyObjectClasses {
 public:
  // The class's id.
  static TEasyType Register(std::unique_ptr<TEasyObjectClass> objectClass);
  // 0, with the class left to the caller, when a class of that name is
  // registered already.
  static TEasyType RegisterIfNew(std::unique_ptr<TEasyObjectClass>& objectClass);
  static void Unregister(TEasyType classId);
  static void UnregisterByName(std::string_view name);
  // None for an empty slot or an id outside the registry.
  static TEasyObjectClass* GetClass(TEasyType classId);
  static int32_t Count();
};

// 0 when no registered class has the name (compared case-insensitively).
TEasyType EasyClassIdByName(std::string_view name);
TEasyType ParentClassId(TEasyType classId);
bool IsValidClassId(TEasyType classId);
// Every class descends from 32 (etObject); 32 itself descends from nothing.
bool IsClassAncestor(TEasyType classId, TEasyType ancestor);

// The chain number of the member with that name or second name; the match
// in the most distant ancestor wins. 0 when none.
int32_t FindEasyMember(TEasyType classId, std::string_view name);
// False, with the attributes untouched, when n is no member of the chain.
bool GetEasyMemberAttributes(TEasyType classId, int32_t n, TMemberAttributes& attributes);
bool IsValidChainMember(TEasyType classId, int32_t n);
// The id of a class usable as an aggregate: members "Reset" and "Calculate",
// the latter with a scalar result type (1 to 6). 0 otherwise.
TEasyType FindAggregateClass(std::string_view name);

// Module procedures: -1 when no module class has a member of that name.
int32_t FindModuleProcedure(std::string_view name);
bool IsModuleProcedureNumber(int32_t number);
bool GetModuleProcedureAttributes(int32_t number, TMemberAttributes& attributes);
// The class and member a procedure number names.
inline TEasyType ModuleProcedureClass(int32_t number) {
  return static_cast<TEasyType>(number / kProceduresPerModule + kFirstClassId);
}
inline uint16_t ModuleProcedureMember(int32_t number) {
  return static_cast<uint16_t>(number % kProceduresPerModule + 1);
}

// The catalogue signature of a built-in function; empty attributes (key 0)
// when the catalogue has none.
void FindBuiltinSignature(uint8_t category, uint8_t number, TMemberAttributes& attributes);

// The script objects of one solver: the interpreter's solver owns one and
// answers the face's object operations from it. One thread at a time.
class TQlbSolverObjects {
 public:
  // One object of every module class, in id order.
  explicit TQlbSolverObjects(uint16_t contextIndex);
  // Frees the objects from the last handle down.
  ~TQlbSolverObjects();
  TQlbSolverObjects(const TQlbSolverObjects&) = delete;
  TQlbSolverObjects& operator=(const TQlbSolverObjects&) = delete;

  // The new object's handle; 0 (the object freed) when the table is full.
  uint16_t CreateObject(TEasyType classId);
  void FreeObject(uint16_t handle);
  TEasyObject* GetObject(uint16_t handle) const;
  bool IsValidHandle(uint16_t handle) const;
  TEasyType ObjectClassId(uint16_t handle) const;
  TEasyObject* FindModuleObject(TEasyType classId) const;
  uint16_t ModuleObjectHandle(int32_t number) const;
  TQlbResult InvokeModuleProcedure(int32_t number, TUserStackBuilder& stack, uint8_t flag);
  TQlbResult InvokeMember(uint16_t handle, TUserStackBuilder& stack, uint16_t member, TQlbVariant& value);
  TQlbResult InvokeMemberAssign(uint16_t handle, TUserStackBuilder& stack, uint16_t member,
                                TQlbVariant& value);
  std::u16string ObjectText(uint16_t handle);
  size_t Count() const { return objects_.size(); }

 private:
  uint16_t Place(std::unique_ptr<TEasyObject> object);
  TEasyObject& RequireObject(uint16_t handle) const;

  uint16_t contextIndex_;
  std::vector<std::unique_ptr<TEasyObject>> objects_;
};

}  // namespace qlb
