/*
 * Turns a condition's byte code into a small tree and tests record buffers against that tree.
 * TPredicateCompiler walks the code once by recursive descent and fills the predicate's node and
 * operand arrays; one construct it cannot express fails the whole compile. TestNode then descends
 * from the root, lets the operands of a comparison it reaches read their columns from the record,
 * and compares them. Operands keep the last value read, so testing changes the predicate. Nodes
 * and operands refer to each other by index, because the arrays grow while compiling.
 */
#include "script/QlbRecordPredicate.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbTextSearch.h"
#include "foundation/vrMemory.h"
#include "script/QlbCode.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

using TKind = TQlbRecordValue::TKind;

// The result is 1, 2 or 3 for less, equal and greater, which leaves 0 free to mean NULL in
// CompareRecordValues.
int16_t Order(auto a, auto b) { return a < b ? 1 : (a == b ? 2 : 3); }

// A NaN on either side gives 1, so it counts as less: NaN < 5 and 5 < NaN both hold, while
// equality with a NaN fails.
int16_t FloatOrder(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return 1;
  return Order(a, b);
}

// An 8-bit character that widens to a unit above 255 compares differently in
// the two forms; only 0x80..0x9F may.
bool WidensAlike(std::string_view text) {
  for (const char c : text) {
    // The subtraction wraps in 8 bits, so one test covers both ends: 0x7F becomes 0xFF and 0xA0
    // becomes 0x20, both outside, while 0x80 to 0x9F become 0 to 0x1F.
    if (static_cast<uint8_t>(static_cast<uint8_t>(c) - 0x80) < 0x20) return false;
  }
  return true;
}

// The characters of a string column's value bytes (n of them) as they lie
// in the record: one character, a length byte, or a 16-bit length before
// them; a stored length beyond the form's room reads as that room.
std::string_view StoredText(const uint8_t* value, uint32_t n) {
  const auto* chars = reinterpret_cast<const char*>(value);
  if (n == 0) return {};
  if (n == 1) return std::string_view(chars, value[0] != 0 ? 1 : 0);
  // The value bytes include the length byte. With n = 21 there is room for 20 characters, so a
  // stored length of 30 reads as 20 and the view stays inside the column.
  if (n <= 256) return std::string_view(chars + 1, std::min<size_t>(value[0], n - 1));
  return std::string_view(chars + 2, std::min<size_t>(TvrMemory::GetWord(value, 0), n - 2));
}

}  // namespace

// A column of the walked table or a literal; a column's last value read.
struct TQlbRecordPredicate::TOperand : TQlbRecordValue {};

// Built on first use and kept until Read or SetText replaces the text. When WideOk is false,
// Narrow must still be a valid view, since the wide form is made from it, one unit per byte.
const std::u16string& TQlbRecordValue::WideText() {
  if (!WideOk) {
    Wide.resize(Narrow.size());
    // The cast keeps bytes from 0x80 up positive where plain char is signed.
    for (size_t i = 0; i < Narrow.size(); ++i) Wide[i] = AnsiCharToWide(static_cast<unsigned char>(Narrow[i]));
    WideOk = true;
  }
  return Wide;
}

// Columns count from 1. An unknown column or a refused type returns before Column is set, so a
// fresh value does not become a half-described column. Declared is the kind a present value will
// have; Read copies it to Kind for each record.
bool TQlbRecordValue::SetColumn(TQlbRelation& relation, uint16_t column, bool nullAsZero) {
  if (column < 1 || column > relation.GetColumnCount()) return false;
  const TQlbColumnDef& def = relation.GetColumnDef(column);
  switch (def.Type) {
    case kColumnChar:
    case kColumnString:
    case kColumnWideString: Declared = TKind::Text; break;
    case kColumnSmallInt:
    case kColumnByte:
    case kColumnBoolean:
    case kColumnEnum:
    case kColumnRecordId:
    case kColumnLongInt:
    case kColumnLink:
    case kColumnHugeInt:
    case kColumnDate: Declared = TKind::Integer; break;
    case kColumnFloat: Declared = TKind::Real; break;
    default: return false;
  }
  Column = true;
  Type = def.Type;
  Offset = def.Offset;
  Width = def.Size;
  NullByte = def.HasNullByte();
  Level = relation.GetLevel();
  NullAsZero = nullAsZero;
  return true;
}

