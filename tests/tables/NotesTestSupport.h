// A small database of the full-text tests: the dictionary "Words", the
// table "Notes" (Id, Title) and its full-text index "Text" over the title,
// and a session on it that appends, searches and alters.
#pragma once

#include <string>
#include <vector>

#include "TableTestSupport.h"
#include "tables/QlbFulltextResult.h"

namespace qlb::testing::notes {

// Column numbers count from 1 and follow the order of the columns in MakeNotes and AddColumn, so a
// column put before these would shift them.
enum : int32_t { kNoteId = 1, kNoteTitle };

// One session on the database, its "Notes" table open.
class Notes {
 public:
  // A constructor cannot return a failure, so it goes to error_. Read Failure() first: the other
  // methods need an open table, and slot_ stays 0 when the database does not open.
  explicit Notes(const std::string& location) {
    session_->SetDatabasePath(location);
    if (session_->OpenDatabase() != 0) {
      error_ = "database does not open: " + Error();
      return;
    }
    OpenTable();
  }
  const std::string& Failure() const { return error_; }
  TQlbLocalSession& Session() { return *session_; }
  // Looked up by slot_ at each call, so it follows a reopening by OpenTable. Fetch the table again
  // after AddColumn rather than keep the reference.
  TQlbTable& Table() { return *dynamic_cast<TQlbTable*>(session_->Relation(slot_)); }
  std::string Error() const { return session_->Services()->GetErrorText(); }

  void OpenTable() {
    slot_ = session_->OpenTableByName(u"Notes", u"", 15, true, false);
    if (slot_ <= 0) error_ = "table does not open: " + Error();
  }
  // Gives InitRecord's negative result or else AppendRecord's own; the number of the new record is
  // dropped.
  TQlbResult Append(int32_t id, const std::string& title) {
    TQlbTable& table = Table();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    TQlbResult result = table.InitRecord(record.data());
    if (result < 0) return result;
    table.SetColumnFromText(record.data(), kNoteId, false, std::to_string(id));
    table.SetColumnFromText(record.data(), kNoteTitle, false, title);
    int32_t recordNo = 0;
    return table.AppendRecord(record.data(), recordNo, nullptr);
  }
  TQlbResult Rewrite(int32_t recordNo, const std::string& title) {
    TQlbTable& table = Table();
    std::vector<uint8_t> record(static_cast<size_t>(table.GetRecordSize()) + 1);
    TQlbResult result = table.ReadRecord(recordNo, record.data());
    if (result < 0) return result;
    // The copy must be taken between the read and the change, because ModifyRecord is given both
    // the new and the old image.
    const std::vector<uint8_t> old = record;
    table.SetColumnFromText(record.data(), kNoteTitle, false, title);
    return table.ModifyRecord(record.data(), old.data(), recordNo, nullptr);
  }
  // How many records the word finds; a failed search says why.
  std::string Finds(const std::string& word, size_t expected) {
    TQlbTable& table = Table();
    // Taken before the record count sizes the result and held until the return, so the sizing, the
    // search and the counting loop run under one lock.
    TQlbReadLock lock(table);
    TQlbFulltextResult result("", AnsiToWide(word), table.GetRecordCount());
    const TQlbResult outcome = table.FulltextSearch("", AnsiToWide(word), 1, result);
    if (outcome != 0) return "search for " + word + " gives " + std::to_string(outcome) + ": " + Error();
    size_t found = 0;
    // Record numbers run from 1 to the record count, both included.
    for (int32_t n = 1; n <= table.GetRecordCount(); ++n) found += result.Contains(n) ? 1 : 0;
    if (found != expected) {
      return "\"" + word + "\" finds " + std::to_string(found) + " records for " + std::to_string(expected);
    }
    return "";
  }
  TQlbResult AddColumn() {
    TQlbTable& table = Table();
    // The list describes the whole new structure, not just the addition. With two columns the loop
    // adds Extra3; on a second call, with three, it repeats Extra3 and adds Extra4.
    std::vector<TableColumn> columns{{"Id", kColumnLongInt}, {"Title", kColumnString, 60}};
    for (int32_t n = 3; n <= table.GetColumnCount() + 1; ++n) {
      columns.push_back({"Extra" + std::to_string(n), kColumnLongInt, 0, kNullable});
    }
    std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
    // Existing columns are tied to their present numbers. With two columns, infos[0] gets 1 and
    // infos[1] gets 2, while the last entry, the new column, is left as ColumnInfos made it.
    for (int32_t n = 0; n < table.GetColumnCount(); ++n) infos[static_cast<size_t>(n)].ColumnNumber = static_cast<uint16_t>(n + 1);
    const TQlbResult altered = session_->AlterTable(
        table.GetRelationSlot(), PlainAlteration(infos, static_cast<uint16_t>(table.GetLevel())));
    // AlterTable's result is returned even when the reopening fails; that failure shows only in
    // Failure().
    if (altered == 0) OpenTable();
    return altered;
  }

 private:
  RegisteredSession session_;
  int16_t slot_ = 0;
  std::string error_;
};

// The words' dictionary, the indexed table and its full-text index.
inline std::string MakeNotes(const std::string& location) {
  // This session lives only inside the function, so a test opens its own Notes afterwards. The
  // result is empty on success, else it names the first step that failed. The dictionary and its
  // keyword index come first because AddFulltextIndex refers to "Words" by name.
  RegisteredSession session;
  session->SetDatabasePath(location);
  if (session->OpenDatabase() != 0) return "database does not open: " + session->Services()->GetErrorText();
  const std::vector<TableColumn> words{{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}};
  if (TQlbLocalSession::EngineTableCreator()(*session, u"Words", ColumnInfos(words)) != 0) return "no dictionary";
  auto* dictionary = dynamic_cast<TQlbTable*>(session->Relation(session->OpenTableByName(u"Words", u"", 15, true, false)));
  if (dictionary == nullptr) return "dictionary does not open";
  TQlbIndexDef definition;
  definition.Clear();
  definition.SetPart(1, 1, static_cast<uint16_t>(dictionary->GetColumnSize(1)), kColumnString);
  // Here only a negative result is a failure, while the table creator and AddFulltextIndex must
  // give exactly 0.
  if (dictionary->CreateIndexFile("Keyword", definition, nullptr, 0, false) < 0) return "no keyword index";
  const std::vector<TableColumn> notes{{"Id", kColumnLongInt}, {"Title", kColumnString, 60}};
  if (TQlbLocalSession::EngineTableCreator()(*session, u"Notes", ColumnInfos(notes)) != 0) return "no table";
  auto* table = dynamic_cast<TQlbTable*>(session->Relation(session->OpenTableByName(u"Notes", u"", 15, true, false)));
  if (table == nullptr) return "table does not open";
  if (table->AddFulltextIndex("Text", "Title", {}, "Words") != 0) {
    return "full-text index not made: " + session->Services()->GetErrorText();
  }
  return "";
}

}  // namespace qlb::testing::notes
