// Every column type in every file level through the relation's value paths
// and the column codecs behind them: GetColumnValue and SetColumnValue in
// each value kind, the text forms and the comparison of stored values. Each cell's results are written out as a
// transcript and held against the digest recorded here, so a change in any
// cell of the type-by-kind matrix shows as the cell that changed.
//
// After a deliberate change of a cell, run the test with
// QLB_PRINT_CODEC_DIGESTS=1 to print the new table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tables/QlbColumnCodecs.h"
#include "tables/QlbRelation.h"
#include "tables/RelationTestSupport.h"

namespace qlb {
namespace column_codecs_test {

using testing::ColumnShape;
using testing::MemoryRelation;
using testing::RelationSession;

// One column of a cell. A forced type or width turns the factory's column
// into one the factory does not make (LinkPart, the unstorable codes, an
// unknown code, a Time of 100-ns ticks).
struct CellShape {
  // Half of the key, with the level, under which the recorded digests are found, so it must be
  // unique among the shapes and match the recorded row exactly.
  const char* Label;
  ColumnShape Column;
  // -1 keeps the type the factory gave the column; any value from 0 up replaces it in
  // CellRelation::Open.
  int32_t ForceType = -1;
  // Width of the value alone, without the null byte, which Open adds where the column has one.
  int32_t ForceValueBytes = -1;
};

// The vector is a function static that is never changed, so the references and pointers that the
// tests keep into it stay valid. Order matters too: the codec table test uses the first shape of
// each type, for instance String20? for kColumnString.
const std::vector<CellShape>& Shapes() {
  static const std::vector<CellShape> shapes = {
      {"Char?", {"C", kColumnChar, 1, true}},
      {"Char", {"C", kColumnChar, 1, false}},
      {"String20?", {"S", kColumnString, 20, true}},
      {"String20", {"S", kColumnString, 20, false}},
      {"String1?", {"S", kColumnString, 1, true}},
      {"String300?", {"S", kColumnString, 300, true}},
      {"SmallInt?", {"SI", kColumnSmallInt, 0, true}},
      {"SmallInt", {"SI", kColumnSmallInt, 0, false}},
      {"Float2?", {"F", kColumnFloat, 2, true}},
      {"Float2", {"F", kColumnFloat, 2, false}},
      {"Float0?", {"F", kColumnFloat, 0, true}},
      {"Byte?", {"B", kColumnByte, 0, true}},
      {"Byte", {"B", kColumnByte, 0, false}},
      {"Boolean?", {"Bo", kColumnBoolean, 0, true}},
      {"Boolean", {"Bo", kColumnBoolean, 0, false}},
      {"Date?", {"D", kColumnDate, 0, true}},
      {"Date", {"D", kColumnDate, 0, false}},
      {"Memo?", {"M", kColumnMemo, 0, true}},
      {"Enum?", {"E", kColumnEnum, 0, true, {"Red", "Green", "Blue"}}},
      {"Enum", {"E", kColumnEnum, 0, false, {"Red", "Green", "Blue"}}},
      {"RecordId", {"Id", kColumnRecordId}},
      {"Link?", {"L", kColumnLink, 0, true}},
      {"Link", {"L", kColumnLink, 0, false}},
      {"Blob?", {"Bl", kColumnBlob, 0, true}},
      {"Relation?", {"R", kColumnRelation, 0, true}},
      {"Time4?", {"T", kColumnTime, 4, true}},
      {"Time4", {"T", kColumnTime, 4, false}},
      {"Time2?", {"T", kColumnTime, 2, true}},
      {"Time8?", {"T", kColumnTime, 4, true}, -1, 8},
      {"LongInt?", {"LI", kColumnLongInt, 0, true}},
      {"LongInt", {"LI", kColumnLongInt, 0, false}},
      {"TimeStamp?", {"TS", kColumnTimeStamp, 0, true}},
      {"TimeStamp", {"TS", kColumnTimeStamp, 0, false}},
      {"Wide10?", {"W", kColumnWideString, 10, true}},
      {"Wide10", {"W", kColumnWideString, 10, false}},
      {"WideMemo?", {"WM", kColumnWideMemo, 0, true}},
      {"HugeInt?", {"H", kColumnHugeInt, 0, true}},
      {"HugeInt", {"H", kColumnHugeInt, 0, false}},
      {"Guid?", {"G", kColumnGuid, 0, true}},
      {"Guid", {"G", kColumnGuid, 0, false}},
      {"LinkPart?", {"LP", kColumnLongInt, 0, true}, kColumnLinkPart},
      {"LinkPart", {"LP", kColumnLongInt, 0, false}, kColumnLinkPart},
      {"Direct", {"X", kColumnLongInt, 0, false}, kColumnDirect},
      {"HLine", {"X", kColumnLongInt, 0, false}, kColumnHLine},
      {"Unknown22", {"X", kColumnLongInt, 0, false}, 22},
  };
  return shapes;
}

// Each shape is run once per level, so a level added here needs recorded digests for every shape.
constexpr int16_t kLevels[] = {1, 2, 3, 4, 5};
constexpr TQlbValueKind kLastKind = 7;  // one past kValueInt64: refused by every type

// ---------------------------------------------------------------------------
// Sources of every kind

std::vector<std::vector<uint8_t>> NativeSources() {
  std::vector<std::vector<uint8_t>> sources;
  sources.push_back(std::vector<uint8_t>(16, 0));
  sources.push_back({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  sources.push_back(std::vector<uint8_t>(16, 0xFF));
  sources.push_back({0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // A count of 3 followed by three letters, the same layout that TextSource builds for counted
  // text.
  sources.push_back({3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The wide counterpart: a 16-bit count of 3, then three little-endian units, the middle one
  // 0x0160, which does not fit in a single byte.
  sources.push_back({3, 0, 'a', 0, 0x60, 0x01, 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0});
  std::vector<uint8_t> counting(16);
  // Bytes 1 to 16 all differ, so swapped, shifted or dropped bytes change the transcript.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i + 1);
  sources.push_back(counting);
  sources.push_back({0x1F, 0xCB, 0x3E, 0x01, 0x80, 0xEE, 0x36, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
  sources.push_back({0x0F, 0xE3, 0x2F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return sources;
}

// Values on both sides of the integer widths, such as 255 and 256 or 32767 and 32768, show where a
// narrower column refuses or cuts a value. Transcripts name sources by position, so inserting or
// reordering entries changes the digests.
constexpr int32_t kInt32Sources[] = {0,     1,      -1,         2,          15,        255,      256,
                                     32767, 32768,  -32769,     70000,      86400000,  INT32_MAX, INT32_MIN};

const double kDoubleSources[] = {0.0,   1.0,      1.5,         2.5,     -2.5,   0.75,   255.4,
                                 255.6, 36526.75, -1.0,        1e10,    1e300,  -1e300, 2147483647.5,
                                 9.3e18, 1e-7,    std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity()};

// 2 to the power 40 has all of its low 32 bits zero, so a value cut to 32 bits would show as 0.
constexpr int64_t kInt64Sources[] = {0, 1, -1, INT64_MAX, INT64_MIN, int64_t{1} << 40};

// Every text is tried on every type, so most are meant for some other column. The longest has 39
// characters, more than the 20 and 10 of the sized string shapes; "-2147483649" is one below
// INT32_MIN. In the accented entry the spaces also end the hex escapes, which would otherwise
// swallow any hex digits that follow.
const char* const kTextSources[] = {"",
                                    "1",
                                    "-5",
                                    "255",
                                    "256",
                                    "70000",
                                    "$FF",
                                    "0x7FFFFFFF",
                                    "-2147483649",
                                    "9223372036854775807",
                                    "3.75",
                                    "-0.5",
                                    "1e3",
                                    " 12",
                                    "abc",
                                    "True",
                                    "true",
                                    "Ja",
                                    "False",
                                    "Red",
                                    "Blue",
                                    "Purple",
                                    "12/31/1999",
                                    "1.1.2000",
                                    "10:00",
                                    "23:59:59.999",
                                    "12/31/1999 13:45",
                                    "1.1.2000_10:00",
                                    "{01234567-89AB-CDEF-0123-456789ABCDEF}",
                                    "01234567-89ab-cdef-0123-456789abcdef",
                                    "\xC4 \xF6 \xDF",
                                    "a text of forty characters, or close to",
                                    "\x01",
                                    "\x0F",
                                    "\xFF"};

// The source bytes of one text in one text kind.
std::vector<uint8_t> TextSource(TQlbValueKind kind, const std::string& text) {
  std::vector<uint8_t> bytes;
  if (kind == kValueCountedText) {
    // The count is a single byte, so a text may have at most 255 characters here.
    bytes.push_back(static_cast<uint8_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
  } else if (kind == kValueWideText) {
    for (const char c : text) {
      // The cast to unsigned char matters where plain char is signed: 0xC4 would otherwise arrive
      // as a negative number.
      const char16_t unit = AnsiCharToWide(static_cast<unsigned char>(c));
      // Low byte first, then high byte: 0x0160 becomes 60 01.
      bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
      bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    // Two zero bytes, since the terminator of a wide text is a whole 16-bit unit.
    bytes.push_back(0);
    bytes.push_back(0);
  } else {
    bytes.assign(text.begin(), text.end());
    bytes.push_back(0);
  }
  // Padded to at least 16 bytes, the size of the sources of the other kinds; longer texts keep
  // their length.
  bytes.resize(std::max<size_t>(bytes.size(), 16), 0);
  return bytes;
}

std::vector<std::vector<uint8_t>> SourcesOfKind(TQlbValueKind kind) {
  std::vector<std::vector<uint8_t>> sources;
  // Copies the value's bytes to the front of a zeroed 16-byte source, so n must not exceed 16.
  auto add = [&](const void* p, size_t n) {
    std::vector<uint8_t> bytes(16, 0);
    std::memcpy(bytes.data(), p, n);
    sources.push_back(bytes);
  };
  switch (kind) {
    case kValueNative:
      return NativeSources();
    case kValueInt32:
      for (const int32_t v : kInt32Sources) add(&v, sizeof v);
      break;
    case kValueDouble:
      for (const double v : kDoubleSources) add(&v, sizeof v);
      break;
    case kValueText:
    case kValueCountedText:
    case kValueWideText:
      for (const char* text : kTextSources) sources.push_back(TextSource(kind, text));
      break;
    case kValueInt64:
      for (const int64_t v : kInt64Sources) add(&v, sizeof v);
      break;
    default:
      // Kinds without sources of their own, such as kLastKind, still get one, so that their
      // refusal of a non-null value is recorded as well.
      sources.push_back(std::vector<uint8_t>(16, 1));
      break;
  }
  return sources;
}

// ---------------------------------------------------------------------------
// Transcripts

std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string HexText(std::string_view text) { return Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

std::string HexWide(std::u16string_view text) {
  std::string out;
  for (const char16_t c : text) {
    // Four digits per unit and the terminator fit in 8 bytes. The fixed width keeps neighbouring
    // units apart: 0x0160 is written as 0160.
    char unit[8];
    std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication, and the product wraps modulo 2
// to the power 64. The recorded digests depend on these constants and on this order, so changing
// either invalidates the whole table.
uint64_t Fnv1a(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and the
    // digest would differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// A relation of one column, shaped as the cell asks.
class CellRelation : public MemoryRelation {
 public:
  // Keeps only a reference to the shape, which therefore has to outlive the relation; the callers
  // pass elements of the static list.
  CellRelation(TQlbServices* services, int16_t level, const CellShape& shape)
      : MemoryRelation(services, "Cell", level, {shape.Column}), shape_(shape) {}
  // The base class opens first, because the definition it leaves behind is what gets altered here.
  // The record buffer is then allocated again, since a forced width changes the size of the
  // record.
  TQlbResult Open(uint16_t openMode) override {
    const TQlbResult r = MemoryRelation::Open(openMode);
    TQlbColumnDef& def = GetColumnDef(1);
    if (shape_.ForceType >= 0) def.Type = static_cast<TQlbColumnType>(shape_.ForceType);
    if (shape_.ForceValueBytes >= 0) {
      // For Time8? this gives 8 value bytes plus 1 when the column has a null byte, so 9.
      def.Size = static_cast<uint16_t>(shape_.ForceValueBytes + (def.HasNullByte() ? 1 : 0));
    }
    AllocateRecordBuffer();
    return r;
  }

 private:
  const CellShape& shape_;
};

// The values index the transcripts, the names and the digest columns of the recorded table alike.
// Reordering them would compare digests of different operations; kOpCount has to stay last.
enum CellOp { kOpSet, kOpGet, kOpText, kOpFromText, kOpCompare, kOpCount };
constexpr const char* kOpNames[kOpCount] = {"set", "get", "text", "from text", "compare"};

// The transcripts of one cell, one per operation.
struct CellTranscript {
  std::string Ops[kOpCount];
};

// Record bytes that a write leaves alone stay ab in the hex dump, which tells them apart from
// bytes set to zero.
constexpr uint8_t kFill = 0xAB;

// Runs one column shape at one level through all operations and returns their transcripts. The set
// pass has to come first: it collects the stored states that the get, text and compare passes then
// read.
CellTranscript RunCell(int16_t level, const CellShape& shape) {
  RelationSession session;
  CellRelation relation(&session.Services, level, shape);
  relation.Open(0x0F);
  const TQlbColumnDef& def = relation.GetColumnDef(1);
  const size_t width = def.Size;
  const size_t recordSize = static_cast<size_t>(relation.GetRecordSize()) + 1;
  // The 32 bytes past the record are dumped by the set pass, so a write beyond the record's end
  // shows there as something other than ab.
  std::vector<uint8_t> record(recordSize + 32);
  CellTranscript out;
  char line[160];
  std::snprintf(line, sizeof line, "type %u size %u flags %u\n", def.Type, def.Size, def.Flags);
  // Every transcript starts with the column's type, size and flags, so a change in the definition
  // alone changes all digests of the cell.
  for (std::string& op : out.Ops) op = line;

  // The stored states every later operation reads: zero, the fill, and what
  // each successful write left.
  std::vector<std::vector<uint8_t>> states;
  // Drops duplicates while the vector keeps the order of first appearance, so the state numbers in
  // the transcripts are the same in every run.
  std::set<std::vector<uint8_t>> seen;
  auto keepState = [&](const uint8_t* column) {
    std::vector<uint8_t> state(column, column + width);
    if (seen.insert(state).second) states.push_back(state);
  };
  std::vector<uint8_t> zero(width, 0), filled(width, kFill);
  // These go in before any write, so s0 is the zero state and s1 the filled one.
  keepState(zero.data());
  keepState(filled.data());

  // SetColumnValue: every kind, every source, then NULL in every kind.
  // A native source is read as far as its own count says (up to 65,535
  // UTF-16 units), so each source lies at the start of zeros that reach that far.
  std::string& set = out.Ops[kOpSet];
  // A 2-byte count of 65,535 followed by that many 2-byte units takes 131,072 bytes; the buffer
  // holds 131,074. The all-0xFF native source has exactly that count when it is read as 16 bits.
  std::vector<uint8_t> source(2 + 2 * 65536, 0);
  for (TQlbValueKind kind = 0; kind <= kLastKind; ++kind) {
    const auto sources = SourcesOfKind(kind);
    // Runs one step past the last source; that extra step is the NULL write.
    for (size_t i = 0; i <= sources.size(); ++i) {
      const bool isNull = i == sources.size();
      // Clearing 256 bytes is enough to remove the previous source: the longest one is 39 wide
      // characters plus the terminator, 80 bytes. The rest of the buffer is never written.
      std::fill_n(source.begin(), 256, 0);
      if (!isNull) std::copy(sources[i].begin(), sources[i].end(), source.begin());
      std::fill(record.begin(), record.end(), kFill);
      const TQlbResult r = relation.SetColumnValue(record.data(), 1, kind, source.data(), isNull);
      // The record is dumped whatever the result, so bytes changed by a refused write show up too.
      set += "k" + std::to_string(kind) + (isNull ? " null" : " #" + std::to_string(i)) + " -> " +
             std::to_string(r) + " " + Hex(record.data(), recordSize + 32) + "\n";
      // The one column lies at the start of the record, so the first bytes are its stored form.
      // Results of refused writes are not used as states.
      if (r == 0) keepState(record.data());
    }
  }

  // GetColumnValue: every state in every kind, with a roomy and two tight
  // destinations.
  std::string& get = out.Ops[kOpGet];
  for (size_t s = 0; s < states.size(); ++s) {
    std::fill(record.begin(), record.end(), 0);
    std::copy(states[s].begin(), states[s].end(), record.begin());
    for (TQlbValueKind kind = 0; kind <= kLastKind; ++kind) {
      // The buffer has 700 bytes whichever size is passed, so output that goes beyond the stated
      // size still lands in it and is recorded.
      for (const int32_t size : {64, 3, 1}) {
        uint8_t buffer[700];
        std::memset(buffer, 0xCD, sizeof buffer);
        // Starts as true, so a call that leaves the flag alone is recorded as p.
        bool present = true;
        const TQlbResult r = relation.GetColumnValue(record.data(), 1, kind, buffer, size, present);
        // Trims the untouched 0xCD tail, leaving the output up to the last byte that differs from
        // that filler.
        size_t used = sizeof buffer;
        while (used > 0 && buffer[used - 1] == 0xCD) --used;
        get += "s" + std::to_string(s) + " k" + std::to_string(kind) + " z" + std::to_string(size) + " -> " +
               std::to_string(r) + (present ? " p " : " n ") + Hex(buffer, used) + "\n";
      }
    }
  }

  // The text forms of every state.
  std::string& text = out.Ops[kOpText];
  for (size_t s = 0; s < states.size(); ++s) {
    std::fill(record.begin(), record.end(), 0);
    std::copy(states[s].begin(), states[s].end(), record.begin());
    // The text beforehand shows whether the call replaces or keeps the caller's string when there
    // is no value: an untouched one appears as 6a756e6b.
    std::string ansi = "junk";
    const bool present = relation.GetColumnAsText(record.data(), 1, ansi);
    std::u16string wide = u"junk";
    const bool widePresent = relation.GetColumnAsWideText(record.data(), 1, wide);
    text += "s" + std::to_string(s) + (present ? " p " : " n ") + HexText(ansi) + (widePresent ? " p " : " n ") +
            HexWide(wide) + "\n";
  }

  // SetColumnFromText and SetColumnFromWideText of every text, and NULL.
  std::string& fromText = out.Ops[kOpFromText];
  for (size_t i = 0; i <= std::size(kTextSources); ++i) {
    const bool isNull = i == std::size(kTextSources);
    // NULL is passed along with a usable text, so reading the text in spite of the flag would show
    // in the record.
    const std::string source = isNull ? std::string("1") : kTextSources[i];
    std::fill(record.begin(), record.end(), kFill);
    const TQlbResult r = relation.SetColumnFromText(record.data(), 1, isNull, source);
    fromText += "#" + std::to_string(i) + (isNull ? " null" : "") + " -> " + std::to_string(r) + " " +
                Hex(record.data(), recordSize) + "\n";
    // Filled again so that the wide call cannot pass off bytes left by the narrow one as its own.
    std::fill(record.begin(), record.end(), kFill);
    const TQlbResult w = relation.SetColumnFromWideText(record.data(), 1, isNull, AnsiToWide(source));
    fromText += "  wide -> " + std::to_string(w) + " " + Hex(record.data(), recordSize) + "\n";
  }

  // Comparison of the stored states, pairwise. The key code orders the
  // fixed-width integers inline: the codec's own Compare must agree with it.
  std::string& compare = out.Ops[kOpCompare];
  // Comparison is quadratic in the states; the cap keeps it to 24 times 24, or 576 pairs per cell.
  const size_t compared = std::min<size_t>(states.size(), 24);
  const TQlbColumnCodec* codec = FindColumnCodec(def.Type);
  std::vector<char16_t> wideA, wideB;
  const TQlbCompareScope scope{relation.GetServices(), relation.GetLevel(), 0, wideA, wideB};
  const uint32_t valueBytes = ColumnValueBytes(def);
  for (size_t a = 0; a < compared; ++a) {
    compare += "s" + std::to_string(a) + ":";
    for (size_t b = 0; b < compared; ++b) {
      // Whole column, including its null byte if it has one; only the sign of the result goes into
      // the transcript.
      const int c = relation.CompareColumnValues(states[a].data(), states[b].data(), def.HasNullByte(), def.Size,
                                                 static_cast<uint8_t>(def.Type));
      compare += c < 0 ? '<' : (c > 0 ? '>' : '=');
      // Types without a codec have only the relation's own comparison recorded.
      if (codec != nullptr) {
        const int own = codec->Compare(scope, states[a].data(), states[b].data(), valueBytes);
        // Passing false and the bare value width leaves the null byte out, so both sides compare
        // the same bytes.
        const int keyed =
            relation.CompareColumnValues(states[a].data(), states[b].data(), false,
                                         static_cast<uint16_t>(valueBytes), static_cast<uint8_t>(def.Type));
        // The codec may return any magnitude, so it is reduced to its sign: 5 becomes 1. The
        // relation's result is not reduced and therefore has to be exactly -1, 0 or 1.
        EXPECT_EQ((own > 0) - (own < 0), keyed) << "level " << level << " type " << def.Type << " s" << a << " s" << b;
      }
    }
    compare += "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// The recorded digests: level, shape, then one digest per operation.

struct CellDigest {
  // The field order matches the rows printed by the test below, so its output can be used as the
  // table.
  int16_t Level;
  const char* Shape;
  uint64_t Ops[kOpCount];
};

// clang-format off
constexpr CellDigest kDigests[] = {
#include "QlbColumnCodecsDigests.inc"
};
// clang-format on

TEST(ColumnCodecsTest, EveryTypeKindAndLevelGivesItsRecordedResults) {
  // Only the presence of the variable counts; any value turns printing on.
  const bool print = std::getenv("QLB_PRINT_CODEC_DIGESTS") != nullptr;
  std::map<std::pair<int16_t, std::string>, const CellDigest*> recorded;
  // With two rows for the same level and shape the later one wins, and the count check at the end
  // of the test then fails.
  for (const CellDigest& digest : kDigests) recorded[{digest.Level, digest.Shape}] = &digest;
  size_t cells = 0;
  for (const int16_t level : kLevels) {
    for (const CellShape& shape : Shapes()) {
      const CellTranscript transcript = RunCell(level, shape);
      ++cells;
      uint64_t digests[kOpCount];
      for (int op = 0; op < kOpCount; ++op) digests[op] = Fnv1a(transcript.Ops[op]);
      if (print) {
        std::printf("    {%d, \"%s\", {", level, shape.Label);
        for (int op = 0; op < kOpCount; ++op) {
          std::printf("0x%016llxull%s", static_cast<unsigned long long>(digests[op]), op + 1 < kOpCount ? ", " : "");
        }
        std::printf("}},\n");
        // Printing skips the comparison with the recorded digests, but the final count check still
        // runs. After adding a shape, a printing run therefore gives the full table and still
        // fails until that table is in place.
        continue;
      }
      const auto found = recorded.find({level, shape.Label});
      // Stops the whole test at the first cell without a row, since there is nothing to
      // dereference below; changed digests only count as failures and let the loop go on.
      ASSERT_NE(found, recorded.end()) << "no recorded results for level " << level << " " << shape.Label;
      for (int op = 0; op < kOpCount; ++op) {
        EXPECT_EQ(digests[op], found->second->Ops[op])
            << "level " << level << " " << shape.Label << ": " << kOpNames[op] << " changed; now:\n"
            << transcript.Ops[op].substr(0, 20000);
      }
    }
  }
  // 5 levels times 45 shapes make 225 cells. Each cell has found its row by now, so a difference
  // means a row that no shape uses or a duplicate.
  EXPECT_EQ(cells, std::size(kDigests));
}

// The codec table: every type code up to the last and LinkPart has a codec
// with every operation but FromText (only Direct and HLine, never stored,
// have none), and in every level each codec gives and takes exactly the kinds
// its row says.
TEST(ColumnCodecsTest, EveryTypeHasACodecThatKeepsToItsKinds) {
  std::vector<int32_t> types;
  for (int32_t type = 0; type <= kLastColumnType; ++type) types.push_back(type);
  // LinkPart is added by hand because the loop over the consecutive codes does not reach it.
  types.push_back(kColumnLinkPart);
  for (const int32_t type : types) {
    const TQlbColumnCodec* codec = FindColumnCodec(type);
    if (type == kColumnDirect || type == kColumnHLine) {
      EXPECT_EQ(codec, nullptr) << "type " << type << " is never stored";
      continue;
    }
    ASSERT_NE(codec, nullptr) << "type " << type << " (" << ColumnTypeName(type) << ") has no codec";
    EXPECT_EQ(codec->Type, type);
    EXPECT_TRUE(codec->Get != nullptr && codec->Set != nullptr && codec->ToText != nullptr && codec->Compare != nullptr)
        << "type " << type;
    // These four types must have no FromText, and every other stored type must have one.
    const bool valueElsewhere = type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo ||
                                type == kColumnRelation;
    EXPECT_EQ(codec->FromText == nullptr, valueElsewhere) << "type " << type;

    const CellShape* shape = nullptr;
    for (const CellShape& candidate : Shapes()) {
      // The forced type counts where there is one, so the LinkPart shapes are not taken for
      // LongInt although they are built from it.
      const int32_t shapeType = candidate.ForceType >= 0 ? candidate.ForceType : candidate.Column.Type;
      if (shapeType == type) {
        shape = &candidate;
        break;
      }
    }
    // A new type code therefore needs an entry in Shapes() before this test can pass.
    ASSERT_NE(shape, nullptr) << "type " << type << " has no column shape in this test";
    for (const int16_t level : kLevels) {
      RelationSession session;
      CellRelation relation(&session.Services, level, *shape);
      relation.Open(0x0F);
      std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()) + 1, 0);
      for (TQlbValueKind kind = 0; kind <= kLastKind; ++kind) {
        uint8_t buffer[700] = {};
        bool present = false;
        const TQlbResult given = relation.GetColumnValue(record.data(), 1, kind, buffer, 64, present);
        // Acceptance must follow the codec's Gives set alone, in both directions: a listed kind
        // that fails is as wrong as an unlisted one that succeeds.
        EXPECT_EQ(given == 0, HasKind(codec->Gives, kind))
            << "level " << level << " type " << type << " kind " << kind << " gives " << given;
        if (given != 0) {
          // A refusal has to carry this one code; any other failure means that the kind got past
          // the check and something else went wrong.
          EXPECT_EQ(given, -kMsgNotADataField);
        }
        // NULL is taken in every kind the type takes, whatever the value.
        uint8_t source[16] = {};
        const TQlbResult taken = relation.SetColumnValue(record.data(), 1, kind, source, true);
        // Kinds in Ignored also return 0, so a caller cannot tell them from taken ones by the
        // result.
        EXPECT_EQ(taken == 0, HasKind(codec->Takes | codec->Ignored, kind))
            << "level " << level << " type " << type << " kind " << kind << " takes " << taken;
        if (taken != 0) {
          EXPECT_EQ(taken, -kMsgNotADataField);
        }
      }
    }
  }
}

}  // namespace column_codecs_test
}  // namespace qlb
