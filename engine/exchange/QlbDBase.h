// dBase files: the file routines over one .dbf with its memo file, and the
// external table over them. Calls the side file system of the session (a
// relative name is taken relative to the database; a name that misses is
// looked up again ignoring letter case) and the fixed code pages.
//
// The .dbf as written (little-endian):
//   header, 32 bytes: version (3; 131 with a memo field), date of last change
//     90 6 26, record count (u32 at 4), header length (u16 at 8) =
//     32 x (fields + 1) + 1, record length (u16 at 10) = 1 + the field
//     lengths, 20 zero bytes;
//   one 32-byte descriptor per field: name (11 bytes, zero-padded), type
//     letter (C N L D M), position in the record (u32, the first at 1), length,
//     decimals, 14 zero bytes;
//   byte 13 at header length - 1, then the records (a space, or "*" for a
//     deleted one, then the fields as fixed-width text), then byte 26.
// The .dbt as written: 512-byte blocks; block 0 holds the next free block
// (u32) and zeros; each memo is its text followed by bytes 26 up to the end of
// its last block (a whole block of them when the text fills its last one).
// Read besides: dBase IV .dbt (the block size at 20 of block 0, u16; each
// memo starts with FF FF 08 00 and its length, u32 at 4, counting those 8
// bytes) and FoxPro .fpt (the block size at 6 of block 0, u16 big-endian; each
// memo starts with its kind and its length, u32 big-endian at 4).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/QlbExtTable.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbColumns.h"

namespace qlb {

class TQlbLocalSession;
class TQlbRelation;
class TvrFileSystem;

// Results of the file routines besides 0 (negated engine message numbers).
constexpr int16_t kDbfCannotOpen = -kMsgCannotOpenFile;  // the file cannot be opened or created
constexpr int16_t kDbfDamaged = -kMsgFileReadError;     // header, descriptors or sizes do not agree
constexpr int16_t kDbfWriteFailed = -kMsgFileWriteError;  // a write failed, or a value has no form in its field
constexpr int16_t kDbfStructure = -kMsgDBaseCannotHoldStructure;  // a column has no field
constexpr int16_t kDbfUnknownVersion = -200;

// One column of an export, as CopyStructureToDBase maps it to a field.
struct TDbfColumn {
  std::string Name;  // ANSI
  TQlbColumnType Type = kColumnString;
  int32_t Length = 0;     // String and WideString: characters; Float: display width
  uint16_t Decimals = 0;  // Float
};

struct TDbfField {
  char Name[11] = {};
  char Type = 0;
  uint32_t Position = 0;  // in the record; the deletion byte is 0
  uint8_t Length = 0;
  uint8_t Decimals = 0;
};

// The state of one open dBase file.
struct TDbfFile {
  TDbfFile() = default;
  ~TDbfFile();
  TDbfFile(const TDbfFile&) = delete;
  TDbfFile& operator=(const TDbfFile&) = delete;

  uint8_t Version() const { return Header[0]; }
  uint32_t RecordCount() const;
  uint16_t HeaderLength() const;
  uint16_t RecordLength() const;

