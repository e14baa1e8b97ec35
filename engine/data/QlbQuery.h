// The query component: an engine dataset whose cursor is the result of an SQL
// statement run through the engine API's statement entries. It keeps the SQL
// text and its parameters, prepares the statement, passes the parameter
// values as texts, runs statements without a result (ExecSQL), takes
// parameter values from a master data source and reports syntax errors with
// their row, column and the offending line. The database component runs its
// stand-alone SQL through a temporary query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/QlbEng.h"
#include "data/DataSetBase_links.h"
#include "data/DataSetBase_params.h"
#include "data/QlbDataSet.h"

namespace qlb::data {

class TQlbQuery;

// An SQL text the engine could not parse or prepare: the engine result -59,
// with the row and column (1-based) the parser stopped at.
class EQuillSQLError : public EQuillbaseError {
 public:
  EQuillSQLError(const std::string& message, int16_t sessionErrorCode, int32_t row, int32_t column);
  int32_t Row() const { return row_; }
  int32_t Column() const { return column_; }

 private:
  int32_t row_;
  int32_t column_;
};

// A statement without a result set was opened as a dataset; the message is
// the statement's text.
class ENoResultSet : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// The query's link to its master: a master that opens, scrolls or changes
// its record reopens the query with the master's values.
class TQueryDataLink : public TDetailDataLink {
 public:
  explicit TQueryDataLink(TQlbQuery& query) : query_(query) {}

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override;
  TDataSet* GetDetailDataSet() const override;

 private:
  TQlbQuery& query_;
};

class TQlbQuery : public TQlbDataSet {
 public:
  explicit TQlbQuery(TComponent* owner);
  // Closes and unprepares.
  ~TQlbQuery() override;

  // The master data source that parameter values come from.
  TDataSource* DataSource() const;
  // Raises when the source is linked to this query.
  void SetDataSource(TDataSource* value);
  TDataSource* GetDataSource() const override { return DataSource(); }
  bool Local() const { return true; }
  bool RequestLive = true;
  // Stored only.
  bool UniDirectional = false;
  // Parameters are made from the SQL text when it changes.
  bool ParamCheck = true;
  TParams& Params() { return *params_; }
  const TParams& Params() const { return *params_; }
  // Copies the values of the parameters with the same names.
  void SetParams(const TParams& value);
  TParam* ParamByName(std::string_view name) const { return params_->ParamByName(name); }
  bool Prepared() const { return prepared_; }
  // The rows the last execution reported; -1 after a failed one.
  int32_t RowsAffected() const { return rowsAffected_; }
  const TStrings& SQL() const { return sql_; }
  // A different text closes and unprepares the query and takes the new
  // lines; equally named parameters keep their values.
  void SetSQL(const TStrings& value);
  void SetSQLText(std::string_view text);
  // The SQL with each parameter as "?", as the parameter parser gives it.
  const std::string& ParsedText() const { return parsedText_; }
  QlbEng::TQlbHandle StatementHandle() const { return statement_; }

  // The query stays a client of its database while it holds the statement.
  void Prepare();
  // No statement afterwards; a closed query leaves its database.
  void Unprepare();
  // Runs a statement that gives no result set; the query must be closed.
  void ExecSQL();
  virtual void CloseAndUnprepare();
  // Closing a closed query unprepares it, as its database does on disconnecting.
  void SetActive(bool value) override;

  // ----- provider support
  // The table of the result cursor, at most 255 characters.
  std::string PSGetTableName();
  // Runs the text with each "?" outside quoted literals standing for the next
  // parameter (P0, P1, ...); the rows it changed. The query's own text,
  // parameters and active state come back afterwards.
  int32_t PSExecuteStatement(const std::string& sql, const TParams& params);

 protected:
  void CreateCursorHandle() override;
  void InternalClose() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TQueryDataLink;

  // The lines changed: new parameters, carried values, the statement text.
  void SQLChanged();
  // Each parameter's value to the statement.
  void SetParamValues();
  // Unbound parameters take the master's equally named field values.
  void TakeMasterValues();
  // Closes and reopens with the master's values when the master is browsed.
  void RefreshFromMaster();
  [[noreturn]] void RaiseSqlError();
  // The steps of Prepare and Unprepare without the database's client list.
  void PrepareStatement();
  void UnprepareStatement();
  // Prepares when not prepared; true when this call prepared.
  bool PrepareForRun();
  // Leaves the database's client list and forgets the database.
  void ReleaseDatabase();
  // Drops the database pointer as a name change does; the name stays.
  void ForgetDatabase();

  TStrings sql_;
  std::u16string sqlText_;
  std::string parsedText_;
  std::unique_ptr<TParams> params_;
  std::unique_ptr<TQueryDataLink> dataLink_;
  QlbEng::TQlbHandle statement_ = 0;
  bool prepared_ = false;
  int32_t rowsAffected_ = 0;
};

// The "?" of a provider statement as ":P0", ":P1", ... in order; "?" inside
// '...' or "..." stays. The count of parameters named is at most count.
std::string ProviderStatementText(std::string_view sql, int32_t count);

// A parameter value in the text form the statement entries read, and its
// length (-1 for null). Raises "Unknown SQL parameter type." for a type that
// has no such form.
std::u16string ParamText(const TParam& param, int32_t& length);

// The part of the SQL text from the start of the row up to and including the
// column (rows end at a line feed; both count from 1).
std::string SqlErrorExcerpt(std::string_view sql, int32_t row, int32_t column);

}  // namespace qlb::data
