// The differential query tester: random small tables and random SELECT
// statements over the ground the dialect shares with SQLite, each run by the
// engine's statement and by SQLite, the rows compared as multisets (in order
// under ORDER BY, rows with equal keys as multisets). Where the dialect
// spells a thing differently (LIKE's letter case, "/" on integers, ANY and
// ALL), the generator writes each side's own text; the comparison takes the
// rows as they come. No gtest here: the fuzz target links it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbVariant.h"

namespace qlb {
class TQlbLocalSession;
}

namespace qlb::sqldiff {

// Where the random choices come from: a seeded generator for the fixed run,
// the fuzzer's bytes for the open-ended one.
class Chooser {
 public:
  virtual ~Chooser() = default;
  // A number in [0, n); n > 0.
  virtual uint32_t Below(uint32_t n) = 0;
  bool Percent(uint32_t chance) { return Below(100) < chance; }
};

class SeededChooser : public Chooser {
 public:
  explicit SeededChooser(uint64_t seed) : state_(seed) {}
  uint32_t Below(uint32_t n) override;

 private:
  uint64_t state_;
};

// Past the end of the bytes every choice is 0: the first, smallest one.
class BytesChooser : public Chooser {
 public:
  BytesChooser(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t Below(uint32_t n) override;
  bool Exhausted() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Division is by constants other than 0 either way.

enum class Kind { kInteger, kReal, kText };

struct DiffColumn {
  std::string Name;
  Kind Type;
};

struct DiffTable {
  std::string Name;
  std::vector<DiffColumn> Columns;
  std::vector<std::vector<std::string>> Rows;  // value texts, "NULL" for none
};

struct DiffQuery {
  std::string Engine;  // the dialect's text
  std::string Sqlite;  // the same question in SQLite's words
  std::vector<size_t> OrderKeys;  // the select positions (0-based) ORDER BY sorts on; empty: no order
};

// Three tables of 0 to 7 rows with NULLs, duplicates, integers, reals and texts.
std::vector<DiffTable> MakeTables(Chooser& chooser);

// The script of a table for a conformance record ("load" lines).
std::string LoadRecord(const DiffTable& table);

// A value as both sides' rows show it: reals with 12 significant digits and
// no "-0", NULL for none.
std::string RealText(double value);
std::string EngineValueText(const TQlbVariant& value);

class QueryGenerator {
 public:
  QueryGenerator(const std::vector<DiffTable>& tables, Chooser& chooser);
  ~QueryGenerator();
  DiffQuery Next();
  // A search condition over the table's columns, named bare: a cursor
  // filter's text (Engine) and SQLite's WHERE (Sqlite).
  DiffQuery NextFilter(const DiffTable& table);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Both sides over the same tables: the engine in a session of its own on a
// directory database in `folder`, SQLite in memory.
class DiffRunner {
 public:
  DiffRunner(const std::string& folder, const std::vector<DiffTable>& tables);
  ~DiffRunner();
  DiffRunner(const DiffRunner&) = delete;
  DiffRunner& operator=(const DiffRunner&) = delete;

  // Empty when both sides give the same rows, else a report of the
  // difference (both statements and both answers).
  std::string Compare(const DiffQuery& query);
  // The engine's session that holds the tables.
  TQlbLocalSession& Session();
  // Every row of the engine's answer ("error N" or "exception: ..." when it fails).
  std::vector<std::string> EngineRows(const std::string& sql);
  // Every row of SQLite's answer ("error: ..." when it fails).
  std::vector<std::string> SqliteRows(const std::string& sql);
  // A load failure on either side; empty when both have the tables.
  const std::string& SetupError() const { return setupError_; }

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::string setupError_;
};

// ---------------------------------------------------------------------------
// The typed run (SqlDiff_typed.cpp): two tables with a column of every
// integer width, FLOAT and VARCHAR, one- and two-column indexes, values at
// and beyond each type's limits, NULLs and duplicates; single queries and
// prepared statements run three times with new parameters, with a change
// (INSERT, UPDATE of an indexed column, DELETE, CREATE or DROP INDEX) by
// this session, a second session or a second process between the runs.
// How SQLite models the engine's types: BYTE, SMALLINT, INTEGER and BIGINT
// are INTEGER columns whose CHECK constraints hold the engine's ranges (the
// lowest value of the signed types stands for empty there and is refused),
// so that a store beyond a range fails on both sides; changes address one
// row, so that a refused one leaves both tables as they were. Comparisons
// carry no such limit: a constant or parameter beyond a column's range
// compares as the number it is. Integer arithmetic beyond 64 bits fails on
// the engine; SQLite's REAL or "integer overflow" counts as failing too. A
// whole-number SUM fails on the engine only when the sum itself leaves 64
// bits; where SQLite's running sum overflowed on the way but the exact sum
// of its rows fits, that exact sum is the oracle's answer.
// The engine refuses CREATE and DROP INDEX on a table another session or
// process holds open ("locked"); such a refusal is not run on SQLite.

// What a disagreement is about, as its report tells: every disagreement
// fails the run.
enum class Family { kNone, kOutsideRange, kOverflow };
const char* FamilyName(Family family);

struct TypedOptions {
  // Changes by a forked process too (fork before anything is opened).
  bool SecondProcess = true;
};

struct TypedFinding {
  Family Kind = Family::kNone;
  std::string Report;
};

// One round of `steps` queries or prepared statements on a new directory
// database in `folder`; each disagreement found. The queries compared are
// added to *queries when given. A round ends at a change the two sides do
// not both make or both refuse: their tables differ from there on.
std::vector<TypedFinding> RunTypedRound(const std::string& folder, Chooser& chooser, int steps,
                                        const TypedOptions& options, size_t* queries = nullptr);

}  // namespace qlb::sqldiff
