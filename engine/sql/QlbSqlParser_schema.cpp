// The grammar of data change and schema statements: DELETE, INSERT, UPDATE,
// CREATE TABLE, CREATE [UNIQUE] INDEX, CREATE FULLTEXTINDEX, ALTER TABLE and
// DROP, with their table options, column definitions and constraints.
#include <charconv>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbMessages.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlCommand_changes.h"
#include "sql/QlbSqlParser.h"

namespace qlb {

namespace {

// Turns data change and schema statements into command objects, without running anything here.
// ParseChangeOrSchemaStatement consumes the leading keywords and hands over to one method per
// statement, which fills its command in the order of the text and returns ownership of it. Column
// definitions, key lists, constraints and table options have their own methods, shared by CREATE
// TABLE and ALTER TABLE. All of them advance the same current token, so a method must be entered
// on the token it expects and must leave the first unread one to its caller. A command abandoned
// by an error is released by its unique_ptr.
bool IsIdentifierOrName(uint8_t token) { return token == kTokIdentifier || token == kTokName; }

// Wider than IsIdentifierOrName by the string token, so a quoted text can also begin a column
// entry in CREATE INDEX.
bool IsNameToken(uint8_t token) { return token == kTokIdentifier || token == kTokName || token == kTokString; }

// Gives 0 for a text that is not entirely a 16-bit integer: "4" gives 4, but "70000" and "4.5"
// give 0 without an error.
int16_t SmallInteger(std::u16string_view text) {
  const std::string ansi = WideToAnsi(text);
  int16_t value = 0;
  const auto [end, error] = std::from_chars(ansi.data(), ansi.data() + ansi.size(), value);
  return error == std::errc() && end == ansi.data() + ansi.size() ? value : 0;
}

}  // namespace

std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseChangeOrSchemaStatement() {
  switch (token_) {
    case kTokDelete:
      NextToken();
      return ParseDelete();
    case kTokInsert:
      NextToken();
      return ParseInsert();
    case kTokUpdate:
      NextToken();
      return ParseUpdate();
    case kTokDrop:
      NextToken();
      return ParseDrop();
    case kTokAlter:
      NextToken();
      Expect(kTokTable);
      return ParseAlterTable();
    case kTokCreate:
      NextToken();
      // CREATE has been consumed by now, so an unknown word after it is an error and can't be
      // handed back as a null result.
      switch (token_) {
        case kTokTable:
          NextToken();
          return ParseCreateTable();
        case kTokFulltextIndex:
          NextToken();
          return ParseCreateFulltextIndex();
        case kTokUnique:
          NextToken();
          Expect(kTokIndex);
          return ParseCreateIndex(true);
        case kTokIndex:
          NextToken();
          return ParseCreateIndex(false);
        default:
          RaiseUnexpected(kTokTable);
      }
    default:
      // Null means that the statement is of another kind. No token has been consumed, so the
      // caller can still try a different grammar on it.
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Data change

std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseDelete() {
  auto command = std::make_unique<TQlbSqlDeleteCommand>(session_);
  Expect(kTokFrom);
  command->Name = ParseTableName();
  // Without WHERE no condition is set on the command at all, which is distinct from a condition
  // that is true.
  if (token_ == kTokWhere) {
    NextToken();
    command->SetCondition(ParseSearchCondition());
  }
  return command;
}

std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseInsert() {
  auto command = std::make_unique<TQlbSqlInsertCommand>(session_);
  Expect(kTokInto);
  command->Name = ParseTableName();
  auto valueList = [&] {
    Expect(kTokOpen);
    int32_t count = 0;
    do {
      // The limit applies only when columns were named. With 2 columns, the third value is refused
      // when count has reached 2, before its expression is parsed. Fewer values than columns raise
      // no error here.
      if (command->ColumnCount() > 0 && count >= command->ColumnCount()) {
        RaiseError(kMsgTooManyValues, WideToAnsi(tokenText_));
      }
      if (token_ == kTokComma) NextToken();
      command->AddValue(ParseExpression());
      ++count;
    } while (token_ == kTokComma);
    Expect(kTokClose);
  };
  // A source query may also be written as the statement layer renders it:
  // TABLE name, or a set operation in parentheses. No column list begins
  // with these, so reading them changes no text the column list accepts.
  auto startsQuery = [&] {
    if (token_ == kTokSelect || token_ == kTokTable) return true;
    if (token_ != kTokOpen) return false;
    // One token of lookahead can't tell "(SELECT" from "(a, b)", so the next token is inspected
    // and the position put back. The branches below need to find the opening parenthesis unread.
    SaveState();
    NextToken();
    const bool query = token_ == kTokSelect || token_ == kTokTable || token_ == kTokOpen;
    RestoreState();
    return query;
  };
  // Must be tested before the column list, since a query in parentheses would otherwise be read as
  // column names.
  if (startsQuery()) {
    command->SetSource(ParseQueryExpression());
    return command;
  }
  if (token_ == kTokOpen) {
    NextToken();
    for (;;) {
      // A full expression is parsed and then tested, which lets the list accept a qualified column
      // while a + 1 is refused.
      auto column = ParseExpression();
      if (!column->IsSingleColumn()) RaiseUnexpected(kTokName);
      command->AddColumn(std::move(column));
      if (token_ == kTokClose) break;
      Expect(kTokComma);
    }
    NextToken();
    if (token_ == kTokValues) {
      NextToken();
      if (token_ == kTokOpen) {
        valueList();
      } else if (token_ == kTokSelect) {
        command->SetSource(ParseQueryExpression());
      }
    } else if (startsQuery()) {
      command->SetSource(ParseQueryExpression());
    } else {
      RaiseUnexpected(kTokValues);
    }
    return command;
  }
  // Without a column list or a direct query only VALUES can follow, and then either a list of
  // values or a SELECT.
  if (token_ != kTokValues) RaiseUnexpected(kTokOpen);
  NextToken();
  if (token_ == kTokOpen) {
    valueList();
  } else if (token_ == kTokSelect) {
    command->SetSource(ParseQueryExpression());
  } else {
    RaiseUnexpected(kTokOpen);
  }
  return command;
}

std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseUpdate() {
  auto command = std::make_unique<TQlbSqlUpdateCommand>(session_);
  command->Name = ParseTableName();
  Expect(kTokSet);
  for (;;) {
    // Parsing stops at the equals sign by itself, because = is no operator of the expression
    // chain. Columns and values are added in pairs, so the value at a given position belongs to
    // the column at the same position.
    auto column = ParseExpression();
    if (!column->IsSingleColumn()) RaiseUnexpected(kTokName);
    command->AddColumn(std::move(column));
    Expect(kTokEqual);
    command->AddValue(ParseExpression());
    if (token_ != kTokComma) break;
    Expect(kTokComma);
  }
  if (token_ == kTokWhere) {
    NextToken();
    command->SetCondition(ParseSearchCondition());
  }
  return command;
}

// ---------------------------------------------------------------------------
// Table options, columns and constraints

void TSqlParser::ParseTableOptions(TTableOptions& options) {
  for (;;) {
    switch (token_) {
      case kTokLanguage:
        NextToken();
        Check(kTokString);
        options.Language = tokenText_;
        NextToken();
        // This continues the outer loop, so another option may follow. Only the default case
        // leaves the switch normally and reaches the break that ends the loop.
        continue;
      case kTokLevel:
        NextToken();
        Check(kTokNumber);
        options.Level = SmallInteger(tokenText_);
        NextToken();
        continue;
      case kTokPassword:
        NextToken();
        Check(kTokString);
        options.Password = tokenText_;
        NextToken();
        continue;
      case kTokEncryption: {
        NextToken();
        Check(kTokIdentifier);
        const std::string name = WideToAnsi(tokenText_);
        const int32_t kind = EncryptionKindByName(name);
        if (kind < 0) RaiseError(kMsgUnknownIdentifier, name);
        options.EncryptionKind = static_cast<int16_t>(kind);
        NextToken();
        continue;
      }
      default:
        break;
    }
    break;
  }
  const bool password = !options.Password.empty();
  // A negative kind stands for no ENCRYPTION option. The test runs after the loop because PASSWORD
  // may be written before or after ENCRYPTION.
  if (options.EncryptionKind < 0) {
    // A password without a kind would leave the table in the clear.
    if (password) RaiseError(kMsgSyntaxError, "");
    return;
  }
  // Kinds from 2 upwards need a password and lower ones must not have one: kind 2 alone fails, and
  // so does kind 1 with a password. In CREATE TABLE the preset kind 0 makes a password without
  // ENCRYPTION fail here as well.
  if ((options.EncryptionKind >= 2 && !password) || (password && options.EncryptionKind < 2)) {
    RaiseError(kMsgSyntaxError, "");
  }
}

std::unique_ptr<TQlbSqlColumnDefinition> TSqlParser::ParseColumnDefinition() {
  CheckName();
  // The name is taken first because ParseColumnType moves on through the tokens. That method also
  // reads NOT NULL, so DEFAULT has to be written after it.
  const std::string name = WideToAnsi(tokenText_);
  NextToken();
  auto definition = ParseColumnType();
  definition->Name = name;
  if (token_ == kTokDefault) {
    NextToken();
    definition->SetDefault(ParseExpression());
  }
  return definition;
}

// The caller's function decides where each name goes, so one grammar serves the columns of a key,
// of a foreign key and of its parent table. At least one column is required.
template <class TAdd>
void TSqlParser::ParseKeyColumns(TAdd add) {
  Expect(kTokOpen);
  do {
    if (token_ == kTokComma) NextToken();
    if (!IsIdentifierOrName(token_)) RaiseUnexpected(kTokIdentifier);
    add(WideToAnsi(tokenText_));
    NextToken();
  } while (token_ == kTokComma);
  Expect(kTokClose);
}

// Entered after an optional CONSTRAINT name, which is empty for an unnamed key. UNIQUE makes the
// same kind of definition as PRIMARY KEY, with primary left false.
std::unique_ptr<TQlbNamedDef> TSqlParser::ParseKeyConstraint(const std::string& name) {
  bool primary = false;
  if (token_ == kTokPrimary) {
    NextToken();
    Expect(kTokKey);
    primary = true;
  } else if (token_ == kTokUnique) {
    NextToken();
  } else {
    RaiseUnexpected(kTokPrimary);
  }
  auto key = std::make_unique<TQlbCandidateKeyDef>(name, "", primary);
  ParseKeyColumns([&](const std::string& column) { key->AddColumn(column); });
  return key;
}

std::unique_ptr<TQlbSqlCheckConstraint> TSqlParser::ParseCheckConstraint(const std::string& name) {
  auto check = std::make_unique<TQlbSqlCheckConstraint>(name);
  Expect(kTokCheck);
  Expect(kTokOpen);
  check->SetCondition(ParseSearchCondition());
  Expect(kTokClose);
  return check;
}

std::unique_ptr<TQlbNamedDef> TSqlParser::ParseForeignKey(const std::string& name) {
  // Both actions start as kActionNone, which remains in force when no ON clause is written.
  auto key = std::make_unique<TQlbForeignKeyDef>(name, "", "", "", kActionNone, kActionNone);
  Expect(kTokForeign);
  Expect(kTokKey);
  ParseKeyColumns([&](const std::string& column) { key->AddColumn(column); });
  Expect(kTokReferences);
  if (!IsIdentifierOrName(token_)) RaiseUnexpected(kTokIdentifier);
  key->SetParentTable(WideToAnsi(tokenText_));
  NextToken();
  // The parent's columns are optional. Without them the definition lists none, and nothing is
  // filled in from the other side here.
  if (token_ == kTokOpen) {
    ParseKeyColumns([&](const std::string& column) { key->AddParentColumn(column); });
  }
  // ON DELETE and ON UPDATE may come in either order. If one is repeated, the later clause
  // replaces the earlier.
  while (token_ == kTokOn) {
    NextToken();
    bool onDelete = true;
    if (token_ == kTokUpdate) {
      onDelete = false;
    } else if (token_ != kTokDelete) {
      RaiseUnexpected(kTokDelete);
    }
    NextToken();
    // Reset for each clause, so an action read for ON DELETE can't carry over to ON UPDATE. NO
    // ACTION leaves it unchanged.
    uint8_t action = kActionNone;
    switch (token_) {
      case kTokCascade:
        action = kActionCascade;
        NextToken();
        break;
      case kTokNo:
        NextToken();
        Expect(kTokAction);
        break;
      case kTokSet:
        NextToken();
        if (token_ == kTokNull) {
          action = kActionSetNull;
        } else if (token_ == kTokDefault) {
          action = kActionSetDefault;
        } else {
          RaiseUnexpected(kTokDefault);
        }
        // Steps over NULL or DEFAULT, which the branches above only looked at.
        NextToken();
        break;
      default:
        RaiseUnexpected(kTokCascade);
    }
    if (onDelete) {
      key->SetDeleteAction(action);
    } else {
      key->SetUpdateAction(action);
    }
  }
  return key;
}

// ---------------------------------------------------------------------------
// Schema statements

std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseCreateTable() {
  auto command = std::make_unique<TQlbSqlCreateTableCommand>(session_);
  command->Name = ParseTableName();
  TTableOptions options;
  // Set before the options are read, so they hold when LEVEL or ENCRYPTION is missing. The kind
  // must not start negative, because it is narrowed to an unsigned byte below.
  options.Level = 4;
  options.EncryptionKind = 0;
  ParseTableOptions(options);
  command->Level = options.Level;
  command->EncryptionKind = static_cast<uint8_t>(options.EncryptionKind);
  command->Password = options.Password;
  command->Language = options.Language;
  Check(kTokOpen);
  NextToken();
  while (token_ != kTokClose) {
    // The first token tells the two sorts of entry apart: a column begins with its name, a
    // constraint with a keyword.
    if (IsIdentifierOrName(token_)) {
      command->AddColumn(ParseColumnDefinition());
    } else {
      std::string name;
      bool named = false;
      if (token_ == kTokConstraint) {
        NextToken();
        if (!IsIdentifierOrName(token_)) RaiseUnexpected(kTokIdentifier);
        name = WideToAnsi(tokenText_);
        named = true;
        NextToken();
      }
      switch (token_) {
        case kTokCheck:
          command->AddCheck(ParseCheckConstraint(name));
          break;
        case kTokForeign:
          command->AddForeignKey(ParseForeignKey(name));
          break;
        case kTokPrimary:
        case kTokUnique:
          command->AddKey(ParseKeyConstraint(name));
          break;
        default:
          // After CONSTRAINT and a name only a constraint may follow, so the error asks for
          // PRIMARY. Without them a column name would also have done.
          RaiseUnexpected(named ? kTokPrimary : kTokIdentifier);
      }
    }
    if (token_ == kTokClose) break;
    Expect(kTokComma);
  }
  Expect(kTokClose);
  return command;
}

std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseCreateIndex(bool unique) {
  auto command = std::make_unique<TQlbSqlCreateIndexCommand>(session_);
  command->Unique = unique;
  CheckName();
  command->IndexName = WideToAnsi(tokenText_);
  NextToken();
  Expect(kTokOn);
  CheckName();
  command->Name = WideToAnsi(tokenText_);
  NextToken();
  Expect(kTokOpen);
  while (IsNameToken(token_)) {
    // An entry goes through ParseSortSpecification rather than being taken as a plain name, unlike
    // the columns of CREATE FULLTEXTINDEX.
    command->AddColumn(ParseSortSpecification());
    if (token_ == kTokComma) NextToken();
  }
  Expect(kTokClose);
  return command;
}

std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseCreateFulltextIndex() {
  auto command = std::make_unique<TQlbSqlCreateFulltextIndexCommand>(session_);
  CheckName();
  command->IndexName = WideToAnsi(tokenText_);
  NextToken();
  Expect(kTokOn);
  CheckName();
  command->Name = WideToAnsi(tokenText_);
  NextToken();
  Expect(kTokOpen);
  // Only kTokIdentifier is accepted as a column here, so a kTokName or string token ends the list
  // and then fails at the closing parenthesis.
  while (token_ == kTokIdentifier) {
    command->Columns.push_back(WideToAnsi(tokenText_));
    NextToken();
    if (token_ != kTokComma) break;
    NextToken();
  }
  Expect(kTokClose);
  Expect(kTokDictionary);
  Check(kTokIdentifier);
  command->DictionaryTable = WideToAnsi(tokenText_);
  NextToken();
  // The two flags are optional but have a fixed order. In UPDATE CREATE the second word stays
  // unread.
  if (token_ == kTokCreate) {
    command->CreateFlag = true;
    NextToken();
  }
  if (token_ == kTokUpdate) {
    command->UpdateFlag = true;
    NextToken();
  }
  return command;
}

std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseAlterTable() {
  auto command = std::make_unique<TQlbSqlAlterTableCommand>(session_);
  if (token_ == kTokEndOfStatement) RaiseUnexpected(kTokName);
  command->Name = WideToAnsi(tokenText_);
  NextToken();
  // Unlike in CREATE TABLE, level and kind are not preset, so options left out reach the command
  // with the initial values of TTableOptions.
  TTableOptions options;
  ParseTableOptions(options);
  command->Level = options.Level;
  command->EncryptionKind = options.EncryptionKind;
  command->Language = options.Language;
  command->Password = WideToAnsi(options.Password);
  // Column changes are kept in two lists that must grow together, one old name and one definition
  // for each change. An added column has an empty old name, a dropped one a null definition, a
  // modified one has both, and a renamed one has a definition of type 0. Leaving out either call
  // would shift the pairs after it. Keys, checks, foreign keys and dropped constraints use calls
  // of their own.
  for (;;) {
    switch (token_) {
      case kTokAdd: {
        NextToken();
        std::string name;
        if (token_ == kTokConstraint) {
          NextToken();
          if (!IsIdentifierOrName(token_)) RaiseUnexpected(kTokIdentifier);
          name = WideToAnsi(tokenText_);
          NextToken();
        }
        if (token_ == kTokColumn) NextToken();
        if (token_ == kTokPrimary || token_ == kTokUnique) {
          command->AddKey(ParseKeyConstraint(name));
        } else if (token_ == kTokCheck) {
          command->AddCheck(ParseCheckConstraint(name));
        } else if (token_ == kTokForeign) {
          command->AddForeignKey(ParseForeignKey(name));
        } else if (IsIdentifierOrName(token_)) {
          // The empty old name marks a column that did not exist before and keeps this entry level
          // with its definition.
          command->AddOldName("");
          command->AddColumnDefinition(ParseColumnDefinition());
        } else {
          RaiseUnexpected(kTokIdentifier);
        }
        break;
      }
      case kTokDrop:
        NextToken();
        if (token_ == kTokConstraint) {
          NextToken();
          if (!IsIdentifierOrName(token_)) RaiseUnexpected(kTokIdentifier);
          command->AddDroppedConstraint(WideToAnsi(tokenText_));
          NextToken();
          break;
        }
        if (token_ == kTokColumn) NextToken();
        CheckName();
        command->AddOldName(WideToAnsi(tokenText_));
        // The null definition is the mark of a drop, so code that walks the definitions has to
        // test for it.
        command->AddColumnDefinition(nullptr);
        NextToken();
        break;
      case kTokModify:
        NextToken();
        if (token_ == kTokColumn) NextToken();
        CheckName();
        // The name token is recorded but not consumed, because ParseColumnDefinition reads the
        // same token again as the column's name. Old and new name are therefore equal for MODIFY.
        command->AddOldName(WideToAnsi(tokenText_));
        command->AddColumnDefinition(ParseColumnDefinition());
        break;
      case kTokRename: {
        NextToken();
        if (token_ == kTokColumn) NextToken();
        CheckName();
        command->AddOldName(WideToAnsi(tokenText_));
        NextToken();
        Expect(kTokTo);
        CheckName();
        // The definition carries only the new name, with type code 0 because no type is written.
        // RENAME a TO b is stored as old name "a" and a definition named "b".
        command->AddColumnDefinition(std::make_unique<TQlbSqlColumnDefinition>(WideToAnsi(tokenText_), 0));
        NextToken();
        break;
      }
      default:
        // A token that begins no action ends the statement here, so ALTER TABLE with table options
        // alone is complete.
        return command;
    }
    if (token_ != kTokComma) return command;
    NextToken();
    // A comma promises another action, so its keyword is checked at once. Otherwise the default
    // case would return quietly and leave the text after the comma to the caller.
    if (token_ != kTokAdd && token_ != kTokDrop && token_ != kTokModify && token_ != kTokRename) {
      RaiseUnexpected(kTokAdd);
    }
  }
}

std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseDrop() {
  auto command = std::make_unique<TQlbSqlDropCommand>(session_);
  if (token_ == kTokTable) {
    NextToken();
    command->Name = ParseTableName();
    return command;
  }
  if (token_ != kTokFulltextIndex && token_ != kTokIndex) RaiseUnexpected(kTokTable);
  NextToken();
  // An index is named through its table, as in DROP INDEX orders.byDate: Name gets the table and
  // IndexName the part after the dot. The full-text form is read the same way. DROP TABLE returned
  // earlier without touching IndexName.
  command->Name = ParseTableName();
  Expect(kTokDot);
  CheckName();
  command->IndexName = WideToAnsi(tokenText_);
  NextToken();
  return command;
}

}  // namespace qlb
