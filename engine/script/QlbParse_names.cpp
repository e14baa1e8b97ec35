// Name resolution: every identifier the compilers meet becomes a token here.
// The resolvers are tried in a fixed order that depends on the solver's
// strict-arithmetic flag; the first that knows the name writes its token. The
// character-level compiler and the expression grammar share the resolvers,
// each keeping its own error numbers. They read the session's tables, the
// variable store, the class registry and the built-in catalogue.
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbEasyValues.h"
#include "script/QlbParse.h"
#include "script/QlbResWords.h"
#include "script/QlbVars.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Counts the steps after the first column. The walk stops when 16 steps are collected and a part
// is still left, so the count byte of a link path is at most 15.
constexpr int32_t kMaxLinkSteps = 15;
// Measured in UTF-16 units of the simple name, before the conversion to ANSI.
constexpr size_t kMaxProcedureName = 40;

bool SameFolded(std::u16string_view name, std::u16string_view word) { return CompareWideFolded(name, word) == 0; }

// Statements take their argument in a form of their own (statement
// arguments); the other catalogue entries are plain functions.
bool IsStatementEntry(uint8_t category, uint8_t number) {
  // The single tokens below count only in category 0, because the category byte is part of what
  // identifies an entry.
  if (category == kCodeAggregates) return true;
  return category == 0 && (number == kCodePrint || number == kCodeChoice || (number >= kCodeNLoop && number <= kCodeLinkSum));
}

}  // namespace

TQlbLocalSession* TQlbCoreCoder::ResolverSession() const {
  return FindLocalSession(Engine, SessionNumber);
}

// Null has three causes: no session, a session without services, or a variable store of another
// class, for which the dynamic_cast fails. The resolvers treat null as "name not known here",
// while the code that must create a variable reports an error.
TQlbVariables* TQlbCoreCoder::ResolverVariables() const {
  TQlbLocalSession* session = ResolverSession();
  if (session == nullptr || session->Services() == nullptr) return nullptr;
  return dynamic_cast<TQlbVariables*>(&session->Services()->Variables());
}

TQlbSolver* TQlbCoreCoder::ResolverSolver() const {
  TQlbLocalSession* session = ResolverSession();
  return session != nullptr && session->Services() != nullptr ? session->Services()->Solver() : nullptr;
}

// Without a session or solver the answer is false, which selects the order where catalogue names
// come before table data.
bool TQlbCoreCoder::StrictNames() const {
  const TQlbSolver* solver = ResolverSolver();
  return solver != nullptr && solver->StrictArithmetic();
}

// Checks the slot range before asking the session, so callers may pass an out-of-range current
// relation or link target and need only test for null.
TQlbRelation* TQlbCoreCoder::OpenTable(int32_t slot) const {
  TQlbLocalSession* session = ResolverSession();
  if (session == nullptr || slot < TQlbLocalSession::kFirstSlot || slot > TQlbLocalSession::kLastSlot) return nullptr;
  return session->Relation(slot);
}

// Zero stands for no session, an empty name, an unknown table and a table outside AllowedRelations
// alike. Callers that must tell a forbidden table from an unknown one ask WithheldTableByName
// afterwards.
int32_t TQlbCoreCoder::AllowedTableByName(std::string_view name) const {
  TQlbLocalSession* session = ResolverSession();
  if (session == nullptr || name.empty()) return 0;
  const int32_t slot = session->RelationNumberByName(name);
  return slot > 0 && RelationSetContains(AllowedRelations, slot) ? slot : 0;
}

// Serves only to pick the error: a name that failed the allowed lookup but matches here is
// reported as not permitted instead of unknown.
bool TQlbCoreCoder::WithheldTableByName(std::string_view name) const {
  if (RelationSetIsEmpty(WithheldRelations)) return false;
  TQlbLocalSession* session = ResolverSession();
  if (session == nullptr || name.empty()) return false;
  const int32_t slot = session->RelationNumberByName(name);
  return slot > 0 && RelationSetContains(WithheldRelations, slot);
}

