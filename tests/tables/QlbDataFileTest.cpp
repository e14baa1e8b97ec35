/*
 * Checks how TQlbDataFile1 stores tables at levels 1 to 5, largely by setting the bytes it writes
 * against bytes put together by hand. The Bytes builder and the descriptor helpers spell out
 * expected headers, and the DataFileTest fixture makes data files over one in-memory file system,
 * so what one object wrote and closed can be inspected, damaged and opened through another. The
 * usual path is AddColumn, Create, AppendRecord, Flush, a look at the content, Close and then
 * Reopen or OpenCode. Failing calls return negated error codes and may add to the errors list,
 * whereas Open throws. Open also fills the fixture's two key lists. The last test works on real
 * files through a table session.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "TableTestSupport.h"
#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbCodePages.h"
#include "foundation/vrMemory.h"
#include "tables/QlbDataFile.h"

namespace qlb {
namespace data_file_test {

// Column type codes and flag bits as the files store them.
enum : uint16_t {
  // Codes 14 and 15 have no name here; a legacy descriptor with code 15 is used further down to
  // show that such a column is dropped on open. Codes from 16 on are refused below level 3.
  tChar = 0,
  tString = 1,
  tSmallInt = 2,
  tFloat = 3,
  tByte = 4,
  tBoolean = 5,
  tDate = 6,
  tMemo = 7,
  tEnum = 8,
  tRecordId = 9,
  tLink = 10,
  tBlob = 11,
  tRelation = 12,
  tTime = 13,
  tLongInt = 16,
  tTimeStamp = 17,
  tWideString = 18,
  tWideMemo = 19,
  tHugeInt = 20,
  tGuid = 21,
};
// These bits combine in the stored flags. A nullable text column at level 5 carries 0x28, which is
// fNullable plus fNullByte, and level 4 adds 0x80 to it and writes 0xA8. Levels 1 to 3 have room
// for a nibble only, so 0x20 and 0x40 cannot be stored there as they are.
constexpr uint32_t fExpr = 1, fRange = 2, fNullByte = 8, fNullable = 0x20, fUnindexed = 0x40;

// Hand-built file bytes: every field written explicitly, little-endian.
struct Bytes {
  // Grows at the end only, so the order of the chained calls is the order of the bytes on file,
  // and size() in the middle of a chain gives the offset of the next field.
  std::vector<uint8_t> b;
  Bytes& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Low byte first whatever the machine: 0x1234 becomes 34 12. U32 is built on this and puts its
  // low half first, so 5000 becomes 88 13 00 00.
  Bytes& U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
  Bytes& U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
  }
  // Copies the bit pattern through memcpy instead of a pointer cast, which would break the
  // aliasing rules. The low half goes first, so 1.0 ends in the bytes F0 3F.
  Bytes& F64(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return U32(static_cast<uint32_t>(u)).U32(static_cast<uint32_t>(u >> 32));
  }
  Bytes& Text(std::string_view t) {
    for (char c : t) U8(static_cast<uint8_t>(c));
    return *this;
  }
  Bytes& Raw(std::initializer_list<uint8_t> l) {
    for (uint8_t v : l) U8(v);
    return *this;
  }
  Bytes& Raw(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Bytes& Zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // A fixed slot of n + 1 bytes: one length byte, the text, then zeros. Counted(12, "Qty.ind") is
  // 07, seven letters and five zeros. The text must not be longer than n, because n - t.size() is
  // unsigned and would wrap to a huge count.
  Bytes& Counted(size_t n, std::string_view t) {
    return U8(static_cast<uint8_t>(t.size())).Text(t).Zeros(n - t.size());
  }
  // Unlike Counted, this has a 16-bit length and no padding, so the field is as long as its text:
  // "pk" takes four bytes.
  Bytes& Str8(std::string_view t) { return U16(static_cast<uint16_t>(t.size())).Text(t); }
  Bytes& Units(std::u16string_view t) {
    for (char16_t c : t) U16(c);
    return *this;
  }
  // The length counts UTF-16 units, not bytes. "Id" is 02 00 followed by four bytes, and an empty
  // text is just the two zero length bytes.
  Bytes& Str16(std::u16string_view t) { return U16(static_cast<uint16_t>(t.size())).Units(t); }
  Bytes& Magic() { return Raw({0x64, 0xAA, 0x57, 0xFF}); }
  size_t size() const { return b.size(); }
};

// A level 1-2 column descriptor (46 bytes).
std::vector<uint8_t> Desc12(uint8_t number, std::string_view name, uint8_t width, uint8_t second,
                            uint8_t type, uint8_t nibble, bool linkSlot = false) {
  std::vector<uint8_t> d(46, 0);
  d[0] = 1;
  d[1] = number;
  d[2] = static_cast<uint8_t>(name.size());
  std::memcpy(d.data() + 3, name.data(), name.size());
  (void)linkSlot;  // link state at 38..42 stays zero for new columns
  d[43] = width;
  d[44] = second;
  // Type and flags share one byte, type in the low half. A SmallInt with a range is 2 | (2 << 4) =
  // 0x22. This is why types from 16 on cannot exist in this layout.
  d[45] = static_cast<uint8_t>(type | (nibble << 4));
  return d;
}

// A level-3 column descriptor (54 bytes).
std::vector<uint8_t> Desc3(uint8_t number, std::string_view name, uint16_t width, uint16_t second,
                           uint8_t type, uint8_t nibble) {
  std::vector<uint8_t> d(54, 0);
  d[0] = 1;
  d[1] = number;
  d[2] = static_cast<uint8_t>(name.size());
  std::memcpy(d.data() + 3, name.data(), name.size());
  d[43] = static_cast<uint8_t>(width);
  d[44] = static_cast<uint8_t>(width >> 8);
  d[45] = static_cast<uint8_t>(second);
  d[46] = static_cast<uint8_t>(second >> 8);
  d[47] = type;
  d[48] = nibble;
  return d;
}

// Takes its bytes by value, so the caller's plain copy stays usable for later comparisons. A null
// cipher stands for a table whose records are stored as they are, which lets one expectation serve
// protected and unprotected kinds. The bytes are enciphered as one piece; to get what the file
// holds for several records, call it once for each record.
std::vector<uint8_t> Encrypted(TQlbEncryption* cipher, std::vector<uint8_t> plain) {
  if (cipher != nullptr) cipher->Encrypt(plain.data(), plain.size());
  return plain;
}

std::vector<uint8_t> UnitBytes(std::u16string_view t) { return Bytes().Units(t).b; }

// Clamps to the end of the data instead of reading past it. A start beyond the end gives an empty
// result and a range that runs over gives a shorter one, so a file that is too short shows up as a
// failed comparison and not as a crash.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  if (at > v.size()) return {};
  return std::vector<uint8_t>(v.begin() + static_cast<ptrdiff_t>(at),
                              v.begin() + static_cast<ptrdiff_t>(std::min(v.size(), at + n)));
}

// The size check must come first, as the loop indexes both lists by the length of the first. A
// fatal failure leaves only this function; the calling test goes on.
void ExpectSameColumns(const std::vector<TQlbDataColumn>& want,
                       const std::vector<TQlbDataColumn>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("column " + std::to_string(i + 1));
    const TQlbDataColumn& a = want[i];
    const TQlbDataColumn& b = got[i];
    EXPECT_EQ(a.Status, b.Status);
    EXPECT_EQ(a.Number, b.Number);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.LinkedTable, b.LinkedTable);
    EXPECT_EQ(a.StoredWidth, b.StoredWidth);
    EXPECT_EQ(a.SecondSize, b.SecondSize);
    EXPECT_EQ(a.Type, b.Type);
    // Bit 7 is left out on both sides because it belongs to the stored form: level 4 writes it, as
    // in 0x80 for a plain column, and AddColumn does not set it on the columns compared here.
    EXPECT_EQ(a.Flags & 0x7F, b.Flags & 0x7F);
    EXPECT_EQ(a.Expression, b.Expression);
    EXPECT_EQ(a.EnumValues, b.EnumValues);
  }
}

// Packs each part into five bytes: column number and second value as 16-bit little-endian, then
// the type code. {6, 4, tRecordId} gives 06 00 04 00 09. Parts not given stay zero, which is how a
// shorter key ends. There is no bound check, so no more than ten parts may be passed.
TQlbPrimaryKeyDef KeyDef(std::initializer_list<std::array<uint16_t, 3>> parts) {
  TQlbPrimaryKeyDef d{};
  size_t at = 0;
  for (const auto& p : parts) {
    d[at] = static_cast<uint8_t>(p[0]);
    d[at + 1] = static_cast<uint8_t>(p[0] >> 8);
    d[at + 2] = static_cast<uint8_t>(p[1]);
    d[at + 3] = static_cast<uint8_t>(p[1] >> 8);
    d[at + 4] = static_cast<uint8_t>(p[2]);
    at += 5;
  }
  return d;
}

class DataFileTest : public ::testing::Test {
 protected:
  // Only sets the object up; nothing is created or opened yet. The callback keeps a pointer to the
  // fixture and the storage keeps pointers to pm and fs, so the returned object must not outlive
  // the test.
  std::unique_ptr<TQlbDataFile1> Make(const std::string& name) {
    auto storage = std::make_unique<TQlbClientStorage>(&pm, 1, &fs);
    storage->SetStorageName(AnsiToWide(name));
    auto f = std::make_unique<TQlbDataFile1>(
        std::move(storage),
        [this](int16_t code, const std::string& detail) { errors.emplace_back(code, detail); });
    // Fixes the filler letters of the info block to "z". Without this the enciphered header bytes
    // could not be predicted, and the comparisons at levels 4 and 5 would fail.
    f->InfoLetterSource = [] { return u'z'; };
    return f;
  }

  // Opens the file; the engine error number, or 0.
  int OpenCode(TQlbDataFile1& f, bool readOnly = false) {
    try {
      f.Open(readOnly, false, keys, foreignKeys);
      return 0;
    } catch (const EQlbEngine& e) {
      return e.ErrorCode;
    }
  }

  // For opens that are expected to work: an engine error is not caught here, so it ends the test.
  // The password has to be set before Open, which checks it while reading the header. Use Make
  // with OpenCode where a refusal is the point.
  std::unique_ptr<TQlbDataFile1> Reopen(const std::string& name, std::u16string password = u"",
                                        bool readOnly = false) {
    auto f = Make(name);
    f->SetPassword(std::move(password));
    f->Open(readOnly, false, keys, foreignKeys);
    return f;
  }

  std::vector<uint8_t> Content(const std::string& name) { return fs.Content(name); }

  // Creates a file of the level with one text column of ten-byte records
  // holding "a" to "e", and closes it: its header size in header.
  void MakeFiveRecords(const std::string& name, uint16_t level, int64_t& header) {
    auto f = Make(name);
    f->SetLevel(level);
    ASSERT_EQ(f->AddColumn("A", tString, 9, 0, "", u""), 0);
    ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
    std::vector<uint8_t> record(10, 0);
    for (int i = 0; i < 5; ++i) {
      // Byte 0 is the text's length and byte 1 its single letter. Nine characters and the length
      // byte make the ten-byte record at each level.
      record[0] = 1;
      record[1] = static_cast<uint8_t>('a' + i);
      ASSERT_EQ(f->AppendRecord(record.data()), i + 1);
    }
    ASSERT_EQ(f->Flush(), 0);
    header = f->HeaderSize();
    f->Close();
  }

  // Shared by the data files a test makes, so content survives Close and can be patched between
  // two opens. Its Writes counter and FailWrites switch are what the read-only and failure tests
  // rely on.
  qlb::testing::MemoryFileSystemFake fs;
  TQlbPageManager pm;
  // Collects the reports of all files made by the fixture, as positive codes with a detail text.
  // It is not emptied between files, so a test that counts reports clears it first.
  std::vector<std::pair<int16_t, std::string>> errors;
  // Output of Open, and also handed to Create as the key definitions to write. Tests that need
  // keys of their own on file pass separate lists to Create, so that what they read here
  // afterwards came from the file.
  TQlbNamedDefs keys;
  TQlbNamedDefs foreignKeys;
};

// ---------------------------------------------------------------------------
// Hand-built headers, one per level.

// Level 1: no magic, OEM names, Real48 ranges, five index names in the header
// and the rest in the ".cin" side file, primary key and counter at the end.
TEST_F(DataFileTest, Level1HeaderMatchesHandBuiltBytesAndReadsBack) {
  // The record size of 34 expected below is the sum of 11 (text of ten plus length byte), 2, 6
  // (Real48), 1 (enum), 4 (link), 4 (RecordId) and 6.
  auto f = Make("Stock.dat");
  f->SetLevel(1);
  f->SetProtectionKind(kProtectNone);
  ASSERT_EQ(f->AddColumn("Name", tString, 10, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Qty", tSmallInt, 0, fRange, "", u"1;100"), 0);
  ASSERT_EQ(f->AddColumn("Price", tFloat, 2, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Kind", tEnum, 0, fNullable, "A,B", u""), 0);
  ASSERT_EQ(f->AddColumn("Ref", tLink, 0, fNullable, "C:\\data\\Other.dat", u""), 0);
  ASSERT_EQ(f->AddColumn("Id", tRecordId, 1, 0, "", u""), 0);
  // The literal is split because a hex escape takes as many hex digits as follow: the letter "e"
  // directly after \xDF would become part of the escape.
  ASSERT_EQ(f->AddColumn("Gr\xF6\xDF"
                         "e",
                         tFloat, 2, fExpr, "", u"Qty*Price"),
            0);
  // Seven names for five header slots: the first five must land in the header and the last two in
  // the side file, while the count in the header still says seven.
  for (const char* n :
       {"Name.ind", "Qty.ind", "Price.ind", "Kind.ind", "Ref.ind", "Six.ind", "Seven.ind"}) {
    f->IndexNames().Add(n);
  }
  f->SetPrimaryKeyDef(KeyDef({{6, 4, tRecordId}}));
  // Taken before Create, so the comparison after the reopen is against what AddColumn built and
  // not against something Create or the reader changed.
  const std::vector<TQlbDataColumn> columns = f->Columns();
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);

  Bytes e;
  e.U32(0).U16(34).U16(7);  // record count, record size, column count
  e.U16(7);                 // index count, then 5 OEM slots of counted(12)
  for (const char* n : {"Name.ind", "Qty.ind", "Price.ind", "Kind.ind", "Ref.ind"})
    e.Counted(12, n);
  ASSERT_EQ(e.size(), 75u);
  e.Raw(Desc12(1, "Name", 10, 10, tString, 0));
  e.Raw(Desc12(2, "Qty", 1, 2, tSmallInt, fRange));
  e.Raw(Desc12(3, "Price", 5, 2, tFloat, 0));
  e.Raw(Desc12(4, "Kind", 0, 2, tEnum, 0));
  // The linked table travels inside the name field in parentheses. AddColumn was given a full
  // path, and only the bare name "Other" is kept. The nullable flag of the link and enum columns
  // is not written either; it is restored on reading, which is why the later column comparison
  // still holds.
  e.Raw(Desc12(5, "Ref(Other)", 3, 1, tLink, 0, true));
  e.Raw(Desc12(6, "Id", 3, 10, tRecordId, 0));
  e.Raw(Desc12(7,
               "Gr\x94\xE1"
               "e",
               5, 2, tFloat, fExpr));                          // OEM ö and ß
  e.Counted(10, "");                                           // protection text: none
  e.Counted(20, "A").Counted(20, "B");                         // enum values
  e.Counted(255, "Qty*Price");                                 // expression of column 7
  // Real48 has the exponent in the first byte with a bias of 129 and the mantissa's top bits in
  // the last. For 100, exponent 0x87 = 135 gives 2^6 = 64, and 0x48 / 128 adds 0.5625, so 64 *
  // 1.5625 = 100.
  e.Raw({0x81, 0, 0, 0, 0, 0}).Raw({0x87, 0, 0, 0, 0, 0x48});  // range 1..100 as Real48
  const TQlbPrimaryKeyDef pk = KeyDef({{6, 4, tRecordId}});
  e.Raw(std::vector<uint8_t>(pk.begin(), pk.end()));
  e.U32(1);  // next RecordId
  EXPECT_EQ(f->HeaderSize(), static_cast<int64_t>(e.size()));
  // Read straight after Create without a Flush, so this also shows that Create puts the header on
  // file by itself.
  EXPECT_EQ(Slice(Content("Stock.dat"), 0, e.size()), e.b);

  // The side file always has ten slots of 13 bytes here, 130 in all: two used and eight empty.
  Bytes side;
  side.Counted(12, "Six.ind").Counted(12, "Seven.ind");
  for (int i = 0; i < 8; ++i) side.Counted(12, "");
  EXPECT_EQ(Content("Stock.cin"), side.b);
  f->Close();

  // An unprotected table opens with a password set; the password is not compared with anything.
  auto g = Reopen("Stock.dat", u"anything");
  EXPECT_EQ(g->Level(), 1);
  EXPECT_EQ(g->ProtectionKind(), kProtectNone);
  EXPECT_EQ(g->RecordSize(), 34);
  ExpectSameColumns(columns, g->Columns());
  ASSERT_EQ(g->IndexNames().Count(), 7);
  EXPECT_EQ(g->IndexNames()[4], "Ref.ind");
  EXPECT_EQ(g->IndexNames()[5], "Six.ind");
  EXPECT_EQ(g->IndexNames()[6], "Seven.ind");
  ASSERT_EQ(g->RangeConstraints().size(), 1u);
  EXPECT_EQ(g->RangeConstraints()[0].Column, 2);
  EXPECT_EQ(g->RangeConstraints()[0].Minimum, 1.0);
  EXPECT_EQ(g->RangeConstraints()[0].Maximum, 100.0);
  EXPECT_EQ(g->PrimaryKeyDef(), KeyDef({{6, 4, tRecordId}}));
  EXPECT_EQ(g->RecordIdColumn(), 6);
  EXPECT_EQ(g->GetNextRecordId(), 1);
  EXPECT_EQ(g->HeaderSize(), static_cast<int64_t>(e.size()));
  g->Close();

  // The header counts seven indexes but holds five names, so without the side file the list cannot
  // be completed and the open fails as a read error.
  fs.DeleteFile("Stock.cin");
  auto h = Make("Stock.dat");
  EXPECT_EQ(OpenCode(*h), 2);
}

// Level 2: magic and level, ANSI names, a password-only table, a Relation
// column (width written 0, read as 65,535) and a Time column (second size 5).
TEST_F(DataFileTest, Level2HeaderMatchesHandBuiltBytesAndReadsBack) {
  auto f = Make("Mail.dat");
  f->SetLevel(2);
  f->SetProtectionKind(kProtectPassword);
  f->SetPassword(u"secret");
  ASSERT_EQ(f->AddColumn("Code", tChar, 0, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Title", tString, 255, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("When", tDate, 0, fNullable, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Lines", tRelation, 0, fNullable, "Lines", u""), 0);
  ASSERT_EQ(f->AddColumn("At", tTime, 0, 0, "", u""), 0);
  f->IndexNames().Add("Mail1.ind");
  f->IndexNames().Add("Mail2.ind");
  const std::vector<TQlbDataColumn> columns = f->Columns();
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);

  Bytes e;
  // Record size 263 is 1 + 256 + 4 + 0 + 2. The Relation column adds nothing, because its width of
  // 65,535 plus one wraps to zero in 16 bits.
  e.Magic().U16(2).U32(0).U16(263).U16(5);
  e.U16(2).Counted(44, "Mail1.ind").Counted(44, "Mail2.ind");
  for (int i = 0; i < 13; ++i) e.Counted(44, "");
  // 14 bytes of fixed fields, then the index count and 15 slots of 45 bytes: 2 + 675 = 677.
  ASSERT_EQ(e.size(), 14u + 677u);
  e.Raw(Desc12(1, "Code", 0, 2, tChar, 0));
  e.Raw(Desc12(2, "Title", 255, 40, tString, 0));
  e.Raw(Desc12(3, "When", 3, 2, tDate, 0));
  e.Raw(Desc12(4, "Lines(Lines)", 0, 0, tRelation, 0, true));
  e.Raw(Desc12(5, "At", 1, 5, tTime, 0));
  // "SECRET" reversed, each byte xor 0xA7.
  e.Raw({6, 0xF3, 0xE2, 0xF5, 0xE4, 0xE2, 0xF4, 0, 0, 0, 0});
  EXPECT_EQ(f->HeaderSize(), static_cast<int64_t>(e.size()));
  EXPECT_EQ(Slice(Content("Mail.dat"), 0, e.size()), e.b);
  f->Close();

  // Opening with mixed case works because the password text is stored in upper case at this level.
  auto g = Reopen("Mail.dat", u"SeCrEt");
  EXPECT_EQ(g->Level(), 2);
  EXPECT_EQ(g->ProtectionKind(), kProtectPassword);
  EXPECT_EQ(g->Cipher(), nullptr);
  ExpectSameColumns(columns, g->Columns());
  EXPECT_EQ(g->Columns()[3].StoredWidth, 0xFFFF);
  EXPECT_EQ(g->Columns()[3].LinkedTable, "Lines");
  EXPECT_FALSE(g->HasRecordIdColumn());
  // The index is zero-based, so this is the Time column, and the zero-byte Relation before it does
  // not move it: offset 261.
  EXPECT_EQ(g->ColumnOffset(4), 1 + 256 + 4);
}

// Level 3: language driver, 16-bit widths, the types from 16 on, a classic
// protected table whose records are enciphered with the numeric code.
TEST_F(DataFileTest, Level3HeaderMatchesHandBuiltBytesAndReadsBack) {
  auto f = Make("Ledger.dat");
  f->SetLevel(3);
  f->SetProtectionKind(kProtectClassic);
  // The text before the semicolon is kept, scrambled, as the check text; the number after it is
  // the record cipher's key and is not stored in the header. Here that is "ABC" and 1234.
  f->SetPassword(u"abc;1234");
  f->SetLanguageDriver("*");
  ASSERT_EQ(f->AddColumn("Id", tRecordId, 5, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Amount", tLongInt, 0, fNullable, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Label", tWideString, 20, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Stamp", tTimeStamp, 0, fNullable, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Key", tGuid, 0, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Big", tHugeInt, 0, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Up", tLink, 0, fNullable | fUnindexed, "Ledger", u""), 0);
  f->SetPrimaryKeyDef(KeyDef({{1, 4, tRecordId}}));
  const std::vector<TQlbDataColumn> columns = f->Columns();
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);

  Bytes e;
  // Record size 88 is 4 + 5 + 42 + 9 + 16 + 8 + 4. The nullable LongInt and TimeStamp take one
  // byte more than their value, and the wide text takes 20 units of two bytes plus a two-byte
  // length.
  e.Magic().U16(3).Counted(3, "*").U32(0).U16(88).U16(7);
  e.U16(0);
  for (int i = 0; i < 15; ++i) e.Counted(44, "");
  e.Raw(Desc3(1, "Id", 3, 10, tRecordId, 0));
  e.Raw(Desc3(2, "Amount", 4, 2, tLongInt, fNullByte));
  e.Raw(Desc3(3, "Label", 41, 20, tWideString, 0));
  e.Raw(Desc3(4, "Stamp", 8, 2, tTimeStamp, fNullByte));
  e.Raw(Desc3(5, "Key", 15, 2, tGuid, 0));
  e.Raw(Desc3(6, "Big", 7, 2, tHugeInt, 0));
  e.Raw(Desc3(7, "Up(Ledger)", 3, 1, tLink, fNullByte));  // bit 6 travels as bit 3
  e.Raw({3, 0xE4, 0xE5, 0xE6, 0, 0, 0, 0, 0, 0, 0});      // "ABC" scrambled
  const TQlbPrimaryKeyDef pk = KeyDef({{1, 4, tRecordId}});
  // The counter starts at 5 because that was the size argument given for the RecordId column.
  e.Raw(std::vector<uint8_t>(pk.begin(), pk.end())).U32(5);
  EXPECT_EQ(Slice(Content("Ledger.dat"), 0, e.size()), e.b);

  std::vector<uint8_t> record(88, 0);
  record[0] = 5;                                                         // RecordId
  // The GUID column starts at 4 + 5 + 42 + 9 = 60 and is 16 bytes long.
  for (size_t i = 60; i < 76; ++i) record[i] = static_cast<uint8_t>(i);  // the GUID
  ASSERT_EQ(f->AppendRecord(record.data()), 1);
  ASSERT_EQ(f->Flush(), 0);
  TQlbFastEncryption classic(1234);
  // The first record starts right where the header ends, so e.size() serves as its offset.
  EXPECT_EQ(Slice(Content("Ledger.dat"), e.size(), 88), Encrypted(&classic, record));
  f->Close();

  auto g = Reopen("Ledger.dat", u"ABC;1234");
  EXPECT_EQ(g->ProtectionKind(), kProtectClassic);
  EXPECT_EQ(g->CheckText(), "ABC");
  EXPECT_EQ(g->LanguageDriver(), "*");
  ExpectSameColumns(columns, g->Columns());
  EXPECT_EQ(g->Columns()[6].Flags & 0x7F, fNullable | fUnindexed);
  std::vector<uint8_t> back(88);
  ASSERT_EQ(g->ReadRecord(1, back.data()), 0);
  EXPECT_EQ(back, record);
}

// Level 4: 32-bit flags with bit 7, the enciphered info block, expressions by
// column number, keys, checks and foreign keys, a self link by "@".
TEST_F(DataFileTest, Level4HeaderMatchesHandBuiltBytesAndReadsBack) {
  auto f = Make("Orders.dat");
  f->SetLevel(4);
  f->SetProtectionKind(kProtectBlowfish);
  f->SetPassword(u"Pa55word");
  f->SetLanguageDriver("*");
  f->SetRecordLimit(5000);
  ASSERT_EQ(f->AddColumn("OrderNo", tRecordId, 100, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Customer", tLink, 0, 0, "Customers", u""), 0);
  ASSERT_EQ(f->AddColumn("Note", tString, 30, fNullable, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Amount", tFloat, 2, fNullable | fExpr, "", u"@Qty * 2"), 0);
  ASSERT_EQ(f->AddColumn("Status", tEnum, 0, 0, "open,paid,sent", u""), 0);
  ASSERT_EQ(f->AddColumn("Body", tMemo, 0, 0, "", u""), 0);
  ASSERT_EQ(f->AddColumn("Qty", tSmallInt, 0, fRange, "", u"0;999"), 0);
  ASSERT_EQ(f->AddColumn("Self", tLink, 0, fUnindexed, "@", u""), 0);
  ASSERT_EQ(f->AddColumn("Stamp", tTimeStamp, 0, fNullable, "", u""), 0);
  ASSERT_EQ(f->AddColumn("At", tTime, 4, 0, "", u""), 0);
  f->AddCheck("chkQty", u"@Qty >= 0");
  f->SetPrimaryKeyDef(KeyDef({{1, 4, tRecordId}}));
  f->IndexNames().Add("Orders!ByCustomer.ind");
  TQlbNamedDefs newKeys, newForeign;
  newKeys.Add(std::make_unique<TQlbCandidateKeyDef>("pk", "OrderNo", true));
  newKeys.Add(std::make_unique<TQlbCandidateKeyDef>("uq", "Customer,Stamp", false));
  newForeign.Add(std::make_unique<TQlbForeignKeyDef>("fkCust", "Customer", "Customers", "CustNo",
                                                     kActionCascade, kActionSetNull));
  // Not const, because the linked table of the self link has to be changed before the comparison
  // after the reopen.
  std::vector<TQlbDataColumn> columns = f->Columns();
  // 4 + 4 + 32 + 9 + 1 + 4 + 2 + 4 + 9 + 4. Note takes 32 bytes for 30 characters: one length byte
  // and one null byte are added.
  ASSERT_EQ(f->RecordSize(), 73);
  ASSERT_EQ(f->Create(&newKeys, &newForeign), 0);

  Bytes e;
  // These fields take 22 bytes. The record limit, the last of them, is new at this level, and the
  // index list grows to 50 slots: 2 + 50 * 45 = 2252.
  e.Magic().U16(4).Counted(3, "*").U32(0).U16(73).U16(10).U32(5000);
  e.U16(1).Counted(44, "Orders!ByCustomer.ind");
  for (int i = 0; i < 49; ++i) e.Counted(44, "");
  ASSERT_EQ(e.size(), 22u + 2252u);
  // Descriptors have no fixed size from here on: counted name, width less one, type and 32-bit
  // flags, then an extra field for some types, such as the linked table, the decimals, the number
  // of enum values or the time precision. The parts must be read in order, as no offset can be
  // computed beforehand.
  e.Str8("OrderNo").U16(3).U8(tRecordId).U32(0x80);
  e.Str8("Customer").U16(3).U8(tLink).U32(0x80).Str8("Customers");
  e.Str8("Note").U16(31).U8(tString).U32(0xA8);
  e.Str8("Amount").U16(8).U8(tFloat).U32(0xA9).U16(2);
  e.Str8("Status").U16(0).U8(tEnum).U32(0x80).U16(3);
  e.Str8("Body").U16(3).U8(tMemo).U32(0x80);
  e.Str8("Qty").U16(1).U8(tSmallInt).U32(0x82);
  e.Str8("Self").U16(3).U8(tLink).U32(0xC0).Str8("@");
  e.Str8("Stamp").U16(8).U8(tTimeStamp).U32(0xA8);
  e.Str8("At").U16(3).U8(tTime).U32(0x80).U16(4);
  // The Blowfish marker "\x1Fqlb#BF" reversed, each byte xor 0xA7.
  e.Raw({7, 0xE1, 0xE5, 0x84, 0xC5, 0xCB, 0xD6, 0xB8, 0, 0, 0});
  // The filler letters come from InfoLetterSource; only units 7 and 31 carry meaning here. The
  // block is enciphered as 80 bytes, with its count of 40 units before it in plain form.
  std::u16string info(40, u'z');
  info[7] = 73;   // record size
  info[31] = 10;  // column count
  TQlbBlowfishEncryption blowfish(u"Pa55word");
  e.U16(40).Raw(Encrypted(&blowfish, UnitBytes(info)));
  e.Counted(20, "open").Counted(20, "paid").Counted(20, "sent");
  // Expressions are not in the descriptors but in a list of their own: a count, then column number
  // and text. The leading "@" given to AddColumn is dropped before writing.
  e.U16(1).U16(4).Str16(u"Qty * 2");
  // Range limits are eight-byte doubles here, not the Real48 of level 1.
  e.F64(0).F64(999);
  e.U16(2).U8(1).Str8("pk").Str8("OrderNo").U8(0).Str8("uq").Str8("Customer,Stamp");
  // The check's condition keeps its "@" on file, unlike the expression above, and loses it only on
  // reading, as the comparison after the reopen shows.
  e.U16(1).Str8("chkQty").Str16(u"@Qty >= 0");
  // The parent's columns come before the table's own columns here. Level 5 has the two the other
  // way round, so code for one level cannot be reused for the other.
  e.U16(1).Str8("fkCust").Str8("Customers").Str16(u"CustNo").Str16(u"Customer").U8(3).U8(3).U8(1);
  const TQlbPrimaryKeyDef pk = KeyDef({{1, 4, tRecordId}});
  e.Raw(std::vector<uint8_t>(pk.begin(), pk.end())).U32(100);
  EXPECT_EQ(f->HeaderSize(), static_cast<int64_t>(e.size()));
  EXPECT_EQ(Slice(Content("Orders.dat"), 0, e.size()), e.b);
  f->Close();

  auto g = Reopen("Orders.dat", u"Pa55word");
  EXPECT_EQ(g->ProtectionKind(), kProtectBlowfish);
  EXPECT_EQ(g->RecordLimit(), 5000u);
  columns[7].LinkedTable = "Orders";  // "@" links the table to itself
  ExpectSameColumns(columns, g->Columns());
  ASSERT_EQ(g->CheckConstraints().size(), 1u);
  EXPECT_EQ(g->CheckConstraints()[0].Name, "chkQty");
  EXPECT_EQ(g->CheckConstraints()[0].Condition, u"Qty >= 0");
  ASSERT_EQ(keys.Count(), 2);
  auto* k0 = dynamic_cast<TQlbCandidateKeyDef*>(keys.GetItem(0));
  auto* k1 = dynamic_cast<TQlbCandidateKeyDef*>(keys.GetItem(1));
  ASSERT_TRUE(k0 && k1);
  EXPECT_EQ(k0->Name(), "pk");
  EXPECT_EQ(k0->IsPrimary, 1);
  EXPECT_EQ(k0->GetColumnsCommaText(), "OrderNo");
  EXPECT_EQ(k1->GetColumnsCommaText(), "Customer,Stamp");
  ASSERT_EQ(foreignKeys.Count(), 1);
  auto* fk = dynamic_cast<TQlbForeignKeyDef*>(foreignKeys.GetItem(0));
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->GetColumnsCommaText(), "Customer");
  EXPECT_EQ(fk->ParentTable, "Customers");
  EXPECT_EQ(fk->GetParentColumnsCommaText(), "CustNo");
  EXPECT_EQ(fk->UpdateAction, kActionCascade);
  EXPECT_EQ(fk->DeleteAction, kActionSetNull);
  EXPECT_EQ(g->GetNextRecordId(), 100);
  EXPECT_EQ(g->RangeConstraints().at(0).Maximum, 999.0);
}

// The level-5 definition stream of the fixture below, before enciphering.
Bytes Level5Stream(std::u16string_view passwordBlock) {
  std::u16string info(40, u'z');
  info[3] = u'q';
  info[16] = u'l';
  info[35] = u'b';
  Bytes s;
  s.Str16(info);
  // The length field gives the units in use, but the block fills 80 bytes in any case, so the
  // fields after it keep their place whatever the password.
  s.U16(static_cast<uint16_t>(passwordBlock.size()))
      .Units(passwordBlock)
      .Zeros((40 - passwordBlock.size()) * 2);
  // The record size 97 is the plain sum of the widths written below: 4 + 43 + 8 + 1 + 4 + 4 + 9 +
  // 16 + 4 + 4. At this level the stream has the full width and not the width less one.
  s.Str16(u"*").U32(1000).U32(0).U16(97).U16(0);
  s.Str16(u"Id").U8(0);
  s.U16(10);
  s.U8(tRecordId).Str16(u"Id").U32(0).U16(4).Str16(u"");
  // 43 is 20 units of two bytes, a two-byte length and the null byte. The flags 0x28 have no 0x80
  // added, unlike those of level 4.
  s.U8(tWideString).Str16(u"Name").U32(0x28).U16(43).Str16(u"").Str16(u"").U16(20);
  s.U8(tFloat).Str16(u"Price").U32(0).U16(8).Str16(u"").U8(2);
  // The enum values were given with a comma between them and are stored with a line feed.
  s.U8(tEnum).Str16(u"Kind").U32(0).U16(1).Str16(u"").Str16(u"a\nb");
  s.U8(tWideMemo).Str16(u"Memo1").U32(0).U16(4).Str16(u"").Str16(u"");
  s.U8(tLink).Str16(u"Order").U32(0).U16(4).Str16(u"").Str16(u"Orders");
  s.U8(tHugeInt).Str16(u"Huge").U32(0x28).U16(9).Str16(u"");
  s.U8(tGuid).Str16(u"G").U32(0).U16(16).Str16(u"");
  s.U8(tTime).Str16(u"At").U32(0).U16(4).Str16(u"").U8(3);
  s.U8(tLongInt).Str16(u"Expr").U32(fExpr).U16(4).Str16(u"@Price * 2");
  s.U16(1).U8(1).Str16(u"pk").Str16(u"Id");
  s.U16(1).Str16(u"c1").Str16(u"Price > 0").Str16(u"");
  s.U16(1).Str16(u"fk").Str16(u"Order").Str16(u"Orders").Str16(u"Id").U8(0).U8(3);
  return s;
}

// The first index name, "sys_Id", and the key on column 1 match the primary key that the tests
// pass to Create. The ASSERT macros leave only this function, so after a failure the calling test
// would go on with the columns added so far.
void AddLevel5Columns(TQlbDataFile1& f) {
  ASSERT_EQ(f.AddColumn("Id", tRecordId, 1, 0, "", u""), 0);
  ASSERT_EQ(f.AddColumn("Name", tWideString, 20, fNullable, "", u""), 0);
  ASSERT_EQ(f.AddColumn("Price", tFloat, 2, 0, "", u""), 0);
  ASSERT_EQ(f.AddColumn("Kind", tEnum, 0, 0, "a,b", u""), 0);
  ASSERT_EQ(f.AddColumn("Memo1", tWideMemo, 0, 0, "", u""), 0);
  ASSERT_EQ(f.AddColumn("Order", tLink, 0, 0, "Orders", u""), 0);
  ASSERT_EQ(f.AddColumn("Huge", tHugeInt, 0, fNullable, "", u""), 0);
  ASSERT_EQ(f.AddColumn("G", tGuid, 0, 0, "", u""), 0);
  ASSERT_EQ(f.AddColumn("At", tTime, 0, 0, "", u""), 0);
  ASSERT_EQ(f.AddColumn("Expr", tLongInt, 0, fExpr, "", u"@Price * 2"), 0);
  f.AddCheck("c1", u"Price > 0");
  f.SetPrimaryKeyDef(KeyDef({{1, 4, tRecordId}}));
  f.IndexNames().Add("sys_Id");
  f.IndexNames().Add("ByName");
}

// Level 5: fixed part, UTF-16 index slots, the enciphered definition stream
// with the info letters, and a header size that is a multiple of 8,192.
TEST_F(DataFileTest, Level5HeaderMatchesHandBuiltBytesAndReadsBack) {
  auto f = Make("Items.dat");
  f->SetLevel(5);
  f->SetProtectionKind(kProtectRijndael);
  f->SetPassword(u"k3y!");
  f->SetLanguageDriver("*");
  f->SetRecordLimit(1000);
  AddLevel5Columns(*f);
  TQlbNamedDefs newKeys, newForeign;
  newKeys.Add(std::make_unique<TQlbCandidateKeyDef>("pk", "Id", true));
  newForeign.Add(std::make_unique<TQlbForeignKeyDef>("fk", "Order", "Orders", "Id", kActionNone,
                                                     kActionCascade));
  const std::vector<TQlbDataColumn> columns = f->Columns();
  ASSERT_EQ(f->Create(&newKeys, &newForeign), 0);

  Bytes fixed;
  // After the magic and level come the kind at offset 6, the record count at 7 and the next
  // RecordId at 15. They stay outside the enciphered stream, at offsets that do not depend on the
  // columns.
  fixed.Magic().U16(5).U8(kProtectRijndael).U32(0).U32(0).U32(1).U32(0);
  // A slot is 90 bytes: a two-byte length and 44 units. Six units are used, so 38 are padding.
  // With 50 slots the fixed part ends at 23 + 2 + 4500 = 4525.
  fixed.U16(2).U16(6).Units(u"sys_Id").Zeros(38 * 2).U16(6).Units(u"ByName").Zeros(38 * 2);
  fixed.Zeros(48 * 90);
  ASSERT_EQ(fixed.size(), 4525u);
  const Bytes stream = Level5Stream(u"");
  // Rounds down to a multiple of 8,192 and adds two more, which leaves between 8,193 and 16,384
  // bytes free for the definitions to grow. Here the stream is 508 bytes: (4529 + 508 + 16384) /
  // 8192 is 2, so the header takes 16,384 bytes.
  const size_t total = (4529 + stream.size() + 16384) / 8192 * 8192;
  fixed.U32(static_cast<uint32_t>(total - 4529));
  const std::vector<uint8_t> file = Content("Items.dat");
  EXPECT_EQ(f->HeaderSize(), static_cast<int64_t>(total));
  EXPECT_EQ(total % 8192, 0u);
  EXPECT_EQ(Slice(file, 0, 4529), fixed.b);
  std::vector<uint8_t> plain = stream.b;
  // The zero padding is part of what gets enciphered. The stream up to the header's end has to go
  // through the cipher in one piece; enciphering just the used bytes would not be what the file is
  // compared with.
  plain.resize(total - 4529, 0);
  TQlbRijndaelEncryption rijndael(u"k3y!");
  EXPECT_EQ(Slice(file, 4529, total - 4529), Encrypted(&rijndael, plain));
  f->Close();

  auto g = Reopen("Items.dat", u"k3y!");
  EXPECT_EQ(g->Level(), 5);
  EXPECT_EQ(g->ProtectionKind(), kProtectRijndael);
  EXPECT_EQ(g->RecordSize(), 97);
  ExpectSameColumns(columns, g->Columns());
  EXPECT_EQ(g->Columns()[9].Expression, u"@Price * 2");
  // This form of the key is not stored at level 5. It is worked out on opening from the column
  // name "Id" in the stream.
  EXPECT_EQ(g->PrimaryKeyDef(), KeyDef({{1, 4, tRecordId}}));
  ASSERT_EQ(g->IndexNames().Count(), 2);
  EXPECT_EQ(g->IndexNames()[1], "ByName");
  ASSERT_EQ(keys.Count(), 1);
  auto* key = dynamic_cast<TQlbCandidateKeyDef*>(keys.GetItem(0));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->GetColumnsCommaText(), "$Id");  // field-reference form
  auto* fk = dynamic_cast<TQlbForeignKeyDef*>(foreignKeys.GetItem(0));
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->GetColumnsCommaText(), "$Order");
  EXPECT_EQ(fk->GetParentColumnsCommaText(), "$Id");
  EXPECT_EQ(fk->DeleteAction, kActionCascade);
  ASSERT_EQ(g->CheckConstraints().size(), 1u);
  EXPECT_EQ(g->CheckConstraints()[0].Condition, u"Price > 0");
}

// A level-5 file built by hand (plain stream) whose primary key text names
// twelve columns and an unknown one: the first ten known columns are kept.
TEST_F(DataFileTest, Level5PrimaryKeyKeepsTheFirstTenKnownColumns) {
  Bytes s;
  std::u16string info(40, u'x');
  info[3] = u'q';
  info[16] = u'l';
  info[35] = u'b';
  // In order: an empty password block, an empty language driver, record limit 100, a zero, record
  // size 12 for twelve one-byte columns, and another zero.
  s.Str16(info).U16(0).Zeros(80).Str16(u"").U32(100).U32(0).U16(12).U16(0);
  s.Str16(u"C1,Nope,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12").U8(0);
  s.U16(12);
  for (int i = 1; i <= 12; ++i) {
    const std::u16string name = u"C" + AnsiToWide(std::to_string(i));
    s.U8(tByte).Str16(name).U32(0).U16(1).Str16(u"");
  }
  // Three zero counts: no candidate keys, no checks and no foreign keys.
  s.U16(0).U16(0).U16(0);
  Bytes file;
  file.Magic().U16(5).U8(kProtectNone).U32(0).U32(0).U32(0).U32(0).U16(0).Zeros(50 * 90);
  // Same rounding as Create uses, less the 4,529 bytes before the stream, so the hand-made file
  // has a header size a real one could have.
  const size_t length = (4529 + s.size() + 16384) / 8192 * 8192 - 4529;
  file.U32(static_cast<uint32_t>(length)).Raw(s.b).Zeros(length - s.size());
  fs.PutContent("Wide.dat", file.b);

  auto g = Reopen("Wide.dat");
  TQlbPrimaryKeyDef want{};
  // "Nope" takes up no part, so the ten parts are C1 to C10 without a gap, and C11 and C12 fall
  // away. Each part is the column number, the value 1 and the type.
  for (int i = 0; i < 10; ++i)
    want[static_cast<size_t>(i) * 5] = static_cast<uint8_t>(i + 1), want[i * 5 + 2] = 1,
                                  want[i * 5 + 4] = tByte;
  EXPECT_EQ(g->PrimaryKeyDef(), want);
  TQlbIndexDefBytes longForm;
  // Filled with a value other than zero first, so the check of the bytes from 50 on proves that
  // GetPrimaryKeyDef clears the rest of the longer form itself.
  longForm.fill(0xEE);
  g->GetPrimaryKeyDef(longForm);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), longForm.begin()));
  EXPECT_TRUE(std::all_of(longForm.begin() + 50, longForm.end(), [](uint8_t b) { return b == 0; }));
}

// ---------------------------------------------------------------------------
// Protection kinds: the protection text of each level 1-4 kind, byte by byte,
// and the cipher its records go through.

struct ProtectionCase {
  uint16_t Level;
  uint8_t Kind;
  std::u16string Password;
  std::vector<uint8_t> Field;  // counted(10) after the descriptors
  // Can differ from the kind the table was created with: a classic table of level 4 is stored like
  // a fast one and comes back as that.
  uint8_t KindAfterOpen;
  // A factory and not an object, because the case list is copied around and a unique_ptr cannot be
  // copied. It gives null for kinds that leave records as they are.
  std::function<std::unique_ptr<TQlbEncryption>()> Cipher;
  // Must be refused with error 38. For unprotected tables it is empty and the open is expected to
  // work.
  std::u16string WrongPassword;
};

// One length byte and ten bytes of text, unused ones zero; more than ten values would write past
// the end of the vector.
std::vector<uint8_t> Field(std::initializer_list<uint8_t> text) {
  std::vector<uint8_t> f(11, 0);
  f[0] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), f.begin() + 1);
  return f;
}

// The three cipher kinds of level 4 store a fixed text instead of anything made from the password.
// The fields differ in their first two text bytes only, and that is where the kind can be told
// apart on opening.
const std::vector<uint8_t> kFastField = Field({0xE4, 0xE1, 0x84, 0xC5, 0xCB, 0xD6, 0xB8});
const std::vector<uint8_t> kBlowfishField = Field({0xE1, 0xE5, 0x84, 0xC5, 0xCB, 0xD6, 0xB8});
const std::vector<uint8_t> kRijndaelField = Field({0xED, 0xF5, 0x84, 0xC5, 0xCB, 0xD6, 0xB8});

std::vector<ProtectionCase> ProtectionCases() {
  auto none = [] { return std::unique_ptr<TQlbEncryption>(); };
  auto fast = [](uint32_t key) {
    // The key is captured by value, since the returned lambda outlives the call that made it.
    return [key] { return std::unique_ptr<TQlbEncryption>(new TQlbFastEncryption(key)); };
  };
  // The key rule changes with the level. Below level 4 a classic table uses the number after the
  // semicolon, 77 for "xy;77"; at level 4 the key is the checksum of the whole password, semicolon
  // included. A password-only table of level 4 keeps the case and stores the first ten characters,
  // so the 11 of "Secret12345" lose their last.
  return {
      {1, kProtectNone, u"", Field({}), kProtectNone, none, u""},
      {1, kProtectPassword, u"abc", Field({0xE4, 0xE5, 0xE6}), kProtectPassword, none, u"abd"},
      {1, kProtectClassic, u"xy;77", Field({0xFE, 0xFF}), kProtectClassic, fast(77), u"xz;77"},
      {2, kProtectPassword, u"abc", Field({0xE4, 0xE5, 0xE6}), kProtectPassword, none, u"ab"},
      {2, kProtectClassic, u"xy;77", Field({0xFE, 0xFF}), kProtectClassic, fast(77), u"xy;7a"},
      {3, kProtectNone, u"", Field({}), kProtectNone, none, u""},
      {3, kProtectClassic, u"abc;1234", Field({0xE4, 0xE5, 0xE6}), kProtectClassic, fast(1234),
       u"abc"},
      {4, kProtectNone, u"", Field({}), kProtectNone, none, u""},
      {4, kProtectPassword, u"Secret12345",
       Field({0x93, 0x94, 0x95, 0x96, 0xD3, 0xC2, 0xD5, 0xC4, 0xC2, 0xF4}), kProtectPassword, none,
       u"secret12345"},
      {4, kProtectClassic, u"pw;5", kFastField, kProtectFast, fast(PasswordChecksum(u"pw;5")),
       u"pw;6"},
      {4, kProtectFast, u"pw", kFastField, kProtectFast, fast(PasswordChecksum(u"pw")), u"pW"},
      {4, kProtectBlowfish, u"pw", kBlowfishField, kProtectBlowfish,
       [] { return std::unique_ptr<TQlbEncryption>(new TQlbBlowfishEncryption(u"pw")); }, u"px"},
      {4, kProtectRijndael, u"pw", kRijndaelField, kProtectRijndael,
       [] { return std::unique_ptr<TQlbEncryption>(new TQlbRijndaelEncryption(u"pw")); }, u"px"},
  };
}

TEST_F(DataFileTest, ProtectionTextAndRecordCipherOfEveryKindBelowLevel5) {
  for (const ProtectionCase& c : ProtectionCases()) {
    SCOPED_TRACE("level " + std::to_string(c.Level) + " kind " + std::to_string(c.Kind));
    const std::string name = "P" + std::to_string(c.Level) + std::to_string(c.Kind) + ".dat";
    auto f = Make(name);
    f->SetLevel(c.Level);
    f->SetProtectionKind(c.Kind);
    f->SetPassword(c.Password);
    ASSERT_EQ(f->AddColumn("A", tString, 20, 0, "", u""), 0);
    ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
    std::vector<uint8_t> record(21, 0);
    record[0] = 5;
    std::memcpy(record.data() + 1, "hello", 5);
    ASSERT_EQ(f->AppendRecord(record.data()), 1);
    ASSERT_EQ(f->Flush(), 0);
    // Where the protection text starts with one column "A": 75 + 46 = 121 at level 1, 691 + 46 =
    // 737 at level 2, 695 + 54 = 749 at level 3, and 2274 + 10 = 2284 at level 4, whose descriptor
    // is a three-byte name, width, type and flags.
    const size_t at = c.Level == 1 ? 121 : c.Level == 2 ? 737 : c.Level == 3 ? 749 : 2284;
    const std::vector<uint8_t> file = Content(name);
    EXPECT_EQ(Slice(file, at, 11), c.Field);
    const std::unique_ptr<TQlbEncryption> cipher = c.Cipher();
    EXPECT_EQ(Slice(file, static_cast<size_t>(f->HeaderSize()), 21),
              Encrypted(cipher.get(), record));
    f->Close();

    auto g = Reopen(name, c.Password);
    EXPECT_EQ(g->ProtectionKind(), c.KindAfterOpen);
    std::vector<uint8_t> back(21);
    ASSERT_EQ(g->ReadRecord(1, back.data()), 0);
    EXPECT_EQ(back, record);
    g->Close();
    auto h = Make(name);
    h->SetPassword(c.WrongPassword);
    // An unprotected table opens whatever password is set, so 0 is expected there and 38 for each
    // other kind.
    EXPECT_EQ(OpenCode(*h), c.Kind == kProtectNone ? 0 : 38);
  }
}

TEST_F(DataFileTest, Level5KindByteCipherAndPasswordBlockOfEveryKind) {
  struct Case {
    uint8_t Kind;
    std::u16string Password;
    std::u16string PasswordBlock;
    std::function<std::unique_ptr<TQlbEncryption>()> Cipher;
  };
  const std::vector<Case> cases = {
      {kProtectNone, u"", u"", [] { return std::unique_ptr<TQlbEncryption>(); }},
      // "pw" reversed, each byte xor 0xA7, one byte per unit.
      {kProtectPassword, u"pw", u"\u00D0\u00D7", [] { return std::unique_ptr<TQlbEncryption>(); }},
      {kProtectClassic, u"pw;5", u"",
       [] {
         // At level 5 the classic key is the checksum of the text after the semicolon: not the
         // number 5 itself, as below level 4, and not the checksum of "pw;5", as at level 4.
         return std::unique_ptr<TQlbEncryption>(new TQlbFastEncryption(PasswordChecksum(u"5")));
       }},
      {kProtectFast, u"pw", u"",
       [] {
         return std::unique_ptr<TQlbEncryption>(new TQlbFastEncryption(PasswordChecksum(u"pw")));
       }},
      {kProtectBlowfish, u"pw", u"",
       [] { return std::unique_ptr<TQlbEncryption>(new TQlbBlowfishEncryption(u"pw")); }},
      {kProtectRijndael, u"pw", u"",
       [] { return std::unique_ptr<TQlbEncryption>(new TQlbRijndaelEncryption(u"pw")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.Kind));
    const std::string name = "K" + std::to_string(c.Kind) + ".dat";
    auto f = Make(name);
    f->SetLevel(5);
    f->SetProtectionKind(c.Kind);
    f->SetPassword(c.Password);
    f->SetLanguageDriver("*");
    f->SetRecordLimit(1000);
    AddLevel5Columns(*f);
    TQlbNamedDefs newKeys, newForeign;
    newKeys.Add(std::make_unique<TQlbCandidateKeyDef>("pk", "Id", true));
    newForeign.Add(std::make_unique<TQlbForeignKeyDef>("fk", "Order", "Orders", "Id", kActionNone,
                                                       kActionCascade));
    ASSERT_EQ(f->Create(&newKeys, &newForeign), 0);
    std::vector<uint8_t> record(97, 0);
    record[0] = 1;
    // The first byte of Price, which starts at 4 + 43 = 47. Any value would do; it just keeps the
    // record from being zeros behind its id.
    record[47] = 0x40;
    ASSERT_EQ(f->AppendRecord(record.data()), 1);
    ASSERT_EQ(f->Flush(), 0);
    const std::vector<uint8_t> file = Content(name);
    EXPECT_EQ(file[6], c.Kind);
    std::vector<uint8_t> stream = Slice(file, 4529, static_cast<size_t>(f->HeaderSize()) - 4529);
    const std::unique_ptr<TQlbEncryption> cipher = c.Cipher();
    // The password-only kind has no cipher, so its stream is compared as it is on file, with the
    // scrambled password in its block.
    if (cipher) cipher->Decrypt(stream.data(), stream.size());
    std::vector<uint8_t> want = Level5Stream(c.PasswordBlock).b;
    want.resize(stream.size(), 0);
    EXPECT_EQ(stream, want);
    EXPECT_EQ(Slice(file, static_cast<size_t>(f->HeaderSize()), 97),
              Encrypted(cipher.get(), record));
    f->Close();

    auto g = Reopen(name, c.Password);
    EXPECT_EQ(g->ProtectionKind(), c.Kind);
    std::vector<uint8_t> back(97);
    ASSERT_EQ(g->ReadRecord(1, back.data()), 0);
    EXPECT_EQ(back, record);
    g->Close();
    // Unprotected tables are left out, since no password can be wrong for them.
    if (c.Kind != kProtectNone) {
      auto h = Make(name);
      h->SetPassword(c.Password + u"x");
      EXPECT_EQ(OpenCode(*h), 38);
      auto e = Make(name);
      EXPECT_EQ(OpenCode(*e), 38);  // no password at all
    }
  }
}

// A cipher that runs records side by side gets appended records in groups;
// each record on file is still enciphered alone, whatever the group, and the
// records held back read, change and go as written ones do.
TEST_F(DataFileTest, RecordsAppendedInGroupsAreEncipheredOneByOne) {
  struct Case {
    uint16_t Level;
    uint8_t Kind;
    std::u16string Password;
    // Used for the two fast-cipher cases only; the Blowfish cipher is made from the password, so
    // its entry is 0.
    uint32_t Key;
  };
  const Case cases[] = {
      {4, kProtectFast, u"pw", PasswordChecksum(u"pw")},
      {3, kProtectClassic, u"abc;1234", 1234},
      {4, kProtectBlowfish, u"pw", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.Kind));
    const std::string name = "G" + std::to_string(c.Kind) + ".dat";
    auto f = Make(name);
    f->SetLevel(c.Level);
    f->SetProtectionKind(c.Kind);
    f->SetPassword(c.Password);
    ASSERT_EQ(f->AddColumn("A", tString, 20, 0, "", u""), 0);
    ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
    // Gives each record its own bytes, so one written to the wrong place or enciphered twice is
    // noticed. Byte 0 is a length that fits the column of 20, because the check of the first
    // record on opening refuses a length beyond the width.
    auto recordOf = [](int i) {
      std::vector<uint8_t> record(21, 0);
      record[0] = 5;
      for (int k = 1; k < 21; ++k) record[static_cast<size_t>(k)] = static_cast<uint8_t>(i * 31 + k * 7);
      return record;
    };
    std::vector<std::vector<uint8_t>> records;
    for (int i = 1; i <= 21; ++i) {
      records.push_back(recordOf(i));
      ASSERT_EQ(f->AppendRecord(records.back().data()), i);
    }
    // The last ones are held back: read, changed and removed in memory.
    std::vector<uint8_t> back(21);
    // Record 20 has been appended but not flushed; reading it must give the plain bytes back,
    // wherever the object keeps it.
    ASSERT_EQ(f->ReadRecord(20, back.data()), 0);
    EXPECT_EQ(back, records[19]);
    records[19][3] ^= 0xFF;
    ASSERT_EQ(f->WriteRecord(20, records[19].data()), 0);
    // Removes record 21 before the flush, so 20 records must reach the file, the last one with its
    // changed byte.
    ASSERT_EQ(f->RemoveLastRecord(), 0);
    records.pop_back();
    EXPECT_EQ(f->GetRecordCount(), 20);
    ASSERT_EQ(f->Flush(), 0);

    const std::vector<uint8_t> file = Content(name);
    ASSERT_GE(file.size(), static_cast<size_t>(f->HeaderSize()) + 20 * 21);
    std::unique_ptr<TQlbEncryption> cipher;
    if (c.Kind == kProtectBlowfish) {
      cipher = std::make_unique<TQlbBlowfishEncryption>(c.Password);
    } else {
      cipher = std::make_unique<TQlbFastEncryption>(c.Key);
    }
    // One cipher object is used for the whole loop, so this also depends on Encrypt carrying
    // nothing over from one record to the next.
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(Slice(file, static_cast<size_t>(f->HeaderSize()) + i * 21, 21),
                Encrypted(cipher.get(), records[i]))
          << "record " << i + 1;
    }
    // Appended records a discard drops were never on file.
    for (int i = 21; i <= 23; ++i) ASSERT_EQ(f->AppendRecord(recordOf(i).data()), i);
    // Drops records 21 to 23 and brings the count back to the flushed 20; the reopen below
    // confirms that the file was not touched by them.
    f->DiscardChanges();
    EXPECT_EQ(f->GetRecordCount(), 20);
    f->Close();

    auto g = Reopen(name, c.Password);
    ASSERT_EQ(g->GetRecordCount(), 20);
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(g->ReadRecord(static_cast<int32_t>(i + 1), back.data()), 0);
      EXPECT_EQ(back, records[i]) << "record " << i + 1;
    }
    g->Close();
  }
}

// Differential: random records of random widths, appended in long runs
// (full groups, a short last one), are on file as each enciphered alone.
TEST_F(DataFileTest, RandomAppendsMatchEachRecordEncipheredAlone) {
  // A fixed seed, so a failure can be repeated. The trace line names kind, width and count of the
  // failing round.
  std::mt19937 random(29);
  for (int round = 0; round < 6; ++round) {
    const uint8_t kind = round % 2 == 0 ? kProtectFast : kProtectBlowfish;
    const int width = 1 + static_cast<int>(random() % 150);
    // Between 17 and 76 records, which leaves the last group at varying lengths.
    const int count = 17 + static_cast<int>(random() % 60);
    SCOPED_TRACE("kind " + std::to_string(kind) + ", width " + std::to_string(width) + ", " +
                 std::to_string(count) + " records");
    const std::string name = "R" + std::to_string(round) + ".dat";
    auto f = Make(name);
    f->SetLevel(4);
    f->SetProtectionKind(kind);
    f->SetPassword(u"differential");
    ASSERT_EQ(f->AddColumn("A", tString, static_cast<uint16_t>(width), 0, "", u""), 0);
    ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
    const auto size = static_cast<size_t>(f->RecordSize());
    std::vector<std::vector<uint8_t>> records;
    for (int i = 1; i <= count; ++i) {
      std::vector<uint8_t> record(size);
      for (uint8_t& b : record) b = static_cast<uint8_t>(random());
      record[0] = 5;
      records.push_back(record);
      ASSERT_EQ(f->AppendRecord(record.data()), i);
    }
    ASSERT_EQ(f->Flush(), 0);
    const std::vector<uint8_t> file = Content(name);
    ASSERT_GE(file.size(), static_cast<size_t>(f->HeaderSize()) + records.size() * size);
    std::unique_ptr<TQlbEncryption> cipher;
    if (kind == kProtectBlowfish) {
      cipher = std::make_unique<TQlbBlowfishEncryption>(u"differential");
    } else {
      cipher = std::make_unique<TQlbFastEncryption>(PasswordChecksum(u"differential"));
    }
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(Slice(file, static_cast<size_t>(f->HeaderSize()) + i * size, size), Encrypted(cipher.get(), records[i]))
          << "record " << i + 1;
    }
    f->Close();
  }
}

TEST_F(DataFileTest, PasswordRulesOfThePasswordOnlyKind) {
  // Makes a file with one byte column and drops the object at the end of the lambda; the openings
  // further down use new objects.
  auto create = [&](const std::string& name, uint16_t level, std::u16string password) {
    auto f = Make(name);
    f->SetLevel(level);
    f->SetProtectionKind(kProtectPassword);
    f->SetPassword(std::move(password));
    EXPECT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
    EXPECT_EQ(f->Create(&keys, &foreignKeys), 0);
  };
  auto opens = [&](const std::string& name, std::u16string password) {
    auto f = Make(name);
    f->SetPassword(std::move(password));
    return OpenCode(*f) == 0;
  };
  create("L2.dat", 2, u"abcdefghij");
  // Below level 4 case does not matter but length does: ten characters fill the field, and an
  // eleventh in the password given makes it a different one.
  EXPECT_TRUE(opens("L2.dat", u"ABCDEFGHIJ"));
  EXPECT_TRUE(opens("L2.dat", u"aBcDeFgHiJ"));
  EXPECT_FALSE(opens("L2.dat", u"abcdefghijk"));
  EXPECT_FALSE(opens("L2.dat", u""));
  create("L4.dat", 4, u"Abcdefghij");
  EXPECT_TRUE(opens("L4.dat", u"Abcdefghij"));
  // At level 4 case matters, and only the first ten characters are compared, so a longer password
  // with the same start opens the table.
  EXPECT_TRUE(opens("L4.dat", u"AbcdefghijMORE"));
  EXPECT_FALSE(opens("L4.dat", u"abcdefghij"));
  create("None.dat", 4, u"x");
  auto f = Make("Plain.dat");
  f->SetLevel(3);
  f->SetProtectionKind(kProtectNone);
  ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  f->Close();
  EXPECT_TRUE(opens("Plain.dat", u"whatever"));
}

// A table is never stored unprotected or unopenable because of its password.
TEST_F(DataFileTest, CreateRefusesKindsThePasswordCannotGive) {
  struct Case {
    uint16_t Level;
    uint8_t Kind;
    std::u16string Password;
    TQlbResult Result;
  };
  // Refusals of two sorts. -186 is a password the kind cannot work with: empty, a classic one
  // without a numeric code, or too long for its block, which holds 10 characters at level 2 and 40
  // units at level 5. -117 is a kind the level does not have or that does not exist.
  const std::vector<Case> cases = {
      {4, kProtectPassword, u"", -186},
      {4, kProtectFast, u"", -186},
      {5, kProtectBlowfish, u"", -186},
      {5, kProtectRijndael, u"", -186},
      {3, kProtectClassic, u"", -186},
      {5, kProtectClassic, u"nocode", -186},
      {2, kProtectClassic, u"nocode", -186},
      {2, kProtectClassic, u"ab;x1", -186},
      {2, kProtectPassword, u"elevenchars", -186},
      {5, kProtectPassword, std::u16string(41, u'p'), -186},
      {3, kProtectFast, u"pw", -117},
      {2, kProtectRijndael, u"pw", -117},
      {4, 7, u"pw", -117},
      {5, 0, u"pw", -117},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.Level) + " kind " + std::to_string(c.Kind));
    // The list is shared by the cases, and the count of exactly one report below would include
    // those of the cases before.
    errors.clear();
    auto f = Make("R.dat");
    f->SetLevel(c.Level);
    f->SetProtectionKind(c.Kind);
    f->SetPassword(c.Password);
    ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
    EXPECT_EQ(f->Create(&keys, &foreignKeys), c.Result);
    // The refusal has to come before the file is made, since a later Create under the same name
    // would otherwise fail with 72.
    EXPECT_FALSE(fs.FileExists("R.dat"));
    if (c.Result == -186) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].first, 186);
      EXPECT_EQ(errors[0].second, "R.dat");  // the file, never the password
    }
  }
}

// An existing file is an outcome for the caller to deal with, so only the return value tells of
// it: no report is added, and the three bytes on file stay as they were.
TEST_F(DataFileTest, CreateOfAnExistingFileGives72WithoutReport) {
  fs.PutContent("X.dat", {1, 2, 3});
  auto f = Make("X.dat");
  f->SetLevel(5);
  ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
  EXPECT_EQ(f->Create(&keys, &foreignKeys), -72);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(Content("X.dat"), (std::vector<uint8_t>{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Legacy headers built by hand.

// A level-2 header of the given columns (no protection, no records).
Bytes Level2File(const std::vector<std::vector<uint8_t>>& descriptors, uint16_t recordSize) {
  Bytes e;
  e.Magic().U16(2).U32(0).U16(recordSize).U16(static_cast<uint16_t>(descriptors.size()));
  // No index names: a zero count and 15 empty slots of 45 bytes. After the descriptors the empty
  // protection text ends the header, since without a RecordId there is no key and no counter.
  e.U16(0).Zeros(15 * 45);
  for (const auto& d : descriptors) e.Raw(d);
  e.Counted(10, "");
  return e;
}

TEST_F(DataFileTest, DuplicateAndEmptyLegacyNamesAreMadeUnique) {
  fs.PutContent(
      "Dup.dat",
      Level2File({Desc12(1, "Name", 0, 2, tByte, 0), Desc12(2, "NAME", 0, 2, tByte, 0),
                  Desc12(3, "Name_2", 0, 2, tByte, 0), Desc12(4, "", 0, 2, tByte, 0),
                  Desc12(5, "Bad name!", 0, 2, tByte, 0), Desc12(6, "Tail__", 0, 2, tByte, 0)},
                 6)
          .b);
  auto g = Reopen("Dup.dat");
  ASSERT_EQ(g->Columns().size(), 6u);
  EXPECT_EQ(g->Columns()[0].Name, "Name");
  // Names are compared without regard to case, so "NAME" needs a suffix. "_2" would clash with the
  // third column, although that one comes later, so the next free number is used. Names already on
  // file elsewhere in the table win over made-up ones.
  EXPECT_EQ(g->Columns()[1].Name, "NAME_3");
  EXPECT_EQ(g->Columns()[2].Name, "Name_2");
  // An empty name is replaced by "Column" and the column's number. The two names after it are
  // shortened instead: one ends at its blank, the other loses its trailing underscores.
  EXPECT_EQ(g->Columns()[3].Name, "Column4");
  EXPECT_EQ(g->Columns()[4].Name, "Bad");
  EXPECT_EQ(g->Columns()[5].Name, "Tail");
}

// The number byte of the descriptors wraps after 255, so the suffixes must come from the search
// for a free name or the position and not from that byte. One thousand columns is also the most a
// table may have.
TEST_F(DataFileTest, AThousandEqualLegacyNamesOpenAsDistinctNames) {
  std::vector<std::vector<uint8_t>> descriptors;
  for (int i = 0; i < 1000; ++i)
    descriptors.push_back(Desc12(static_cast<uint8_t>(i + 1), i % 2 ? "a" : "A", 0, 2, tByte, 0));
  fs.PutContent("Same.dat", Level2File(descriptors, 1000).b);
  auto g = Reopen("Same.dat");
  ASSERT_EQ(g->Columns().size(), 1000u);
  EXPECT_EQ(g->Columns()[0].Name, "A");
  EXPECT_EQ(g->Columns()[1].Name, "a_2");
  EXPECT_EQ(g->Columns()[2].Name, "A_3");
  EXPECT_EQ(g->Columns()[999].Name, "a_1000");
}

TEST_F(DataFileTest, SelfLinkAndDroppedLayoutColumnsInLegacyHeaders) {
  fs.PutContent("Orders.DAT",
                Level2File({Desc12(1, "Cust(@)", 3, 1, tLink, 0, true),
                            Desc12(2, "Line", 0, 2, 15, 0), Desc12(3, "B", 0, 2, tByte, 0)},
                           5)
                    .b);
  auto g = Reopen("Orders.DAT");
  ASSERT_EQ(g->Columns().size(), 2u);
  EXPECT_EQ(g->Columns()[0].Name, "Cust");
  EXPECT_EQ(g->Columns()[0].LinkedTable, "Orders");
  EXPECT_EQ(g->Columns()[1].Name, "B");
  // Type 15 is dropped without taking up a byte: the link fills offsets 0 to 3, "B" follows at 4,
  // and together they make the record size of 5 in the header.
  EXPECT_EQ(g->ColumnOffset(1), 4);
}

// ---------------------------------------------------------------------------
// Damaged files.

class DamagedFileTest : public DataFileTest {
 protected:
  // A level-4 table of two columns and three records, flushed and closed.
  std::vector<uint8_t> Level4Bytes(uint8_t kind = kProtectNone, std::u16string password = u"") {
    auto f = Make("Good.dat");
    f->SetLevel(4);
    f->SetProtectionKind(kind);
    f->SetPassword(std::move(password));
    EXPECT_EQ(f->AddColumn("Name", tString, 10, 0, "", u""), 0);
    EXPECT_EQ(f->AddColumn("Id", tRecordId, 1, 0, "", u""), 0);
    EXPECT_EQ(f->Create(&keys, &foreignKeys), 0);
    // Eleven bytes for Name, a length of 3 and its text, then four for the RecordId that
    // AssignRecordId fills in.
    uint8_t record[15] = {3, 'a', 'b', 'c'};
    for (int i = 0; i < 3; ++i) {
      EXPECT_GT(f->AssignRecordId(record), -1);
      EXPECT_EQ(f->AppendRecord(record), i + 1);
    }
    EXPECT_EQ(f->Flush(), 0);
    // Kept for the tests that damage records, which count their offsets from here. It is 0 until
    // this method has run.
    headerSize = f->HeaderSize();
    f->Close();
    std::vector<uint8_t> bytes = Content("Good.dat");
    // Frees the name, so that the method can be called again in the same test; Create refuses an
    // existing file.
    fs.DeleteFile("Good.dat");
    return bytes;
  }
  // Puts the bytes in place of any earlier "Bad.dat" and opens them with a new object, so one
  // damaged version does not affect the next. Each call returns the error number of its own open.
  int OpenBytes(const std::vector<uint8_t>& bytes, std::u16string password = u"") {
    fs.PutContent("Bad.dat", bytes);
    auto f = Make("Bad.dat");
    f->SetPassword(std::move(password));
    return OpenCode(*f);
  }
  int64_t headerSize = 0;
};

TEST_F(DamagedFileTest, CountsOutsideTheirRangesAndUnknownLevelsGive134) {
  const std::vector<uint8_t> good = Level4Bytes();
  // The undamaged bytes must open first; otherwise the patches below could be refused for another
  // reason.
  ASSERT_EQ(OpenBytes(good), 0);
  struct Patch {
    size_t At;
    std::vector<uint8_t> Value;
  };
  // Offsets are those of the level-4 header: level at 4, record size at 14, column count at 16 and
  // record limit at 18. The last patch sets the record size to 14, one less than the 11 + 4 bytes
  // the two columns need.
  const std::vector<Patch> patches = {
      {16, {0, 0}},        // no column
      {16, {0xE9, 0x03}},  // 1,001 columns
      {14, {0, 0}},        // record size 0
      {14, {0x00, 0x80}},  // record size 32,768
      {18, {0, 0, 0, 0}},  // record limit 0
      {4, {6, 0}},         // level 6
      {4, {0, 0}},         // level 0 after the magic
      {4, {1, 0}},         // level 1 cannot carry the magic
      {14, {14, 0}},       // the columns do not fit the record
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE("offset " + std::to_string(p.At));
    std::vector<uint8_t> bad = good;
    std::copy(p.Value.begin(), p.Value.end(), bad.begin() + static_cast<ptrdiff_t>(p.At));
    EXPECT_EQ(OpenBytes(bad), 134);
  }
}

// The error keeps the check that found the damage (for the log); other
// errors keep none.
TEST_F(DamagedFileTest, DamageErrorKeepsTheCheckThatFoundIt) {
  // Returns the error number with the source location the exception carries, or 0 and an empty
  // location if the open succeeds.
  const auto place = [&](const std::vector<uint8_t>& bytes, std::u16string password) {
    fs.PutContent("Bad.dat", bytes);
    auto f = Make("Bad.dat");
    f->SetPassword(std::move(password));
    try {
      f->Open(false, false, keys, foreignKeys);
    } catch (const EQlbEngine& e) {
      return std::make_pair(e.ErrorCode, e.Where);
    }
    return std::make_pair(int16_t{0}, TvrSourceLocation());
  };
  const std::vector<uint8_t> good = Level4Bytes(kProtectFast, u"right");
  std::vector<uint8_t> noColumn = good;
  noColumn[16] = noColumn[17] = 0;
  const auto [code, where] = place(noColumn, u"right");
  EXPECT_EQ(code, kMsgUnknownTableVersion);
  // Ties the test to the source file that raises the error; moving the checks to another file
  // means changing this name too.
  EXPECT_TRUE(std::string_view(where.file_name()).ends_with("QlbDataFile_open.cpp")) << where.file_name();
  EXPECT_GT(where.line(), 0u);
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the bare file name, a colon and the line number.
  EXPECT_EQ(SourcePlace(where).rfind("QlbDataFile_open.cpp:" + std::to_string(where.line()), 0), 0u)
      << SourcePlace(where);

  const auto [wrongCode, wrongWhere] = place(good, u"wrong");
  EXPECT_EQ(wrongCode, 38);
  EXPECT_EQ(wrongWhere.line(), 0u);
}

TEST_F(DamagedFileTest, TruncatedHeadersGiveReadErrors) {
  const std::vector<uint8_t> good = Level4Bytes();
  // The cuts fall in different parts: nothing at all, inside the magic, the level, the record
  // limit, the index slots and the first descriptor, and one byte before the header's end. Each
  // gives 2, unlike a short file of level 5, which gives 134.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{5}, size_t{21}, size_t{2000}, size_t{2280},
                     static_cast<size_t>(headerSize) - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_EQ(OpenBytes(Slice(good, 0, cut)), 2);
  }
}

TEST_F(DamagedFileTest, Level4MemoOfTheOldWidthGives124) {
  Bytes e;
  e.Magic().U16(4).Counted(3, "*").U32(0).U16(5).U16(1).U32(100).U16(0).Zeros(50 * 45);
  // Width 4 means five bytes, where a current memo has width 3. The bytes end right after this
  // descriptor, so 124 must be raised before the protection text is read; otherwise the missing
  // rest would give a read error.
  e.Str8("Body").U16(4).U8(tMemo).U32(0x80);
  EXPECT_EQ(OpenBytes(e.b), 124);
}

TEST_F(DamagedFileTest, ArbitraryFirstBytesOpenAsLevel1AndFailCleanly) {
  // Not the magic: a level-1 header whose record count is 0x04030201 and
  // whose record size and column count are zero.
  std::vector<uint8_t> bytes = {1, 2, 3, 4};
  bytes.resize(200, 0);
  EXPECT_EQ(OpenBytes(bytes), 134);
}

TEST_F(DamagedFileTest, WrongPasswordOfACipherTableGives38BeforeAnyRecord) {
  const std::vector<uint8_t> good = Level4Bytes(kProtectFast, u"right");
  EXPECT_EQ(OpenBytes(good, u"right"), 0);
  EXPECT_EQ(OpenBytes(good, u"wrong"), 38);
  EXPECT_EQ(OpenBytes(good, u""), 38);
}

// A table without protection has no password to blame; a password-only
// table below level 4 may be a classic table opened without its code, so
// there the check still reports the credentials.
TEST_F(DamagedFileTest, DamagedFirstRecordOfAnUnprotectedTableIsDamageNotCredentials) {
  std::vector<uint8_t> bad = Level4Bytes();
  bad[static_cast<size_t>(headerSize)] = 200;  // length byte beyond the column's width
  EXPECT_EQ(OpenBytes(bad, u"pw"), 134);
  // Puts the good length back, so that the negative RecordId alone is what the next open finds.
  // Offset 14 is the highest byte of the id at 11 to 14, and 0x80 sets its sign.
  bad[static_cast<size_t>(headerSize)] = 3;
  bad[static_cast<size_t>(headerSize) + 14] = 0x80;  // negative RecordId
  EXPECT_EQ(OpenBytes(bad, u"pw"), 134);
  std::vector<uint8_t> password = Level4Bytes(kProtectPassword, u"pw");
  password[static_cast<size_t>(headerSize)] = 200;
  // The same bad length byte gives 38 in a password-only table, even though the password itself is
  // right.
  EXPECT_EQ(OpenBytes(password, u"pw"), 38);
}

TEST_F(DamagedFileTest, ShortLevel5FilesAreDamagedAndNothingIsReadPastTheirEnd) {
  auto f = Make("Five.dat");
  f->SetLevel(5);
  ASSERT_EQ(f->AddColumn("A", tString, 100, 0, "", u""), 0);
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  std::vector<uint8_t> record(101, 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(f->AppendRecord(record.data()), i + 1);
  ASSERT_EQ(f->Flush(), 0);
  const int64_t header = f->HeaderSize();
  f->Close();
  const std::vector<uint8_t> good = Content("Five.dat");
  ASSERT_EQ(OpenBytes(good), 0);
  // Shorter than the header's own stream.
  EXPECT_EQ(OpenBytes(Slice(good, 0, static_cast<size_t>(header) - 100)), 134);
  // Offset 4600 lies 71 bytes into the definition stream, which starts at 4529.
  EXPECT_EQ(OpenBytes(Slice(good, 0, 4600)), 134);
  // The header claims ten records; the file holds four and a half.
  EXPECT_EQ(OpenBytes(Slice(good, 0, static_cast<size_t>(header) + 450)), 134);
  // A stream length beyond any file.
  std::vector<uint8_t> huge = good;
  // The stream length field. Read as unsigned it is 4,294,967,295, so it must be checked against
  // the file's size before anything that long is allocated or read.
  huge[4525] = huge[4526] = huge[4527] = huge[4528] = 0xFF;
  EXPECT_EQ(OpenBytes(huge), 134);
  // A kind outside 1 to 6.
  std::vector<uint8_t> kind = good;
  kind[6] = 9;
  EXPECT_EQ(OpenBytes(kind), 134);
}

// ---------------------------------------------------------------------------
// Record count repair.

// A record count the file cannot hold: an ordinary open reports the file
// damaged and writes nothing; only an open for repair lowers the count to the
// records present, and writes it back unless read-only.
TEST_F(DataFileTest, RecordCountBeyondTheFileIsRepairedOnlyByARepairOpen) {
  struct Case {
    uint16_t Level;
    size_t CountOffset;  // the header's record count field
  };
  // The field moves with what comes before it: at the very start for level 1, after magic and
  // level for 2, after the language driver too for 3 and 4, and after magic, level and kind byte
  // for 5.
  const Case cases[] = {{1, 0}, {2, 6}, {3, 10}, {4, 10}, {5, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.Level));
    const std::string name = "Count" + std::to_string(c.Level) + ".dat";
    int64_t header = 0;
    ASSERT_NO_FATAL_FAILURE(MakeFiveRecords(name, c.Level, header));
    std::vector<uint8_t> damaged = Content(name);
    ASSERT_EQ(Slice(damaged, c.CountOffset, 4), (std::vector<uint8_t>{5, 0, 0, 0}));
    // The file ends with its page: the slots it holds, five of them written.
    const auto present = static_cast<int32_t>((static_cast<int64_t>(damaged.size()) - header) / 10);
    ASSERT_LT(present, 0x10000);
    // Sets the third byte of the count, adding 65,536 to the five. The check above makes sure that
    // the file really has fewer slots than this.
    damaged[c.CountOffset + 2] = 1;  // 65,541 records claimed
    fs.PutContent(name, damaged);

    // Taken before the opens that must not write; the comparison after the read-only repair covers
    // the refused opens as well.
    const int writes = fs.Writes;
    for (bool readOnly : {false, true}) {
      auto g = Make(name);
      EXPECT_EQ(OpenCode(*g, readOnly), 134) << "read-only " << readOnly;
    }
    auto r = Make(name);
    r->SetRepairOnOpen(true);
    ASSERT_EQ(OpenCode(*r, true), 0);
    // The read-only repair lowers the count in memory only; the file keeps the damaged bytes.
    EXPECT_EQ(r->GetRecordCount(), present);
    r->Close();
    EXPECT_EQ(fs.Writes, writes);
    EXPECT_EQ(Content(name), damaged);

    auto g = Make(name);
    g->SetRepairOnOpen(true);
    ASSERT_EQ(OpenCode(*g), 0);
    EXPECT_EQ(g->GetRecordCount(), present);
    std::vector<uint8_t> back(10);
    ASSERT_EQ(g->ReadRecord(5, back.data()), 0);
    EXPECT_EQ(back[1], 'e');
    // The lowered count is the new limit for reading as well, so the record after it does not
    // exist.
    EXPECT_EQ(g->ReadRecord(present + 1, back.data()), -19);
    g->Close();
    std::vector<uint8_t> count(4);
    TvrMemory::PutInteger(count.data(), 0, present);
    EXPECT_EQ(Slice(Content(name), c.CountOffset, 4), count);
    // After the repair was written back, an ordinary open accepts the file again.
    auto h = Make(name);
    EXPECT_EQ(OpenCode(*h), 0);
  }
}

// A file cut short after its header: an open for repair keeps the whole
// records present and the header says so afterwards.
TEST_F(DataFileTest, RepairOpenOfAShortFileKeepsTheRecordsPresent) {
  int64_t header = 0;
  ASSERT_NO_FATAL_FAILURE(MakeFiveRecords("Cut.dat", 2, header));
  // 25 bytes after the header are two whole records of ten and half of a third, which is why two
  // records are expected after the repair.
  const std::vector<uint8_t> cut = Slice(Content("Cut.dat"), 0, static_cast<size_t>(header) + 25);
  fs.PutContent("Cut.dat", cut);

  auto d = Make("Cut.dat");
  EXPECT_EQ(OpenCode(*d), 134);
  d->Close();
  EXPECT_EQ(Content("Cut.dat"), cut);

  auto g = Make("Cut.dat");
  g->SetRepairOnOpen(true);
  ASSERT_EQ(OpenCode(*g), 0);
  EXPECT_EQ(g->GetRecordCount(), 2);
  std::vector<uint8_t> back(10);
  ASSERT_EQ(g->ReadRecord(2, back.data()), 0);
  EXPECT_EQ(back[1], 'b');
  EXPECT_EQ(g->ReadRecord(3, back.data()), -19);
  g->Close();
  const std::vector<uint8_t> after = Content("Cut.dat");
  // The count field of level 2 at offset 6 now says two.
  EXPECT_EQ(Slice(after, 6, 4), (std::vector<uint8_t>{2, 0, 0, 0}));
}

TEST_F(DataFileTest, ReadOnlyOpenNeverWritesAtAnyLevel) {
  for (uint16_t level = 1; level <= 5; ++level) {
    SCOPED_TRACE(level);
    const std::string name = "RO" + std::to_string(level) + ".dat";
    auto f = Make(name);
    f->SetLevel(level);
    ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
    ASSERT_EQ(f->AddColumn("Id", tRecordId, 1, 0, "", u""), 0);
    ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
    uint8_t record[5] = {};
    ASSERT_EQ(f->AssignRecordId(record), 0);
    ASSERT_EQ(f->AppendRecord(record), 1);
    ASSERT_EQ(f->Flush(), 0);
    f->Close();
    const std::vector<uint8_t> before = Content(name);
    const int writes = fs.Writes;
    auto g = Reopen(name, u"", true);
    // Changing calls are refused with -3 on a read-only file, while Flush returns 0 because there
    // is nothing to save. The write counter proves that Open and Close did not touch the file
    // either.
    EXPECT_EQ(g->AppendRecord(record), -3);
    EXPECT_EQ(g->Truncate(), -3);
    EXPECT_EQ(g->Flush(), 0);
    g->Close();
    EXPECT_EQ(fs.Writes, writes);
    EXPECT_EQ(Content(name), before);
  }
}

// ---------------------------------------------------------------------------
// Records.

// A level-5 table whose records are exactly `size` bytes.
void AddColumnsOfRecordSize(TQlbDataFile1& f, int size) {
  if (size == 1) {
    ASSERT_EQ(f.AddColumn("B", tByte, 0, 0, "", u""), 0);
  } else if (size <= 256) {
    ASSERT_EQ(f.AddColumn("S", tString, size - 1, 0, "", u""), 0);
  } else if (size == 257) {
    ASSERT_EQ(f.AddColumn("S", tString, 255, 0, "", u""), 0);
    ASSERT_EQ(f.AddColumn("B", tByte, 0, 0, "", u""), 0);
  } else {
    ASSERT_EQ(f.AddColumn("S", tString, size - 2, 0, "", u""), 0);
  }
  ASSERT_EQ(f.RecordSize(), size);
}

TEST_F(DataFileTest, Level5RecordsOfAnyLengthComeBackUnderEveryCipher) {
  std::mt19937 random(7);
  // Lengths on both sides of block and page sizes: around 8, 16 and 32 bytes, 256, 4,096 and
  // 8,192, up to the largest record size.
  const int sizes[] = {1, 2, 3, 7, 9, 15, 17, 31, 33, 255, 257, 4095, 4097, 8191, 8193, 32767};
  for (uint8_t kind : {kProtectClassic, kProtectFast, kProtectBlowfish, kProtectRijndael}) {
    for (int size : sizes) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(size));
      const std::string name = "Len.dat";
      // The name is used again for each combination, and Create refuses a file that exists.
      fs.DeleteFile(name);
      auto f = Make(name);
      f->SetLevel(5);
      f->SetProtectionKind(kind);
      f->SetPassword(u"pass;99");
      AddColumnsOfRecordSize(*f, size);
      ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
      std::vector<std::vector<uint8_t>> records(3, std::vector<uint8_t>(static_cast<size_t>(size)));
      for (auto& r : records) {
        for (auto& b : r) b = static_cast<uint8_t>(random());
        ASSERT_GT(f->AppendRecord(r.data()), 0);
      }
      ASSERT_EQ(f->Flush(), 0);
      const std::vector<uint8_t> file = Content(name);
      // Very short records are left out, as their enciphered bytes could equal the plain ones by
      // chance.
      if (size >= 8) {
        EXPECT_NE(Slice(file, static_cast<size_t>(f->HeaderSize()), records[0].size()), records[0]);
      }
      f->Close();
      auto g = Reopen(name, u"pass;99");
      std::vector<uint8_t> back(static_cast<size_t>(size));
      for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(g->ReadRecord(n, back.data()), 0);
        EXPECT_EQ(back, records[static_cast<size_t>(n - 1)]);
      }
    }
  }
}

// Every length the record size admits, through the cipher objects the data
// file makes for the four cipher kinds.
TEST_F(DataFileTest, TableCiphersRestoreEveryRecordLength) {
  std::mt19937 random(11);
  for (uint8_t kind : {kProtectClassic, kProtectFast, kProtectBlowfish, kProtectRijndael}) {
    auto f = Make("C.dat");
    f->SetLevel(5);
    f->SetProtectionKind(kind);
    f->SetPassword(u"key;42");
    // Makes the cipher from kind and password alone. No file is created, so the same name can
    // serve each round.
    ASSERT_TRUE(f->CreateCipher());
    TQlbEncryption* cipher = f->Cipher();
    ASSERT_NE(cipher, nullptr);
    std::vector<uint8_t> plain(32767), work;
    for (auto& b : plain) b = static_cast<uint8_t>(random());
    // Steps by one up to 300 and by 1,021 after that. The last length tested is 300 + 31 * 1021 =
    // 31,951, so the full 32,767 bytes are checked separately after the loop.
    for (size_t n = 1; n <= 32767; n += (n < 300 ? 1 : 1021)) {
      work.assign(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(n));
      cipher->Encrypt(work.data(), n);
      cipher->Decrypt(work.data(), n);
      ASSERT_TRUE(std::equal(work.begin(), work.end(), plain.begin()))
          << "kind " << int(kind) << " length " << n;
    }
    work = plain;
    cipher->Encrypt(work.data(), work.size());
    cipher->Decrypt(work.data(), work.size());
    EXPECT_EQ(work, plain);
  }
}

// Records of every column type at the levels that have them, written and read
// back by number; records span page boundaries.
TEST_F(DataFileTest, RecordsOfEveryColumnTypeRoundTrip) {
  struct Col {
    const char* Name;
    uint16_t Type;
    int32_t Size;
    uint32_t Flags;
    const char* Link;
  };
  const std::vector<Col> all = {
      {"C", tChar, 0, 0, ""},
      {"S", tString, 40, 0, ""},
      {"Si", tSmallInt, 0, 0, ""},
      {"F", tFloat, 3, 0, ""},
      {"By", tByte, 0, 0, ""},
      {"Bo", tBoolean, 0, 0, ""},
      // Types that keep NULL as zero read back as nullable from the legacy
      // levels, so they are made nullable here.
      {"D", tDate, 0, fNullable, ""},
      {"M", tMemo, 0, fNullable, ""},
      {"E", tEnum, 0, fNullable, "x,y,z"},
      {"R", tRecordId, 1, 0, ""},
      {"L", tLink, 0, fNullable, "Other"},
      {"Bl", tBlob, 0, fNullable, ""},
      {"Rel", tRelation, 0, fNullable, "Rel"},
      {"T", tTime, 3, fNullable, ""},
      {"Li", tLongInt, 0, fNullable, ""},
      {"Ts", tTimeStamp, 0, 0, ""},
      {"W", tWideString, 10, 0, ""},
      {"Wm", tWideMemo, 0, fNullable, ""},
      {"H", tHugeInt, 0, fNullable, ""},
      {"G", tGuid, 0, 0, ""},
  };
  std::mt19937 random(3);
  for (uint16_t level : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(level);
    const std::string name = "All" + std::to_string(level) + ".dat";
    auto f = Make(name);
    f->SetLevel(level);
    f->SetProtectionKind(level >= 4 ? kProtectRijndael : kProtectClassic);
    f->SetPassword(u"all;7");
    for (const Col& c : all) {
      // LongInt and the types after it do not exist at levels 1 and 2, where AddColumn would
      // refuse them.
      if (level < 3 && c.Type >= tLongInt) continue;
      ASSERT_EQ(f->AddColumn(c.Name, c.Type, c.Size, c.Flags, c.Link, u""), 0) << c.Name;
    }
    ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
    const std::vector<TQlbDataColumn> columns = f->Columns();
    const size_t size = static_cast<size_t>(f->RecordSize());
    // The first record holds values the first-record check accepts (zeros);
    // the others any bytes.
    std::vector<std::vector<uint8_t>> records;
    for (int n = 0; n < 300; ++n) {
      std::vector<uint8_t> r(size, 0);
      if (n > 0) {
        for (auto& b : r) b = static_cast<uint8_t>(random());
      }
      records.push_back(r);
      ASSERT_EQ(f->AppendRecord(r.data()), n + 1);
    }
    ASSERT_EQ(f->Flush(), 0);
    f->Close();
    auto g = Reopen(name, u"all;7");
    ExpectSameColumns(columns, g->Columns());
    ASSERT_EQ(g->GetRecordCount(), 300);
    std::vector<uint8_t> back(size);
    // The walk ends because NextRecordNo gives a negative code after the last record. With the
    // count checked before, it visits 1 to 300 and uses the number as an index into the list of
    // records.
    for (int n = g->FirstRecordNo(); n > 0; n = g->NextRecordNo(n)) {
      ASSERT_EQ(g->ReadRecord(n, back.data()), 0);
      ASSERT_EQ(back, records[static_cast<size_t>(n - 1)]) << "record " << n;
    }
    // Overwrite in place and read again.
    std::vector<uint8_t> changed(size, 1);
    ASSERT_EQ(g->WriteRecord(150, changed.data()), 0);
    ASSERT_EQ(g->ReadRecord(150, back.data()), 0);
    EXPECT_EQ(back, changed);
  }
}

TEST_F(DataFileTest, RecordWalkAndCountChanges) {
  auto f = Make("Walk.dat");
  f->SetLevel(3);
  ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  // In an empty table both ends of the walk give -19, the same code as a number outside 1 to the
  // record count, so a loop can simply run while the result is positive.
  EXPECT_EQ(f->FirstRecordNo(), -19);
  EXPECT_EQ(f->LastRecordNo(), -19);
  uint8_t b = 9;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f->AppendRecord(&b), i + 1);
  EXPECT_EQ(f->FirstRecordNo(), 1);
  EXPECT_EQ(f->NextRecordNo(2), 3);
  EXPECT_EQ(f->NextRecordNo(3), -19);
  EXPECT_EQ(f->PriorRecordNo(2), 1);
  EXPECT_EQ(f->PriorRecordNo(1), -19);
  EXPECT_EQ(f->LastRecordNo(), 3);
  EXPECT_EQ(f->ReadRecord(0, &b), -19);
  EXPECT_EQ(f->ReadRecord(4, &b), -19);
  // Writing does not extend the file: a number beyond the count is refused, and new records come
  // only from AppendRecord.
  EXPECT_EQ(f->WriteRecord(5, &b), -19);
  // The records are one byte long, so the size is worked out as header plus record count, here
  // before anything was flushed.
  EXPECT_EQ(f->GetFileSize(), f->HeaderSize() + 3);
  ASSERT_EQ(f->RemoveLastRecord(), 0);
  EXPECT_EQ(f->GetRecordCount(), 2);
  ASSERT_EQ(f->Flush(), 0);
  // The count on file follows at the flush, at offset 10 for level 3.
  EXPECT_EQ(Slice(Content("Walk.dat"), 10, 4), (std::vector<uint8_t>{2, 0, 0, 0}));
  ASSERT_EQ(f->Truncate(), 0);
  ASSERT_EQ(f->Flush(), 0);
  EXPECT_EQ(Slice(Content("Walk.dat"), 10, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(f->RemoveLastRecord(), -19);
}

TEST_F(DataFileTest, FlushFailureIsReportedAndDiscardDropsUnsavedRecords) {
  auto f = Make("Fl.dat");
  f->SetLevel(4);
  ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  uint8_t b = 1;
  ASSERT_EQ(f->AppendRecord(&b), 1);
  ASSERT_EQ(f->Flush(), 0);
  b = 2;
  ASSERT_EQ(f->WriteRecord(1, &b), 0);
  f->DiscardChanges();
  // The discard throws away the unsaved change, so the value of the last flush, 1, is read again
  // and not 2.
  ASSERT_EQ(f->ReadRecord(1, &b), 0);
  EXPECT_EQ(b, 1);
  b = 3;
  ASSERT_EQ(f->WriteRecord(1, &b), 0);
  errors.clear();
  fs.FailWrites = true;
  EXPECT_EQ(f->Flush(), -3);
  ASSERT_EQ(errors.size(), 1u);
  // A failed flush is told twice: -3 as the result, and one report with the positive code and the
  // file's name.
  EXPECT_EQ(errors[0], (std::pair<int16_t, std::string>{3, "Fl.dat"}));
  fs.FailWrites = false;
  // Once writing works again, the file object is opened anew and a flush succeeds; the failure
  // does not stick to the object.
  f->Reopen();
  EXPECT_EQ(f->Flush(), 0);
}

TEST_F(DataFileTest, RefreshRecordCountSeesAnotherWritersCount) {
  auto f = Make("Shared.dat");
  f->SetLevel(5);
  ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  uint8_t b = 1;
  ASSERT_EQ(f->AppendRecord(&b), 1);
  ASSERT_EQ(f->AppendRecord(&b), 2);
  ASSERT_EQ(f->Flush(), 0);
  std::vector<uint8_t> file = Content("Shared.dat");
  // Offset 7 is the record count of level 5. The bytes are changed behind the open object's back,
  // so its own count of 2 is out of date until RefreshRecordCount reads the file again.
  file[7] = 1;  // another process removed a record
  fs.PutContent("Shared.dat", file);
  ASSERT_EQ(f->RefreshRecordCount(), 0);
  EXPECT_EQ(f->GetRecordCount(), 1);
}

// ---------------------------------------------------------------------------
// RecordId counter.

TEST_F(DataFileTest, RecordIdCounterOperations) {
  for (uint16_t level : {2, 4, 5}) {
    SCOPED_TRACE(level);
    const std::string name = "Ids" + std::to_string(level) + ".dat";
    auto f = Make(name);
    f->SetLevel(level);
    ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
    ASSERT_EQ(f->AddColumn("Id", tRecordId, 10, 0, "", u""), 0);
    ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
    EXPECT_EQ(f->GetNextRecordId(), 10);
    uint8_t buffer[5] = {};
    int32_t id = 0;
    ASSERT_EQ(f->AssignRecordId(buffer), 0);
    // The result on success is 4, the size of the id, and not 0, so callers must test for a
    // negative value.
    ASSERT_EQ(f->GetRecordIdOfBuffer(buffer, id), 4);
    EXPECT_EQ(id, 10);
    EXPECT_EQ(f->GetNextRecordId(), 11);
    ASSERT_EQ(f->SetRecordIdOfBuffer(buffer, 500), 0);
    // An id at or above the counter is kept and the counter moves to one past it: 500 stays and
    // the next is 501. A buffer with zero gets the counter's own value, as the first call above
    // shows.
    ASSERT_EQ(f->AssignRecordId(buffer), 0);
    ASSERT_EQ(f->GetRecordIdOfBuffer(buffer, id), 4);
    EXPECT_EQ(id, 500);
    EXPECT_EQ(f->GetNextRecordId(), 501);
    // Giving an id back lowers the counter only if it was the last one handed out. 500 is one
    // below 501, so it is free again, while 3 changes nothing; otherwise ids in use could be given
    // out twice.
    f->ReleaseRecordId(500);
    EXPECT_EQ(f->GetNextRecordId(), 500);
    f->ReleaseRecordId(3);
    EXPECT_EQ(f->GetNextRecordId(), 500);
    ASSERT_EQ(f->SetRecordIdOfBuffer(buffer, 700), 0);
    // Raises the counter past the buffer's id, 700 to 701, and does not lower it for a smaller one
    // such as 5.
    ASSERT_EQ(f->AdjustRecordIdCounter(buffer), 0);
    EXPECT_EQ(f->GetNextRecordId(), 701);
    ASSERT_EQ(f->SetRecordIdOfBuffer(buffer, 5), 0);
    ASSERT_EQ(f->AdjustRecordIdCounter(buffer), 0);
    EXPECT_EQ(f->GetNextRecordId(), 701);
    // The counter is in the file: levels 1-4 at the header's end, level 5 at 15.
    ASSERT_EQ(f->Flush(), 0);
    const size_t at = level == 5 ? 15 : static_cast<size_t>(f->HeaderSize()) - 4;
    // 701 is 0x02BD, low byte first.
    EXPECT_EQ(Slice(Content(name), at, 4), (std::vector<uint8_t>{0xBD, 0x02, 0, 0}));
    // A rewritten header keeps the counter the file has.
    f->WriteHeader(&keys, &foreignKeys);
    ASSERT_EQ(f->Flush(), 0);
    EXPECT_EQ(Slice(Content(name), at, 4), (std::vector<uint8_t>{0xBD, 0x02, 0, 0}));
  }
}

TEST_F(DataFileTest, TablesWithoutRecordIdKeepTheirHeaderIntact) {
  auto f = Make("NoId.dat");
  f->SetLevel(4);
  ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  const std::vector<uint8_t> before = Content("NoId.dat");
  uint8_t buffer[1] = {};
  int32_t id = 0;
  EXPECT_EQ(f->GetRecordIdOfBuffer(buffer, id), -1);
  // The id is set to the smallest integer and not left alone, so a caller that ignores the -1 does
  // not go on with an old value.
  EXPECT_EQ(id, INT32_MIN);
  EXPECT_EQ(f->SetRecordIdOfBuffer(buffer, 3), -1);
  EXPECT_EQ(f->AssignRecordId(buffer), -1);
  // Without a RecordId column there is no counter field at the header's end. Writing one would
  // overwrite other header bytes, so the call must leave the file as it is.
  f->SetNextRecordId(77);
  ASSERT_EQ(f->Flush(), 0);
  EXPECT_EQ(Content("NoId.dat"), before);
}

TEST_F(DataFileTest, Level5RewriteKeepsCountAndCounterInPlace) {
  auto f = Make("Re.dat");
  f->SetLevel(5);
  ASSERT_EQ(f->AddColumn("Id", tRecordId, 1, 0, "", u""), 0);
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  uint8_t record[4] = {};
  for (int i = 0; i < 4; ++i) {
    // The buffer still holds the id of the round before, yet each round takes a new number,
    // because that id is already below the counter. Four rounds use 1 to 4 and leave 5, the value
    // looked for at offset 15.
    ASSERT_EQ(f->AssignRecordId(record), 0);
    ASSERT_EQ(f->AppendRecord(record), i + 1);
  }
  f->IndexNames().Add("sys_Id");
  // Makes the definitions longer before the header is written again. The size must stay a multiple
  // of 8,192, and the count and counter before the stream must not be reset as they are in a new
  // file.
  ASSERT_EQ(f->AddColumn("More", tString, 3000, 0, "", u""), 0);
  TQlbEncryption* before = f->Cipher();
  f->WriteHeader(&keys, &foreignKeys);
  EXPECT_EQ(f->Cipher(), before);
  ASSERT_EQ(f->Flush(), 0);
  const std::vector<uint8_t> file = Content("Re.dat");
  EXPECT_EQ(f->HeaderSize() % 8192, 0);
  EXPECT_EQ(Slice(file, 7, 4), (std::vector<uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(Slice(file, 15, 4), (std::vector<uint8_t>{5, 0, 0, 0}));
}

TEST_F(DataFileTest, HeaderRewriteKeepsTheCipherObjectOthersHold) {
  auto f = Make("Keep.dat");
  f->SetLevel(4);
  f->SetProtectionKind(kProtectBlowfish);
  f->SetPassword(u"pw");
  ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  f->Close();
  auto g = Reopen("Keep.dat", u"pw");
  TQlbEncryption* held = g->Cipher();
  ASSERT_NE(held, nullptr);
  g->IndexNames().Add("A.ind");
  g->WriteHeader(&keys, &foreignKeys);
  // Cipher() hands out a bare pointer. If WriteHeader made a new object even for the same
  // password, holders of the old pointer would be left with a destroyed one.
  EXPECT_EQ(g->Cipher(), held);
}

// ---------------------------------------------------------------------------
// AddColumn.

TEST_F(DataFileTest, AddColumnChecksInOrder) {
  struct Case {
    const char* What;
    uint16_t Level;
    const char* Name;
    uint16_t Type;
    int32_t Size;
    uint32_t Flags;
    const char* Link;
    std::u16string Text;
    int16_t Code;  // reported and returned negated; 0 for success
  };
  // A range text is "minimum;maximum"; blanks around the numbers are allowed, a missing semicolon
  // or other text is not. At level 1 the limits must also fit a Real48, whose largest value is
  // about 1.7e38, so 1e300 is refused there.
  const std::vector<Case> cases = {
      {"unknown type", 5, "A", 22, 0, 0, "", u"", 144},
      {"string of size 0", 5, "A", tString, 0, 0, "", u"", 143},
      {"string of 256 below level 4", 3, "A", tString, 256, 0, "", u"", 117},
      {"string of 256 at level 4", 4, "A", tString, 256, 0, "", u"", 0},
      {"string above 32,767", 5, "A", tString, 32768, 0, "", u"", 117},
      {"wide string of size 0", 5, "A", tWideString, 0, 0, "", u"", 143},
      {"type 16 below level 3", 2, "A", tLongInt, 0, 0, "", u"", 117},
      {"expression without flag below level 4", 3, "A", tByte, 0, 0, "", u"1+1", 117},
      {"expression without flag at level 4", 4, "A", tByte, 0, 0, "", u"1+1", 0},
      {"expression on a memo", 5, "A", tMemo, 0, fExpr, "", u"x", 117},
      {"range on a memo passes this check", 5, "A", tMemo, 0, fRange, "", u"1;2", 0},
      {"name with a blank below level 4", 3, "A B", tByte, 0, 0, "", u"", 173},
      {"name with a digit first below level 4", 3, "1A", tByte, 0, 0, "", u"", 173},
      {"name with a blank at level 4", 4, "A B", tByte, 0, 0, "", u"", 0},
      {"name with a control character", 4, "A\tB", tByte, 0, 0, "", u"", 173},
      {"empty name", 5, "", tByte, 0, 0, "", u"", 173},
      {"time precision 5", 5, "A", tTime, 5, 0, "", u"", 117},
      {"range without separator", 5, "A", tFloat, 0, fRange, "", u"10", 70},
      {"range not a number", 5, "A", tFloat, 0, fRange, "", u"1;x", 70},
      {"range with blanks", 5, "A", tFloat, 0, fRange, "", u" 1 ; 2.5 ", 0},
      {"range beyond the 6-byte real", 1, "A", tFloat, 0, fRange, "", u"0;1e300", 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    errors.clear();
    auto f = Make("Add.dat");
    f->SetLevel(c.Level);
    // Each case uses a new object, so a column refused or added in one cannot influence the
    // duplicate, link or size checks of the next.
    EXPECT_EQ(f->AddColumn(c.Name, c.Type, c.Size, c.Flags, c.Link, c.Text), -c.Code);
    if (c.Code == 0) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].first, c.Code);
      EXPECT_EQ(errors[0].second, c.Name);
    }
  }
}

TEST_F(DataFileTest, AddColumnLimits) {
  auto f = Make("Lim.dat");
  f->SetLevel(5);
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(f->AddColumn("L" + std::to_string(i), tLink, 0, 0, "T", u""), 0);
  ASSERT_EQ(f->AddColumn("Free", tLink, 0, fUnindexed, "T", u""),
            -73);  // the count looks at links only
  // Names are compared without regard to case, so "l0" clashes with "L0".
  ASSERT_EQ(f->AddColumn("l0", tByte, 0, 0, "", u""), -71);
  EXPECT_EQ(errors.back(), (std::pair<int16_t, std::string>{71, "l0"}));
  errors.clear();
  // Sixteen values are one too many, and this refusal is not reported, only returned. Fifteen
  // pass, and their number is kept as the second size.
  EXPECT_EQ(f->AddColumn("E", tEnum, 0, 0, "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p", u""), -117);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(f->AddColumn("E", tEnum, 0, 0, "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o", u""), 0);
  EXPECT_EQ(f->Columns().back().SecondSize, 15);

  auto g = Make("Many.dat");
  g->SetLevel(5);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(g->AddColumn("C" + std::to_string(i), tByte, 0, 0, "", u""), 0);
  EXPECT_EQ(g->AddColumn("C1000", tByte, 0, 0, "", u""), -59);
  // The limit on columns belongs to the table and not to a column, so the detail text is empty.
  EXPECT_EQ(errors.back(), (std::pair<int16_t, std::string>{59, ""}));

  auto h = Make("Big.dat");
  h->SetLevel(5);
  ASSERT_EQ(h->AddColumn("A", tString, 30000, 0, "", u""), 0);
  // 30,002 + 3,002 bytes are more than the 32,767 a record may have. As the column stays in the
  // list after this refusal, the object should not be used to create a table.
  EXPECT_EQ(h->AddColumn("B", tString, 3000, 0, "", u""), -59);
  EXPECT_EQ(h->Columns().size(), 2u);  // appended all the same
  auto w = Make("Wide.dat");
  w->SetLevel(5);
  EXPECT_EQ(w->AddColumn("W", tWideString, 32767, 0, "", u""), -59);  // 65,536 bytes
}

TEST_F(DataFileTest, AddColumnWidthsFlagsAndSecondSizes) {
  struct Case {
    uint16_t Level;
    uint16_t Type;
    int32_t Size;
    uint32_t Flags;
    uint16_t StoredWidth;
    uint16_t SecondSize;
    uint32_t FlagsAfter;
  };
  // StoredWidth is the column's bytes less one. Text of 256 with a null byte takes 256 + 2 + 1 =
  // 259, stored as 258; wide text of 9 takes 18 + 2 + 1 = 21, stored as 20. The second size of
  // text stops at 40.
  const std::vector<Case> cases = {
      {5, tString, 255, 0, 255, 40, 0},
      {5, tString, 256, fNullable, 258, 40, fNullable | fNullByte},
      {3, tString, 10, fNullable, 10, 10, 0},  // not nullable below level 4
      {5, tWideString, 9, fNullable, 20, 9, fNullable | fNullByte},
      {1, tFloat, 18, 0, 5, 2, 0},                 // Real48; decimals = size and 15
      {5, tFloat, 4, fNullByte, 8, 4, fNullByte},  // the byte stays when asked for
      {4, tTime, 0, 0, 3, 3, 0},
      {3, tTime, 0, 0, 1, 2, 0},
      {5, tTime, 1, fNullable, 2, 1, fNullable | fNullByte},
      {5, tDate, 0, fNullable | fNullByte, 3, 2, fNullable},  // no byte for a Date
      {5, tRecordId, -1, fNullable, 3, 0, 0},
      {5, tRelation, 0, 0, 0xFFFF, 0, 0},
      {5, tGuid, 0, 0, 15, 2, 0},
      {5, tChar, 0, fNullable, 1, 2, fNullable | fNullByte},
      {3, tChar, 0, fNullable, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.Level) + " type " + std::to_string(c.Type));
    auto f = Make("W.dat");
    f->SetLevel(c.Level);
    ASSERT_EQ(f->AddColumn("A", c.Type, c.Size, c.Flags, "", u""), 0);
    const TQlbDataColumn& col = f->Columns()[0];
    EXPECT_EQ(col.StoredWidth, c.StoredWidth);
    EXPECT_EQ(col.SecondSize, c.SecondSize);
    EXPECT_EQ(col.Flags, c.FlagsAfter);
    // The sum is cut to 16 bits, so the width 0xFFFF of a Relation gives a record size of 0: the
    // column has no bytes in the record.
    EXPECT_EQ(f->RecordSize(), static_cast<uint16_t>(c.StoredWidth + 1));
  }
  auto f = Make("Id.dat");
  f->SetLevel(5);
  ASSERT_EQ(f->AddColumn("Link", tLink, 0, 0, "C:\\db\\Customers.dat", u""), 0);
  EXPECT_EQ(f->Columns()[0].LinkedTable, "Customers");
  ASSERT_EQ(f->AddColumn("X", tLongInt, 0, 0, "", u"@a+b"), 0);
  EXPECT_EQ(f->Columns()[1].Expression, u"@a+b");  // kept at level 5
  auto g = Make("Id4.dat");
  g->SetLevel(4);
  ASSERT_EQ(g->AddColumn("X", tLongInt, 0, 0, "", u"@a+b"), 0);
  EXPECT_EQ(g->Columns()[0].Expression, u"a+b");
  ASSERT_EQ(g->AddColumn("R", tRecordId, -5, 0, "", u""), 0);
  // The two questions have different answers here, so HasRecordIdColumn is the one to ask whether
  // a column of this type exists.
  EXPECT_EQ(g->RecordIdColumn(), 0);
  EXPECT_TRUE(g->HasRecordIdColumn());
}

TEST_F(DataFileTest, IndexNameListOperations) {
  auto f = Make("Idx.dat");
  f->SetLevel(2);
  ASSERT_EQ(f->AddColumn("A", tByte, 0, 0, "", u""), 0);
  ASSERT_EQ(f->Create(&keys, &foreignKeys), 0);
  for (const char* n : {"a.ind", "b.ind", "c.ind"}) f->IndexNames().Add(n);
  f->WriteIndexList();
  ASSERT_EQ(f->Flush(), 0);
  // The numbers count from 1: 2 removes "b.ind", while 0 and 9 lie outside the list and are
  // ignored. That leaves "a.ind" and "c.ind".
  f->DeleteIndexName(2);
  f->DeleteIndexName(0);
  f->DeleteIndexName(9);
  ASSERT_EQ(f->IndexNames().Count(), 2);
  EXPECT_EQ(f->IndexNames()[1], "c.ind");
  // The deletions were made in memory only. Reading the list again replaces it with the three
  // names on file, so WriteIndexList is needed to make a deletion last.
  f->ReadIndexList();
  ASSERT_EQ(f->IndexNames().Count(), 3);
  EXPECT_EQ(f->IndexNames()[1], "b.ind");
  // The index count 3 at offset 14, followed by the length byte of "a.ind".
  EXPECT_EQ(Slice(Content("Idx.dat"), 14, 3), (std::vector<uint8_t>{3, 0, 5}));
}

// ---------------------------------------------------------------------------
// Index names through a level-1 table of a local session: the header's name
// slots hold 12 characters, so a longer name is refused before anything is
// made, instead of being cut on disk and lost at the next open.

std::vector<char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DataFileIndexNameTest, Level1TableTakesTwelveCharacterIndexNamesAndRefusesLonger) {
  qlb::testing::ShortLockWaits waits;
  qlb::testing::TempDir dir;
  qlb::testing::TableSession session{12};
  const std::string path = dir.Path() + "/Stock.dat";
  session.Create(path, 1, {{"Name", kColumnString, 10}});
  {
    // Each table lives in a block of its own, so it is closed before the file's bytes are read for
    // the comparison.
    auto table = session.Open(path);
    // "Eightchr" + ".ind": exactly the slot.
    ASSERT_GE(table->CreateIndex("Eightchr", "Name", nullptr, 0, false), 0)
        << session.Services->GetErrorText();
  }
  const std::vector<char> before = FileBytes(path);
  {
    auto table = session.Open(path);
    // The relation's creation itself (the table's cuts a level-1 name to 8
    // characters first).
    EXPECT_EQ(table->TQlbRelation::CreateIndex("Ninechars", "Name", nullptr, 0, false), -176);
    EXPECT_EQ(session.Services->ErrorCode(), -176);
    EXPECT_EQ(table->DataFile()->IndexNames().Items(), std::vector<std::string>{"Eightchr.ind"});
  }
  // The refusal must leave no trace: the table file is the same byte for byte, and no index file
  // was begun.
  EXPECT_EQ(FileBytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/Ninechars.ind"));
  auto table = session.Open(path);
  EXPECT_EQ(table->DataFile()->IndexNames().Items(), std::vector<std::string>{"Eightchr.ind"});
  EXPECT_GE(table->IndexNoByName("Eightchr.ind"), 0);
}

}  // namespace data_file_test
}  // namespace qlb