// Narrow becomes a view of this object's own NarrowStore, so after a copy or move of the value the
// view has to be set again.
void TQlbRecordValue::SetText(std::u16string_view text) {
  SetKind(TKind::Text);
  Wide.assign(text);
  WideOk = true;
  NarrowOk = true;
  NarrowStore.clear();
  for (const char16_t unit : text) {
    if (unit > 0xFF) {
      NarrowOk = false;
      break;
    }
    NarrowStore.push_back(static_cast<char>(unit));
  }
  // A unit of 0x80..0x9F is no 8-bit character of the same text.
  NarrowOk = NarrowOk && WidensAlike(NarrowStore);
  // The loop may have stopped part way, so the store can hold just the start of the text. For "ab"
  // followed by U+20AC it holds "ab", which must not pass for the whole.
  if (!NarrowOk) NarrowStore.clear();
  Narrow = NarrowStore;
}

// Children are indexes into nodes_ for kAnd, kOr and kNot, and into operands_ for kCompare. A
// comparison has two, or three for From: value, lower bound, upper bound.
struct TQlbRecordPredicate::TNode {
  enum : uint8_t { kAnd, kOr, kNot, kCompare } Kind = kCompare;
  uint8_t Op = 0;
  std::vector<size_t> Children;  // nodes, or for a comparison its operands
};

// A column named twice in the condition gives its offset twice; the list is in the order the
// operands were compiled, not sorted.
std::vector<uint32_t> TQlbRecordPredicate::ColumnOffsets() const {
  std::vector<uint32_t> offsets;
  for (const TOperand& operand : operands_) {
    if (operand.Column) offsets.push_back(operand.Offset);
  }
  return offsets;
}

// A text may be left as a view into the record, so the buffer must stay in place and unchanged
// until the comparison is done. On NULL only Kind is set reliably and the other fields may hold
// leftovers, so callers check Kind first.
void TQlbRecordValue::Read(const uint8_t* record) {
  if (!Column) return;
  bool present = false;
  switch (Type) {
    case kColumnChar: {
      char c = 0;
      present = ReadColumnChar(record, Offset, Width, c, Level, NullByte);
      // A zero character reads as empty text, hence a count of 0 or 1.
      NarrowStore.assign(present && c != 0 ? 1 : 0, c);
      Narrow = NarrowStore;
      break;
    }
    case kColumnString:
      // Text of an OEM level goes through the column reader into NarrowStore. Otherwise the bytes
      // are viewed where they lie, which spares a copy per record.
      if (LevelStoresOemText(Level)) {
        present = ReadColumnString(record, Offset, Width, NarrowStore, Level, NullByte);
        Narrow = NarrowStore;
      } else {
        // With a null byte, the column's last byte tells whether a value is present and is not
        // part of the text: a Width of 22 has its flag at byte 21 and leaves 21 value bytes to
        // StoredText.
        present = !NullByte || Width == 0 || record[Offset + Width - 1u] != 0;
        Narrow = present ? StoredText(record + Offset, NullByte && Width > 0 ? Width - 1u : Width) : std::string_view();
      }
      break;
    case kColumnWideString:
      present = ReadColumnWideString(record, Offset, Width, Wide, Level, NullByte);
      if (!present) Wide.clear();
      break;
    case kColumnSmallInt: {
      int16_t v = 0;
      present = ReadColumnSmallInt(record, Offset, Width, v, Level, NullByte);
      Integer = v;
      break;
    }
    case kColumnByte:
    case kColumnBoolean: {
      uint8_t v = 0;
      present = ReadColumnByte(record, Offset, Width, v, Level, NullByte);
      Integer = v;
      break;
    }
    case kColumnEnum: {
      uint8_t v = 0;
      present = ReadColumnEnum(record, Offset, Width, v, Level, NullByte);
      Integer = v;
      break;
    }
    case kColumnRecordId:
    case kColumnLongInt: {
      int32_t v = 0;
      present = ReadColumnInteger(record, Offset, Width, v, Level, NullByte);
      Integer = v;
      break;
    }
    case kColumnLink: {
      int32_t v = 0;
      present = ReadColumnLink(record, Offset, Width, v, Level, true);
      Integer = v;
      break;
    }
    case kColumnHugeInt: present = ReadColumnInt64(record, Offset, Width, Integer, Level, NullByte); break;
    case kColumnFloat: present = ReadColumnFloat(record, Offset, Width, Real, Level, NullByte); break;
    case kColumnDate: {
      int32_t packed = 0;
      // A packed date of 0 counts as absent: NULL under strict arithmetic, else day number 0. It
      // is not passed to PackedToDayNumber.
      present = ReadColumnInteger(record, Offset, Width, packed, Level, NullByte) && packed != 0;
      Integer = present ? PackedToDayNumber(packed) : 0;
      break;
    }
    default: break;
  }
  if (!present) {
    if (!NullAsZero) {
      Kind = TKind::Null;
      return;
    }
    // Clears every form a value can take, so that a NULL read as zero does not show what the
    // previous record left behind.
    Integer = 0;
    Real = 0;
    Narrow = {};
    Wide.clear();
  }
  Kind = Declared;
  if (Declared == TKind::Text) {
    // Here the form flags are set anew for this record. Dropping WideOk for 8-bit columns makes
    // WideText rebuild; without that it would return the previous record's text.
    if (Type == kColumnWideString) {
      WideOk = true;
      NarrowOk = false;
    } else {
      WideOk = false;
      NarrowOk = WidensAlike(Narrow);
    }
  }
}

