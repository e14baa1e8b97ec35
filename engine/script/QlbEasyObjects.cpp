/*
 * Keeps the registry of script classes and, for each solver, a table of the objects made from
 * them. A class id is its registry slot plus kFirstClassId, and an object handle is its table
 * index plus one, so emptied places stay put and the other numbers remain valid. Parents are
 * linked by name, and member numbers run on from a class into its ancestors. Classes whose name
 * begins with a colon are modules: a solver creates one object of each at its start, and their
 * procedures have numbers of their own. StartScriptModule must run before a class is registered,
 * and the last StopScriptModule drops the registry.
 */
#include "script/QlbEasyObjects.h"

#include "script/QlbCoreSolver.h"

#include <algorithm>
#include <cassert>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/EasyPars.h"
#include "script/QlbEasyValues.h"
#include "script/QlbExtCalls.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbParse.h"
#include "script/QlbTextScan.h"
#include "script/QlbVars.h"

namespace qlb {

namespace {

constexpr size_t kObjectTextLimit = 255;

// The registry's slots; an empty slot holds none. Lives from the module's
// first start to its last stop.
std::unique_ptr<std::vector<std::unique_ptr<TEasyObjectClass>>> gClasses;
// Starts and stops are counted; the first start builds the module's state and the last stop takes
// it down.
int gModuleStarts = 0;

// For changes to the registry, which fail without a started module. The lookups test the pointer
// themselves and answer that nothing was found.
std::vector<std::unique_ptr<TEasyObjectClass>>& Classes() {
  Precondition(gClasses != nullptr, "The script module is not started");
  return *gClasses;
}

bool SameName(std::string_view a, std::string_view b) { return CompareShortFolded(a, b) == 0; }

bool IsModuleClassName(std::string_view name) { return !name.empty() && name.front() == ':'; }

}  // namespace

// ---------------------------------------------------------------------------
// Classes

TEasyObjectClass::TEasyObjectClass(std::string_view name, std::vector<TMemberAttributes> members,
                                   std::string_view parentName)
    : name_(name.substr(0, 255)), parentName_(parentName.substr(0, 255)), members_(std::move(members)) {
  // A name the script could not write raises an error out of the constructor, so such a class
  // cannot reach the registry.
  for (const TMemberAttributes& member : members_) {
    if (!IsScriptIdentifier(member.Name)) RaiseEngineError(kMsgTokenNotAllowed, AnsiToWide(member.Name));
  }
}

// Members count from 1; outside the range the attributes stay untouched.
bool TEasyObjectClass::MemberAttributes(int32_t n, TMemberAttributes& attributes) const {
  if (n < 1 || n > static_cast<int32_t>(members_.size())) return false;
  attributes = members_[static_cast<size_t>(n - 1)];
  return true;
}

// ---------------------------------------------------------------------------
// Registry

TEasyType TEasyObjectClasses::Register(std::unique_ptr<TEasyObjectClass> objectClass) {
  assert(objectClass != nullptr);
  auto& classes = Classes();
  // The first emptied slot is used again, so an id kept after Unregister may later mean another
  // class.
  for (size_t i = 0; i < classes.size(); ++i) {
    if (classes[i] == nullptr) {
      classes[i] = std::move(objectClass);
      return static_cast<TEasyType>(i + kFirstClassId);
    }
  }
  // Keeps the new id below 65535: the largest slot allowed, plus kFirstClassId, gives 65534.
  Precondition(classes.size() < 65535u - kFirstClassId, "Too many script classes");
  classes.push_back(std::move(objectClass));
  return static_cast<TEasyType>(classes.size() - 1 + kFirstClassId);
}

TEasyType TEasyObjectClasses::RegisterIfNew(std::unique_ptr<TEasyObjectClass>& objectClass) {
  // For a name already taken the answer is 0 and the caller still owns the class; otherwise the
  // pointer is moved from.
  if (EasyClassIdByName(objectClass->Name()) != 0) return 0;
  return Register(std::move(objectClass));
}

void TEasyObjectClasses::Unregister(TEasyType classId) {
  auto& classes = Classes();
  // The slot is emptied, not removed, because removing it would shift the ids of the classes
  // behind it. Pointers obtained from GetClass end with the class; unknown ids are ignored.
  if (classId >= kFirstClassId && size_t{classId} - kFirstClassId < classes.size()) classes[classId - kFirstClassId].reset();
}

void TEasyObjectClasses::UnregisterByName(std::string_view name) {
  const TEasyType id = EasyClassIdByName(name);
  if (id != 0) Unregister(id);
}

// Null for an id below the first, beyond the last slot or in an emptied slot, and also before the
// module is started.
TEasyObjectClass* TEasyObjectClasses::GetClass(TEasyType classId) {
  if (gClasses == nullptr || classId < kFirstClassId) return nullptr;
  const size_t slot = classId - kFirstClassId;
  return slot < gClasses->size() ? (*gClasses)[slot].get() : nullptr;
}

// Counts slots, empty ones included. That makes it the right bound for walking the registry, but
// not the number of classes.
int32_t TEasyObjectClasses::Count() { return gClasses == nullptr ? 0 : static_cast<int32_t>(gClasses->size()); }

TEasyType EasyClassIdByName(std::string_view name) {
  if (gClasses == nullptr) return 0;
  for (size_t i = 0; i < gClasses->size(); ++i) {
    const auto& c = (*gClasses)[i];
    if (c != nullptr && SameName(c->Name(), name)) return static_cast<TEasyType>(i + kFirstClassId);
  }
  return 0;
}

// The name is looked up at each call, so a parent may be registered after its child. A parent that
// is not registered counts as none.
TEasyType ParentClassId(TEasyType classId) {
  const TEasyObjectClass* c = TEasyObjectClasses::GetClass(classId);
  return c == nullptr || c->ParentName().empty() ? 0 : EasyClassIdByName(c->ParentName());
}

// The generic class is valid without looking in the registry.
bool IsValidClassId(TEasyType classId) {
  return classId == kObjectClassId || TEasyObjectClasses::GetClass(classId) != nullptr;
}

bool IsClassAncestor(TEasyType classId, TEasyType ancestor) {
  // The generic class stands at the top, so this test must come before the next one, which would
  // make it its own ancestor.
  if (classId == kObjectClassId) return false;
  if (ancestor == kObjectClassId) return true;
  // A parent chain that comes back on itself ends after as many steps as
  // there are slots.
  TEasyType id = ParentClassId(classId);
  for (int32_t steps = TEasyObjectClasses::Count(); id != 0 && steps > 0; --steps) {
    if (id == ancestor) return true;
    id = ParentClassId(id);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Members

int32_t FindEasyMember(TEasyType classId, std::string_view name) {
  int32_t result = 0;
  int32_t offset = 0;
  TEasyType id = classId;
  TMemberAttributes attributes;
  for (int32_t steps = TEasyObjectClasses::Count(); id != 0 && steps > 0; --steps) {
    const TEasyObjectClass* c = TEasyObjectClasses::GetClass(id);
    if (c == nullptr) break;
    const int32_t count = c->MemberCount();
    for (int32_t n = 1; n <= count; ++n) {
      if (c->MemberAttributes(n, attributes) && (SameName(attributes.Name, name) || SameName(attributes.SecondName, name))) {
        result = offset + n;
        break;
      }
    }
    // Counts the whole class, whether or not it held a match, so that the numbers agree with
    // GetEasyMemberAttributes.
    offset += count;
    id = ParentClassId(id);
  }
  return result;
}

// Undoes the numbering of FindEasyMember: number 6 in a class with 4 members becomes 2 and is
// answered by the parent. False when the chain ends before the number is used up.
bool GetEasyMemberAttributes(TEasyType classId, int32_t n, TMemberAttributes& attributes) {
  if (n < 1) return false;
  TEasyType id = classId;
  for (int32_t steps = TEasyObjectClasses::Count(); id != 0 && steps > 0; --steps) {
    const TEasyObjectClass* c = TEasyObjectClasses::GetClass(id);
    if (c == nullptr) return false;
    if (n <= c->MemberCount()) return c->MemberAttributes(n, attributes);
    n -= c->MemberCount();
    id = ParentClassId(id);
  }
  return false;
}

bool IsValidChainMember(TEasyType classId, int32_t n) {
  TMemberAttributes attributes;
  return GetEasyMemberAttributes(classId, n, attributes);
}

// Recognises an aggregate by its members: it needs Reset and Calculate, inherited ones included,
// or the answer is 0.
TEasyType FindAggregateClass(std::string_view name) {
  const TEasyType id = EasyClassIdByName(name);
  if (id == 0 || FindEasyMember(id, "Reset") == 0) return 0;
  const int32_t calculate = FindEasyMember(id, "Calculate");
  TMemberAttributes attributes;
  if (calculate == 0 || !GetEasyMemberAttributes(id, calculate, attributes) || attributes.Signature.empty()) {
    return 0;
  }
  // The first signature entry decides whether the class qualifies. The range test depends on the
  // numeric order of the type constants.
  const TEasyType result = attributes.Signature.front().Type;
  return result >= etInteger && result <= etDateTime ? id : 0;
}

// ---------------------------------------------------------------------------
// Module procedures

int32_t FindModuleProcedure(std::string_view name) {
  TMemberAttributes attributes;
  for (int32_t slot = 0; slot < TEasyObjectClasses::Count(); ++slot) {
    const TEasyType id = static_cast<TEasyType>(slot + kFirstClassId);
    const TEasyObjectClass* c = TEasyObjectClasses::GetClass(id);
    if (c == nullptr || !IsModuleClassName(c->Name())) continue;
    // Members beyond the limit are left out, because their numbers would fall into the next slot's
    // range.
    const int32_t count = std::min(c->MemberCount(), kProceduresPerModule);
    for (int32_t n = 1; n <= count; ++n) {
      if (c->MemberAttributes(n, attributes) && (SameName(attributes.Name, name) || SameName(attributes.SecondName, name))) {
        return slot * kProceduresPerModule + n - 1;
      }
    }
  }
  return -1;
}

bool IsModuleProcedureNumber(int32_t number) {
  if (number < 0) return false;
  const TEasyObjectClass* c = TEasyObjectClasses::GetClass(ModuleProcedureClass(number));
  // The remainder is the member counted from 0, hence the strict comparison with the count.
  return c != nullptr && IsModuleClassName(c->Name()) && number % kProceduresPerModule < c->MemberCount();
}

bool GetModuleProcedureAttributes(int32_t number, TMemberAttributes& attributes) {
  if (number < 0) return false;
  const TEasyObjectClass* c = TEasyObjectClasses::GetClass(ModuleProcedureClass(number));
  return c != nullptr && c->MemberAttributes(ModuleProcedureMember(number), attributes);
}

void FindBuiltinSignature(uint8_t category, uint8_t number, TMemberAttributes& attributes) {
  // The category fills the high byte: category 2 with number 5 gives 0x0205, or 517.
  const uint16_t key = static_cast<uint16_t>(category << 8 | number);
  for (const TMemberAttributes& entry : CatalogueSignatures()) {
    if (entry.Key == key) {
      attributes = entry;
      return;
    }
  }
  // Not found yields blank attributes, so nothing from an earlier call is left in the caller's
  // record.
  attributes = TMemberAttributes{};
}

// ---------------------------------------------------------------------------
// A solver's objects

TQlbSolverObjects::TQlbSolverObjects(uint16_t contextIndex) : contextIndex_(contextIndex) {
  for (int32_t slot = 0; slot < TEasyObjectClasses::Count(); ++slot) {
    const TEasyType id = static_cast<TEasyType>(slot + kFirstClassId);
    const TEasyObjectClass* c = TEasyObjectClasses::GetClass(id);
    if (c == nullptr || !IsModuleClassName(c->Name())) continue;
    std::unique_ptr<TEasyObject> object = c->CreateObject(contextIndex_, id);
    objects_.push_back(std::move(object));
    // Size after the push equals index plus one, so the first object gets handle 1 and 0 stays
    // free for none.
    objects_.back()->Handle = static_cast<uint16_t>(objects_.size());
  }
}

// Frees from the end of the table, so the module objects placed first by the constructor go last.
// A vector's own destruction promises no such order.
TQlbSolverObjects::~TQlbSolverObjects() {
  while (!objects_.empty()) objects_.pop_back();
}

uint16_t TQlbSolverObjects::Place(std::unique_ptr<TEasyObject> object) {
  // Below the limit new objects are appended even when there are gaps, so the handle of a freed
  // object finds nothing instead of a different object. Gaps are filled once the table has reached
  // its limit.
  if (objects_.size() < kObjectTableGrowLimit) {
    objects_.push_back(std::move(object));
    objects_.back()->Handle = static_cast<uint16_t>(objects_.size());
    return objects_.back()->Handle;
  }
  for (size_t i = 0; i < objects_.size(); ++i) {
    if (objects_[i] == nullptr) {
      objects_[i] = std::move(object);
      objects_[i]->Handle = static_cast<uint16_t>(i + 1);
      return objects_[i]->Handle;
    }
  }
  // No handle to give: the object goes with the unique pointer.
  return 0;
}

// Handle 0 means that the class is unknown or the table is full.
uint16_t TQlbSolverObjects::CreateObject(TEasyType classId) {
  const TEasyObjectClass* c = TEasyObjectClasses::GetClass(classId);
  if (c == nullptr) return 0;
  return Place(c->CreateObject(contextIndex_, classId));
}

void TQlbSolverObjects::FreeObject(uint16_t handle) {
  // The slot stays as a gap, so the other handles keep their meaning; an invalid handle is
  // ignored.
  if (IsValidHandle(handle)) objects_[handle - 1u].reset();
}

TEasyObject* TQlbSolverObjects::GetObject(uint16_t handle) const {
  return handle >= 1 && handle <= objects_.size() ? objects_[handle - 1u].get() : nullptr;
}

bool TQlbSolverObjects::IsValidHandle(uint16_t handle) const { return GetObject(handle) != nullptr; }

TEasyType TQlbSolverObjects::ObjectClassId(uint16_t handle) const {
  const TEasyObject* object = GetObject(handle);
  return object == nullptr ? 0 : object->ClassId;
}

// Returns the first object of the class in table order, which is normally the one the constructor
// made for the module.
TEasyObject* TQlbSolverObjects::FindModuleObject(TEasyType classId) const {
  for (const auto& object : objects_) {
    if (object != nullptr && object->ClassId == classId) return object.get();
  }
  return nullptr;
}

uint16_t TQlbSolverObjects::ModuleObjectHandle(int32_t number) const {
  const TEasyObject* object = number < 0 ? nullptr : FindModuleObject(ModuleProcedureClass(number));
  return object == nullptr ? 0 : object->Handle;
}

// For callers that must already hold a valid handle; where it may be invalid, GetObject answers
// null instead.
TEasyObject& TQlbSolverObjects::RequireObject(uint16_t handle) const {
  TEasyObject* object = GetObject(handle);
  Precondition(object != nullptr, "Invalid object handle");
  return *object;
}

TQlbResult TQlbSolverObjects::InvokeModuleProcedure(int32_t number, TUserStackBuilder& stack, uint8_t flag) {
  TEasyObject* object = number < 0 ? nullptr : FindModuleObject(ModuleProcedureClass(number));
  Precondition(object != nullptr, "Invalid module procedure number");
  // Ends with this call, so the caller sees just the stack and the result code.
  TQlbVariant value;
  return object->InvokeMember(stack, ModuleProcedureMember(number), value, flag);
}

TQlbResult TQlbSolverObjects::InvokeMember(uint16_t handle, TUserStackBuilder& stack, uint16_t member,
                                           TQlbVariant& value) {
  return RequireObject(handle).InvokeMember(stack, member, value, 0);
}

TQlbResult TQlbSolverObjects::InvokeMemberAssign(uint16_t handle, TUserStackBuilder& stack, uint16_t member,
                                                 TQlbVariant& value) {
  // The last argument tells an assignment (1) from a read or call (0); otherwise both ways are the
  // same.
  return RequireObject(handle).InvokeMember(stack, member, value, 1);
}

// Asks the object for its text through member 0, a number outside the script's members, which
// count from 1. The object's handle travels with the empty string pushed first.
std::u16string TQlbSolverObjects::ObjectText(uint16_t handle) {
  TEasyObject& object = RequireObject(handle);
  TUserStackBuilder stack;
  stack.Init();
  [[maybe_unused]] const bool pushed = stack.PushStringRef(u"", handle);
  assert(pushed);
  TQlbVariant value;
  object.InvokeMember(stack, 0, value, 0);
  // An object that leaves nothing on the stack has an empty text.
  std::u16string text = stack.Count() > 0 ? stack.PopString() : std::u16string();
  if (text.size() > kObjectTextLimit) text.resize(kObjectTextLimit);
  return text;
}

// ---------------------------------------------------------------------------
// Module start and stop

void InstallScriptServices(TQlbEngine& engine) {
  InstallScriptVariables(engine);
  engine.Calls().MakeCoder.Install(
      [](TQlbEngine& owner, uint16_t sessionNumber) -> std::unique_ptr<TQlbCoder> {
        return std::make_unique<TQlbCoreCoder>(owner, sessionNumber);
      });
  engine.Calls().MakeExternalCalls.Install(MakeScriptExternalCalls);
  InstallSolverServices(engine);
}

// Empties the hooks, so the engine can no longer call into this module once it is stopped.
void WithdrawScriptServices(TQlbEngine& engine) {
  TQlbEngineCalls& calls = engine.Calls();
  calls.ConditionKinds[kExpressionEngine].Install(nullptr);
  calls.CalculationKinds[kExpressionEngine].Install(nullptr);
  calls.MakeSolver.Install(nullptr);
  calls.MakeVariables.Install(nullptr);
  calls.MakeCoder.Install(nullptr);
  calls.MakeExternalCalls.Install(nullptr);
}

void StartScriptModule(std::span<const TQlbResWord> catalogue) {
  // Later starts just count; the catalogue they pass is not read.
  if (gModuleStarts++ > 0) return;
  // Must exist before the steps below, because registering a class fails without it.
  gClasses = std::make_unique<std::vector<std::unique_ptr<TEasyObjectClass>>>();
  TMemberAttributesList signatures;
  BuildCatalogueSignatures(catalogue, signatures);
  SetCatalogueSignatures(std::move(signatures));
  StartSolverModule();
  InstallScriptServices(TQlbEngine::Default());
}

void StopScriptModule() {
  assert(gModuleStarts > 0);
  // The test for 0 keeps the count from going negative where assertions are compiled out.
  if (gModuleStarts == 0 || --gModuleStarts > 0) return;
  SetCatalogueSignatures({});
  WithdrawScriptServices(TQlbEngine::Default());
  StopSolverModule();
  // Dropped last, since Unregister needs the registry for as long as the solver module is being
  // stopped.
  gClasses.reset();
}

bool ScriptModuleStarted() { return gModuleStarts > 0; }

}  // namespace qlb
