// dBase files: the header and descriptors byte by byte, the structure and
// value checks of writing, memos written and read back, python3-dbfread as a
// second reader of our files, files of python3-dbf (dBase III with .dbt,
// FoxPro with a 128-byte .fpt block) and a hand-built dBase IV file read in,
// and damaged files refused with a clear error.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exchange/ExchangeTestSupport.h"
#include "TestTempDir.h"
#include "exchange/QlbDBase.h"
#include "foundation/QlbCodePages.h"
#include "foundation/vrFileSystem.h"
#include "platform/PlatformFile.h"
#include "script/SolverTestSupport.h"
#include "OracleSupport.h"

using namespace std::string_literals;

namespace qlb {
namespace {

using testing::kPython;
using testing::ReadBytes;
using testing::RunCommand;
using testing::WriteBytes;


// The import runs in a child interpreter and its exit status decides: a missing module makes
// Python exit nonzero, and a pipe that cannot be opened gives -1, so both count as absent.
bool PythonHas(const std::string& module) {
  int status = 0;
  RunCommand(std::string(kPython) + " -c 'import " + module + "' 2>/dev/null", status);
  return status == 0;
}

// Gives a test its own temporary directory and a file system rooted there, so bare names such as
// "t" passed to Export and Import and the paths from dir_.File reach the same files.
class DBaseTest : public ::testing::Test {
 protected:
  DBaseTest() { files_.SetRootDirectory(dir_.Path()); }

  // Writes the records (wide values in column order) to `name` through TDBaseTable.
  void Export(const std::string& name, const std::vector<TDbfColumn>& columns,
              const std::vector<std::vector<std::u16string>>& records) {
    // WriteMode and the structure are set before Open, because Open on a table without them reads
    // an existing file, as Import does.
    TDBaseTable table(files_);
    table.SetFileName(name);
    table.WriteMode = true;
    table.CopyStructure(columns);
    table.Open();
    for (const auto& record : records) {
      table.Append();
      // A record may hold fewer values than there are columns. The remaining fields are not set
      // and keep what Append put there, which several tests use to get blank fields.
      for (size_t i = 0; i < record.size(); ++i) table.SetFieldValue(static_cast<int32_t>(i), record[i]);
      table.Post();
    }
    table.Close();
  }

  // Every record a TDBaseTable delivers, values as ANSI text.
  std::vector<std::vector<std::string>> Import(const std::string& name) {
    TDBaseTable table(files_);
    table.SetFileName(name);
    table.Open();
    std::vector<std::vector<std::string>> records;
    // Deleted records are passed over by First and Next themselves, so the result holds fewer rows
    // than the file when some are flagged.
    for (table.First(); !table.Eof(); table.Next()) {
      std::vector<std::string>& record = records.emplace_back();
      for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
        std::u16string value;
        table.GetFieldValue(i, value);
        record.push_back(platform::WideToAnsi(value));
      }
    }
    table.Close();
    return records;
  }

  // The ETable message of opening `name` for reading; empty when it opens.
  std::string OpenError(const std::string& name) {
    // Only ETable is turned into text; an exception of another type leaves the function and fails
    // the test.
    TDBaseTable table(files_);
    table.SetFileName(name);
    try {
      table.Open();
    } catch (const ETable& e) {
      return e.what();
    }
    return {};
  }