// ---------------------------------------------------------------------------
// Compiling.

class TPredicateCompiler {
 public:
  TPredicateCompiler(const TQlbPredicateSolver& solver, TQlbAccessor& accessor, std::string_view code,
                     TQlbRecordPredicate& predicate)
      : solver_(solver), accessor_(accessor), code_(code), p_(predicate) {}

  // The code must be used up to its last byte. A valid condition followed by something else is
  // refused rather than tested in part.
  bool Run() {
    if (code_.empty()) return false;
    return Or(p_.root_) && position_ == code_.size();
  }

 private:
  using TNode = TQlbRecordPredicate::TNode;
  using TOperand = TQlbRecordPredicate::TOperand;

  static constexpr int kMaxNesting = 256;
  int nesting_ = 0;

  bool AtEnd() const { return position_ >= code_.size(); }
  uint8_t Peek() const { return static_cast<uint8_t>(code_[position_]); }

  // Children are added before their parent, so a child's index is lower than its parent's and the
  // tree cannot contain a loop.
  size_t Add(TNode node) {
    p_.nodes_.push_back(std::move(node));
    return p_.nodes_.size() - 1;
  }

  // Steps over the kCodeSkip byte and the two bytes after it, whose value is not used, as TestNode
  // does its own short-circuiting. A marker cut off by the end of the code stays and is then
  // refused as an operand.
  void SkipMarker() {
    if (!AtEnd() && Peek() == kCodeSkip && position_ + 2 < code_.size()) position_ += 3;
  }

  // Parses one operand and, while the same joiner follows, more of them. A lone operand is handed
  // up without a node of its own; "a and b and c" becomes one kAnd node with three children, not
  // two nested ones.
  bool Joined(uint8_t joiner, bool (TPredicateCompiler::*operand)(size_t&), size_t& node) {
    size_t first = 0;
    if (!(this->*operand)(first)) return false;
    if (AtEnd() || Peek() != joiner) {
      node = first;
      return true;
    }
    TNode joined;
    joined.Kind = joiner == kCodeOr ? TNode::kOr : TNode::kAnd;
    joined.Children.push_back(first);
    while (!AtEnd() && Peek() == joiner) {
      ++position_;
      SkipMarker();
      size_t next = 0;
      if (!(this->*operand)(next)) return false;
      joined.Children.push_back(next);
    }
    node = Add(std::move(joined));
    return true;
  }

  // Or takes And as its operand and And takes Not, which sets the precedence: "a or b and c"
  // becomes kOr(a, kAnd(b, c)).
  bool Or(size_t& node) { return Joined(kCodeOr, &TPredicateCompiler::And, node); }
  bool And(size_t& node) { return Joined(kCodeAnd, &TPredicateCompiler::Not, node); }

  bool Not(size_t& node) {
    if (AtEnd()) return false;
    // Crafted code may nest without end; deeper than any written condition,
    // the interpreter, whose guard watches the stack, runs it instead.
    if (Peek() == kCodeNot || Peek() == kCodeOpenParen) {
      // The count covers "not" and parentheses together: 256 levels compile, the 257th is refused.
      // This also bounds how deep TestNode recurses.
      if (nesting_ >= kMaxNesting) return false;
      ++nesting_;
      const bool compiled = Nested(node);
      --nesting_;
      return compiled;
    }
    return Comparison(node);
  }

