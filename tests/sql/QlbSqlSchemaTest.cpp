// Data change and schema statements: what the grammar builds from them (and
// where it stops), the column descriptions and checks the schema nodes hand
// to the tables, tables made from them through a real session, INSERT's and
// UPDATE's binding and assignment, and the password kept out of error texts.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbMessages.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlCommand_changes.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbCalc.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

std::string Narrow(const std::u16string& text) { return WideToAnsi(text); }

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (size_t n = 0; n < parts.size(); ++n) text += (n > 0 ? separator : "") + parts[n];
  return text;
}

std::string DumpColumn(const TQlbSqlColumnDefinition& c) {
  // Zero sizes and precisions, empty texts and the nullable state are left out, so CHAR(20)
  // DEFAULT 'x' reads as b 5 size 20 default 'x'. A bare type number thus means a nullable column
  // without size, precision, text or default.
  std::string text = c.Name + " " + std::to_string(c.SqlType);
  if (c.Size != 0) text += " size " + std::to_string(c.Size);
  if (c.Precision != 0) text += " prec " + std::to_string(c.Precision);
  if (!c.Text.empty()) text += " text " + c.Text;
  if (!c.Nullable) text += " not null";
  if (c.Default() != nullptr) text += " default " + Narrow(c.Default()->SqlText());
  return text;
}

// Serves both the Keys and the ForeignKeys list, telling entries apart by their dynamic type; an
// entry of another type is passed over without a trace. The delete and update actions appear as
// numbers: the cases below give 0 for NO ACTION or no clause, 1 for SET NULL, 2 for SET DEFAULT
// and 3 for CASCADE.
std::string DumpKeys(const TQlbNamedDefs& keys) {
  std::vector<std::string> parts;
  for (int32_t n = 0; n < keys.Count(); ++n) {
    if (const auto* key = dynamic_cast<const TQlbCandidateKeyDef*>(keys.GetItem(n))) {
      parts.push_back((key->IsPrimary != 0 ? "primary " : "unique ") + key->Name() + "(" +
                      key->GetColumnsCommaText() + ")");
    } else if (const auto* fk = dynamic_cast<const TQlbForeignKeyDef*>(keys.GetItem(n))) {
      parts.push_back("fk " + fk->Name() + "(" + fk->GetColumnsCommaText() + ")->" + fk->ParentTable + "(" +
                      fk->GetParentColumnsCommaText() + ") del " + std::to_string(fk->DeleteAction) + " upd " +
                      std::to_string(fk->UpdateAction));
    }
  }
  return Join(parts, "; ");
}

template <class TCommand>
std::string DumpChecks(const TCommand& command, int32_t count) {
  std::vector<std::string> parts;
  for (int32_t n = 0; n < count; ++n) {
    const TQlbSqlCheckConstraint& check = command.Check(n);
    parts.push_back("check " + check.Name + ": " + Narrow(check.Condition()->SqlText()));
  }
  return Join(parts, "; ");
}

// Turns a statement into one line of text by trying the command types in turn, so that a grammar
// case can be a pair of strings. A type not listed here is dumped as a query with its SqlText, so
// a new command needs its own branch to show its fields.
std::string Dump(TQlbSqlCommand& statement) {
  if (auto* c = dynamic_cast<TQlbSqlDeleteCommand*>(&statement)) {
    return "delete " + c->Name + (c->Condition() ? " where " + Narrow(c->Condition()->SqlText()) : "");
  }
  if (auto* c = dynamic_cast<TQlbSqlInsertCommand*>(&statement)) {
    std::vector<std::string> columns;
    std::vector<std::string> values;
    for (int32_t n = 0; n < c->ColumnCount(); ++n) columns.push_back(Narrow(c->ColumnName(n)));
    for (int32_t n = 0; n < c->ValueCount(); ++n) values.push_back(Narrow(c->Value(n).SqlText()));
    std::string text = "insert " + c->Name + " [" + Join(columns, ",") + "] [" + Join(values, ",") + "]";
    if (c->Source() != nullptr) {
      std::u16string source;
      c->Source()->GetSqlText(source);
      text += " source " + Narrow(source);
    }
    return text;
  }
  if (auto* c = dynamic_cast<TQlbSqlUpdateCommand*>(&statement)) {
    std::vector<std::string> sets;
    for (int32_t n = 0; n < c->ColumnCount(); ++n) {
      sets.push_back(Narrow(c->Column(n).SqlText()) + "=" + Narrow(c->Value(n).SqlText()));
    }
    return "update " + c->Name + " " + Join(sets, ",") +
           (c->Condition() ? " where " + Narrow(c->Condition()->SqlText()) : "");
  }
  if (auto* c = dynamic_cast<TQlbSqlCreateTableCommand*>(&statement)) {
    std::vector<std::string> columns;
    for (int32_t n = 0; n < c->ColumnCount(); ++n) columns.push_back(DumpColumn(c->Column(n)));
    // The parts behind the kind keep a fixed order: columns, keys, foreign keys, checks. Empty
    // ones still get their bar, so CREATE TABLE t () ends in four bars with nothing between them.
    return "create " + c->Name + " level " + std::to_string(c->Level) + " kind " +
           std::to_string(c->EncryptionKind) + (c->Password.empty() ? "" : " pw " + Narrow(c->Password)) +
           (c->Language.empty() ? "" : " lang " + Narrow(c->Language)) + " | " + Join(columns, "; ") + " | " +
           DumpKeys(c->Keys) + " | " + DumpKeys(c->ForeignKeys) + " | " + DumpChecks(*c, c->CheckCount());
  }
  if (auto* c = dynamic_cast<TQlbSqlAlterTableCommand*>(&statement)) {
    std::vector<std::string> changes;
    for (int32_t n = 0; n < c->ChangeCount(); ++n) {
      // A change pairs an old name with a new definition. An empty old name is an added column, a
      // null definition a dropped one, and both together a column renamed or modified; a rename
      // carries type 0, as in 'c'>d 0.
      const TQlbSqlColumnDefinition* definition = c->NewDefinition(n);
      changes.push_back("'" + c->OldName(n) + "'>" + (definition ? DumpColumn(*definition) : "dropped"));
    }
    std::vector<std::string> dropped;
    for (int32_t n = 0; n < c->DroppedConstraintCount(); ++n) dropped.push_back(c->DroppedConstraint(n));
    return "alter " + c->Name + " level " + std::to_string(c->Level) + " kind " +
           std::to_string(c->EncryptionKind) + (c->Password.empty() ? "" : " pw " + c->Password) + " | " +
           Join(changes, "; ") + " | drop " + Join(dropped, ",") + " | " + DumpKeys(c->Keys) + " | " +
           DumpKeys(c->ForeignKeys) + " | " + std::to_string(c->CheckCount()) + " checks";
  }
  if (auto* c = dynamic_cast<TQlbSqlCreateIndexCommand*>(&statement)) {
    return std::string(c->Unique ? "unique " : "") + "index " + c->IndexName + " on " + c->Name + " " +
           Narrow(c->GetIndexFieldsText());
  }
  if (auto* c = dynamic_cast<TQlbSqlCreateFulltextIndexCommand*>(&statement)) {
    return "fulltext " + c->IndexName + " on " + c->Name + " (" + Join(c->Columns, ",") + ") dict " +
           c->DictionaryTable + (c->CreateFlag ? " create" : "") + (c->UpdateFlag ? " update" : "");
  }
  if (auto* c = dynamic_cast<TQlbSqlDropCommand*>(&statement)) {
    return "drop " + c->Name + (c->IndexName.empty() ? "" : "." + c->IndexName);
  }
  return "query " + Narrow(statement.SqlText());
}