  // Declared before files_ so that the directory is created first and removed after the file
  // system object is gone.
  testing::TempDir dir_;
  TvrOSFileSystem files_;
};

// Pins the exact bytes of a .dbf and its .dbt, so a change of padding, alignment, field order or
// fill shows up here even if our own reader would still accept the file.
TEST_F(DBaseTest, HeaderAndDescriptorsAreWrittenByteByByte) {
  Export("t", {{"Kunde", kColumnString, 4}, {"Preis", kColumnFloat, 7, 2}, {"Ok", kColumnBoolean},
               {"Tag", kColumnDate}, {"Notiz", kColumnMemo}},
         {{u"Ab", u"1.5", u"T", u"29.02.2024", u"x"}});
  const std::string bytes = ReadBytes(dir_.File("t.dbf"));
  // Header length 0xc1 is 193: 32 for the header, 5 descriptors of 32 and the 0x0D. Record length
  // 0x1f is 31: the deletion flag and 4 + 7 + 1 + 8 + 10. The date bytes are constants too, so the
  // test expects them not to follow the clock.
  std::string header("\x83\x5a\x06\x1a\x01\x00\x00\x00\xc1\x00\x1f\x00"s + std::string(20, '\0'));
  // Builds the 32 bytes of one descriptor. The position is the field's offset in the record,
  // starting at 1 behind the deletion flag, so the fields of 4, 7, 1, 8 and 10 bytes start at 1,
  // 5, 12, 13 and 21. Its one low byte is enough for offsets this small.
  const auto descriptor = [](std::string name, char type, int position, int length, int decimals) {
    name.resize(11, '\0');
    return name + type + std::string{static_cast<char>(position), 0, 0, 0} + static_cast<char>(length) +
           static_cast<char>(decimals) + std::string(14, '\0');
  };
  // In the record, text is padded on the right ("Ab  "), while the number and the memo's block
  // number are padded on the left; 1.5 gets its second decimal and the date turns into year,
  // month, day.
  const std::string expected = header + descriptor("KUNDE", 'C', 1, 4, 0) + descriptor("PREIS", 'N', 5, 7, 2) +
                               descriptor("OK", 'L', 12, 1, 0) + descriptor("TAG", 'D', 13, 8, 0) +
                               descriptor("NOTIZ", 'M', 21, 10, 0) + "\r" + " Ab     1.50T20240229         1" +
                               "\x1a";
  EXPECT_EQ(bytes, expected);
  const std::string memo = ReadBytes(dir_.File("t.dbt"));
  // Two blocks of 512: the header block, whose first four bytes give 2 as the next free block, and
  // block 1 with the one-character memo filled up with 0x1A.
  ASSERT_EQ(memo.size(), 1024u);
  EXPECT_EQ(memo.substr(0, 4), "\x02\x00\x00\x00"s);
  EXPECT_EQ(memo.substr(4, 508), std::string(508, '\0'));
  EXPECT_EQ(memo.substr(512), "x" + std::string(511, '\x1a'));
}

// The structure is refused as a whole. The first case puts a valid column before the bad one, so
// the message has to name the offender and the field already accepted must not remain. In the last
// case 257 fields of 255 bytes and the deletion flag make 65536, one more than the two-byte record
// length can hold.
TEST_F(DBaseTest, ColumnsWithoutAFieldFailNamingTheColumn) {
  const struct {
    std::vector<TDbfColumn> Columns;
    std::string Named;
  } cases[] = {
      {{{"Ok", kColumnString, 10}, {"Lang", kColumnString, 256}}, "Lang"},
      {{{"Line", kColumnHLine}}, "Line"},
      {{{"Price", kColumnFloat, 0, 0}}, "Price"},
      {std::vector<TDbfColumn>(257, TDbfColumn{"Wide", kColumnString, 255}), "Wide"},
  };
  for (const auto& c : cases) {
    TDbfFile file;
    EXPECT_EQ(CopyStructureToDBase(file, c.Columns), kDbfStructure) << c.Named;
    // The space after the name makes the match cover the whole column name, not just the start of
    // a longer one.
    EXPECT_NE(file.ErrorDetail.find("Column " + c.Named + " "), std::string::npos) << file.ErrorDetail;
    EXPECT_TRUE(file.Fields.empty());
  }
}

TEST_F(DBaseTest, NamesAreTransliteratedAndStayUniqueAfterTheCut) {
  TDbfFile file;
  // The literal is split after \xdf because the following e would otherwise be read as another hex
  // digit of the escape.
  const std::vector<TDbfColumn> columns = {{"Gr\xf6\xdf" "e-Alt", kColumnChar},  // Größe-Alt
                                           {"Bestellnummer1", kColumnChar}, {"Bestellnummer2", kColumnChar},
                                           {"BESTELLNUMMER3", kColumnChar}};
  ASSERT_EQ(CopyStructureToDBase(file, columns), 0);
  std::vector<std::string> names;
  for (const TDbfField& field : file.Fields) names.emplace_back(field.Name);
  // The umlaut becomes OE, the sharp s SS, and the hyphen is dropped, giving exactly ten
  // characters. The three long names all cut to BESTELLNUM; the later two give up their last
  // character for a counter, and the lower-case and upper-case spellings count as the same name.
  EXPECT_EQ(names, (std::vector<std::string>{"GROESSEALT", "BESTELLNUM", "BESTELLNU1", "BESTELLNU2"}));
}

TEST_F(DBaseTest, ValuesWithoutAFormInTheirFieldFailNamingIt) {
  TDBaseTable table(files_);
  table.SetFileName("v");
  table.WriteMode = true;
  table.CopyStructure(std::vector<TDbfColumn>{{"Menge", kColumnSmallInt}, {"Tag", kColumnDate}});
  table.Open();
  table.Append();
  // Six characters with the sign, which just fills the field of a small integer; the seven digits
  // tried next are one too many.
  table.SetFieldValue(0, u"-12345");
  // Caught by hand instead of with EXPECT_THROW because the message and the error code are checked
  // as well. The message has the field's upper-case name, not the column's spelling.
  try {
    table.SetFieldValue(0, u"1234567");
    FAIL() << "a number wider than its field was cut";
  } catch (const ETable& e) {
    EXPECT_NE(std::string(e.what()).find("MENGE"), std::string::npos) << e.what();
    EXPECT_EQ(e.ErrorCode, kMsgFileWriteError);
  }
  // A year alone is not a full date, so it has no eight-digit form to store.
  EXPECT_THROW(table.SetFieldValue(1, u"2024"), ETable);
  table.Close();
}

TEST_F(DBaseTest, RecordsStartBlankAndEmptyBooleansStayEmpty) {
  Export("b", {{"Name", kColumnString, 5}, {"Ok", kColumnBoolean}, {"Tag", kColumnDate}},
         {{u"Anna", u"J", u"01.02.2003"}, {u"", u""}, {u"Bob", u"F"}});
  const std::string bytes = ReadBytes(dir_.File("b.dbf"));
  // Start of the records: the 32-byte header, three descriptors of 32 and the 0x0D, which is 129.
  // A record has 15 bytes: flag 1, name 5, Boolean 1, date 8.
  const size_t data = 32 * 4 + 1;
  // The J given for the first record is stored as T. The second and third records got no date
  // value, and their eight date bytes are spaces, not zeros or leftovers of the first record.
  EXPECT_EQ(bytes.substr(data, 15 * 3), " Anna T20030201" "               " " Bob  F        ");
  EXPECT_EQ(Import("b"), (std::vector<std::vector<std::string>>{
                             {"Anna", "True", "01.02.2003"}, {"", "", ""}, {"Bob", "False", ""}}));
  // "?" is what other writers put for an unknown Boolean.
  std::string question = bytes;
  // Skips record 1 (15 bytes), then the flag and the name (1 + 5) of record 2, and so lands on its
  // Boolean.
  question[data + 15 + 6] = '?';
  WriteBytes(dir_.File("b.dbf"), question);
  EXPECT_EQ(Import("b")[1][1], "");
}

TEST_F(DBaseTest, MemosReadBackUnchanged) {
  // 209 characters with runs of spaces: they must come back without wrapping and with the double
  // spaces intact. The next text does the same for mixed line ends and a trailing space.
  const std::string longLine = std::string(100, 'w') + " word  two  spaces " + std::string(90, 'z');
  const std::string exactBlock(512, 'm');
  const std::vector<std::string> texts = {longLine, "a\r\nb\nc \r\n", exactBlock, ""};
  std::vector<std::vector<std::u16string>> records;
  for (const std::string& text : texts) records.push_back({platform::AnsiToWide(text)});
  Export("m", {{"Text", kColumnMemo}}, records);
  std::vector<std::vector<std::string>> expected;
  for (const std::string& text : texts) expected.push_back({text});
  EXPECT_EQ(Import("m"), expected);
  // 512 characters take two blocks, the second all bytes 26.
  const std::string memo = ReadBytes(dir_.File("m.dbt"));
  // The header block and the two memos before it, each short enough for one block, put the
  // 512-character memo at block 3, byte 1536.
  const size_t exactAt = 512 * (1 + 1 + 1);
  EXPECT_EQ(memo.substr(exactAt, 512), exactBlock);
  EXPECT_EQ(memo.substr(exactAt + 512, 512), std::string(512, '\x1a'));
}

TEST_F(DBaseTest, ReadingSkipsDeletedRecordsAndStopsAtTheCount) {
  Export("d", {{"N", kColumnLongInt}}, {{u"1"}, {u"2"}, {u"3"}, {u"4"}});
  std::string bytes = ReadBytes(dir_.File("d.dbf"));
  const size_t data = 32 * 2 + 1;
  // A record here is 12 bytes, the flag and a long integer's 11, so this is the deletion flag of
  // record 2.
  bytes[data + 12] = '*';                     // record 2 deleted
  // Only the low byte of the count changes. The fourth record stays in the file, so the file is
  // longer than its header says; that is accepted, and record 4 is not delivered.
  bytes[4] = 3;                               // the header's record count
  WriteBytes(dir_.File("d.dbf"), bytes);
  EXPECT_EQ(Import("d"), (std::vector<std::vector<std::string>>{{"1"}, {"3"}}));
}

TEST_F(DBaseTest, NamesAreFoundWithoutRegardToCase) {
  Export("Lower", {{"Text", kColumnMemo}}, {{u"memo text"}});
  ASSERT_EQ(std::rename(dir_.File("Lower.dbf").c_str(), dir_.File("LOWER.DBF").c_str()), 0);
  // The memo file gets a different spelling from the .dbf, so it cannot be found by copying the
  // case of either the requested name or the table file; it has to be searched for on its own.
  ASSERT_EQ(std::rename(dir_.File("Lower.dbt").c_str(), dir_.File("Lower.Dbt").c_str()), 0);
  EXPECT_EQ(Import("lower.dbf"), (std::vector<std::vector<std::string>>{{"memo text"}}));
}

// Each case changes one header value of a good file. There the record length is 16 (1 + 5 + 10),
// so 0x11 is one byte too long, and the count bytes 00 00 01 00 mean 65536 records in a file
// holding two.
TEST_F(DBaseTest, DamagedFilesFailWithAClearError) {
  Export("good", {{"Name", kColumnString, 5}, {"Text", kColumnMemo}}, {{u"a", u"memo"}, {u"b", u"memo"}});
  const std::string good = ReadBytes(dir_.File("good.dbf"));
  const struct {
    const char* Fault;
    std::string Bytes;
    const char* Message;
  } cases[] = {
      {"truncated header", good.substr(0, 20), "header is cut short"},
      {"header length past the end", good.substr(0, 8) + "\xff\xff"s + good.substr(10), "header length"},
      {"record length bigger than the fields", good.substr(0, 10) + "\x11\x00"s + good.substr(12), "record length"},
      {"record count past the end", good.substr(0, 4) + "\x00\x00\x01\x00"s + good.substr(8), "record count"},
      {"unknown version", "\x30"s + good.substr(1), ""},
  };
  for (const auto& c : cases) {
    WriteBytes(dir_.File("bad.dbf"), c.Bytes);
    // The memo file moves along with the damaged copy, so that a missing .dbt cannot be the cause
    // of the error. It is moved back at the end of the pass because the next case and the last
    // check need it under its old name.
    std::rename(dir_.File("good.dbt").c_str(), dir_.File("bad.dbt").c_str());
    const std::string message = OpenError("bad");
    EXPECT_NE(message.find("Cannot open dBase file"), std::string::npos) << c.Fault;
    EXPECT_NE(message.find(c.Message), std::string::npos) << c.Fault << ": " << message;
    std::rename(dir_.File("bad.dbt").c_str(), dir_.File("good.dbt").c_str());
  }
  // A memo block past the end of the memo file reads as an empty memo.
  std::string pastEnd = good;
  // Block number of the first record's memo: 97 bytes of header and descriptors, then the flag and
  // the 5-byte name, so byte 103.
  const size_t memoField = 32 * 3 + 1 + 1 + 5;
  // The replacement is exactly ten characters, right-aligned like a real block number; another
  // length would shift the second record.
  pastEnd.replace(memoField, 10, "    999999");
  WriteBytes(dir_.File("good.dbf"), pastEnd);
  // The bad block number costs only its own memo: the file opens, and record b still gets its
  // text.
  EXPECT_EQ(Import("good"), (std::vector<std::vector<std::string>>{{"a", ""}, {"b", "memo"}}));
}

TEST_F(DBaseTest, HandBuiltDBaseFourMemosTakeTheirLengthFromTheBlockHeader) {
  // Header length 0x41 is 65, one descriptor and the 0x0D included; record length 0x0b is 11, the
  // flag and a memo field of ten.
  std::string dbf = "\x8b\x7c\x01\x01\x01\x00\x00\x00\x41\x00\x0b\x00"s + std::string(20, '\0');
  dbf += "TEXT\0\0\0\0\0\0\0M"s + std::string(4, '\0') + "\x0a"s + std::string(15, '\0') + "\r";
  dbf += "          1\x1a"s;
  WriteBytes(dir_.File("four.dbf"), dbf);
  // Block size 256 at 20; the memo's length (8 + 11) at 4 of its block.
  std::string dbt = "\x02\x00\x00\x00"s + std::string(16, '\0') + "\x00\x01"s;
  dbt.resize(256, '\0');
  // The length 0x13 is 19 and counts the 8 bytes of the block header, leaving 11 of the 12 text
  // characters. Losing the final d shows that the length decides, and the 0x1A inside the text
  // shows that it does not end the memo as it would in a dBase III file.
  dbt += "\xff\xff\x08\x00\x13\x00\x00\x00" "hello\x1a world"s;
  dbt.resize(512, ' ');
  WriteBytes(dir_.File("four.dbt"), dbt);
  EXPECT_EQ(Import("four"), (std::vector<std::vector<std::string>>{{"hello\x1a worl"}}));
}

TEST_F(DBaseTest, EveryColumnTypeIsReadByDbfread) {
  QLB_NEED_ORACLE(PythonHas("dbfread"), "python3-dbfread");
  const std::vector<TDbfColumn> columns = {
      {"Char", kColumnChar}, {"Str", kColumnString, 12}, {"Wide", kColumnWideString, 6},
      {"Small", kColumnSmallInt}, {"Float", kColumnFloat, 10, 3}, {"Byte", kColumnByte},
      {"Bool", kColumnBoolean}, {"Date", kColumnDate}, {"Memo", kColumnMemo}, {"Enum", kColumnEnum},
      {"RecId", kColumnRecordId}, {"Link", kColumnLink}, {"Blob", kColumnBlob}, {"Rel", kColumnRelation},
      {"Time", kColumnTime}, {"Long", kColumnLongInt}, {"Stamp", kColumnTimeStamp}, {"Wmemo", kColumnWideMemo},
      {"Huge", kColumnHugeInt}, {"Guid", kColumnGuid}};
  // The second record has nine values, so its other eleven fields stay blank; it is flagged as
  // deleted below and checked through dbfread's list of deleted records.
  Export("all", columns,
         {{u"x", u"G\u00fcnter", u"wide", u"-300", u"3.25", u"255", u"T", u"31.12.1999", u"memo\r\nline", u"Rot",
           u"17", u"4", u"(Blob)", u"rel", u"12:30", u"-2000000000", u"01.01.2000 10:00", u"wide memo",
           u"12345678901234567890", u"{00000000-0000-0000-0000-000000000001}"},
          {u"y", u"gone", u"", u"", u"", u"", u"F", u"", u"deleted memo"}});
  std::string bytes = ReadBytes(dir_.File("all.dbf"));
  // The header with 20 descriptors and the 0x0D takes 673 bytes. The file size less these and the
  // end byte is the size of both records, and half of it is one record: (1622 - 674) / 2 = 474.
  // The index is therefore the flag of record 2.
  bytes[32 * 21 + 1 + (bytes.size() - 32 * 21 - 2) / 2] = '*';  // record 2 deleted
  WriteBytes(dir_.File("all.dbf"), bytes);
  const std::string script =
      "import dbfread\n"
      "t = dbfread.DBF('" + dir_.File("all.dbf") + "', encoding='cp1252', load=True)\n"
      "print([f.name + f.type + str(f.length) + '.' + str(f.decimal_count) for f in t.fields])\n"
      "for r in t.records: print(list(r.values()))\n"
      "for r in t.deleted: print('deleted', r['STR'], r['MEMO'])\n";
  WriteBytes(dir_.File("read.py"), script);
  int status = 0;
  // Standard error is joined to the output so that a Python traceback appears in the failure
  // message of the next assertion.
  const std::string output = RunCommand(std::string(kPython) + " " + dir_.File("read.py") + " 2>&1", status);
  ASSERT_EQ(status, 0) << output;
  // The list shows which field type and width each column type gets. A time stamp becomes a plain
  // D field, so 10:00 is lost, and text longer than its type's field is not part of this case. The
  // doubled backslashes match the escapes Python prints for a string inside a list.
  EXPECT_EQ(output,
            "['CHARC1.0', 'STRC12.0', 'WIDEC6.0', 'SMALLN6.0', 'FLOATN10.3', 'BYTEN3.0', 'BOOLL1.0', 'DATED8.0', "
            "'MEMOM10.0', 'ENUMC40.0', 'RECIDN10.0', 'LINKN10.0', 'BLOBC9.0', 'RELC255.0', 'TIMEC5.0', "
            "'LONGN11.0', 'STAMPD8.0', 'WMEMOM10.0', 'HUGEN20.0', 'GUIDC38.0']\n"
            "['x', 'G\u00fcnter', 'wide', -300, 3.25, 255, True, datetime.date(1999, 12, 31), 'memo\\r\\nline', "
            "'Rot', 17, 4, '(Blob)', 'rel', '12:30', -2000000000, datetime.date(2000, 1, 1), 'wide memo', "
            "12345678901234567890, '{00000000-0000-0000-0000-000000000001}']\n"
            "deleted gone deleted memo\n");
}

TEST_F(DBaseTest, FilesOfPythonDbfAreImported) {
  QLB_NEED_ORACLE(PythonHas("dbf"), "python3-dbf");
  // Both tables get the same fields and records, so one expected list serves for both; only the
  // table kind and the memo block size of 128 for fox differ.
  const std::string script =
      "import dbf, datetime, sys\n"
      "for kind, name, extra in (('db3', 'three', {}), ('fp', 'fox', {'memo_size': 128})):\n"
      "    t = dbf.Table(sys.argv[1] + '/' + name, 'NAME C(10); QTY N(6,0); PRICE N(8,2); OK L; DAY D; NOTE M',"
      " dbf_type=kind, **extra)\n"
      "    t.open(dbf.READ_WRITE)\n"
      "    t.append(('Anna', 3, 12.5, True, datetime.date(2024, 2, 29), 'one\\r\\ntwo  spaces ' + 'x' * 100))\n"
      "    t.append(('Gone', 1, 1, False, None, 'deleted'))\n"
      "    t.append(('Bob', -7, 0.25, False, None, ''))\n"
      "    dbf.delete(t[1])\n"
      "    t.close()\n";
  WriteBytes(dir_.File("make.py"), script);
  int status = 0;
  const std::string output = RunCommand(std::string(kPython) + " " + dir_.File("make.py") + " " + dir_.Path() + " 2>&1", status);
  ASSERT_EQ(status, 0) << output;
  // The deleted record is absent, 12.5 comes back as 12.50 because the text in a field with two
  // decimals is delivered as stored, and a date of None gives an empty value.
  const std::vector<std::vector<std::string>> expected = {
      {"Anna", "3", "12.50", "True", "29.02.2024", "one\r\ntwo  spaces " + std::string(100, 'x')},
      {"Bob", "-7", "0.25", "False", "", ""}};
  EXPECT_EQ(Import("three"), expected);
  EXPECT_EQ(Import("fox"), expected);
}

// Both bases have a member called Run, the one in gtest's Test being private, so the using
// declaration is needed for a plain Run(...) in a test to mean the session's.
class DBaseExportTest : public ::testing::Test, public testing::SolverSession {
 protected:
  using SolverSession::Run;
};

TEST_F(DBaseExportTest, DatToDbfWritesTheTableThroughTheRegisteredExport) {
  // Has to come before Run, since the expression calls DatToDbf, which this registers with the
  // engine.
  InstallExchangeServices(TQlbEngine::Default());
  const testing::TRunOutcome o = Run(u"DatToDbf(Items, 'items.txt')", kFullEvaluationMode, true);
  ASSERT_EQ(o.Error, 0) << platform::WideToAnsi(o.Detail);
  TDBaseTable table(*Services().SideFileSystem());
  // The expression named items.txt, yet the result is opened as items.dbf: the export replaces the
  // extension.
  table.SetFileName("items.dbf");
  table.Open();
  std::vector<std::vector<std::string>> records;
  for (table.First(); !table.Eof(); table.Next()) {
    std::vector<std::string>& record = records.emplace_back();
    for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
      std::u16string value;
      table.GetFieldValue(i, value);
      record.push_back(platform::WideToAnsi(value));
    }
  }
  table.Close();
  EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{"Apple", "3", "1.50", "", ""},
                                                            {"Pear", "5", "2.25", "", ""},
                                                            {"Plum", "7", "0.50", "", ""}}));
  // Two columns only; a name that cannot be written fails with 3 naming the file.
  EXPECT_EQ(ExportTableToDBase(Session(), "Items", "two", 0, 2, nullptr), 0);
  EXPECT_EQ(ExportTableToDBase(Session(), "Items", "no/such/dir/x", 0, 0, nullptr), kMsgFileWriteError);
  EXPECT_NE(Services().ErrorDetail().find("x.dbf"), std::string::npos);
  int calls = 0;
  // The callback returns 1 on its first call, and a nonzero result cancels the export.
  EXPECT_EQ(ExportTableToDBase(Session(), "Items", "cancel", 0, 0, [&calls](int32_t, int32_t) { return ++calls; }),
            kMsgOperationCanceled);
  // A cancelled export must not leave a partial table behind under the requested name.
  EXPECT_FALSE(Services().SideFileSystem()->FileExists("cancel.dbf"));
}