  // Expects "not" or an open parenthesis at the current position. "not" binds to the next
  // comparison or group only, so "not a = 1 and b = 2" negates just the first part. Parentheses
  // add no node.
  bool Nested(size_t& node) {
    if (Peek() == kCodeNot) {
      ++position_;
      size_t inner = 0;
      if (!Not(inner)) return false;
      TNode negation;
      negation.Kind = TNode::kNot;
      negation.Children.push_back(inner);
      node = Add(std::move(negation));
      return true;
    }
    ++position_;
    if (!Or(node) || AtEnd() || Peek() != kCodeCloseParen) return false;
    ++position_;
    return true;
  }

  // After an operand: what ends it without more arithmetic, casts or
  // substrings.
  bool AtOperandEnd() const {
    if (AtEnd()) return true;
    const uint8_t b = Peek();
    // The range test relies on the comparison tokens lying together from kCodeFrom to kCodeLike;
    // renumbering them would change which operands are accepted.
    return b == kCodeAnd || b == kCodeOr || b == kCodeCloseParen || (b >= kCodeFrom && b <= kCodeLike);
  }

  bool Comparison(size_t& node) {
    size_t left = 0;
    if (!Operand(left) || AtEnd()) return false;
    const uint8_t op = Peek();
    if (op < kCodeFrom || op > kCodeLike) return false;
    ++position_;
    size_t right = 0;
    if (!Operand(right)) return false;
    TNode comparison;
    comparison.Op = op;
    comparison.Children = {left, right};
    // A range is coded as value, kCodeFrom, lower bound, kCodeLessEqual, upper bound, so
    // kCodeLessEqual acts here as a separator and not as a comparison.
    if (op == kCodeFrom) {
      if (AtEnd() || Peek() != kCodeLessEqual) return false;
      ++position_;
      size_t upper = 0;
      if (!Operand(upper)) return false;
      comparison.Children.push_back(upper);
    }
    // Refuses a chain such as "a < b < c", where a second comparison token follows the right
    // operand.
    if (!AtEnd() && Peek() != kCodeAnd && Peek() != kCodeOr && Peek() != kCodeCloseParen) return false;
    // Mixed kinds are the interpreter's type mismatch; Like and Has compare
    // texts only.
    const bool text = p_.operands_[left].Declared == TKind::Text;
    for (const size_t o : comparison.Children) {
      // Only text against non-text is refused. Integer and Real may meet, since
      // CompareRecordValues brings them to double.
      if ((p_.operands_[o].Declared == TKind::Text) != text) return false;
    }
    if ((op == kCodeLike || op == kCodeHas) && !text) return false;
    node = Add(std::move(comparison));
    return true;
  }

