// The query component (QlbQuery.h): statement life through the engine API's
// statement entries, parameter values as texts, the result cursor, syntax
// errors with their position, the master link and provider statements.
#include "data/QlbQuery.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "sql/QlbStatement.h"

namespace qlb::data {

namespace {

// Sizes both fixed buffers in RaiseSqlError: the text of the statement error and the text of the
// session's last error.
constexpr size_t kErrorTextSize = 256;
constexpr const char* kNoSqlText = "The SQL statement contains no text";
constexpr const char* kUnknownParamType = "Unknown SQL parameter type.";

std::u16string Wide(std::string_view text) { return AnsiToWide(std::string(text)); }

// Pads with zeros to at least three digits, so 7 ms becomes "007" and the fraction after the point
// keeps its weight.
std::string ThreeDigits(int value) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%03d", value);
  return text.data();
}

// hh:nn:ss.zzz
std::string TimeText(int32_t ms) {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int millis = 0;
  DecodeMsOfDay(ms, hours, minutes, seconds, millis);
  // 3723004 ms splits into 1 h, 2 min, 3 s and 4 ms and gives "01:02:03.004".
  return TwoDigits(hours) + ":" + TwoDigits(minutes) + ":" + TwoDigits(seconds) + "." + ThreeDigits(millis);
}

// Date-time parameters: time only "hh:nn:ss.zzz", date only "dd.mm.yyyy",
// else "d.m.yyyy_hh:nn:ss.zzz".
std::string DateTimeText(TDateTime value) {
  const TQlbTimeStamp stamp = DateTimeToQlbTimeStamp(value);
  // Day zero marks a pure time. The test comes before the date-only one, so the value 0, which
  // meets both, is sent as "00:00:00.000" and not as a date.
  if (std::trunc(value) == 0) return TimeText(stamp.Time);
  int year = 0;
  int month = 0;
  int day = 0;
  DecodePackedDate(stamp.Date, year, month, day);
  // A whole number has no time part. The padding differs between the two forms: 5 March 2024 gives
  // "05.03.2024" here, but "5.3.2024_12:00:00.000" with noon added.
  if (value == std::trunc(value)) return TwoDigits(day) + "." + TwoDigits(month) + "." + std::to_string(year);
  return std::to_string(day) + "." + std::to_string(month) + "." + std::to_string(year) + "_" + TimeText(stamp.Time);
}

std::string FixedText(double value) {
  // %f writes no exponent, so the largest double needs 309 digits, a sign, the point and 15
  // decimals; 400 characters hold that with the terminator.
  std::array<char, 400> text{};
  std::snprintf(text.data(), text.size(), "%.15f", value);
  return text.data();
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and texts

EQuillSQLError::EQuillSQLError(const std::string& message, int16_t sessionErrorCode, int32_t row, int32_t column)
    : EQuillbaseError(message, kStmtSyntaxError, sessionErrorCode), row_(row), column_(column) {}

namespace {

bool IsWordChar(char c) {
  // Bytes above 127 count as letters, which keeps a word with accented characters in one token.
  // The cast is needed because plain char may be signed, and such bytes would then compare as
  // negative.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) > 127;
}

// The byte ranges [first, second) of the tokens that follow the word
// PASSWORD: as in the parser's own error texts, no message shows them.
std::vector<std::pair<size_t, size_t>> SecretRanges(std::string_view sql) {
  // Cuts the text into tokens: a quoted or bracketed stretch, a run of word characters, or one
  // other character. White space between tokens leaves afterPassword as it is. For PASSWORD 'ab'
  // the word takes bytes 0 to 7 and the range [9, 13) is recorded, quotes included.
  std::vector<std::pair<size_t, size_t>> ranges;
  bool afterPassword = false;
  size_t p = 0;
  while (p < sql.size()) {
    const char c = sql[p];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++p;
      continue;
    }
    const size_t start = p;
    if (c == '\'' || c == '"' || c == '[') {
      const char close = c == '[' ? ']' : c;
      ++p;
      while (p < sql.size()) {
        // A doubled quote belongs to the token, so 'a''b' is one token. A bracket ends at the
        // first "]". A token with no closing mark runs to the end of the text.
        if (sql[p] == close && close != ']' && p + 1 < sql.size() && sql[p + 1] == close) {
          p += 2;
        } else if (sql[p++] == close) {
          break;
        }
      }
    } else if (IsWordChar(c)) {
      while (p < sql.size() && IsWordChar(sql[p])) ++p;
    } else {
      ++p;
    }
    // The flag still describes the previous token here. It is updated only afterwards, so the word
    // PASSWORD stays readable and the token behind it is hidden.
    if (afterPassword) ranges.emplace_back(start, p);
    afterPassword = DataSetSameText(sql.substr(start, p - start), "PASSWORD");
  }
  return ranges;
}

}  // namespace

std::string SqlErrorExcerpt(std::string_view sql, int32_t row, int32_t column) {
  size_t start = 0;
  // Steps over row - 1 line feeds. Rows 0 and 1 both start at the beginning of the text, and a row
  // beyond the last one gives an empty excerpt.
  for (int32_t r = 1; r < row; ++r) {
    const size_t lineFeed = sql.find('\n', start);
    if (lineFeed == std::string_view::npos) return {};
    start = lineFeed + 1;
  }
  size_t end = start;
  while (end < sql.size() && sql[end] != '\r' && sql[end] != '\n') ++end;
  // Column n keeps n bytes of the row, cut at the row's end; a column of 0 or less keeps nothing.
  // For "SELECT a\nFROM b", row 2 and column 4, start is 9 and end is 13, which leaves "FROM".
  end = column > 0 ? std::min(end, start + static_cast<size_t>(column)) : start;
  std::string excerpt;
  size_t p = start;
  // The ranges are taken from the whole text, not from the row, because a hidden token may begin
  // on an earlier row. They come in rising order without overlap, so p only moves forward.
  for (const auto& [from, to] : SecretRanges(sql)) {
    if (to <= p || from >= end) continue;
    excerpt.append(sql.substr(p, std::max(from, p) - p));
    excerpt += "***";
    // A token cut by the column is still masked whole: with PASSWORD 'ab' and column 11 the
    // excerpt is "PASSWORD ***". The mask has a fixed width and does not show the token's length.
    p = std::min(to, end);
  }
  excerpt.append(sql.substr(p, end - p));
  return excerpt;
}

std::string ProviderStatementText(std::string_view sql, int32_t count) {
  std::string result;
  result.reserve(sql.size() + static_cast<size_t>(count) * 3);
  // Holds the quote character that opened the current literal, or 0 outside one. With a count of
  // 2, "a=?, b='?', c=?" becomes "a=:P0, b='?', c=:P1".
  char quote = 0;
  int32_t next = 0;
  for (const char c : sql) {
    if (quote != 0) {
      // A doubled quote closes and opens again: still inside.
      if (c == quote) quote = 0;
      result += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      result += c;
    } else if (c == '?' && next < count) {
      result += ":P" + std::to_string(next++);
    } else {
      result += c;
    }
  }
  return result;
}

std::u16string ParamText(const TParam& param, int32_t& length) {
  const TQlbValue& value = param.Value();
  std::u16string text;
  if (value.IsNull()) {
    // The length alone tells null from an empty string: both have an empty text, but the empty
    // string has length 0.
    length = -1;
    return text;
  }
  if (param.DataType() == ftBlob) {
    // One zero unit, then the raw bytes; the length counts bytes.
    const std::vector<uint8_t> bytes = param.AsBlob();
    // The byte count is rounded up to whole 16-bit units. Three bytes take 1 + 2 units and report
    // length 5, the 2 bytes of the leading unit included; an empty blob reports 2.
    text.assign(1 + (bytes.size() + 1) / 2, u'\0');
    std::memcpy(text.data() + 1, bytes.data(), bytes.size());
    length = static_cast<int32_t>(bytes.size()) + 2;
    return text;
  }
  switch (value.Kind()) {
    case TDataValueKind::Int32:
      // A word parameter is refused although its value is held as Int32; the other types held that
      // way are written as decimal digits.
      if (param.DataType() == ftWord) throw EDatabaseError(kUnknownParamType);
      text = Wide(std::to_string(value.AsInt32()));
      break;
    case TDataValueKind::Int64: text = Wide(std::to_string(value.AsInt64())); break;
    case TDataValueKind::Double: text = Wide(FixedText(value.AsDouble())); break;
    case TDataValueKind::Date:
    case TDataValueKind::Time:
    // The value and not its kind picks the form, so a DateTime that falls on midnight is sent as a
    // date only.
    case TDataValueKind::DateTime: text = Wide(DateTimeText(value.AsDateTime())); break;
    case TDataValueKind::Bool: text = value.AsBool() ? u"true" : u"false"; break;
    case TDataValueKind::String: text = Wide(value.AsString()); break;
    case TDataValueKind::WideString: text = value.AsWideString(); break;
    default: throw EDatabaseError(kUnknownParamType);
  }
  // Here the length counts 16-bit units, unlike the byte count of a blob.
  length = static_cast<int32_t>(text.size());
  return text;
}

// ---------------------------------------------------------------------------
// The master link

void TQueryDataLink::ActiveChanged() {
  // A closed query is not opened by its master. RefreshFromMaster also tests that the master is
  // active, so a master that has closed leaves the query's rows in place.
  if (query_.Active()) query_.RefreshFromMaster();
}

void TQueryDataLink::RecordChanged(TField* field) {
  // A null field means the record as a whole changed; a change to a single field does not reopen
  // the query.
  if (field == nullptr && query_.Active()) query_.RefreshFromMaster();
}

void TQueryDataLink::CheckBrowseMode() {
  if (query_.Active()) query_.CheckBrowseMode();
}

TDataSet* TQueryDataLink::GetDetailDataSet() const { return &query_; }

// ---------------------------------------------------------------------------
// Component

TQlbQuery::TQlbQuery(TComponent* owner)
    : TQlbDataSet(owner), params_(std::make_unique<TParams>(this)),
      dataLink_(std::make_unique<TQueryDataLink>(*this)) {}

TQlbQuery::~TQlbQuery() {
  try {
    // In a destructor this virtual call reaches TQlbQuery's own version, not an override in a
    // derived class.
    CloseAndUnprepare();
  } catch (...) {
    // A destructor has no one to tell.
  }
  dataLink_->SetDataSource(nullptr);
}

TDataSource* TQlbQuery::DataSource() const { return dataLink_->DataSource(); }

void TQlbQuery::SetDataSource(TDataSource* value) {
  // Tested before anything changes, so after the exception the old data source is still linked.
  if (value != nullptr && IsLinkedTo(value)) {
    DatabaseErrorFmt("DataSource property of query %s refers to a data source that is itself linked to %s",
                     {Name(), Name()});
  }
  if (TDataSource* old = DataSource(); old != nullptr) old->RemoveFreeNotification(this);
  dataLink_->SetDataSource(value);
  // Asks to be told when the source is destroyed; Notification then clears the link, which would
  // otherwise point to a dead object.
  if (value != nullptr) value->FreeNotification(this);
}

void TQlbQuery::Notification(TComponent* component, TOperation operation) {
  TQlbDataSet::Notification(component, operation);
  if (operation == opRemove && component != nullptr && component == DataSource()) dataLink_->SetDataSource(nullptr);
}

void TQlbQuery::SetParams(const TParams& value) { params_->AssignValues(value); }

void TQlbQuery::SetSQL(const TStrings& value) {
  // An equal text leaves the cursor, the prepared statement and the parameters untouched.
  if (value.GetText() == sql_.GetText()) return;
  CloseAndUnprepare();
  sql_ = value;
  SQLChanged();
}

void TQlbQuery::SetSQLText(std::string_view text) {
  TStrings lines;
  lines.SetText(text);
  SetSQL(lines);
}

void TQlbQuery::SQLChanged() {
  const std::string text = sql_.GetText();
  if (IsLoading()) {
    parsedText_ = params_->ParseSQL(text, false);
  } else {
    CloseAndUnprepare();
    if (ParamCheck || (ComponentState() & csDesigning) != 0) {
      // The new list is built aside, because the old values must be read before params_ is
      // cleared. With A=1 and B=2, a text that names B and C ends with B=2 and a new C, while A is
      // gone. TParam pointers taken earlier should be fetched again.
      TParams fresh(this);
      parsedText_ = fresh.ParseSQL(text, true);
      fresh.AssignValues(*params_);
      params_->Clear();
      for (int32_t i = 0; i < fresh.Count(); ++i) params_->AddParam()->Assign(*fresh.Items(i));
    } else {
      // Without the check the parameter list is left alone, and the caller keeps it in step with
      // the text.
      parsedText_ = text;
    }
  }
  // The engine gets the text with its parameter names, not parsedText_, since values are declared
  // and set by name.
  sqlText_ = Wide(text);
}

void TQlbQuery::CloseAndUnprepare() {
  // The close comes first because Unprepare leaves the database only when no cursor handle is
  // left.
  Close();
  Unprepare();
}

// ---------------------------------------------------------------------------
// Preparing

void TQlbQuery::Prepare() {
  ConnectDatabase();
  try {
    PrepareStatement();
  } catch (...) {
    // A failed parse leaves the statement allocated.
    UnprepareStatement();
    throw;
  }
  // The statement lives in the database's session: the query stays its
  // client until it unprepares.
  Database()->RegisterClient(this);
}

void TQlbQuery::PrepareStatement() {
  if (prepared_) UnprepareStatement();
  ConnectDatabase();
  // One result carries either the new handle or a negative error code, so the sign is tested
  // before it is stored.
  const TQlbResult allocated = QlbEng::AllocStatement(Database()->SessionHandle());
  if (allocated < 0) RaiseError("Preparing SQL statement", allocated);
  statement_ = static_cast<QlbEng::TQlbHandle>(allocated);
  TQlbResult result = QlbEng::ParseStatement(statement_, sqlText_);
  // Raised while the statement still exists, because RaiseSqlError asks it for the row and column.
  // The callers free it when they catch the exception.
  if (result == kStmtSyntaxError) RaiseSqlError();
  if (result < 0) RaiseError("Preparing SQL statement", result);
  // The types are declared between parsing and preparing, so that the engine knows them when it
  // prepares.
  for (int32_t i = 0; i < params_->Count(); ++i) {
    const TParam& param = *params_->Items(i);
    QlbEng::DeclareParam(statement_, param.Name(), static_cast<int16_t>(EngineTypeOfFieldType(param.DataType())));
  }
  result = QlbEng::PrepareStatement(statement_);
  if (result == kStmtSyntaxError) RaiseSqlError();
  if (result < 0) RaiseError("Preparing SQL statement", result);
  // Set last: after a failure on the way prepared_ is false while statement_ may hold a handle,
  // and UnprepareStatement copes with that state.
  prepared_ = true;
}

void TQlbQuery::Unprepare() {
  UnprepareStatement();
  if (cursorHandle_ == 0) ReleaseDatabase();
}

void TQlbQuery::UnprepareStatement() {
  // A statement its session no longer holds (its database freed it) is not
  // the query's any more: the handle may name another session's by now.
  if (statement_ > 0 && QlbEng::SessionOfStatement(statement_) != SessionHandle()) {
    // The handle is dropped without an engine call, which could hit another session's statement.
    prepared_ = false;
    statement_ = 0;
  }
  if (prepared_) {
    prepared_ = false;
    QlbEng::UnprepareStatement(statement_);
  }
  // Also reached by a statement that was allocated but never prepared. Both fields are reset, so a
  // second call does nothing.
  if (statement_ > 0) {
    QlbEng::FreeStatement(statement_);
    statement_ = 0;
  }
}

bool TQlbQuery::PrepareForRun() {
  // The result tells the caller whether to clean up: a statement from an explicit Prepare survives
  // the run, one made here does not.
  if (prepared_) return false;
  try {
    PrepareStatement();
  } catch (...) {
    UnprepareStatement();
    throw;
  }
  return true;
}

void TQlbQuery::ReleaseDatabase() {
  TQlbDatabase* database = Database();
  if (database == nullptr) return;
  // The pointer is forgotten before the query leaves the client list, so the query holds no
  // pointer to a database that frees itself. The local copy is needed for the last call.
  ForgetDatabase();
  // An implicit database may free itself here.
  database->UnRegisterClient(this);
}

void TQlbQuery::SetActive(bool value) {
  // The database closes its clients as it disconnects: a closed query
  // then gives back a prepared statement of its session.
  if (!value && !Active() && State() == dsInactive && statement_ != 0) {
    Unprepare();
    return;
  }
  TQlbDataSet::SetActive(value);
}

void TQlbQuery::RaiseSqlError() {
  const int16_t session = SessionHandle();
  std::array<char, kErrorTextSize> text{};
  QlbEng::GetErrorText(kStmtSyntaxError, text);
  int16_t sessionCode = 0;
  std::array<char, kErrorTextSize> sessionText{};
  if (QlbEng::GetLastError(session, sessionCode, sessionText) != 0) sessionCode = 0;
  int32_t row = 0;
  int32_t column = 0;
  QlbEng::GetStatementInfo(statement_, row, column);
  const std::string excerpt = SqlErrorExcerpt(WideToAnsi(sqlText_), row, column);
  // The engine's text is part of the format: row and column fill its two placeholders, while the
  // two appended here take the excerpt and the session's text.
  const std::string message =
      FormatMessageText(std::string(text.data()) + ": \r\n%s\r\n%s.",
                        {std::to_string(row), std::to_string(column), excerpt, sessionText.data()});
  throw EQuillSQLError(message, sessionCode, row, column);
}

// ---------------------------------------------------------------------------
// Parameter values

void TQlbQuery::SetParamValues() {
  // Values from an earlier run of the same prepared statement must not remain.
  QlbEng::ClearParams(statement_);
  for (int32_t i = 0; i < params_->Count(); ++i) {
    const TParam& param = *params_->Items(i);
    int32_t length = 0;
    const std::u16string text = ParamText(param, length);
    const TQlbResult result = QlbEng::SetParam(statement_, param.Name(), text, length);
    if (result < 0) {
      // Blob units are raw bytes and not readable text, so the message shows an empty value for
      // them.
      const std::string shown = param.DataType() == ftBlob ? std::string() : WideToAnsi(text);
      RaiseQuillbaseErrorFmt(SessionHandle(), "Cannot set parameter \"%s\" to \"%s\"", {param.Name(), shown},
                             result);
    }
  }
}

void TQlbQuery::TakeMasterValues() {
  TDataSet* master = dataLink_->DataSet();
  if (master == nullptr) return;
  master->FieldDefs().Update();
  for (int32_t i = 0; i < params_->Count(); ++i) {
    TParam& param = *params_->Items(i);
    // A parameter bound by the program keeps its value even when the master has a field of that
    // name.
    if (param.Bound()) continue;
    if (TField* field = master->FindField(param.Name()); field != nullptr) {
      param.AssignField(*field);
      // The mark is taken back so that the next master record can replace the value; a bound
      // parameter would be skipped by the test above.
      param.SetBound(false);
    }
  }
}

void TQlbQuery::RefreshFromMaster() {
  DisableControls();
  try {
    TDataSet* master = dataLink_->DataSet();
    // In dsSetKey the master's buffer holds search values instead of a record, so they must not
    // become parameters.
    if (master != nullptr && master->Active() && master->State() != dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

// ---------------------------------------------------------------------------
// Running

void TQlbQuery::CreateCursorHandle() {
  if (sql_.Count() == 0 || sqlText_.empty()) DatabaseError(kNoSqlText, this);
  ConnectDatabase();
  const bool preparedHere = PrepareForRun();
  int32_t result = 0;
  try {
    // Master values go into params_ first, because SetParamValues sends what it finds there.
    // ExecSQL has no such step.
    if (DataSource() != nullptr) TakeMasterValues();
    SetParamValues();
    result = QlbEng::ExecuteStatement(statement_, RequestLive ? 1 : 0);
    if (result >= 0) {
      // Saved before result is reused for the cursor: with 5 rows and cursor 12, rowsAffected_ is
      // 5 and cursorHandle_ becomes 12.
      rowsAffected_ = result;
      result = QlbEng::GetResultTable(statement_);
    } else {
      rowsAffected_ = -1;
    }
  } catch (...) {
    if (preparedHere) UnprepareStatement();
    throw;
  }
  // The cursor lives on without its statement. Freeing comes before the two error checks, so
  // neither exception leaves a statement behind.
  if (preparedHere) UnprepareStatement();
  if (result < 0) RaiseError("Opening Quillbase query", result);
  // The statement has already run by now: its changes stand, and rowsAffected_ keeps their count.
  if (result == 0) throw ENoResultSet(sql_.GetText());
  cursorHandle_ = static_cast<QlbEng::TQlbHandle>(result);
  navigationState_ = nsBeforeFirst;
}

void TQlbQuery::InternalClose() {
  // An explicit Prepare also ends with the close, so the next Open prepares again.
  if (prepared_) UnprepareStatement();
  TQlbDataSet::InternalClose();
}

void TQlbQuery::ExecSQL() {
  CheckInactive();
  if (sql_.Count() == 0 || sqlText_.empty()) DatabaseError(kNoSqlText, this);
  ConnectDatabase();
  const bool preparedHere = PrepareForRun();
  Database()->RegisterClient(this);
  try {
    SetParamValues();
    const int32_t result = QlbEng::ExecuteStatement(statement_, 0);
    rowsAffected_ = result < 0 ? -1 : result;
    // Raised inside the try block, so a failed run passes through the same clean-up.
    if (result < 0) RaiseError("Executing SQL statement", result);
  } catch (...) {
    // Unprepare, not UnprepareStatement, because the query was also registered as a client above
    // and has to leave the database again.
    if (preparedHere) Unprepare();
    throw;
  }
  if (preparedHere) Unprepare();
}

void TQlbQuery::ForgetDatabase() {
  const std::string name = DatabaseName();
  // The interim name differs from any current name, even an empty one, so both calls are real
  // changes and the first drops the pointer.
  SetDatabaseName(name + "?");
  SetDatabaseName(name);
}

// ---------------------------------------------------------------------------
// Provider support

std::string TQlbQuery::PSGetTableName() {
  std::array<char, 256> name{};
  QlbEng::GetCursorTableName(cursorHandle_, name, false);
  return name.data();
}

int32_t TQlbQuery::PSExecuteStatement(const std::string& sql, const TParams& params) {
  const bool wasActive = Active();
  const TStrings oldSql = sql_;
  TParams oldParams(nullptr);
  for (int32_t i = 0; i < params_->Count(); ++i) oldParams.AddParam()->Assign(*params_->Items(i));
  // Cleared before the new text is set; otherwise an old parameter named P0 would carry its value
  // into the provider statement.
  params_->Clear();
  int32_t rows = 0;
  auto restore = [&] {
    // The order matters: SetSQL closes the query and rebuilds the list from the text, the saved
    // parameters then replace that list, and only then can the query open with its old values.
    SetSQL(oldSql);
    params_->Clear();
    for (int32_t i = 0; i < oldParams.Count(); ++i) params_->AddParam()->Assign(*oldParams.Items(i));
    if (wasActive) Open();
  };
  try {
    SetSQLText(ProviderStatementText(sql, params.Count()));
    // Names follow the order of the question marks, so positions match. With three parameters and
    // two marks, P0 and P1 are set and the third is unused.
    for (int32_t i = 0; i < params.Count() && i < params_->Count(); ++i) {
      TParam& target = *params_->Items(i);
      const TParam& source = *params.Items(i);
      target.SetDataType(source.DataType());
      target.SetParamType(source.ParamType());
      target.SetValue(source.Value());
    }
    ExecSQL();
    // Read before restore, because reopening the query overwrites rowsAffected_.
    rows = rowsAffected_;
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return rows;
}

// ---------------------------------------------------------------------------
// The database's stand-alone SQL

}  // namespace qlb::data