// The field has the column's two decimals: a price with a third is refused,
// not rounded to what the column shows.
TEST_F(DBaseExportTest, AWholeTableExportRefusesDigitsItsFieldDrops) {
  // The three rows already there have prices that fit two decimals, as the test above shows, so
  // this fourth row alone causes the refusal.
  Append(u"Fig", 9, u"0.125");
  EXPECT_EQ(ExportTableToDBase(Session(), "Items", "prices", 0, 0, nullptr), kMsgFileWriteError);
  EXPECT_NE(Services().ErrorDetail().find("Field PRICE: 0.125 has more than its 2 decimals"), std::string::npos)
      << Services().ErrorDetail();
}

TEST_F(DBaseExportTest, DbfToDatCreatesATableOfTheRecordsNotDeleted) {
  InstallExchangeServices(TQlbEngine::Default());
  TvrFileSystem& side = *Services().SideFileSystem();
  {
    TDBaseTable table(side);
    table.SetFileName("in");
    table.WriteMode = true;
    table.CopyStructure(std::vector<TDbfColumn>{{"Name", kColumnString, 10}, {"Qty", kColumnLongInt},
                                                {"Price", kColumnFloat, 8, 2}, {"Ok", kColumnBoolean},
                                                {"Day", kColumnDate}, {"Note", kColumnMemo}});
    table.Open();
    // The tuple deduction turns the literals into pointers, so the three tuples have one type
    // despite their different lengths, as the braced list requires.
    for (const auto& [name, qty, note] : {std::tuple{u"Anna", u"3", u"first  memo"}, std::tuple{u"Gone", u"9", u""},
                                          std::tuple{u"Bob", u"-4", u"x\r\ny"}}) {
      table.Append();
      table.SetFieldValue(0, name);
      table.SetFieldValue(1, qty);
      table.SetFieldValue(2, u"1.25");
      table.SetFieldValue(3, u"T");
      table.SetFieldValue(4, u"29.02.2024");
      table.SetFieldValue(5, note);
      table.Post();
    }
    table.Close();
  }
  std::string root;
  side.GetRootDirectory(root);
  const std::string path = (std::filesystem::path(root) / "in.dbf").string();
  std::string bytes = ReadBytes(path);
  // Six fields give a header of 225 bytes, and a record is 1 + 10 + 11 + 8 + 1 + 8 + 10 = 49. The
  // check guards the offset used next: with another layout the asterisk would overwrite data
  // instead of the flag of record 2.
  ASSERT_EQ(bytes.size(), 32 * 7 + 1 + 3 * 49 + 1u);
  bytes[32 * 7 + 1 + 49] = '*';  // record 2 deleted
  WriteBytes(path, bytes);
  const testing::TRunOutcome o = Run(u"DbfToDat('in', 'Copy')", kFullEvaluationMode, true);
  ASSERT_EQ(o.Error, 0) << platform::WideToAnsi(o.Detail) << Services().GetErrorText();
  const int16_t slot = Session().OpenTableByName(u"Copy", u"", 15, false, false);
  ASSERT_GT(slot, 0) << Services().GetErrorText();
  TQlbAccessor& copy = *Session().DefaultAccessor(slot);
  std::vector<std::vector<std::string>> records;
  // A negative result ends the walk; zero and above mean that the accessor stands on a record.
  for (TQlbResult moved = copy.First(); moved >= 0; moved = copy.Next()) {
    std::vector<std::string>& record = records.emplace_back();
    // Columns count from 1 here, unlike the fields of TDBaseTable, which count from 0.
    for (int32_t column = 1; column <= copy.Relation().GetColumnCount(); ++column) {
      std::string text;
      // Memo text is fetched with ReadMemo, the other columns as strings, so that the full note
      // including its line break can be compared.
      if (copy.Relation().GetColumnType(column) == kColumnMemo) copy.ReadMemo(column, text);
      else copy.GetFieldAsString(column, text);
      record.push_back(text);
    }
  }
  EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{"Anna", "3", "1.25", "True", "29.02.2024", "first  memo"},
                                                            {"Bob", "-4", "1.25", "True", "29.02.2024", "x\r\ny"}}));
  // The table exists now: 72 recorded, the expression stopped.
  EXPECT_NE(Run(u"DbfToDat('in', 'Copy')", kFullEvaluationMode, true).Error, 0);
  // The recorded code is the negated message number, hence the minus sign.
  EXPECT_EQ(Services().ErrorCode(), -kMsgTableFileExists);
}

}  // namespace
}  // namespace qlb
