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
class TQlbServices;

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
