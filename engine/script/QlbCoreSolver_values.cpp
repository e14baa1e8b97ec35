// Variables, type rules, the script's error variables, link paths and field
// assignment of the interpreter. The variable store keeps the values; the
// session's accessors move along link paths and write fields; errors end in
// global 1 ("Fehler") and the "Exception" object of global 10 ("Error").
#include <algorithm>
#include <array>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyValues.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelList.h"

namespace qlb {

namespace {

// The error word of an error the services recorded already.
constexpr int16_t kRecordedError = 9999;
// An error argument of -1 counts as no error: SetVariable turns it into 0 before anything else
// looks at it.
constexpr int16_t kUndetermined = -1;
constexpr size_t kErrorTextLimit = 255;
// One step is a slot byte followed by a two-byte column number, so step 2 begins at offset 6 and
// its column at offset 7.
constexpr size_t kLinkStepBytes = 3;
// What the relation answers for a column that is no part of an index's key.
constexpr uint16_t kNoKeyPart = 0xFFFF;

// The "Exception" object of global 10; none before the global exists.
TErrorEasyObject* ErrorObjectOf(TQlbCoreSolver& solver, TQlbVariables& variables) {
  // The global's value holds an object handle, not the object. The cast on the solver's answer
  // turns an object of another class into null, so callers need just one test.
  const auto* global = dynamic_cast<const TQlbSingleVariable*>(variables.GetGlobal(kGlobalError));
  if (global == nullptr || global->Value() == nullptr || !IsObjectType(global->Value()->Tag)) return nullptr;
  return dynamic_cast<TErrorEasyObject*>(solver.GetObject(static_cast<uint16_t>(global->Value()->Word)));
}

// Stores an error in the script's error variables: the number in "Fehler"
// and in the Error object, with the description the caller chose.
void StoreScriptError(TQlbCoreSolver& solver, int16_t code, bool textGiven, std::string_view text) {
  // Without a session or its services there is nowhere to store the error, and the call ends
  // silently.
  TQlbLocalSession* session = FindLocalSession(solver.Engine(), solver.ContextIndex());
  if (session == nullptr || session->Services() == nullptr) return;
  TQlbServices& services = *session->Services();
  auto* variables = dynamic_cast<TQlbVariables*>(&services.Variables());
  if (variables == nullptr) return;
  TErrorEasyObject* object = ErrorObjectOf(solver, *variables);
  // A code of zero or below clears the Error object and leaves the number in global 1 as it was.
  if (code <= 0) {
    if (object != nullptr) ClearErrorObject(*object);
    return;
  }
  std::string description;
  // The marker 9999 stands for the error held by the services: its code with the sign turned, so
  // -135 becomes 135. The caller's text is not used then; textGiven merely chooses between the
  // bare detail and the full message.
  if (code == kRecordedError) {
    code = static_cast<int16_t>(-services.ErrorCode());
    description = textGiven ? services.ErrorDetail() : services.GetErrorText();
  } else {
    description = textGiven ? std::string(text) : FormatEngineMessage(code, text);
  }
  // Cut before it is stored, so the Error object gets at most 255 characters.
  if (description.size() > kErrorTextLimit) description.resize(kErrorTextLimit);
  // The number is stored even when there is no Error object, as the two are looked up
  // independently.
  if (TQlbVariable* fehler = variables->GetGlobal(kGlobalFehler)) {
    TQlbVariant number;
    QlbVarSetInteger(number, false, code);
    fehler->SetValue(number);
  }
  if (object != nullptr) SetErrorObject(*object, code, description);
}

// Error detail for a type conflict; callers put the value's type first and the type it should have
// become second.
std::u16string TypePair(TEasyType from, std::u16string_view joint, TEasyType to) {
  return EasyTypeToStr(from) + std::u16string(joint) + EasyTypeToStr(to);
}

uint16_t StepColumn(std::span<const uint8_t> path, size_t step) {
  return TvrMemory::GetWord(path.data(), kLinkStepBytes * step + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// The script's error variables.

void TQlbCoreSolver::RecordError(int16_t code, std::string_view detail) {
  // The detail is worked into the engine's message for this code, whereas RecordErrorText hands
  // over a finished description.
  StoreScriptError(*this, code, false, detail);
}

// The text is stored as it stands, without the engine's message around it.
void TQlbCoreSolver::RecordErrorText(int16_t code, std::string_view text) {
  StoreScriptError(*this, code, true, text);
}

// ---------------------------------------------------------------------------
// Type rules.

bool TQlbCoreSolver::TypesCompatible(TEasyType wanted, TEasyType given, bool strict) {
  // Tested before the wildcards below, so an empty type fits nothing, not even etAny.
  if (wanted == etEmpty || given == etEmpty) return false;
  // A given etNothing fits each wanted type but etEmpty, and etAny takes each given type but
  // etEmpty.
  if (given == etNothing || wanted == etAny) return true;
  switch (wanted) {
    case etInteger:
      // The strict rules are one-sided: an integer passes for a real, but a real passes for an
      // integer just when strict is false.
      return given == etInteger || given == etBit ||
             (!strict && (given == etReal || given == etTime || given == etDate));
    case etReal:
      return given == etInteger || given == etReal ||
             (!strict && (given == etTime || given == etDate || given == etDateTime));
    case etString: return given == etString;
    case etTime: return given == etTime || (!strict && (given == etInteger || given == etReal));
    case etDate: return given == etDate || (!strict && (given == etInteger || given == etReal));
    case etDateTime:
      // A time or a date widens to a date-time even under strict rules; the reverse is refused by
      // the cases above in both modes.
      return given == etTime || given == etDate || given == etDateTime ||
             (!strict && (given == etInteger || given == etReal));
    case etOleObject:
    case etIntegerList:
    case etBytes: return given == wanted;
    case etBit: return given == etInteger || given == etBit;
    default: break;
  }
  // Wanted types without a case of their own are accepted from here on only if both sides are
  // objects.
  if (!IsObjectType(wanted) || !IsObjectType(given)) return false;
  // Plain objects count as the generic class, from which every class descends.
  const TEasyType wantedClass = EasyTypeToClassId(wanted);
  const TEasyType givenClass = EasyTypeToClassId(given);
  // A descendant passes where its ancestor is wanted, not the other way round. Equality needs its
  // own test because IsClassAncestor does not count a class as its own ancestor.
  return givenClass == wantedClass || IsClassAncestor(givenClass, wantedClass);
}

// Tries both directions under the strict rules, so the order of the arguments does not matter: a
// real and an integer match because the integer fits the real.
bool TQlbCoreSolver::TypesCompatibleEither(TEasyType a, TEasyType b) {
  return TypesCompatible(a, b, true) || TypesCompatible(b, a, true);
}

// ---------------------------------------------------------------------------
// Variables.

void TQlbCoreSolver::SetVariable(uint16_t number, const TQlbVariant& value, int16_t& error) {
  // On entry, error carries the outcome of the evaluation that produced the value; on return it
  // tells of the assignment as well.
  if (error == kUndetermined) error = 0;
  // While errors are trapped, the incoming error goes to the script's error variables and the
  // assignment goes on. An incoming 0 is passed on too, which clears the Error object after a
  // successful evaluation.
  if (TrapErrors) {
    RecordError(error, WideToAnsi(ErrorText()));
    error = 0;
  }
  // Inside a condition no variable changes, but the trapping above has already taken place.
  if (InCondition) return;
  // The cast limits assignment to single variables; another kind of variable, or an unknown
  // number, ends in the same error.
  auto* variable = dynamic_cast<TQlbSingleVariable*>(Variables().GetVariable(number));
  if (variable == nullptr) {
    error = kMsgVariableExpected;
    return;
  }
  const TEasyType type = variable->Type();
  // A value without a type resets the variable and leaves its declared type alone.
  if (value.Tag == etEmpty || value.Tag == etAny) {
    variable->ResetValue();
    return;
  }
  // Same type, or an object whose class descends from the variable's class: the value goes in
  // without conversion.
  if (value.Tag == type || (IsObjectType(value.Tag) && IsObjectType(type) &&
                            IsClassAncestor(EasyTypeToClassId(value.Tag), EasyTypeToClassId(type)))) {
    variable->SetValue(value);
    return;
  }
  TEasyType target = type;
  // The strict rules apply here whatever the arithmetic mode. The mode decides just what follows a
  // mismatch: an error, or a change of the variable's type.
  if (!TypesCompatible(type, value.Tag, true)) {
    if (StrictArithmetic()) {
      error = kMsgTypeMismatch;
      SetErrorText(TypePair(value.Tag, u"->", type));
      return;
    }
    // Outside strict arithmetic the variable takes a type that holds the value.
    target = value.Tag == etString ? etString : etReal;
    // An integer variable given 2.5 becomes a real variable, and one given a string becomes a
    // string variable. The type has to change before SetValue below stores a value of the new
    // type.
    variable->SetTypeAndReset(target);
  }
  TQlbVariant converted;
  // Also reached with compatible but unequal types, such as an integer for a real variable, which
  // is converted to the variable's own type.
  const TQlbResult r = ConvertEasyValue(converted, value, target, StrictArithmetic());
  if (r < 0) {
    error = static_cast<int16_t>(-r);
    return;
  }
  variable->SetValue(converted);
}

// Binds the destination to the source instead of copying a value. The result is 0 or a negative
// message number, unlike the positive error of SetVariable.
int16_t TQlbCoreSolver::CopyVariable(uint16_t destination, uint16_t source) {
  TQlbVariables& variables = Variables();
  TQlbVariable* target = variables.GetVariable(destination);
  TQlbVariable* origin = variables.GetVariable(source);
  if (target == nullptr || origin == nullptr) return -kMsgVariableExpected;
  int16_t result = 0;
  // Strict arithmetic compares kind, flags and type. The alias bit is masked out on both sides, so
  // a difference in that bit alone is no mismatch.
  if (StrictArithmetic() && (TQlbVariables::VariableKind(target) != TQlbVariables::VariableKind(origin) ||
                             (target->Flags() & ~kVarAlias) != (origin->Flags() & ~kVarAlias) ||
                             target->Type() != origin->Type())) {
    SetErrorText(TypePair(origin->Type(), u"->", target->Type()));
    result = -kMsgTypeMismatch;
  }
  // Runs after a mismatch as well: the result reports the difference, but the destination is bound
  // all the same.
  target->BindTo(*origin);
  return result;
}

// Reads one integer operand, either a constant or a variable. The position counts from 1 and
// stands on the operand's token; after a successful read it stands behind the operand. A return of
// 0 means failure only together with a set error.
int32_t TQlbCoreSolver::ReadOperand(std::string_view code, int32_t& position, int16_t& error) {
  const auto fail = [&error]() {
    error = kMsgExpressionNotComplete;
    return 0;
  };
  // An operand needs at least one byte after its token, so a token in the last place is refused
  // too.
  if (position < 1 || static_cast<size_t>(position) >= code.size()) return fail();
  const uint8_t token = static_cast<uint8_t>(code[static_cast<size_t>(position) - 1]);
  // Counts from 1 like the position: the constant reader starts at the token itself, and the
  // variable branch steps past it first.
  size_t at = static_cast<size_t>(position);
  if (token == kCodeInt64 || token == kCodeInt16 || token == kCodeInt8) {
    TQlbResult r = 0;
    const int64_t value = ReadCodeConstant(code, at, r);
    if (r < 0) {
      error = static_cast<int16_t>(-r);
      return 0;
    }
    position = static_cast<int32_t>(at);
    return static_cast<int32_t>(value);
  }
  if (token != kCodeVariable) return fail();
  ++at;
  uint16_t number = 0;
  if (ReadCodeU16(code, at, number) < 0) return fail();
  // Moved before the evaluation, so the position is behind the variable even when evaluating it
  // fails.
  position = static_cast<int32_t>(at);
  TQlbVariant value;
  int32_t level = 0;
  const TQlbResult r = Variables().Evaluate(number, kFullEvaluationMode, level, value);
  if (r < 0) {
    error = static_cast<int16_t>(-r);
    return 0;
  }
  // Integers and reals are accepted; other types, a bit included, are a mismatch here although the
  // type rules let a bit pass for an integer.
  switch (value.Tag) {
    case etInteger: return static_cast<int32_t>(value.PayloadInt64());
    case etReal: return FloatToIntClamped(value.PayloadDouble());
    default:
      error = kMsgTypeMismatch;
      SetErrorText(TypePair(value.Tag, u"->", etInteger));
      return 0;
  }
}

uint16_t TQlbCoreSolver::CodeResultType(int32_t& position, std::string_view code) {
  return ReadDeclaredWidth(code, position, *this);
}

// ---------------------------------------------------------------------------
// Link paths and field assignment.

int16_t TQlbCoreSolver::FollowLinkPath(std::span<const uint8_t> path, uint16_t count, TQlbLinkKey& key,
                                       uint16_t& column, uint16_t& table) {
  // The path holds the starting column and then one step per link: a count of 2 needs 9 bytes.
  Precondition(path.size() >= kLinkStepBytes * (size_t{count} + 1), "Link path shorter than its count");
  table = 0;
  // Zeroed first, so a link column that yields no value is not mistaken for an id left over from
  // before.
  key.Link.fill(0);
  TQlbAccessor* first = AccessorOf(path[0]);
  // The answer -1 with table 0 means that the path leads to no table, as opposed to the negative
  // message numbers returned elsewhere.
  if (path[0] == 0 || first == nullptr) return -1;
  bool present = false;
  // The first link comes from the starting table's current record; the loop then turns each link
  // into a record of the next table.
  TQlbResult r = first->GetFieldAsKind(StepColumn(path, 0), kValueInt32, key.Link.data(),
                                       static_cast<int32_t>(key.Link.size()), present);
  if (r < 0) return static_cast<int16_t>(r);
  // A path without links leaves table at 0 and column unset; AssignField takes that for an error.
  if (count == 0) return 0;

  TQlbLocalSession& session = Session();
  for (size_t step = 1; step <= count; ++step) {
    const uint8_t slot = path[kLinkStepBytes * step];
    TQlbRelation* relation = slot == 0 ? nullptr : qlb::RelationList().GetRelationOf(session.SessionNumber(), slot);
    TQlbAccessor* accessor = slot == 0 ? nullptr : session.DefaultAccessor(slot);
    // A link can be followed only into a table with a record id column, since the link's value is
    // such an id.
    if (relation == nullptr || accessor == nullptr || !relation->HasRecordIdColumn()) return -1;
    {
      // The lock spans the search for the id and the move to the record, so the record number
      // found still belongs to that id when it is used.
      TQlbReadLock lock(*relation);
      if (lock.Result() < 0) return static_cast<int16_t>(lock.Result());
      key.RecordNo = relation->FindRecordNoById(TvrMemory::GetInteger(key.Link.data(), 0));
      if (key.RecordNo > 0) {
        // Saved before order and record change. A failed move restores it at once, an intermediate
        // step restores it after reading the next link, and the last step leaves that to the
        // caller.
        accessor->SavePosition();
        r = accessor->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
        if (r == 0) r = accessor->GotoRecord(key.RecordNo);
        if (r < 0) accessor->RestorePosition();
      } else {
        r = -kMsgRecordNotFound;
      }
    }
    if (r == -kMsgRecordNotFound) {
      // The caller finds the last table named and its position saved, as
      // after a path followed to its end.
      const uint8_t lastSlot = path[kLinkStepBytes * count];
      TQlbAccessor* last = lastSlot == 0 ? nullptr : session.DefaultAccessor(lastSlot);
      if (last == nullptr) return -1;
      // Balances the caller's restore: whenever table is set, exactly one saved position is
      // waiting on that table's accessor.
      last->SavePosition();
      table = lastSlot;
      column = StepColumn(path, count);
      // Record number 0 marks the missing record, while table and column stay usable for a check
      // that writes nothing.
      key.RecordNo = 0;
      return static_cast<int16_t>(r);
    }
    if (r < 0) return static_cast<int16_t>(r);
    // The target is reached. Its accessor stays on the record with the former position saved, so
    // the caller has to restore it.
    if (step == count) {
      table = slot;
      column = StepColumn(path, step);
      return 0;
    }
    // The next link is read from the record just loaded, so the position may be restored only
    // after this call.
    r = relation->GetColumnValue(accessor->RecordBuffer(), StepColumn(path, step), kValueInt32, key.Link.data(),
                                 static_cast<int32_t>(key.Link.size()), present);
    // An absent link goes on as id 0; otherwise the next step could search for the id of the step
    // before.
    if (!present) key.Link.fill(0);
    accessor->RestorePosition();
    if (r < 0) return static_cast<int16_t>(r);
  }
  return 0;
}

// Returns the slot the code refers to and sets firstItem to the place, counted from 1, where its
// items begin. Both are 0 for empty or unknown code.
uint16_t TableOfColumnReference(TQlbDbContext& context, std::string_view code, int32_t& firstItem) {
  firstItem = 0;
  if (code.empty()) return 0;
  const uint8_t token = static_cast<uint8_t>(code[0]);
  // These two tokens take their slot from the second byte, so it must exist before it is read.
  if ((token == kCodeTableRef || token == kCodeColumn) && code.size() < 2) return 0;
  switch (token) {
    // Token, slot and opening byte fill places 1 to 3, so the items begin at 4. The other two
    // forms have no header, and their first token already belongs to an item.
    case kCodeTableRef: firstItem = 4; return static_cast<uint8_t>(code[1]);
    case kCodeColumn: firstItem = 1; return static_cast<uint8_t>(code[1]);
    case kCodeLinkPath: firstItem = 1; return static_cast<uint16_t>(context.CurrentSlot());
    default: return 0;
  }
}

// Works through a comma-separated list of assignments: target, equals sign, expression, checks,
// store. With checkOnly the same path is taken without storing, and with looser demands on records
// and write access. Items stored before a later one fails stay stored.
void TQlbCoreSolver::AssignField(std::string& code, bool noKeyCheck, bool checkOnly, int16_t& error) {
  error = 0;
  int32_t first = 0;
  const uint16_t header = TableOfColumnReference(GetRelations(), code, first);
  // After "E" and its slot the list is bracketed: the closing byte is no item.
  const size_t end = first > 1 && !code.empty() ? code.size() - 1 : code.size();
  // An unknown beginning gives 0, which becomes place 1, so the loop below reports the error
  // instead of reading in front of the code.
  size_t pos = static_cast<size_t>(std::max(first, 1));
  const auto fail = [this, &error](int16_t number, std::u16string_view detail = {}) {
    error = number;
    SetErrorText(detail);
  };
  // Places count from 1 here as in the interpreter, while the string counts from 0.
  const auto byteAt = [&code](size_t position) { return static_cast<uint8_t>(code[position - 1]); };

  while (error == 0) {
    // Catches an empty list, and also a comma with nothing after it.
    if (pos > end) {
      fail(kMsgExpressionNotComplete);
      break;
    }
    uint16_t slot = 0;
    uint16_t column = 0;
    int32_t recordNo = 0;
    const bool link = byteAt(pos) == kCodeLinkPath;
    if (link) {
      const uint8_t count = pos + 1 <= end ? byteAt(pos + 1) : 0;
      const size_t bytes = kLinkStepBytes * (size_t{count} + 1);
      // A count of 1 needs 6 path bytes: with the token at place 10 and the count at 11, the path
      // fills 12 to 17, and place 17 must not lie beyond the end.
      if (pos + 1 + bytes > end) {
        fail(kMsgExpressionNotComplete);
        break;
      }
      const std::span<const uint8_t> path(reinterpret_cast<const uint8_t*>(code.data()) + pos + 1, bytes);
      // Steps over token, count and path, so in the same example the place moves from 10 to 18.
      pos += 2 + bytes;
      TQlbLinkKey key;
      uint16_t table = 0;
      const int16_t r = FollowLinkPath(path, count, key, column, table);
      // Undone at once, so that the expression is evaluated with the target table back on its
      // former record. The record number found is kept for the write.
      if (table != 0) Session().DefaultAccessor(table)->RestorePosition();
      // A relation that cannot be followed reaches no table.
      if (r == -1 || table == 0) {
        fail(kMsgUnknownError);
        break;
      }
      // A check needs just the table and the column, so a link that finds no record is acceptable
      // then.
      if (r < 0 && !(checkOnly && r == -kMsgRecordNotFound)) {
        fail(static_cast<int16_t>(-r));
        break;
      }
      if (!checkOnly && key.RecordNo == 0) {
        fail(kMsgUnknownError);
        break;
      }
      slot = table;
      recordNo = key.RecordNo;
    } else if (byteAt(pos) == kCodeColumn && pos + 3 <= end) {
      // Four bytes: token, slot and a two-byte column. The word is read at index pos + 1, which is
      // place pos + 2.
      slot = byteAt(pos + 1);
      column = TvrMemory::GetWord(code.data(), pos + 1);
      pos += 4;
      // Plain references must name the table of the list's first reference; other tables are
      // reached through link paths.
      if (slot != header) {
        fail(kMsgSyntaxError);
        break;
      }
    } else {
      fail(kMsgSyntaxError);
      break;
    }
    // Both the comparison sign and the assignment sign are accepted between target and expression.
    if (pos > end || (byteAt(pos) != kCodeEqual && byteAt(pos) != kCodeAssign)) {
      fail(kMsgEqualsMissing);
      break;
    }
    ++pos;

    TQlbVariant value;
    uint16_t level = 0;
    // Execute starts at this place and moves it past the expression; the comma test below relies
    // on where it stops.
    int32_t position = static_cast<int32_t>(pos);
    const int16_t evaluated =
        Execute(0, code, position, checkOnly ? kCheckAssignmentsMode : kFullEvaluationMode, value, level, 0);
    pos = static_cast<size_t>(position);
    if (evaluated > 0) {
      error = evaluated;
      break;
    }

    TQlbAccessor* accessor = AccessorOf(slot);
    if (accessor == nullptr) {
      fail(kMsgInvalidTableName);
      break;
    }
    TQlbRelation& relation = accessor->Relation();
    // A check passes on a read-only table, since nothing is written.
    if (!checkOnly && relation.IsReadOnly()) {
      std::string name;
      relation.GetTableName(name);
      fail(kMsgTableWriteDenied, AnsiToWide(name));
      break;
    }
    if (column < 1 || column > relation.GetColumnCount()) {
      fail(kMsgNotADataField, AnsiToWide("#" + std::to_string(column)));
      break;
    }
    const TQlbColumnType type = relation.GetColumnType(column);
    // A calculated column gets the same mismatch error as a type that cannot be converted, because
    // it takes no assigned value.
    if (!relation.CanConvert(type, value.Tag) || relation.HasColumnFlag(column, kColumnFlagCalculated)) {
      fail(kMsgTypeMismatch, EasyTypeToStr(value.Tag) + u" -> " + AnsiToWide(ColumnTypeName(type)));
      break;
    }
    if (!checkOnly) {
      TQlbResult r = 0;
      if (link) {
        // Through edit and post, so that another user's edit of the record
        // is respected.
        r = SetFieldValueAt(slot, column, recordNo, value);
      } else {
        // While the table runs in index order on an existing record, a column of that index's key
        // may not be written: a new key would change the record's place in the order being
        // followed. noKeyCheck lifts this for plain references; link targets do not pass through
        // here.
        if (!noKeyCheck && accessor->Order() == kIndexOrder && accessor->RecordNo() >= 1 &&
            accessor->RecordNo() <= relation.GetRecordCount()) {
          uint32_t offset = 0;
          const int16_t index = accessor->IndexNo();
          if (relation.KeyPartOfColumn(column, index, offset) != kNoKeyPart) {
            const TQlbIndexFile* file = relation.GetIndexFile(index);
            fail(kMsgInvalidAccess, file != nullptr ? AnsiToWide(file->IndexName) : u"");
            break;
          }
        }
        // Writes through the accessor on its current record, without the edit and post that a link
        // target gets.
        r = accessor->SetFieldValue(column, value);
      }
      if (r < 0) {
        fail(static_cast<int16_t>(-r));
        break;
      }
    }
    // The regular way out: the last expression ended exactly at the end of the list.
    if (pos > end) break;
    if (byteAt(pos) != kCodeComma) {
      fail(kMsgExpected, u",");
      break;
    }
    ++pos;
  }

  if (error > 0) {
    // Copied before reporting, so the detail is still at hand for the handler below.
    const std::string detail = WideToAnsi(ErrorText());
    TQlbCoder* coder = Services().Coder();
    try {
      // Without a coder the exception is raised deliberately, to reach the handler that records
      // the number and detail directly. Engine errors other than free text go on to the caller.
      if (coder == nullptr) RaiseEngineError(kMsgFreeText);
      coder->ReportCodeError(error, detail, 1, 0, code, static_cast<int32_t>(pos));
    } catch (const EQlbEngine& e) {
      if (e.ErrorCode != kMsgFreeText) throw;
      Services().SetError(error, detail);
    }
  }
}

// Writes one field of a given record as a complete edit and leaves the accessor where it was. The
// result is 0 or above, or a negative message number.
int16_t TQlbCoreSolver::SetFieldValueAt(uint16_t slot, uint16_t column, int32_t recordNo, const TQlbVariant& value) {
  TQlbAccessor* accessor = AccessorOf(slot);
  if (accessor == nullptr) return -kMsgInvalidTableName;
  accessor->SavePosition();
  // Restores the position on each return below, after the returned value has been worked out, so
  // Post still runs on the target record. It is declared after the save, so a restore cannot
  // happen without one.
  struct TPositionKeeper {
    TQlbAccessor& Accessor;
    ~TPositionKeeper() { Accessor.RestorePosition(); }
  } keeper{*accessor};
  TQlbResult r = accessor->GotoRecord(recordNo);
  if (r < 0) return static_cast<int16_t>(r);
  r = accessor->Edit();
  if (r < 0) return static_cast<int16_t>(r);
  r = accessor->SetFieldValue(column, value);
  if (r < 0) {
    // Ends the edit begun above; otherwise the record would stay in edit state after the failure.
    accessor->Cancel();
    return static_cast<int16_t>(r);
  }
  return static_cast<int16_t>(accessor->Post());
}

// ---------------------------------------------------------------------------
// Field references at the running position.

int TQlbCoreSolver::PeekFieldRef() const {
  // Answers 0 at the end of the code, 1 for a plain column reference and 2 for anything else,
  // without moving the position.
  if (AtEnd()) return 0;
  return CodeByte(CodePos) == kCodeColumn ? 1 : 2;
}

// Looks ahead at a four-byte column reference and returns its column's type. It answers -1 for a
// cut-off reference, slot 0, a missing table or a column out of range, and leaves the position
// alone.
int16_t TQlbCoreSolver::PeekFieldType() {
  if (CodePos < 1 || static_cast<size_t>(CodePos) + 3 > CurrentCode.size()) return -1;
  const uint8_t slot = CodeByte(CodePos + 1);
  const uint16_t column = TvrMemory::GetWord(CurrentCode.data(), static_cast<size_t>(CodePos) + 1);
  TQlbAccessor* accessor = slot == 0 ? nullptr : AccessorOf(slot);
  if (accessor == nullptr || column < 1 || column > accessor->Relation().GetColumnCount()) return -1;
  return static_cast<int16_t>(accessor->Relation().GetColumnType(column));
}

// Does not look at the token, so the caller must know that a column reference stands here. From
// place 7 it reads the slot at 8 and the column at 9 and 10, then moves to 11. On false neither
// the outputs nor the position change.
bool TQlbCoreSolver::ReadFieldRef(uint8_t& slot, uint16_t& column) {
  if (CodePos < 1 || static_cast<size_t>(CodePos) + 3 > CurrentCode.size()) return false;
  slot = CodeByte(CodePos + 1);
  column = TvrMemory::GetWord(CurrentCode.data(), static_cast<size_t>(CodePos) + 1);
  CodePos += 4;
  return true;
}

// ---------------------------------------------------------------------------
// External procedures.

void TQlbCoreSolver::ExternalAttributes(int32_t number, TMemberAttributes& attributes) {
  // The kind given here and in CallExternal must agree, so that a number names the same procedure
  // in both.
  Services().ExternalCalls().GetAttributes(TExternalCalls::kExternalKind, number, attributes);
}

int32_t TQlbCoreSolver::CallExternal(int32_t number, TUserStackBuilder& arguments) {
  return Services().ExternalCalls().Call(TExternalCalls::kExternalKind, number, arguments);
}

}  // namespace qlb