  std::string FileName;
  TvrFileSystem* Files = nullptr;
  int32_t Dbf = -1;   // handle on Files
  int32_t Memo = -1;  // handle on Files
  bool MemoOpen = false;
  bool DBase3Memo = true;     // no block header before a memo
  bool FoxProMemo = false;    // big-endian lengths and block size
  uint32_t NextMemoBlock = 1;
  uint16_t MemoBlockSize = 512;
  int64_t MemoSize = 0;       // of a memo file opened for reading
  int64_t DbfSize = 0;        // of a file opened for reading
  uint16_t FieldCount = 0;
  uint8_t Header[32] = {};
  std::vector<TDbfField> Fields;
  bool Oem = false;  // memo text is OEM in the memo file
  std::vector<char> Record;
  // What a failed routine could not do, naming the column or the fault.
  std::string ErrorDetail;
};

// Fills the header and the fields from the columns. A column without a field,
// a character field over 255 or a record over 65,535 bytes gives
// kDbfStructure and names the column in ErrorDetail. Names are transliterated,
// cut to 10 characters and upper-cased; a name already taken gets a number as
// its tail.
int16_t CopyStructureToDBase(TDbfFile& file, std::span<const TDbfColumn> columns);
// The same from the first `count` columns of the relation (0 = all).
int16_t CopyStructureToDBase(TDbfFile& file, const TQlbRelation& relation, int32_t count);
// The dBase column of one relation column.
TDbfColumn DBaseColumnOf(const TQlbColumnDef& column);

int16_t CreateDBaseFile(TvrFileSystem& files, const std::string& name, TDbfFile& file);
// Checks the header, the descriptors and the sizes against each other and
// against the file before anything else is read.
int16_t OpenDBaseFile(TvrFileSystem& files, const std::string& name, TDbfFile& file);
void CloseDBaseFile(TDbfFile& file);
// Writes the record count and one more byte 26, then closes.
int16_t FinishDBaseFile(TDbfFile& file);
// Writes the record buffer as record n (-1: a new last record).
int16_t AppendDBaseRecord(TDbfFile& file, int32_t n);
// Reads record n (from 1) into the buffer; a record past the header's count fails.
int16_t ReadDBaseRecord(TDbfFile& file, int32_t n);
bool DBaseRecordDeleted(const TDbfFile& file);
// Field n from 1.
std::string GetDBaseFieldText(TDbfFile& file, int32_t n);
int16_t SetDBaseFieldText(TDbfFile& file, int32_t n, std::string_view text);
// The start block of the memo written, 0 when it could not be written.
uint32_t WriteDBaseMemo(TDbfFile& file, std::string_view text);
// The memo text as stored; empty for block 0, a block past the end or no memo file.
std::string ReadDBaseMemo(TDbfFile& file, uint32_t block);

// Called with (record number, record count) at most 20 times and once at the
// end; 1 cancels.
using TDBaseProgress = std::function<int32_t(int32_t number, int32_t count)>;

// Writes the records of the session's table, in the order of its open
// accessor, to the dBase file (its extension made ".dbf"; `columnCount` 0:
// every column). 0, or a positive engine message number recorded in the
// session's error state (3 with the file name and the column at fault, 114
// when cancelled: the files are then deleted), or the negative result of
// opening a table that was not open.
int16_t ExportTableToDBase(TQlbLocalSession& session, const std::string& tableName, const std::string& dbaseFile,
                           uint8_t option, int32_t columnCount, const TDBaseProgress& progress);
// Creates the engine table (its extension made ".dat") with one column per
// field of the dBase file and appends its records that are not deleted. 0,
// or a positive engine message number recorded in the session's error state
// (1 the file cannot be opened or is damaged, 129 an unknown version, 72 the
// table exists, 144 a field type without a column, 2 or 3 a failed read or
// append, 114 cancelled: the new table is dropped), or the negated result of
// opening the new table.
int16_t ImportTableFromDBase(TQlbLocalSession& session, const std::string& dbaseFile, const std::string& tableName,
                             bool oem, uint16_t parameter, const TDBaseProgress& progress);
// The exchange's calls into the engine: ExportTableToDBase and
// ImportTableFromDBase as the conversions of the built-ins DatToDbf and
// DbfToDat.
void InstallExchangeServices(TQlbEngine& engine);

// A dBase file as an external table.
class TDBaseTable : public TExternalTable {
 public:
  explicit TDBaseTable(TvrFileSystem& sideFiles);
  ~TDBaseTable() override;

  // A name without extension gets ".dbf".
  void SetFileName(const std::string& name) override;
  int32_t GetFieldCount() override;
  void GetFieldName(int32_t index, std::string& name) override;
  // Not answered by a dBase table (EvrException).
  int32_t GetFieldType(int32_t index) override;
  int32_t GetFieldSize(int32_t index) override;
  // Both the size of the .dbf.
  int32_t GetSize() override;
  int32_t GetPosition() override;
  void GetFieldValue(int32_t index, std::u16string& value) override;
  // A value that has no form in its field (a letter outside the code page,
  // a number wider than the field or with more decimals) raises ETable
  // naming the column.
  void SetFieldValue(int32_t index, std::u16string_view value) override;
  void Open() override;
  void Close() override;
  // The dBase file and its memo file go through the side files.
  void Discard() override;
  // Deleted records are passed over; reading ends at the header's count.
  void First() override;
  void Next() override;
  std::string RecordPlace() override;
  void Append() override;
  void Post() override;
  void Flush() override {}
  bool Eof() override { return eof_; }
  void AddField(const std::string&, int32_t, int32_t) override {}

  // Sets the structure before a writing Open; ETable naming the column when
  // a column has no field.
  void CopyStructure(const TQlbRelation& relation, int32_t count);
  void CopyStructure(std::span<const TDbfColumn> columns);

  bool Oem = false;  // values are OEM text in the file

 private:
  void ReadFrom(int32_t record);

  TvrFileSystem& files_;
  TDbfFile file_;
  int32_t record_ = 0;
  bool eof_ = true;
};

}  // namespace qlb