// One hit is enough, since the result only selects an error number; unlike the search over the
// allowed tables, it does not count matches.
bool TQlbCoreCoder::WithheldColumnName(std::string_view name) const {
  if (RelationSetIsEmpty(WithheldRelations)) return false;
  for (int32_t s = TQlbLocalSession::kFirstSlot; s <= TQlbLocalSession::kLastSlot; ++s) {
    if (!RelationSetContains(WithheldRelations, s)) continue;
    if (TQlbRelation* table = OpenTable(s); table != nullptr && table->FindColumn(name) > 0) return true;
  }
  return false;
}

// Works on the column that ResolveFieldPath last noted as an Enum. A value found there becomes a
// plain integer: the value with ordinal 2 is compiled as the number 2.
bool TQlbCoreCoder::ResolveEnumInContext(std::string_view name) {
  if (EnumContext == 0) return false;
  int32_t ordinal = 0;
  if (TQlbRelation* table = OpenTable(EnumTable); table != nullptr && EnumColumn >= 1 &&
                                                  EnumColumn <= table->GetColumnCount())
    ordinal = table->GetEnumOrdinal(EnumColumn, name);
  // Done on a miss as well as on a hit, so the context noted by one column serves a single lookup
  // unless the inherited context is itself set.
  EnumContext = InheritedEnumContext;
  if (ordinal <= 0) return false;
  EmitInteger(Code, static_cast<uint16_t>(ordinal));
  return true;
}

// Writes the token and the variable's 16-bit number; an array is followed by one more byte with
// its dimension count, so code that steps over tokens must treat the two forms differently.
bool TQlbCoreCoder::ResolveVariable(std::string_view name) {
  TQlbVariables* variables = ResolverVariables();
  if (variables == nullptr) return false;
  const uint16_t number = variables->FindVariable(name);
  if (number == 0) return false;
  TQlbVariable* variable = variables->GetVariable(number);
  const uint16_t kind = TQlbVariables::VariableKind(variable);
  if (kind == kVarKindArray) {
    EmitOp16(Code, kCodeArrayElement, number);
    EmitByte(Code, variables->ArrayDimensions(number));
  } else {
    EmitOp16(Code, kCodeVariable, number);
  }
  // A defined variable carries the relations its definition reads. They are added to this
  // compilation's set only while definitions are being collected.
  if (CollectDefinitions != 0 && kind == kVarKindDefined) {
    if (const auto* defined = dynamic_cast<const TQlbSingleVariable*>(variable))
      RelationSetAdd(UsedRelations, defined->RelationSet);
  }
  // Lets a following member name be looked up in the variable's class. Variables of other types
  // leave CurrentEasyType as it was.
  if (variable != nullptr && (IsObjectType(variable->Type()) || variable->Type() == etOleObject))
    CurrentEasyType = variable->Type();
  return true;
}

// The number comes from the variable store and is written after kCodeModuleProcedure. ResolveName
// writes the same token with a zero number when the catalogue supplies it.
bool TQlbCoreCoder::ResolveDefinedProcedure(std::string_view name) {
  TQlbVariables* variables = ResolverVariables();
  if (variables == nullptr) return false;
  const uint16_t number = variables->FindProcedureByName(name);
  if (number == 0) return false;
  EmitOp16(Code, kCodeModuleProcedure, number);
  return true;
}