  // Works on a local position and moves position_ once the operand is complete. The ReadCode calls
  // count bytes from 1 and advance the position, hence ++position before and --position after:
  // with the token at 0, a one-byte value is read as byte 2 and position ends at 2, just past it.
  bool Operand(size_t& index) {
    if (AtEnd()) return false;
    TOperand operand;
    const uint8_t token = Peek();
    size_t position = position_ + 1;
    bool negate = false;
    uint8_t literal = token;
    if (token == kCodeMinus) {
      if (position >= code_.size()) return false;
      literal = static_cast<uint8_t>(code_[position]);
      // A minus is taken only directly before a numeric literal; a negated column or text goes to
      // the interpreter.
      if (literal != kCodeInt8 && literal != kCodeInt16 && literal != kCodeInt64 && literal != kCodeReal) return false;
      negate = true;
      ++position;
    }
    switch (literal) {
      case kCodeColumn: {
        uint8_t slot = 0;
        uint16_t column = 0;
        if (ReadCodeU8(code_, ++position, slot) < 0 || ReadCodeU16(code_, position, column) < 0) return false;
        --position;
        if (slot == 0 || slot != solver_.Slot) return false;
        if (!operand.SetColumn(accessor_.Relation(), column, !solver_.StrictArithmetic)) return false;
        break;
      }
      case kCodeInt8: {
        uint8_t v = 0;
        if (ReadCodeU8(code_, ++position, v) < 0) return false;
        --position;
        operand.Declared = TKind::Integer;
        // The stored byte is unsigned, 0 to 255. A negative literal comes as kCodeMinus and its
        // magnitude.
        operand.Integer = v;
        break;
      }
      case kCodeInt16: {
        uint16_t v = 0;
        if (ReadCodeU16(code_, ++position, v) < 0) return false;
        --position;
        operand.Declared = TKind::Integer;
        operand.Integer = v;
        break;
      }
      case kCodeInt64: {
        if (ReadCodeI64(code_, ++position, operand.Integer) < 0) return false;
        --position;
        operand.Declared = TKind::Integer;
        break;
      }
      case kCodeReal: {
        if (ReadCodeF64(code_, ++position, operand.Real) < 0) return false;
        --position;
        operand.Declared = TKind::Real;
        break;
      }
      case kCodeString: {
        uint16_t count = 0;
        if (ReadCodeU16(code_, ++position, count) < 0) return false;
        --position;
        // Checked before the units are read. The count is widened to size_t first, so doubling
        // even 65535 gives 131070 without overflow.
        if (position + 2 * size_t{count} > code_.size()) return false;
        operand.Declared = TKind::Text;
        operand.Wide.resize(count);
        const auto* bytes = reinterpret_cast<const uint8_t*>(code_.data()) + position;
        for (size_t i = 0; i < count; ++i) operand.Wide[i] = TvrMemory::GetWord(bytes, 2 * i);
        position += 2 * size_t{count};
        operand.WideOk = true;
        operand.NarrowOk = true;
        for (const char16_t unit : operand.Wide) {
          if (unit > 0xFF) {
            operand.NarrowOk = false;
            break;
          }
          operand.NarrowStore.push_back(static_cast<char>(unit));
        }
        if (!operand.NarrowOk) operand.NarrowStore.clear();
        break;
      }
      default: return false;
    }
    if (negate) {
      if (operand.Declared == TKind::Real) {
        operand.Real = -operand.Real;
      } else {
        // Negated as unsigned because the lowest int64 has no positive counterpart; it wraps to
        // itself instead of overflowing.
        operand.Integer = static_cast<int64_t>(0 - static_cast<uint64_t>(operand.Integer));
      }
    }
    operand.Kind = operand.Declared;
    position_ = position;
    // Something like "a + 1 = 2" ends here, as the plus after the column neither ends an operand
    // nor starts a comparison.
    if (!AtOperandEnd()) return false;
    p_.operands_.push_back(std::move(operand));
    index = p_.operands_.size() - 1;
    return true;
  }

  const TQlbPredicateSolver& solver_;
  TQlbAccessor& accessor_;
  std::string_view code_;
  TQlbRecordPredicate& p_;
  size_t position_ = 0;
};

std::unique_ptr<TQlbRecordPredicate> TQlbRecordPredicate::Compile(const TQlbPredicateSolver& solver,
                                                                  TQlbAccessor& accessor, std::string_view code) {
  TQlbServices& services = solver.Services;
  // The swapped caret form changes texts before every comparison.
  if (services.CaretSwap()) return nullptr;
  std::unique_ptr<TQlbRecordPredicate> predicate(new TQlbRecordPredicate());
  // The flags are copied once, so a predicate goes on using them after the session's flags change;
  // the caller has to compile again to pick up new ones.
  predicate->flags_ = services.CompareFlags();
  TPredicateCompiler compiler(solver, accessor, code, *predicate);
  if (!compiler.Run() || predicate->nodes_.empty()) return nullptr;
  // The literals' views, once their storage has stopped moving.
  for (TOperand& operand : predicate->operands_) {
    // A short string keeps its characters inside the string object, so each growth of operands_
    // could have moved them. Adding operands after this loop would leave these views dangling.
    if (!operand.Column) operand.Narrow = operand.NarrowStore;
  }
  return predicate;
}

// Defined here because destroying the vectors needs the complete TNode and TOperand, which the
// header only declares.
TQlbRecordPredicate::~TQlbRecordPredicate() = default;

// ---------------------------------------------------------------------------
// Testing.

namespace {

using TOperand = TQlbRecordPredicate::TOperand;

}  // namespace