std::unique_ptr<TQlbSqlCommand> Parse(std::u16string_view text, TQlbLocalSession* session = nullptr) {
  // The parser is gone when the caller gets the statement, so the tree has to stand on its own.
  // Only the first statement of the text is parsed, and a syntax error goes through to the caller.
  TSqlParser parser;
  parser.Text = text;
  return parser.ParseStatement(session);
}

// The node dump of every statement of the text, or "error N at R:C".
std::string Outcome(std::u16string_view text) {
  try {
    TSqlParser parser;
    parser.Text = text;
    std::vector<std::string> dumps;
    // Both calls use the one parser, as ParseNextStatement carries on behind the statement before
    // it. A null result ends the loop. An error in a later statement discards the dumps gathered
    // so far, because the catch returns only its own line.
    for (auto statement = parser.ParseStatement(nullptr); statement != nullptr;
         statement = parser.ParseNextStatement(nullptr)) {
      dumps.push_back(Dump(*statement));
    }
    return Join(dumps, " // ");
  } catch (const ESqlParser& e) {
    return "error " + std::to_string(e.ErrorCode) + " at " + std::to_string(e.Row) + ":" + std::to_string(e.Column) +
           (e.Argument.empty() ? "" : " " + e.Argument);
  }
}

template <class T>
std::unique_ptr<T> ParseAs(std::u16string_view text, TQlbLocalSession* session = nullptr) {
  std::unique_ptr<TQlbSqlCommand> statement = Parse(text, session);
  auto* node = dynamic_cast<T*>(statement.get());
  EXPECT_NE(node, nullptr) << Narrow(std::u16string(text));
  // Ownership moves only after the cast has succeeded: for another command type the unique_ptr
  // still holds the statement and deletes it, and the caller gets null with a failure recorded.
  if (node == nullptr) return nullptr;
  statement.release();
  return std::unique_ptr<T>(node);
}

class SqlSchemaGrammarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LoadEngineMessages(); }
};

TEST_F(SqlSchemaGrammarTest, DataChangeStatements) {
  struct Case {
    const char16_t* Text;
    const char* Expected;
  };
  // Error 56 names what was expected, at the token found instead. Error 150 comes at the comma in
  // front of the first value beyond the column list, column 28 for (a) VALUES (1, 2); without a
  // column list the grammar does not count the values. A second opening parenthesis starts a
  // nested query, hence SELECT expected for ((a)).
  const Case cases[] = {
      {u"DELETE FROM t", "delete t"},
      {u"DELETE FROM \"Order Items\" WHERE a = 1", "delete Order Items where a = 1"},
      {u"DELETE t", "error 56 at 1:8 FROM"},
      {u"DELETE FROM 5", "error 58 at 1:13"},
      {u"INSERT INTO t VALUES (1, 2)", "insert t [] [1,2]"},
      {u"INSERT INTO t (a, b) VALUES (1, 'x')", "insert t [a,b] [1,'x']"},
      {u"INSERT INTO t (a) VALUES (1, 2)", "error 150 at 1:28 ,"},
      {u"INSERT INTO t (a + 1) VALUES (1)", "error 56 at 1:21 <column or table name>"},
      {u"INSERT INTO t SELECT * FROM u", "insert t [] [] source SELECT * FROM u"},
      {u"INSERT INTO t (a) SELECT b FROM u", "insert t [a] [] source SELECT b FROM u"},
      {u"INSERT INTO t (a) VALUES SELECT b FROM u", "insert t [a] [] source SELECT b FROM u"},
      {u"INSERT INTO t (a) VALUES", "insert t [a] []"},
      {u"INSERT INTO t TABLE u", "insert t [] [] source TABLE u"},
      {u"INSERT INTO t (a) (TABLE u) UNION TABLE v", "insert t [a] [] source (TABLE u)  UNION TABLE v"},
      {u"INSERT INTO t ((a)) VALUES (1)", "error 56 at 1:17 SELECT"},
      {u"INSERT INTO t (a) 1", "error 56 at 1:19 VALUES"},
      {u"INSERT INTO t 1", "error 56 at 1:15 ("},
      {u"INSERT INTO t VALUES 1", "error 56 at 1:22 ("},
      {u"INSERT t VALUES (1)", "error 56 at 1:8 INTO"},
      {u"UPDATE t SET a = 1, b = a + 1 WHERE c > 0", "update t a=1,b=a + 1 where c > 0"},
      {u"UPDATE t SET a + 1 = 2", "error 56 at 1:20 <column or table name>"},
      {u"UPDATE t a = 1", "error 56 at 1:10 SET"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.Text), c.Expected) << Narrow(c.Text);
}

