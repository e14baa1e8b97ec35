// Variable definitions: a line "Name = expression" is compiled and run once;
// the variable takes the value's type and keeps the compiled definition. The
// module texts and the solver call it; it calls the compiler, the solver's
// Execute in mode 0 and the variable store.
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbParse.h"
#include "script/QlbVars.h"
#include "tables/QlbLocSess.h"

namespace qlb {

// Reads a name up to "=", compiles the rest of the line and executes it once in check mode to
// learn the value's type. All findings are gathered in a TSourceVarRec, from which DeclareVariable
// fills an existing variable or adds a new one. A compile error ends the parse before the run, and
// an error of either kind ends the declaration before a variable is added or filled. Positions in
// the record count from 1. Outside a procedure a known name reuses its variable; inside one the
// name is not looked up, so a new local is added and moved to the procedure.
void TQlbCoreCoder::ParseVariableAssignment(uint16_t tableSlot, std::string_view line, TSourceVarRec& record) {
  record = TSourceVarRec{};
  record.Position = 1;
  const int32_t end = static_cast<int32_t>(line.size());
  auto at = [&](int32_t p) -> char { return p >= 1 && p <= end ? line[static_cast<size_t>(p) - 1] : '\0'; };
  auto skipBlanks = [&] {
    while (at(record.Position) == ' ' || at(record.Position) == '\t') ++record.Position;
  };
  skipBlanks();
  const char first = at(record.Position);
  if (first == '"' || first == '\'') {
    // A quoted name runs to the next mark of the same kind and may hold blanks. Without a closing
    // mark it takes the rest of the line, and the test for "=" below then fails.
    ++record.Position;
    while (record.Position <= end && at(record.Position) != first) record.Name += at(record.Position++);
    if (record.Position <= end) ++record.Position;
  } else {
    while (record.Position <= end &&
           (IsIdentCharWide(static_cast<unsigned char>(at(record.Position))) || at(record.Position) == '.'))
      record.Name += at(record.Position++);
  }
  if (record.Name.size() > 255) record.Name.resize(255);
  skipBlanks();

  TQlbVariables* variables = ResolverVariables();
  if (variables == nullptr) {
    record.CompileError = kMsgFreeText;
    return;
  }
  if (CurrentProcedure == 0) record.VariableNumber = variables->FindVariable(record.Name);
  // Only a name that needs a new slot is held against the limit; redefining a known variable still
  // works when the store is full.
  if (record.VariableNumber == 0 && variables->LocalTop() >= kLocalSlotCount) {
    record.CompileError = kMsgTooManyVariables;
    return;
  }
  if (at(record.Position) != '=') {
    record.CompileError = kMsgEqualsMissing;
    return;
  }
  ++record.Position;

  // In "A = 5" the "=" stands at 3, so Position is now 4 and the compiler receives " 5".
  const TQlbResult compiled =
      CompileCondition(0, tableSlot, record.Code, record.Relations, AnsiToWide(line.substr(static_cast<size_t>(record.Position) - 1)));
  if (compiled != 0) {
    record.CompileError = static_cast<int16_t>(-compiled);
    if (TQlbLocalSession* session = ResolverSession(); session != nullptr && session->Services() != nullptr)
      record.Position += session->Services()->ErrorPosition();
    return;
  }
  TQlbSolver* solver = ResolverSolver();
  if (solver == nullptr) {
    record.RunError = kMsgFreeText;
    return;
  }
  int32_t position = 1;
  uint16_t level = 0;
  const int16_t run = solver->Execute(tableSlot, record.Code, position, kCheckMode, record.Value, level, 0);
  // A negative answer is no failure of the definition, so only positive codes are kept as run
  // errors.
  record.RunError = run < 0 ? 0 : run;
  if (record.RunError != 0) return;
  if (record.Value.Tag != etEmpty) {
    record.Type = record.Value.Tag;
  } else if (solver->StrictArithmetic()) {
    record.RunError = kMsgNoValue;
  } else {
    record.Type = etInteger;
  }
}

uint16_t TQlbCoreCoder::DeclareVariable(uint16_t tableSlot, std::string_view line, int16_t& error,
                                        TQlbRelationSet& relations) {
  TSourceVarRec record;
  ParseVariableAssignment(tableSlot, line, record);
  error = record.CompileError;
  if (record.CompileError != 0 || record.RunError != 0) return record.VariableNumber;
  // No null test is needed here: a missing store has already ended the parse with kMsgFreeText as
  // its compile error.
  TQlbVariables* variables = ResolverVariables();
  uint16_t number = record.VariableNumber;
  if (number == 0) {
    const TQlbResult added = variables->AddDefinedLocal(record.Name, record.Code, record.Relations);
    if (added < 0) {
      error = static_cast<int16_t>(-added);
      return 0;
    }
    number = static_cast<uint16_t>(added);
    if (CurrentProcedure != 0) {
      if (const uint16_t declared = variables->MoveToProcedure(CurrentProcedure, number); declared != 0)
        number = declared;
    }
  }
  RelationSetAdd(relations, record.Relations);
  // The definition replaces what the variable held; only a defined variable
  // can keep one.
  if (auto* defined = dynamic_cast<TQlbDefVariable*>(variables->GetVariable(number))) {
    defined->SetText(record.Code);
    defined->RelationSet = record.Relations;
    defined->TakeType(record.Type);
  } else {
    error = kMsgTypeMismatch;
  }
  return number;
}

}  // namespace qlb