// Walks "first.second...": the first part a table of the allowed relations
// (then the next part is its column) or a column of the current relation.
// Grammar numbering: an unknown next column is 50, a step over another type
// 144, and a Relation column continues in the other side's table without a
// step through the relation table. Otherwise 14, 25 and 88 as the
// character-level compiler reports them, and the Relation step goes through
// the relation table's link column.
int16_t TQlbCoreCoder::ResolveFieldPath(std::u16string_view dottedName, bool grammarNumbering, bool& taken) {
  // A return of 0 with taken still false means that no column matched and nothing was written, so
  // the caller may try other resolvers. With a nonzero return the value of taken has no meaning,
  // as errors occur both before and after it is set.
  taken = false;
  std::vector<std::string> parts;
  {
    const std::string ansi = WideToAnsi(dottedName);
    size_t start = 0;
    // Splits at each dot and keeps empty parts; a name without a dot gives exactly one part.
    for (;;) {
      const size_t dot = ansi.find('.', start);
      parts.push_back(ansi.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  struct TStep {
    uint8_t Slot;
    uint16_t Column;
  };
  // The steps are collected first and written at the end, so an error in the middle of a path
  // leaves no partial token in Code. LinkRelations, however, may by then hold tables already
  // passed.
  std::vector<TStep> steps;
  // Index of the first part not yet resolved. It becomes 2 when the first part is a table, because
  // the second is then consumed as its column.
  size_t next = 1;
  int32_t slot = 0;
  int32_t column = 0;
  if (parts.size() == 1) {
    // The current relation has precedence: a hit here skips the search below, so the same column
    // name in another table causes no ambiguity.
    if (TQlbRelation* current = OpenTable(CurrentRelation)) column = current->FindColumn(parts[0]);
    if (column > 0) {
      slot = CurrentRelation;
    } else {
      int32_t found = 0;
      for (int32_t s = TQlbLocalSession::kFirstSlot; s <= TQlbLocalSession::kLastSlot; ++s) {
        if (!RelationSetContains(AllowedRelations, s)) continue;
        TQlbRelation* table = OpenTable(s);
        if (table == nullptr) continue;
        const int32_t c = table->FindColumn(parts[0]);
        if (c <= 0) continue;
        // Two allowed tables with this column make the simple name ambiguous; the writer of the
        // expression has to put the table name in front.
        if (++found > 1) return kMsgAmbiguousIdentifier;
        slot = s;
        column = c;
      }
      // Withheld tables are looked at only when no allowed table has the column, so they cannot
      // disturb a name that resolves.
      if (found == 0) return WithheldColumnName(parts[0]) ? kMsgOperationNotPermitted : 0;
    }
  } else {
    // A table name wins over a column of the current relation with the same name. A withheld table
    // stops the walk at once, before such a column is tried.
    slot = AllowedTableByName(parts[0]);
    if (slot == 0 && WithheldTableByName(parts[0])) return kMsgOperationNotPermitted;
    if (slot > 0) {
      column = OpenTable(slot)->FindColumn(parts[1]);
      if (column <= 0) {
        if (grammarNumbering) return kMsgNotADataField;
        return kMsgNotADataField;
      }
      next = 2;
    } else {
      TQlbRelation* current = OpenTable(CurrentRelation);
      column = current != nullptr ? current->FindColumn(parts[0]) : 0;
      if (column <= 0) return 0;
      slot = CurrentRelation;
    }
  }
  taken = true;
  // Kept because slot moves along the path. The starting table goes to UsedRelations at the end,
  // the tables reached through links to LinkRelations.
  const int32_t firstSlot = slot;
  steps.push_back({static_cast<uint8_t>(slot), static_cast<uint16_t>(column)});
  for (; next < parts.size(); ++next) {
    if (static_cast<int32_t>(steps.size()) > kMaxLinkSteps) return kMsgExpressionTooLong;
    TQlbRelation* table = OpenTable(slot);
    const TQlbColumnDef& definition = table->GetColumnDef(column);
    // Null for a column definition that has no link data; both branches below test it, so past
    // them link can be used without a check.
    const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&definition);
    int32_t target = 0;
    if (link != nullptr && definition.Type == kColumnLink) {
      // For a Link column the target is the first slot of the definition. For a Relation column
      // the first slot is the relation table and the second slot is the other side.
      target = link->FirstSlot;
    } else if (link != nullptr && definition.Type == kColumnRelation && (steps.size() == 1 || grammarNumbering)) {
      target = link->SecondSlot;
      // Outside the grammar a Relation column is accepted only as the first step, since the
      // condition above requires a single collected step.
      if (!grammarNumbering) {
        // The step reads the relation table's column that leads to the other side.
        if (OpenTable(link->FirstSlot) == nullptr) {
          ErrorDetail = AnsiToWide(link->LinkedTable);
          return kMsgTableNotFound;
        }
        // Replaces the step for the Relation column itself. With relation table 7 and IndexSlot 1
        // the step becomes slot 7, column 2; with another IndexSlot it becomes column 1. The
        // original table survives only in firstSlot.
        steps.back() = {static_cast<uint8_t>(link->FirstSlot), static_cast<uint16_t>(link->IndexSlot == 1 ? 2 : 1)};
      }
    } else {
      ErrorDetail = grammarNumbering ? AnsiToWide(definition.Name) : std::u16string(dottedName);
      return grammarNumbering ? kMsgUnknownFieldType : kMsgSyntaxError;
    }
    // The next part is looked up in the target table, so that table has to be open at compile
    // time.
    if (OpenTable(target) == nullptr) {
      ErrorDetail = AnsiToWide(link->LinkedTable);
      return kMsgTableNotFound;
    }
    slot = target;
    column = OpenTable(slot)->FindColumn(parts[next]);
    if (column <= 0) {
      ErrorDetail = grammarNumbering ? AnsiToWide(parts[next]) : std::u16string(dottedName);
      return grammarNumbering ? kMsgUnknownIdentifier : kMsgNotADataField;
    }
    RelationSetInclude(LinkRelations, slot);
    steps.push_back({static_cast<uint8_t>(slot), static_cast<uint16_t>(column)});
  }
  // A single column takes four bytes: token, slot and the 16-bit column number. CodeResultType
  // recognises a plain column by this length.
  if (steps.size() == 1) {
    EmitByte(Code, kCodeColumn);
    EmitByte(Code, steps[0].Slot);
    EmitOp16(Code, 0, steps[0].Column);
    // EmitOp16 appends an operation byte and two number bytes. Removing the third byte from the
    // end drops the unwanted zero operation and leaves just the column number.
    Code.erase(Code.size() - 3, 1);
  } else {
    EmitByte(Code, kCodeLinkPath);
    // The count leaves out the first step. A path of three steps writes 2 here and then three
    // entries of three bytes, eleven bytes in all.
    EmitByte(Code, static_cast<uint8_t>(steps.size() - 1));
    for (const TStep& step : steps) {
      EmitByte(Code, step.Slot);
      EmitOp16(Code, 0, step.Column);
      Code.erase(Code.size() - 3, 1);
    }
  }
  RelationSetInclude(UsedRelations, firstSlot);
  // By now slot and column belong to the last step, so it is the end of a path that decides which
  // Enum the next name is tried against.
  if (OpenTable(slot)->GetColumnType(column) == kColumnEnum) {
    EnumContext = 1;
    EnumTable = static_cast<uint16_t>(slot);
    EnumColumn = static_cast<uint16_t>(column);
  }
  return 0;
}

// True means that the name is dealt with, either as a table or by an error already set; false lets
// the caller go on. The position is passed by value and serves only to look ahead for a bracket.
bool TQlbCoreCoder::ResolveTable(std::string_view name, int32_t position) {
  const int32_t slot = AllowedTableByName(name);
  if (slot == 0 && WithheldTableByName(name)) {
    SetCompileError(kMsgOperationNotPermitted, AnsiToWide(name));
    return true;
  }
  if (slot == 0) return false;
  EmitByte(Code, kCodeTableRef);
  EmitByte(Code, static_cast<uint8_t>(slot));
  // Source positions count from 1, which is why each access to the text subtracts 1.
  RelationSetInclude(UsedRelations, slot);
  int32_t p = position;
  while (p <= static_cast<int32_t>(Source.size()) && IsCoderBlank(Source[static_cast<size_t>(p) - 1])) ++p;
  if (p <= static_cast<int32_t>(Source.size()) && Source[static_cast<size_t>(p) - 1] == u'(') {
    int32_t end = p;
    // On success end lies just past the closing bracket: for "Orders(x)" the bracket opens at 7,
    // closes at 9, and end is 10. Without a matching bracket the current relation stays unchanged.
    if (MatchBracketsWide(Source, end) == 0) {
      // Saves the previous relation together with the place where the bracket ends, before the
      // named table becomes current. Simple column names inside the bracket are then looked up in
      // that table first.
      TableContexts.push_back({end, CurrentRelation});
      CurrentRelation = static_cast<uint16_t>(slot);
    }
  }
  return true;
}

// The first match in slot order, then column order, wins without a check for ambiguity. If a value
// has ordinal 2 in slot 3 and ordinal 5 in slot 4, the code gets 2. ResolveName therefore tries
// this last.
bool TQlbCoreCoder::ResolveEnumAnywhere(std::string_view name) {
  for (int32_t s = TQlbLocalSession::kFirstSlot; s <= TQlbLocalSession::kLastSlot; ++s) {
    TQlbRelation* table = OpenTable(s);
    if (table == nullptr) continue;
    for (int32_t c = 1; c <= table->GetColumnCount(); ++c) {
      if (table->GetColumnType(c) != kColumnEnum) continue;
      const int32_t ordinal = table->GetEnumOrdinal(c, name);
      if (ordinal > 0) {
        EmitInteger(Code, static_cast<uint16_t>(ordinal));
        RelationSetInclude(UsedRelations, s);
        return true;
      }
    }
  }
  return false;
}

// Arguments are optional: without an opening bracket the result is true and the position stays
// where it was, before any blanks. False means that the arguments failed to compile and the error
// is already set, so callers leave CurrentEasyType alone.
bool TQlbCoreCoder::FollowArguments(int32_t& position) {
  int32_t p = position;
  while (p <= static_cast<int32_t>(Source.size()) && IsCoderBlank(Source[static_cast<size_t>(p) - 1])) ++p;
  if (p > static_cast<int32_t>(Source.size()) || Source[static_cast<size_t>(p) - 1] != u'(') return true;
  position = p;
  const TQlbResult result = CompileArgumentList(position);
  if (result != 0) {
    // Compiler results carry message numbers negated, so the sign is turned back here.
    SetCompileError(static_cast<int16_t>(-result), ErrorDetail);
    return false;
  }
  return true;
}

// Needs a concrete class in CurrentEasyType; for the general etObject there is no member list to
// search. A miss writes nothing, so the next resolver starts from unchanged code.
bool TQlbCoreCoder::ResolveObjectMember(std::u16string_view name, int32_t& position) {
  if (!IsObjectType(CurrentEasyType) || CurrentEasyType == etObject) return false;
  const std::string ansi = WideToAnsi(name);
  const int32_t member = FindEasyMember(CurrentEasyType, ansi);
  if (member <= 0) return false;
  TMemberAttributes attributes;
  GetEasyMemberAttributes(CurrentEasyType, member, attributes);
  EmitOp16(Code, attributes.PropertyFlag != 0 ? kCodeProperty : kCodeMethod, static_cast<uint16_t>(member));
  // The first signature entry is the type of the member's result; an empty signature counts as
  // etEmpty.
  const TEasyType result = attributes.Signature.empty() ? TEasyType{etEmpty} : attributes.Signature[0].Type;
  // Set after the arguments, so that the next member name sees this member's result. A result that
  // is no object clears the type and ends the chain.
  if (FollowArguments(position)) CurrentEasyType = IsObjectType(result) ? result : 0;
  return true;
}

// Accepts every name without a lookup, as the members of such an object are not known at compile
// time; the name itself is stored in the code. While CurrentEasyType is etAny, names thus end here
// before variables or columns are tried.
bool TQlbCoreCoder::ResolveOleMember(std::u16string_view name, int32_t& position) {
  if (CurrentEasyType != etOleObject && CurrentEasyType != etAny) return false;
  EmitByte(Code, kCodeAutomationMember);
  if (const TQlbResult result = EmitWideBlock(Code, name); result != 0) {
    SetCompileError(static_cast<int16_t>(-result), name);
    // Still true after a failure, since the error is set and no other resolver should take the
    // name.
    return true;
  }
  if (FollowArguments(position)) CurrentEasyType = etAny;
  return true;
}

// Finds two ends in one scan: simpleEnd at the first dot and stop after the whole dotted name. For
// "Orders.Customer+1" read from position 1 they are 7 and 16. Most resolvers see only "Orders";
// the column walk gets the full name.
void TQlbCoreCoder::ResolveName(int32_t& position) {
  const int32_t end = static_cast<int32_t>(Source.size());
  // Gives a zero character outside the text, so looking one or two places ahead needs no bounds
  // check.
  auto at = [&](int32_t p) -> char16_t { return p >= 1 && p <= end ? Source[static_cast<size_t>(p) - 1] : u'\0'; };
  const int32_t start = position;
  int32_t stop = start;
  int32_t simpleEnd = 0;
  while (stop <= end) {
    const char16_t c = at(stop);
    if (c == u'.') {
      // ".." starts a comment; a "." must lead to a further name.
      if (at(stop + 1) == u'.' || !IsIdentCharWide(at(stop + 1))) break;
      if (simpleEnd == 0) simpleEnd = stop;
    } else if (!IsIdentCharWide(c)) {
      break;
    }
    ++stop;
  }
  if (simpleEnd == 0) simpleEnd = stop;
  const std::u16string_view fullName = std::u16string_view(Source).substr(static_cast<size_t>(start) - 1,
                                                                          static_cast<size_t>(stop - start));
  const std::u16string_view simple = fullName.substr(0, static_cast<size_t>(simpleEnd - start));
  const std::string ansi = WideToAnsi(simple);
  // Resolvers that take only the simple name leave the position at its ".".
  position = simpleEnd;

  // The constants come before all resolvers, so no variable, column or member can take over these
  // words.
  if (SameFolded(simple, u"NULL")) return EmitByte(Code, kCodeNull);
  if (SameFolded(simple, u"Ja") || SameFolded(simple, u"True")) return EmitInteger(Code, 1);
  if (SameFolded(simple, u"Nein") || SameFolded(simple, u"False")) return EmitInteger(Code, 0);
  if (SameFolded(simple, u"as")) {
    int32_t p = position;
    while (IsCoderBlank(at(p))) ++p;
    const int32_t typeStart = p;
    while (p <= end && IsIdentCharWide(at(p))) ++p;
    const std::u16string_view typeName = std::u16string_view(Source).substr(static_cast<size_t>(typeStart) - 1,
                                                                            static_cast<size_t>(p - typeStart));
    // Moves past the type name before the lookup, so the position is the same whether or not the
    // type is known.
    position = p;
    const TEasyType type = TypeNameToEasyType(WideToAnsi(typeName));
    if (type == 0) return SetCompileError(kMsgUnknownType, typeName);
    EmitOp16(Code, kCodeTypeCast, type);
    // Member names after the cast are looked up in this type, whatever the expression before it
    // had.
    CurrentEasyType = type;
    return;
  }
  // When the preceding token left an object type, its members have precedence over variables,
  // columns and catalogue entries of the same name.
  if (ResolveObjectMember(simple, position) || ResolveOleMember(simple, position)) return;

  const bool strict = StrictNames();
  // Table data: Enum value in context, variable, defined procedure, user
  // aggregate, column or link path.
  auto tableData = [&]() -> bool {
    // The Enum value comes first, so that after an Enum column its value names win over variables
    // with the same spelling.
    if (ResolveEnumInContext(ansi) || ResolveVariable(ansi) || ResolveDefinedProcedure(ansi)) return true;
    if (const TEasyType aggregate = FindAggregateClass(ansi); aggregate != 0) {
      CompileUserAggregate(aggregate, position);
      return true;
    }
    bool taken = false;
    const int16_t error = ResolveFieldPath(fullName, false, taken);
    if (error != 0) {
      // A missing table is reported with the linked table's name that the walk stored; the other
      // errors show the full dotted name.
      SetCompileError(error, error == kMsgTableNotFound ? std::u16string(ErrorDetail) : std::u16string(fullName));
      return true;
    }
    // Only a column path uses up the dotted rest. A variable or procedure leaves the position at
    // the first dot, so that what follows can be read as a member.
    if (taken) position = stop;
    return taken;
  };
  // With strict arithmetic, table data is tried here and hides catalogue functions of the same
  // name; otherwise it is tried after the catalogue and the functions win. It runs in only one of
  // the two places.
  if (strict && tableData()) return;

  // External functions are numbered from 1, with 0 for not found, whereas module procedures below
  // count from 0 and use a negative number for a miss.
  if (const int32_t external = FindExternalFunction(ansi); external > 0)
    return EmitOp16(Code, kCodeLibraryProcedure, static_cast<uint16_t>(external));
  if (simple.size() <= kMaxProcedureName) {
    if (const int32_t procedure = FindModuleProcedure(ansi); procedure >= 0) {
      EmitOp16(Code, kCodeScriptProcedure, static_cast<uint16_t>(procedure));
      TMemberAttributes attributes;
      const TEasyType result = GetModuleProcedureAttributes(procedure, attributes) && !attributes.Signature.empty()
                                   ? attributes.Signature[0].Type
                                   : TEasyType{etEmpty};
      CurrentEasyType = IsObjectType(result) ? result : 0;
      return;
    }
  }
  uint8_t category = 0;
  uint8_t number = 0;
  if (FindBuiltinByName(ansi, category, number)) {
    NoteBuiltin(category, number);
    // Entries of category 0 take one byte; the others are written as category and number.
    if (category != 0) EmitByte(Code, category);
    EmitByte(Code, number);
    // CompileStatementArgument reads the entry back from the end of Code, so nothing may be
    // written between the entry and this call.
    if (IsStatementEntry(category, number)) return CompileStatementArgument(position);
    // The token has a 16-bit procedure number as its operand. Two zero bytes keep its length equal
    // to that written by ResolveDefinedProcedure.
    if (category == 0 && number == kCodeModuleProcedure) {
      EmitByte(Code, 0);
      EmitByte(Code, 0);
    }
    return;
  }
  if (!strict && tableData()) return;
  if (ResolveTable(ansi, position)) return;
  if (ResolveEnumAnywhere(ansi)) return;
  // On failure the whole dotted name is skipped, so its later parts are not met again as names of
  // their own.
  position = stop;
  SetCompileError(kMsgUnknownIdentifier, fullName);
}

// A fixed order without regard to strict arithmetic: column path, table, variable. Constants,
// catalogue entries and Enum values are not tried, so quoting a name keeps it apart from them.
void TQlbCoreCoder::ResolveQuotedName(std::u16string_view name) {
  bool taken = false;
  const int16_t error = ResolveFieldPath(name, false, taken);
  if (error != 0) return SetCompileError(error, error == kMsgTableNotFound ? std::u16string(ErrorDetail) : std::u16string(name));
  if (taken) return;
  const std::string ansi = WideToAnsi(name);
  // The position past the end of the source finds no bracket, so a quoted table name does not
  // change the current relation.
  if (ResolveTable(ansi, static_cast<int32_t>(Source.size()) + 1)) return;
  if (ResolveVariable(ansi)) return;
  SetCompileError(kMsgUnknownIdentifier, name);
}

// Expects the position on the first character of the member name. Only the object's class or
// automation can supply it; variables and columns are not considered.
void TQlbCoreCoder::ResolveMember(int32_t& position) {
  const int32_t end = static_cast<int32_t>(Source.size());
  const int32_t start = position;
  while (position <= end && IsIdentCharWide(Source[static_cast<size_t>(position) - 1])) ++position;
  const std::u16string_view name = std::u16string_view(Source).substr(static_cast<size_t>(start) - 1,
                                                                      static_cast<size_t>(position - start));
  if (ResolveObjectMember(name, position) || ResolveOleMember(name, position)) return;
  SetCompileError(kMsgUnknownIdentifier, name);
}

// kNameNotTaken is returned before a token is consumed, so the grammar can offer the same name to
// another resolver. A negative value is an error. On success the token after the name has already
// been read.
TQlbResult TQlbCoreCoder::ResolveFactorName(TFactorResolver resolver) {
  const std::string ansi = WideToAnsi(TokenText);
  switch (resolver) {
    case frMember: {
      if (!IsObjectType(CurrentEasyType) || CurrentEasyType == etObject) return kNameNotTaken;
      const int32_t member = FindEasyMember(CurrentEasyType, ansi);
      // Unlike the character-level compiler, which goes on to other resolvers, the grammar reports
      // an unknown member of a known class at once.
      if (member <= 0) {
        ErrorDetail = TokenText;
        return -kMsgUnknownIdentifier;
      }
      TMemberAttributes attributes;
      GetEasyMemberAttributes(CurrentEasyType, member, attributes);
      EmitOp16(Code, attributes.PropertyFlag != 0 ? kCodeProperty : kCodeMethod, static_cast<uint16_t>(member));
      if (TQlbResult result = NextToken(); result != 0) return result;
      if (TokenKind == kCodeOpenParen) {
        if (TQlbResult result = ParseArgumentList(); result != 0) return result;
      }
      const TEasyType type = attributes.Signature.empty() ? TEasyType{etEmpty} : attributes.Signature[0].Type;
      // The type is kept even when it is no object, whereas ResolveObjectMember would clear it.
      CurrentEasyType = type;
      return 0;
    }
    case frScriptProcedure: {
      const int32_t procedure = FindModuleProcedure(ansi);
      if (procedure < 0) return kNameNotTaken;
      EmitOp16(Code, kCodeScriptProcedure, static_cast<uint16_t>(procedure));
      TMemberAttributes attributes;
      const TEasyType type = GetModuleProcedureAttributes(procedure, attributes) && !attributes.Signature.empty()
                                 ? attributes.Signature[0].Type
                                 : TEasyType{etEmpty};
      if (TQlbResult result = NextToken(); result != 0) return result;
      if (TokenKind == kCodeOpenParen) {
        if (TQlbResult result = ParseArgumentList(); result != 0) return result;
      }
      CurrentEasyType = type;
      return 0;
    }
    case frVariable:
      if (!ResolveVariable(ansi)) return kNameNotTaken;
      return NextToken();
    case frDefinedProcedure:
      if (!ResolveDefinedProcedure(ansi)) return kNameNotTaken;
      return NextToken();
    case frFieldReference: {
      // The grammar reads a dotted name token by token.
      std::u16string path = TokenText;
      // Both table lookups must precede NextToken, which replaces the token text; ansi and path
      // hold the first name from here on.
      const int32_t table = AllowedTableByName(ansi);
      const bool withheld = table == 0 && WithheldTableByName(ansi);
      if (TQlbResult result = NextToken(); result != 0) return result;
      // With a dot following, the decision is left to ResolveFieldPath, which refuses the withheld
      // table itself.
      if (withheld && TokenKind != kCodeMember) {
        ErrorDetail = path;
        return -kMsgOperationNotPermitted;
      }
      // A table name standing alone becomes a table reference; with a dot it is the start of a
      // column path.
      if (table > 0 && TokenKind != kCodeMember) {
        EmitByte(Code, kCodeTableRef);
        EmitByte(Code, static_cast<uint8_t>(table));
        RelationSetInclude(UsedRelations, table);
        CurrentEasyType = etAny;
        return 0;
      }
      // Rebuilds the dotted name that ResolveFieldPath splits again. Each dot must be followed by
      // an identifier.
      while (TokenKind == kCodeMember) {
        if (TQlbResult result = NextToken(); result != 0) return result;
        if (TokenKind != ckIdentifier) {
          ErrorDetail = TokenText;
          return -kMsgExpected;
        }
        path += u'.';
        path += TokenText;
        if (TQlbResult result = NextToken(); result != 0) return result;
      }
      bool taken = false;
      const int16_t error = ResolveFieldPath(path, true, taken);
      if (error != 0) {
        // For these three errors the walk has stored the exact table, column or part in
        // ErrorDetail; the others get the whole path.
        if (error != kMsgTableNotFound && error != kMsgUnknownFieldType && error != kMsgUnknownIdentifier)
          ErrorDetail = path;
        return -error;
      }
      // Tokens have been consumed, so the name cannot be handed back as not taken. An unknown name
      // is an error here, and this resolver has to come after those that could still claim it.
      if (!taken) {
        ErrorDetail = path;
        return -kMsgNotADataField;
      }
      return 0;
    }
  }
  return kNameNotTaken;
}

}  // namespace qlb