TEST_F(SqlSchemaGrammarTest, CreateTableColumnsTypesAndConstraints) {
  struct Case {
    const char16_t* Text;
    const char* Expected;
  };
  // Level 4 and kind 0 are the defaults, and of two LEVEL clauses the last one counts. Encryption
  // and password must come as a pair; one alone is error 25 at the opening parenthesis. TIME(9)
  // comes out with precision 3, while FLOAT(8) keeps its 8 and DOUBLE PRECISION gets 4. AUTOINC is
  // not null unless UNIQUE follows.
  const Case cases[] = {
      {u"CREATE TABLE t (a INTEGER NOT NULL, b CHAR(20) DEFAULT 'x', CONSTRAINT pk PRIMARY KEY (a))",
       "create t level 4 kind 0 | a 1 not null; b 5 size 20 default 'x' | primary pk(a) |  | "},
      {u"CREATE TABLE t ()", "create t level 4 kind 0 |  |  |  | "},
      {u"CREATE TABLE t (a CHAR)", "error 56 at 1:23 ("},
      {u"CREATE TABLE t (a BLOB)", "error 56 at 1:19 <data type>"},
      {u"CREATE TABLE t ENCRYPTION Blowfish (a INTEGER)", "error 25 at 1:36"},
      {u"CREATE TABLE t PASSWORD 'x' (a INTEGER)", "error 25 at 1:29"},
      {u"CREATE TABLE t ENCRYPTION aes PASSWORD 'x' (a INTEGER)", "create t level 4 kind 6 pw x | a 1 |  |  | "},
      {u"CREATE TABLE t ENCRYPTION Enigma PASSWORD 'x' (a INTEGER)", "error 50 at 1:27 Enigma"},
      {u"CREATE TABLE t LEVEL 5 LANGUAGE 'ANSI' LEVEL 3 (a INTEGER)", "create t level 3 kind 0 lang ANSI | a 1 |  |  | "},
      {u"CREATE TABLE t (a TIME(2), b TIME(9), c FLOAT(8), d DOUBLE PRECISION, e TIME)",
       "create t level 4 kind 0 | a 7 prec 2; b 7 prec 3; c 4 prec 8; d 4 prec 4; e 7 prec 3 |  |  | "},
      {u"CREATE TABLE t (a ENUM(Red, Green), b LINK(Customers), c RELATION(\"Order Items\"))",
       "create t level 4 kind 0 | a 20 text Red,Green; b 18 text Customers; c 19 text Order Items |  |  | "},
      {u"CREATE TABLE t (a AUTOINC, b AUTOINC(5) UNIQUE, c AUTOINC('Name', 7), d AUTOINC('Id'))",
       "create t level 4 kind 0 | a 11 prec 1 not null; b 11 prec 5; c 11 prec 7 text Name not null; "
       "d 11 prec 1 text Id not null |  |  | "},
      {u"CREATE TABLE c (x INTEGER, FOREIGN KEY (x) REFERENCES p (k) ON DELETE CASCADE ON UPDATE SET NULL)",
       "create c level 4 kind 0 | x 1 |  | fk (x)->p(k) del 3 upd 1 | "},
      {u"CREATE TABLE c (x INTEGER, CONSTRAINT f FOREIGN KEY (x) REFERENCES p ON UPDATE SET DEFAULT "
       u"ON DELETE NO ACTION)",
       "create c level 4 kind 0 | x 1 |  | fk f(x)->p() del 0 upd 2 | "},
      {u"CREATE TABLE c (x INTEGER, FOREIGN KEY (x) REFERENCES p ON INSERT CASCADE)", "error 56 at 1:60 DELETE"},
      {u"CREATE TABLE c (x INTEGER, FOREIGN KEY (x) REFERENCES p ON DELETE SET x)", "error 56 at 1:71 DEFAULT"},
      {u"CREATE TABLE c (x INTEGER, FOREIGN KEY (x) REFERENCES p ON DELETE DROP)", "error 56 at 1:67 CASCADE"},
      {u"CREATE TABLE t (a INTEGER, UNIQUE (a, \"b c\"), CHECK (a > 0), CONSTRAINT big CHECK (a < 100))",
       "create t level 4 kind 0 | a 1 | unique (a,\"b c\") |  | check : a > 0; check big: a < 100"},
      {u"CREATE TABLE t (a INTEGER, CONSTRAINT k (a))", "error 56 at 1:41 PRIMARY"},
      {u"CREATE TABLE t (a INTEGER, 5)", "error 56 at 1:28 <identifier>"},
      {u"CREATE TABLE t (a INTEGER b INTEGER)", "error 56 at 1:27 ,"},
      {u"CREATE VIEW v", "error 56 at 1:8 TABLE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.Text), c.Expected) << Narrow(c.Text);
}

// Index fields dump with braces around the name and a minus in front for DESC: (a, b DESC) gives
// {a},-{b}. The comma between index columns may be left out, as (a ASC b) shows.
TEST_F(SqlSchemaGrammarTest, AlterIndexesAndDrop) {
  struct Case {
    const char16_t* Text;
    const char* Expected;
  };
  // Level 0 and kind -1 show that the text named neither, which keeps them apart from ENCRYPTION
  // None, kind 1. A password needs an encryption other than None; the refusal comes at the end of
  // the text, column 27 for PASSWORD 'k' alone. Each change needs its own verb, so b INTEGER after
  // a comma is met with ADD expected.
  const Case cases[] = {
      {u"ALTER TABLE t ADD a INTEGER, DROP b, RENAME c TO d, MODIFY e FLOAT",
       "alter t level 0 kind -1 | ''>a 1; 'b'>dropped; 'c'>d 0; 'e'>e 4 prec 4 | drop  |  |  | 0 checks"},
      {u"ALTER TABLE t LEVEL 5", "alter t level 5 kind -1 |  | drop  |  |  | 0 checks"},
      {u"ALTER TABLE t ADD a INTEGER; SELECT * FROM t",
       "alter t level 0 kind -1 | ''>a 1 | drop  |  |  | 0 checks // query SELECT * FROM t"},
      {u"ALTER TABLE t ADD COLUMN a CHAR(3) NOT NULL DEFAULT 'n', DROP COLUMN b, DROP CONSTRAINT c",
       "alter t level 0 kind -1 | ''>a 5 size 3 not null default 'n'; 'b'>dropped | drop c |  |  | 0 checks"},
      {u"ALTER TABLE t ADD CONSTRAINT k PRIMARY KEY (a), ADD UNIQUE (b), ADD CHECK (a > 0), "
       u"ADD FOREIGN KEY (a) REFERENCES p (k)",
       "alter t level 0 kind -1 |  | drop  | primary k(a); unique (b) | fk (a)->p(k) del 0 upd 0 | 1 checks"},
      {u"ALTER TABLE t ENCRYPTION None", "alter t level 0 kind 1 |  | drop  |  |  | 0 checks"},
      {u"ALTER TABLE t ENCRYPTION AES PASSWORD 'k'", "alter t level 0 kind 6 pw k |  | drop  |  |  | 0 checks"},
      {u"ALTER TABLE t PASSWORD 'k'", "error 25 at 1:27"},
      {u"ALTER TABLE t ENCRYPTION None PASSWORD 'k'", "error 25 at 1:43"},
      {u"ALTER TABLE t ADD 5", "error 56 at 1:19 <identifier>"},
      {u"ALTER TABLE t ADD a INTEGER, b INTEGER", "error 56 at 1:30 ADD"},
      {u"ALTER TABLE t RENAME c d", "error 56 at 1:24 TO"},
      {u"ALTER INDEX i", "error 56 at 1:7 TABLE"},
      {u"CREATE INDEX i ON t (a, b DESC)", "index i on t {a},-{b}"},
      {u"CREATE UNIQUE INDEX i ON t (a ASC b)", "unique index i on t {a},{b}"},
      {u"CREATE UNIQUE i ON t (a)", "error 56 at 1:15 INDEX"},
      {u"CREATE INDEX i t (a)", "error 56 at 1:16 ON"},
      {u"CREATE FULLTEXTINDEX f ON t (a, b) DICTIONARY words CREATE UPDATE",
       "fulltext f on t (a,b) dict words create update"},
      {u"CREATE FULLTEXTINDEX f ON t (a) DICTIONARY 'words'", "error 56 at 1:44 <identifier>"},
      {u"DROP TABLE t", "drop t"},
      {u"DROP INDEX t.i", "drop t.i"},
      {u"DROP FULLTEXTINDEX t.i", "drop t.i"},
      {u"DROP INDEX t", "error 56 at 1:13 ."},
      {u"DROP t", "error 56 at 1:6 TABLE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.Text), c.Expected) << Narrow(c.Text);
}

TEST_F(SqlSchemaGrammarTest, TheProgramsSchemaTexts) {
  struct Case {
    const char16_t* Text;
    const char* Expected;
  };
  // These texts mix the case of keywords, quote From because it is a keyword, use Date unquoted as
  // a column name and put a change right behind the level without a comma. The grammar has to go
  // on accepting these forms.
  const Case cases[] = {
      {u"CREATE TABLE Email(\"From\" char(50),Plaintext boolean Default false, ID autoinc)",
       "create Email level 4 kind 0 | From 5 size 50; Plaintext 10 default false; ID 11 prec 1 not null |  |  | "},
      {u"Alter Table Orders Level 4 add Gift_voucher_value float",
       "alter Orders level 4 kind -1 | ''>Gift_voucher_value 4 prec 4 | drop  |  |  | 0 checks"},
      {u"Alter Table Items RENAME Date TO Invoice_date",
       "alter Items level 0 kind -1 | 'Date'>Invoice_date 0 | drop  |  |  | 0 checks"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.Text), c.Expected) << Narrow(c.Text);
}

// SqlText has to give back the condition: a WHERE lost on the way would turn a change of some rows
// into a change of the whole table. A name with a blank in it must keep its quotes, or the text
// would no longer parse. CREATE INDEX yields an empty text.
TEST_F(SqlSchemaGrammarTest, DeleteAndUpdateTextsKeepTheirWhere) {
  EXPECT_EQ(Narrow(Parse(u"DELETE FROM t WHERE a = 1")->SqlText()), "DELETE FROM t WHERE a = 1");
  EXPECT_EQ(Narrow(Parse(u"UPDATE t SET a = 1, b = 'x' WHERE c > 0")->SqlText()),
            "UPDATE t SET a = 1, b = 'x' WHERE c > 0");
  EXPECT_EQ(Narrow(Parse(u"INSERT INTO \"my t\" (a, b) VALUES (1, 2)")->SqlText()),
            "INSERT INTO \"my t\" (a, b) VALUES (1, 2)");
  EXPECT_TRUE(Parse(u"CREATE INDEX i ON t (a)")->SqlText().empty());
}

TEST_F(SqlSchemaGrammarTest, ThePasswordStaysOutOfErrorTexts) {
  struct Case {
    const char16_t* Text;
    const char* Line;
    const char* Found;  // empty: not an unexpected-token error
    const char* Argument;
  };
  // The mask has to cover the source line, the token reported as found and the argument. It
  // replaces the password together with its quotes, so its length does not show either.
  const Case cases[] = {
      // The password is read, the error comes later on its line.
      {u"CREATE TABLE t ENCRYPTION AES PASSWORD 'Secret1' (a CHAR)", "CREATE TABLE t ENCRYPTION AES PASSWORD *** (a CHAR)",
       ")", "("},
      // The token after PASSWORD is the one found.
      {u"ALTER TABLE t ENCRYPTION AES PASSWORD Secret1", "ALTER TABLE t ENCRYPTION AES PASSWORD ***", "***",
       "<string>"},
      // Never closed: the rest of the line is kept back.
      {u"CREATE TABLE t ENCRYPTION AES PASSWORD 'Secret1 (a INTEGER)\nx", "CREATE TABLE t ENCRYPTION AES PASSWORD ***", "",
       "***"},
  };
  for (const Case& c : cases) {
    try {
      Parse(c.Text);
      ADD_FAILURE() << "no error: " << Narrow(c.Text);
    } catch (const ESqlParser& e) {
      EXPECT_EQ(e.LineText, c.Line);
      // The finished message is searched as well as the fields, because a masked field does not
      // prove that the message was built from it.
      EXPECT_EQ(std::string(e.what()).find("Secret1"), std::string::npos) << e.what();
      const auto* unexpected = dynamic_cast<const EQlbSqlUnexpectedToken*>(&e);
      if (*c.Found != '\0') {
        ASSERT_NE(unexpected, nullptr) << e.what();
        EXPECT_EQ(unexpected->FoundText, c.Found);
      }
      if (*c.Argument != '\0') {
        EXPECT_EQ(e.Argument, c.Argument);
      }
      EXPECT_EQ(e.Argument.find("Secret1"), std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------
// Column descriptions

TQlbColumnInfo Filled(std::u16string_view columnText) {
  auto command = ParseAs<TQlbSqlCreateTableCommand>(u"CREATE TABLE t (" + std::u16string(columnText) + u")");
  TQlbColumnInfo info;
  std::memset(static_cast<void*>(&info), 0, sizeof info);  // padding included: records are compared whole
  // Marks that FillColumnInfo must leave alone; Expected sets the same three numbers, so a change
  // to one of them shows in the comparison.
  info.ColumnNumber = 7;
  info.RecordOffset = 9;
  info.Size = 11;
  std::memset(info.ExtraText, 'z', sizeof info.ExtraText);  // overwritten whole
  // Column numbers count from 1 here, unlike Column(n) of the same command, which counts from 0.
  command->FillColumnInfo(1, info);
  return info;
}

TQlbColumnInfo Expected(const char* name, uint16_t type, int32_t length, uint8_t flags, const char* extra = "",
                        const char* calculation = "") {
  TQlbColumnInfo info;
  std::memset(static_cast<void*>(&info), 0, sizeof info);
  info.ColumnNumber = 7;
  info.RecordOffset = 9;
  info.Size = 11;
  // Copying at most one byte less than the buffer keeps the final zero from the memset, so a text
  // that is too long is cut and still terminated.
  std::strncpy(info.Name, name, sizeof info.Name - 1);
  info.Type = type;
  info.Length = length;
  info.Flags = flags;
  std::strncpy(info.ExtraText, extra, sizeof info.ExtraText - 1);
  std::strncpy(info.CalculationText, calculation, sizeof info.CalculationText - 1);
  return info;
}

// Used for the failure message only. Column number, record offset, size and padding are not shown,
// so two equal descriptions in a failure point to a difference there or behind the end of a
// string.
std::string Describe(const TQlbColumnInfo& info) {
  return std::string(info.Name) + " type " + std::to_string(info.Type) + " length " + std::to_string(info.Length) +
         " flags " + std::to_string(info.Flags) + " extra '" + info.ExtraText + "' calc '" + info.CalculationText + "'";
}

TEST(SqlColumnInfoTest, OneRecordPerColumnType) {
  constexpr uint8_t kNull = kColumnFlagNullable;
  struct Case {
    const char16_t* Column;
    TQlbColumnInfo Info;
  };
  // A default is stored as calculation text behind an @, unevaluated: 1 + 2 becomes @1 + 2. A text
  // with an apostrophe inside changes to double quotes, so 'It''s' becomes @"It's". A plain
  // AUTOINC gets $1 as calculation text, while a named one puts its name into the extra text
  // instead. Arguments such as those of CHAR(20) or FLOAT(3) land in the length. The long name is
  // cut to 40 characters.
  const Case cases[] = {
      {u"a INTEGER", Expected("a", kColumnLongInt, 0, kNull)},
      {u"a SMALLINT NOT NULL", Expected("a", kColumnSmallInt, 0, 0)},
      {u"a BYTE", Expected("a", kColumnByte, 0, kNull)},
      {u"a BIGINT", Expected("a", kColumnHugeInt, 0, kNull)},
      {u"a FLOAT(3)", Expected("a", kColumnFloat, 3, kNull)},
      {u"a CHAR(20) NOT NULL", Expected("a", kColumnString, 20, 0)},
      {u"a CHAR(20)", Expected("a", kColumnString, 20, kNull)},
      {u"a VARCHAR(30)", Expected("a", kColumnString, 30, kNull)},
      {u"a WCHAR(10)", Expected("a", kColumnWideString, 10, kNull)},
      {u"a TIME(2)", Expected("a", kColumnTime, 2, kNull)},
      {u"a DATE", Expected("a", kColumnDate, 0, kNull)},
      {u"a TIMESTAMP", Expected("a", kColumnTimeStamp, 0, kNull)},
      {u"a BOOLEAN", Expected("a", kColumnBoolean, 0, kNull)},
      {u"a AUTOINC", Expected("a", kColumnRecordId, 1, 0, "$1")},
      {u"a AUTOINC('Name', 5) UNIQUE", Expected("a", kColumnRecordId, 5, kNull, "Name")},
      {u"a LONGVARCHAR", Expected("a", kColumnMemo, 0, kNull)},
      {u"a LONGVARWCHAR", Expected("a", kColumnWideMemo, 0, kNull)},
      {u"a LONGVARBINARY", Expected("a", kColumnBlob, 0, kNull)},
      {u"a LINK(Customers)", Expected("a", kColumnLink, 0, kNull, "Customers")},
      {u"a RELATION(Items)", Expected("a", kColumnRelation, 0, kNull, "Items")},
      {u"a ENUM(Red, Green)", Expected("a", kColumnEnum, 0, kNull, "Red,Green")},
      {u"a GUID", Expected("a", kColumnGuid, 0, kNull)},
      {u"a CHAR(5) DEFAULT 'It''s'", Expected("a", kColumnString, 5, kNull, "", "@\"It's\"")},
      {u"a INTEGER DEFAULT 1 + 2", Expected("a", kColumnLongInt, 0, kNull, "", "@1 + 2")},
      {u"\"A name much longer than the forty characters a column takes\" INTEGER",
       Expected("A name much longer than the forty charac", kColumnLongInt, 0, kNull)},
  };
  for (const Case& c : cases) {
    const TQlbColumnInfo info = Filled(c.Column);
    // The records are compared byte for byte, so leftover z bytes behind the end of the extra text
    // count as a difference, even where the strings would read the same.
    EXPECT_EQ(std::memcmp(&info, &c.Info, sizeof info), 0)
        << Narrow(c.Column) << ": " << Describe(info) << " expected " << Describe(c.Info);
  }
}

TEST(SqlColumnInfoTest, FieldsAtTheirOffsets) {
  const TQlbColumnInfo info = Filled(u"Remark WCHAR(12) NOT NULL DEFAULT 'x'");
  // Pins the record's layout with literal offsets, which a comparison built from the same struct
  // cannot do: if a field moved, both sides there would move with it. Bytes not set here must be
  // zero.
  uint8_t expected[sizeof(TQlbColumnInfo)] = {};
  expected[0] = 7;  // column number, untouched
  std::memcpy(expected + 2, "Remark", 6);
  expected[43] = 0;  // flags: not nullable
  std::memcpy(expected + 44, "@'x'", 4);
  // Only the low byte is set, so the number is taken as little-endian with a zero high byte; the
  // length below works the same way.
  expected[556] = kColumnWideString;  // type, 16 bits
  expected[560] = 12;  // length, 32 bits
  expected[564] = 9;  // record offset, untouched
  expected[566] = 11;  // size, untouched
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  for (size_t n = 0; n < sizeof expected; ++n) EXPECT_EQ(bytes[n], expected[n]) << "offset " << n;
}

// ---------------------------------------------------------------------------
// Through a real session

class SqlSchemaSessionTest : public ::testing::Test {
 protected:
  SqlSchemaSessionTest() {
    // The database lies in the fixture's own temporary directory, and each test gets a new
    // fixture, so tests do not see each other's tables.
    testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), testing::DatabaseKind::kDirectory));
  }

  TQlbLocalSession& Session() { return *session_; }
  std::string Error() { return Session().Services()->GetErrorText(); }

  // The table of a CREATE TABLE text, with its checks, as the schema command
  // hands it to the session.
  TQlbResult Create(std::u16string_view text) {
    auto command = ParseAs<TQlbSqlCreateTableCommand>(text, &Session());
    std::vector<TQlbColumnInfo> infos(static_cast<size_t>(command->ColumnCount()));
    // FillColumnInfo counts columns from 1 and the vector from 0, so column n goes to index n - 1.
    // MakeCheckDef below counts from 0.
    for (int32_t n = 1; n <= command->ColumnCount(); ++n) command->FillColumnInfo(n, infos[static_cast<size_t>(n - 1)]);
    TQlbNamedDefs checks;
    for (int32_t n = 0; n < command->CheckCount(); ++n) checks.Add(command->MakeCheckDef(n));
    // Protection and password are fixed to none here, so an ENCRYPTION or PASSWORD in the text
    // would have no effect. The level comes from the command, 4 when the text names none.
    return Session().CreateTable(AnsiToWide(command->Name), u"*", kProtectNone, u"", command->Level, 1000, infos,
                                 nullptr, &checks, nullptr, false, nullptr);
  }

  int16_t Open(std::u16string_view name) {
    const int16_t slot = Session().OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Error();
    return slot;
  }

  void Close(int16_t slot) { EXPECT_EQ(Session().CloseTable(slot), 0) << Error(); }

  // Appends a record: the defaults, then the given fields ("" leaves one).
  TQlbResult Append(int16_t slot, const std::vector<std::string>& fields) {
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    EXPECT_EQ(accessor.InitRecord(true), 0) << Error();
    for (size_t n = 0; n < fields.size(); ++n) {
      if (fields[n].empty()) continue;
      EXPECT_EQ(accessor.SetFieldAsString(static_cast<int32_t>(n + 1), AnsiToWide(fields[n]), false), 0);
    }
    // The result goes back unchecked, so a test can also expect a refusal; the check test then
    // drops the pending record with Cancel before its next Append.
    return accessor.AppendRecord();
  }

  std::vector<std::string> Rows(int16_t slot) {
    std::vector<std::string> rows;
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    TQlbRelation& relation = accessor.Relation();
    // Any result but 0 ends the walk, the end of the table as well as an error. The walk moves the
    // slot's default accessor, so a caller loses its position there.
    for (TQlbResult step = accessor.First(); step == 0; step = accessor.Next()) {
      std::vector<std::string> fields;
      for (int32_t n = 1; n <= relation.GetColumnCount(); ++n) {
        TQlbVariant value;
        EXPECT_EQ(accessor.GetFieldValue(n, value), 0);
        fields.push_back(value.Tag == etNothing ? "NULL" : QlbVarToText(value));
      }
      rows.push_back(Join(fields, "|"));
    }
    return rows;
  }

  // Gives the commands an accessor of their own on an open slot, entered under the table's name.
  // It is a second accessor beside the slot's DefaultAccessor, and the context takes ownership of
  // it.
  std::unique_ptr<TQlbDbContext> ContextOf(int16_t slot, const char* name) {
    auto context = std::make_unique<TQlbDbContext>(&Session(), false);
    context->AddAccessor(std::make_unique<TQlbAccessor>(Session(), name, static_cast<uint16_t>(slot)));
    return context;
  }

  // The order matters: members are built from top to bottom and destroyed in reverse, so the
  // session goes first, then its directory, and the two module objects last.
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  testing::TempDir dir_;
  testing::RegisteredSession session_;
};

TEST_F(SqlSchemaSessionTest, TablesOfBothLevelsKeepValuesAndDefaultsWithQuotes) {
  for (const char16_t* level : {u"4", u"5"}) {
    SCOPED_TRACE(Narrow(level));
    const std::u16string name = std::u16string(u"Email") + level;
    ASSERT_EQ(Create(u"CREATE TABLE " + name + u" LEVEL " + level +
                     u" (\"From\" CHAR(50), Note CHAR(20) DEFAULT 'It''s', Plaintext BOOLEAN DEFAULT FALSE, "
                     u"Qty INTEGER NOT NULL DEFAULT 2 * 3, Price FLOAT(2), Seen DATE, Kind ENUM(Plain, Html))"),
              0)
        << Error();
    int16_t slot = Open(name);
    EXPECT_EQ(Session().Relation(slot)->GetLevel(), level[0] - u'0');
    // Blank fields fall back to the defaults: Note gives It's, Plaintext 0, Qty 2 * 3 = 6. Seen
    // has none and stays NULL. Html is the second name of the ENUM and reads back as 2, so enum
    // values count from 1.
    ASSERT_EQ(Append(slot, {"ann@example.org", "", "", "", "1.25", "", "Html"}), 0) << Error();
    ASSERT_EQ(Append(slot, {"bob@example.org", "Don't", "True", "7", "", "", ""}), 0) << Error();
    // Closing and reopening makes the rows come from the stored table, not from what the open slot
    // still held.
    Close(slot);
    slot = Open(name);
    EXPECT_EQ(Rows(slot), (std::vector<std::string>{"ann@example.org|It's|0|6|1.25|NULL|2",
                                                    "bob@example.org|Don't|1|7|NULL|NULL|NULL"}));
    Close(slot);
  }
}

TEST_F(SqlSchemaSessionTest, ChecksOfCreateAndAlterFollowTheTablesLevel) {
  struct Case {
    const char16_t* Table;
    int16_t Level;       // the level the table is made with
    const char16_t* Alter;  // empty: the CREATE TABLE's own check
    bool Sql;
  };
  // Sql tells whether the check's condition must be an SQL one, which is so at level 5 but not at
  // level 4. U5 starts at level 4 but its ALTER asks for level 5, so the new level decides.
  const Case cases[] = {
      {u"C4", 4, u"", false},
      {u"C5", 5, u"", true},
      {u"A4", 4, u"ALTER TABLE A4 ADD CONSTRAINT Positive CHECK (Qty >= 0 AND Note <> 'x')", false},
      {u"A5", 5, u"ALTER TABLE A5 ADD CONSTRAINT Positive CHECK (Qty >= 0 AND Note <> 'x')", true},
      {u"U5", 4, u"ALTER TABLE U5 LEVEL 5 ADD CONSTRAINT Positive CHECK (Qty >= 0 AND Note <> 'x')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.Table));
    std::u16string create = u"CREATE TABLE " + std::u16string(c.Table) + u" LEVEL " +
                            AnsiToWide(std::to_string(c.Level)) +
                            u" (Qty INTEGER, Note CHAR(10)";
    if (c.Alter[0] == u'\0') create += u", CONSTRAINT Positive CHECK (Qty >= 0 AND Note <> 'x')";
    create += u")";
    auto command = ParseAs<TQlbSqlCreateTableCommand>(create, &Session());
    std::vector<TQlbColumnInfo> infos(2);
    command->FillColumnInfo(1, infos[0]);
    command->FillColumnInfo(2, infos[1]);
    TQlbNamedDefs checks;
    if (c.Alter[0] == u'\0') {
      checks.Add(command->MakeCheckDef(0));
    } else {
      // The schema command rebuilds the table with the altered checks.
      auto alter = ParseAs<TQlbSqlAlterTableCommand>(c.Alter, &Session());
      ASSERT_EQ(alter->CheckCount(), 1);
      // The table's present level is handed in because ALTER may name none: A4 and A5 leave the
      // command's level at 0 and follow c.Level, while U5's own LEVEL 5 wins over 4.
      checks.Add(alter->MakeCheckDef(0, c.Level));
    }
    const auto& check = static_cast<const TQlbCheckDef&>(*checks.GetItem(0));
    EXPECT_EQ(check.Name(), "Positive");
    EXPECT_EQ(check.Condition->IsSql(), c.Sql);
    // For U5 this is 5, not c.Level: the table is created as it stands after the ALTER, at the
    // level its condition was made for.
    const int16_t level = c.Sql ? 5 : 4;
    ASSERT_EQ(Session().CreateTable(c.Table, u"*", kProtectNone, u"", static_cast<uint16_t>(level), 1000, infos,
                                    nullptr, &checks, nullptr, false, nullptr),
              0)
        << Error();
    // Each round opens the table anew, so the check must still be in force after a close. A round
    // leaves one accepted row, which makes the two rows expected at the end.
    for (int round = 0; round < 2; ++round) {
      const int16_t slot = Open(c.Table);
      EXPECT_EQ(Append(slot, {"1", "a"}), 0) << Error();
      // The value -1 breaks Qty >= 0 and the x below breaks Note <> 'x', so either side of the AND
      // is seen to refuse a record. Cancel drops the refused record before the accessor is used
      // again.
      EXPECT_LT(Append(slot, {"-1", "a"}), 0);
      Session().DefaultAccessor(slot)->Cancel();
      EXPECT_LT(Append(slot, {"1", "x"}), 0);
      Session().DefaultAccessor(slot)->Cancel();
      Close(slot);
    }
    const int16_t slot = Open(c.Table);
    EXPECT_EQ(Rows(slot), (std::vector<std::string>{"1|a", "1|a"}));
    Close(slot);
  }
}

TEST_F(SqlSchemaSessionTest, InsertWithoutColumnsTakesTheLeadingColumnsAndRefusesSurplusValues) {
  ASSERT_EQ(Create(u"CREATE TABLE Items LEVEL 5 (Nr INTEGER, Name CHAR(10), Qty INTEGER)"), 0) << Error();
  const int16_t slot = Open(u"Items");
  auto context = ContextOf(slot, "Items");

  auto two = ParseAs<TQlbSqlInsertCommand>(u"INSERT INTO Items VALUES (4, 'Pen')", &Session());
  // The steps go in order: AfterParse, Bind, Prepare, then AssignValues for the record at hand.
  // The text names no columns, so they are supplied from the table on the way: two values take Nr
  // and Name, and ColumnCount is 2.
  two->AfterParse();
  two->Bind(*context, 0);
  two->Prepare(*context, 0);
  ASSERT_EQ(two->ColumnCount(), 2);
  EXPECT_EQ(Narrow(two->ColumnName(1)), "Name");
  // The command was bound to the context, so the context's accessor has to hold the record, not
  // the slot's DefaultAccessor.
  TQlbAccessor& accessor = *context->AccessorOfSlot(slot);
  ASSERT_EQ(accessor.InitRecord(true), 0);
  // AssignValues fills the record that InitRecord has set up, and AppendRecord then stores it. Qty
  // gets no value from this INSERT.
  two->AssignValues();
  ASSERT_EQ(accessor.AppendRecord(), 0) << Error();

  // Four values meet three columns. The grammar lets them pass, and Bind, which has the table,
  // refuses them and names the first surplus value, 9.
  auto four = ParseAs<TQlbSqlInsertCommand>(u"INSERT INTO Items VALUES (5, 'Ink', 2, 9)", &Session());
  try {
    four->Bind(*context, 0);
    ADD_FAILURE() << "surplus value bound";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, kMsgTooManyValues);
    EXPECT_EQ(Narrow(e.Description), "9");
  }

  auto update = ParseAs<TQlbSqlUpdateCommand>(u"UPDATE Items SET Qty = Nr * 2, Name = 'Pencil' WHERE Nr = 4",
                                              &Session());
  update->AfterParse();
  update->Bind(*context, 0);
  update->Prepare(*context, 0);
  // Finding the row, testing WHERE, Edit and Post are done here around AssignValues, in that
  // order. With Nr at 4, Qty becomes 4 * 2 = 8.
  ASSERT_EQ(accessor.First(), 0);
  EXPECT_TRUE(update->Condition()->IsTrue());
  ASSERT_EQ(accessor.Edit(), 0) << Error();
  update->AssignValues();
  ASSERT_EQ(accessor.Post(), 0) << Error();
  // Rows reads through DefaultAccessor, another accessor than the one that wrote, so it sees what
  // was posted. The single row also shows that the refused INSERT added nothing.
  EXPECT_EQ(Rows(slot), std::vector<std::string>{"4|Pencil|8"});
}

}  // namespace
}  // namespace qlb