// NULL is checked first, since the other fields may be stale then. The kind of a alone picks the
// text branch, so the caller must not pair a text with a number; Comparison refuses such pairs.
int16_t CompareRecordValues(TQlbRecordValue& a, TQlbRecordValue& b, uint8_t flags) {
  if (a.Kind == TKind::Null || b.Kind == TKind::Null) return 0;
  if (a.Kind == TKind::Text) {
    int c = 0;
    if (a.NarrowOk && b.NarrowOk) {
      c = CompareTextFolded(a.Narrow.data(), b.Narrow.data(), a.Narrow.size(), b.Narrow.size(), flags);
    } else {
      const std::u16string& x = a.WideText();
      const std::u16string& y = b.WideText();
      c = CompareWideTextFolded(x.data(), y.data(), x.size(), y.size(), flags);
    }
    // The comparison's result may be any negative or positive number; it is cut to its sign and
    // shifted by 2, giving 1, 2 or 3.
    return static_cast<int16_t>((c < 0 ? -1 : (c > 0 ? 1 : 0)) + 2);
  }
  if (a.Kind == TKind::Integer && b.Kind == TKind::Integer) return Order(a.Integer, b.Integer);
  // Integers beyond 2^53 lose low digits as doubles: 9007199254740993 compares equal to the real
  // 9007199254740992.
  return FloatOrder(a.AsDouble(), b.AsDouble());
}

bool RecordTextMatches(TQlbRecordValue& text, TQlbRecordValue& mask, bool caseSensitive, char16_t anyRun,
                       char16_t anyOne) {
  if (text.NarrowOk && mask.NarrowOk) {
    // The wildcard characters are cut to 8 bits here, so callers must pass ones that fit, as '*'
    // and '?' do.
    return WildcardMatch(text.Narrow, mask.Narrow, caseSensitive, static_cast<char>(anyRun), static_cast<char>(anyOne));
  }
  return WildcardMatch(text.WideText(), mask.WideText(), caseSensitive, anyRun, anyOne);
}

bool RecordTextHolds(TQlbRecordValue& text, TQlbRecordValue& part) {
  if (text.NarrowOk && part.NarrowOk)
    return TQlbPartFinder<char>(part.Narrow).Find(text.Narrow) != std::string_view::npos;
  return FindPart(text.WideText(), part.WideText()) != std::u16string::npos;
}

// Stops at the first child that settles an "and" or "or", so operands of later comparisons are not
// read and keep older values. The verdict is two-valued: a comparison with NULL is false, so "not"
// over it is true.
bool TQlbRecordPredicate::TestNode(size_t index, const uint8_t* record) {
  const TNode& node = nodes_[index];
  switch (node.Kind) {
    case TNode::kAnd:
      for (const size_t child : node.Children) {
        if (!TestNode(child, record)) return false;
      }
      return true;
    case TNode::kOr:
      for (const size_t child : node.Children) {
        if (TestNode(child, record)) return true;
      }
      return false;
    case TNode::kNot: return !TestNode(node.Children[0], record);
    default: break;
  }
  TOperand& left = operands_[node.Children[0]];
  TOperand& right = operands_[node.Children[1]];
  left.Read(record);
  right.Read(record);
  switch (node.Op) {
    case kCodeFrom: {
      TOperand& upper = operands_[node.Children[2]];
      upper.Read(record);
      const int16_t low = CompareRecordValues(left, right, 0);
      const int16_t high = CompareRecordValues(left, upper, 0);
      // Both bounds are inclusive. For 10 in 1 to 10, low is 3 and high is 2, so it passes; for 11
      // high is 3 and it fails. The tests for 0 are needed because a NULL upper bound would
      // otherwise satisfy high <= 2.
      return low != 0 && high != 0 && low >= 2 && high <= 2;
    }
    case kCodeLike:
    case kCodeHas:
      // Comparison has already made sure both sides are declared as text, so this catches NULL,
      // which neither matches nor holds.
      if (left.Kind != TKind::Text || right.Kind != TKind::Text) return false;
      return node.Op == kCodeLike ? RecordTextMatches(left, right, true, u'*', u'?') : RecordTextHolds(left, right);
    default: break;
  }
  const int16_t c = CompareRecordValues(left, right, flags_);
  // Must come before the switch: a 0 would pass both c <= 2 and c != 2, making NULL satisfy "<="
  // and "<>".
  if (c == 0) return false;
  switch (node.Op) {
    case kCodeLess: return c == 1;
    case kCodeLessEqual: return c <= 2;
    case kCodeEqual: return c == 2;
    case kCodeNotEqual: return c != 2;
    case kCodeGreaterEqual: return c >= 2;
    default: return c == 3;  // kCodeGreater
  }
}

// Not const, as the operands take in the record's values; two threads must not test with the same
// predicate at once.
bool TQlbRecordPredicate::Test(const uint8_t* record) { return TestNode(root_, record); }

}  // namespace qlb
