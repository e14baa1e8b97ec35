// A condition over one table's record compiled to a direct test of the record
// buffer, for the record walks that test every record with the same code
// (CountRecs and its kin, the cursor's filter scan). It takes "and", "or",
// "not", parentheses and comparisons (<, <=, =, <>, >=, >, From..upto, Like,
// Has) between columns of the walked table and literals; literals are read
// once, text columns are compared in their 8-bit form unless a character
// widens beyond 255, and no value record is built per record. Anything else
// (functions, variables, other tables, type mismatches, errors the
// interpreter would raise) makes Compile give nothing and the caller runs the
// interpreter. Its verdict is the interpreter's full evaluation of the same
// code under the session's comparison flags and arithmetic mode at compile
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tables/QlbColumns.h"

namespace qlb {

class TQlbAccessor;
class TQlbRelation;
class TQlbServices;

// A column of a record buffer or a literal, read in the column's own form:
// whole numbers (dates as day numbers), reals, or text, kept 8-bit where
// that compares as the wide form. No value record is built per read.
struct TQlbRecordValue {
  enum class TKind : uint8_t { Null, Integer, Real, Text };

  // Reads the relation's column from now on; false for a type it does not
  // read (times, stamps, GUIDs, memos, blobs, link parts).
  bool SetColumn(TQlbRelation& relation, uint16_t column, bool nullAsZero);
  // Whole numbers and reals: their stored form read here gives the value the
  // relation's column reader gives, so it may stand in for that reader.
  static bool ReadsAsTheColumn(TQlbColumnType type) {
    switch (type) {
      case kColumnSmallInt: case kColumnByte: case kColumnLongInt: case kColumnHugeInt: case kColumnFloat:
        return true;
      default:
        return false;
    }
  }
  // A literal text: the 8-bit form kept when it compares as the wide one.
  void SetText(std::u16string_view text);
  // A literal's or a computed value's kind from now on.
  void SetKind(TKind kind) { Declared = Kind = kind; }

  bool Column = false;
  TQlbColumnType Type = 0;
  uint32_t Offset = 0;
  uint16_t Width = 0;
  bool NullByte = false;
  int32_t Level = 0;
  // Without strict arithmetic a NULL column reads as its type's zero.
  bool NullAsZero = false;
  TKind Declared = TKind::Null;

  TKind Kind = TKind::Null;
  int64_t Integer = 0;
  double Real = 0;
  // Narrow holds the text when NarrowOk, Wide when WideOk; a narrow form
  // compares exactly as the wide one. A string column's Narrow is a view of
  // the record's bytes; a literal's a view of NarrowStore.
  std::string_view Narrow;
  std::string NarrowStore;
  std::u16string Wide;
  bool NarrowOk = false;
  bool WideOk = false;

  // A column's value in the record; a literal stays as it is.
  void Read(const uint8_t* record);
  const std::u16string& WideText();
  double AsDouble() const { return Kind == TKind::Real ? Real : static_cast<double>(Integer); }
};

// The interpreter's CompareVariants on two values of one kind under the text
// comparison flags: 0 when one is NULL, else 1 (less), 2 (equal) or 3.
int16_t CompareRecordValues(TQlbRecordValue& a, TQlbRecordValue& b, uint8_t flags);
// Wildcard match of two texts, 8-bit where both forms allow it.
bool RecordTextMatches(TQlbRecordValue& text, TQlbRecordValue& mask, bool caseSensitive, char16_t anyRun,
                       char16_t anyOne);
// Whether the text holds the other.
bool RecordTextHolds(TQlbRecordValue& text, TQlbRecordValue& part);

// What the predicate takes of the interpreter that would otherwise run the
// code.
struct TQlbPredicateSolver {
  TQlbServices& Services;
  bool StrictArithmetic = false;
  // The slot whose column references read the walked accessor; 0 when no
  // slot does (every column reference then falls back).
  uint16_t Slot = 0;
};

class TQlbRecordPredicate {
 public:
  // Null when the code holds anything the predicate does not express.
  static std::unique_ptr<TQlbRecordPredicate> Compile(const TQlbPredicateSolver& solver, TQlbAccessor& accessor,
                                                      std::string_view code);

  // The verdict on a record buffer of the accessor's relation.
  bool Test(const uint8_t* record);
  // The columns it reads, as their record offsets: a buffer that holds those
  // columns' bytes gets the verdict of the whole record.
  std::vector<uint32_t> ColumnOffsets() const;

  ~TQlbRecordPredicate();
  TQlbRecordPredicate(const TQlbRecordPredicate&) = delete;
  TQlbRecordPredicate& operator=(const TQlbRecordPredicate&) = delete;

  struct TOperand;
  struct TNode;

 private:
  TQlbRecordPredicate() = default;
  bool TestNode(size_t node, const uint8_t* record);

  std::vector<TNode> nodes_;
  std::vector<TOperand> operands_;
  size_t root_ = 0;
  uint8_t flags_ = 0;
  friend class TPredicateCompiler;
};

}  // namespace qlb
