// The data file of a table: a header whose layout depends on the file level
// (1 to 5), followed by fixed-length records. The object reads and writes the
// header and holds the definition it carries (columns, index names, check and
// range constraints, keys, primary key definition, RecordId counter,
// protection), validates new columns while a table is being created, and
// reads and writes records by number. The engine table owns one; table
// creation fills a fresh one. It reaches its file through a client storage of
// the page cache and passes records and the protected header parts through
// the table's encryption.
//
// All integers little-endian. "counted(n)": one length byte, then exactly n
// bytes (the text, then zero filler). "str8": u16 byte count + bytes.
// "str16": u16 unit count + UTF-16 units. Magic = 0xFF57AA64 (64 AA 57 FF).
//
// Levels 1-4, fixed part (offsets):
//   field                     level 1  level 2  level 3  level 4
//   magic u32                  -        0        0        0
//   level u16                  -        4        4        4
//   language driver counted(3) -        -        6        6
//   record count u32           0        6        10       10
//   record size u16            4        10       14       14
//   column count u16           6        12       16       16   (bit 15 ignored)
//   record limit u32           -        -        -        18
//   index-name block           8:67     14:677   18:677   22:2252
// A file not starting with the magic is level 1: its first u32 is the count.
// Index-name block: u16 count, then level 1: 5 x counted(12) OEM (names 6..15
// in the side file ".cin": 10 x counted(12) at offset 0); levels 2-3: 15 slots
// of counted(44); level 4: 50 slots.
//
// Column descriptors, one per column:
//   levels 1-2 (46 bytes): 0 status u8; 1 number u8; 2 name counted(40), or
//     for Link/Relation "name(table)" counted(35) + link state 38 u8, 39 u8,
//     40 u8, 41 u16; 43 stored width u8; 44 second size u8 (5 for Time);
//     45 type (low nibble) | flag nibble << 4. Names OEM at level 1.
//   level 3 (54 bytes): 0 status; 1 number; 2 name counted(40) ("name(table)"
//     for Link/Relation); 43 stored width u16; 45 second size u16; 47 type u8;
//     48 flag nibble u8; 49-53 zero.
//   level 4: name str8; stored width u16; type u8; flags u32 | 0x80; Float,
//     Enum, Time: second size u16; Link/Relation: linked table str8.
// Then: protection text counted(10), scrambled; level 4: info block (u16 40,
// then 80 bytes enciphered: 40 UTF-16 letters, unit 7 = record size, unit 31
// = column count); per Enum column its values as counted(20); expressions
// (level 4: u16 count, {u16 column, str16}; levels 1-3: counted(255) per
// column with flag bit 0); per column with flag bit 1: minimum, maximum
// (Real48 at level 1, else f64); level 4: keys (u16 count, {u8 primary, str8
// name, str8 columns}), checks (u16 count, {str8 name, str16 condition}),
// foreign keys (u16 count, {str8 name, str8 parent, str16 parent columns,
// str16 columns, u8 update (copy), u8 update, u8 delete}); with a RecordId
// column: 50-byte primary key definition, u32 next RecordId (the last 4 bytes
// of the header).
//
// Level 5:
//   0 magic u32 | 4 level u16 (5) | 6 protection kind u8 | 7 record count u32,
//   u32 0 | 15 next RecordId u32, u32 0 | 23 index names: u16 count, 50 slots
//   of {u16 count, 44 UTF-16 units} | 4525 u32 L | 4529 L bytes enciphered.
// The L bytes: info str16 (40 letters; units 3, 16, 35 hold 'q', 'l', 'b'),
// password block (u16 count, 40 units; kind 2 only: the scrambled 8-bit
// password, one byte per unit), language driver str16, record limit u32 + u32
// 0, record size u16 + u16 0, primary key names str16 (+ one zero byte when
// not empty), column count u16, per column {type u8, name str16, flags u32,
// stored width + 1 u16, expression str16, String/WideString: text str16 +
// length u16; Float/Time: second size u8; Memo/WideMemo: text str16; Enum:
// values str16; Link/Relation: linked table str16}, keys (u16, {u8, str16,
// str16}), checks (u16, {str16 x 3}), foreign keys (u16, {str16 name, str16
// columns, str16 parent, str16 parent columns, u8 update, u8 delete}), zero
// filler. 4529 + L is the largest multiple of 8,192 not above 4529 + stream
// length + 16,384.
//
// Records: record n (from 1) at header size + (n - 1) x record size, each
// enciphered as one buffer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbCrypt.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbRelSets.h"
#include "foundation/vrClasses.h"
#include "foundation/vrFileSystem.h"
#include "tables/QlbColumns.h"

namespace qlb {

// Receives every validation failure (engine error number, detail) before the
// negated number is returned; the engine table passes its session's SetError.
using TQlbErrorReporter = std::function<void(int16_t code, const std::string& detail)>;

// The 7-character texts that mark the cipher kinds in a level 1-4 header's
// protection text, and the fixed letters of the level-5 info block. Part of
// the stored format: never change them.
inline constexpr std::string_view kFastCipherMarker = "\x1Fqlb#FC";
inline constexpr std::string_view kBlowfishMarker = "\x1Fqlb#BF";
inline constexpr std::string_view kRijndaelMarker = "\x1Fqlb#RJ";
struct TQlbInfoLetter {
  int Position;
  char16_t Letter;
};
inline constexpr std::array<TQlbInfoLetter, 3> kLevel5InfoLetters = {
    {{3, u'q'}, {16, u'l'}, {35, u'b'}}};

inline constexpr uint32_t kDataFileMagic = 0xFF57AA64;
inline constexpr int kMaxColumns = 1000;
inline constexpr int kMaxRecordSize = 32767;
inline constexpr uint32_t kDefaultRecordLimit = 10000000;
inline constexpr int kMaxColumnNameLength = 40;
inline constexpr int kMaxPrimaryKeyParts = 10;
inline constexpr int32_t kNewDataFilePageSize = 4096;
inline constexpr int64_t kLevel5StreamOffset = 4529;


// The longest index name the index-name list of a level holds whole (level
// 1: 12 characters, the others 44); a longer one would be cut on disk and no
// longer name its index.
int MaxIndexNameLength(int level);

// Protection kinds.
enum : uint8_t {
  kProtectNone = 1,
  kProtectPassword = 2,
  kProtectClassic = 3,
  kProtectFast = 4,
  kProtectBlowfish = 5,
  kProtectRijndael = 6,
};

// Column flag bits of the data file beside those of the column model: a Link
// column without an index of its own, and the mark of a level-4 descriptor.
enum : uint32_t {
  kColumnFlagUnindexedLink = 1u << 6,
  kColumnFlagLevel4 = 1u << 7,
};

// The 50-byte primary key definition: 10 parts of {column u16 (0 ends),
// value length u16 (stored width + 1), type u8}.
using TQlbPrimaryKeyDef = std::array<uint8_t, kShortIndexFieldsBytes>;
using TQlbIndexDefBytes = std::array<uint8_t, kIndexFieldsBytes>;

// One column of the header, in memory.
struct TQlbDataColumn {
  uint8_t Status = 1;
  uint16_t Number = 0;       // 1-based
  std::string Name;          // ANSI, at most 40 characters
  std::string LinkedTable;   // Link and Relation columns, at most 40
  uint16_t StoredWidth = 0;  // bytes in the record minus one
  uint16_t SecondSize = 0;
  uint8_t Type = 0;
  uint32_t Flags = 0;
  std::u16string Expression;
  std::string ColumnText;  // kept in level-5 headers only
  uint16_t LinkState1 = 0;
  uint16_t LinkState2 = 0;
  uint8_t LinkState3 = 0;
  uint16_t LinkState4 = 0;
  std::u16string EnumValues;  // separated by line feeds

  // Bytes the column takes in a record (0 for Relation).
  uint16_t RecordBytes() const { return static_cast<uint16_t>(StoredWidth + 1); }
  bool HasNullByte() const { return (Flags & kColumnFlagNullByte) != 0; }
};

struct TQlbRangeConstraint {
  uint16_t Column = 0;
  double Minimum = 0;
  double Maximum = 0;
};

struct TQlbCheckConstraint {
  std::string Name;
  std::u16string Condition;
  std::u16string SecondText;  // level 5 only
};

// The abstract data file: its operations in their fixed order. Record numbers
// are 1-based; results are 0 or a negated engine error number.
class TQlbDataFile {
 public:
  virtual ~TQlbDataFile() = default;
  TQlbDataFile(const TQlbDataFile&) = delete;
  TQlbDataFile& operator=(const TQlbDataFile&) = delete;

  virtual TvrFileSystem* GetFileSystem() = 0;
  virtual bool IsStorageOpen() = 0;
  virtual int64_t GetFileSize() = 0;
  virtual int32_t GetRecordCount() = 0;
  // 4 and the id, or -1 and INT32_MIN without a RecordId column.
  virtual int16_t GetRecordIdOfBuffer(const void* buffer, int32_t& id) = 0;
  virtual TQlbResult SetRecordIdOfBuffer(void* buffer, int32_t id) = 0;
  // Raises EQlbEngine on failure; the caller closes the data file.
  virtual void Open(bool readOnly, bool exclusive, TQlbNamedDefs& keys,
                    TQlbNamedDefs& foreignKeys) = 0;
  virtual TQlbResult Create(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) = 0;
  virtual void Close() = 0;
  virtual TQlbResult Truncate() = 0;
  virtual TQlbResult BeforeClose() = 0;
  virtual TQlbResult Flush() = 0;
  virtual void DiscardChanges() = 0;
  // A change the file never took (its container put it back): the records
  // past `count` go, with every page held, and nothing is written.
  virtual void ForgetRecordsPast(int32_t count) = 0;
  virtual TQlbResult RefreshRecordCount() = 0;
  virtual bool HasRoomForRecord() = 0;
  virtual bool IsValidName(std::string_view name) = 0;
  virtual TQlbResult AddColumn(std::string_view name, uint16_t type, int32_t size, uint32_t flags,
                               std::string_view linkOrEnumText,
                               std::u16string_view expressionOrRange) = 0;
  virtual void GetPrimaryKeyDef(TQlbIndexDefBytes& definition) = 0;
  virtual void SetPrimaryKeyDef(const TQlbPrimaryKeyDef& definition) = 0;
  virtual void AddCheck(std::string_view name, std::u16string_view condition) = 0;
  virtual int32_t FirstRecordNo() = 0;
  virtual int32_t NextRecordNo(int32_t n) = 0;
  virtual int32_t PriorRecordNo(int32_t n) = 0;
  virtual int32_t LastRecordNo() = 0;
  virtual TQlbResult ReadRecord(int32_t n, void* buffer) = 0;
  virtual TQlbResult WriteRecord(int32_t n, const void* buffer) = 0;
  // The new record number, or the negated error.
  virtual int32_t AppendRecord(const void* buffer) = 0;
  virtual TQlbResult RemoveLastRecord() = 0;
  virtual void Reopen() = 0;
  virtual int32_t GetNextRecordId() = 0;
  virtual void SetNextRecordId(int32_t value) = 0;
  virtual void ReadIndexList() = 0;
  virtual void WriteIndexList() = 0;
  virtual void DeleteIndexName(int32_t indexNumber) = 0;

  // RecordId counter operations (signed 32-bit comparisons). Each returns 0,
  // or -1 without a RecordId column.
  // The buffer keeps an id at or above the counter, else takes the counter;
  // the counter moves past the id.
  int16_t AssignRecordId(void* buffer);
  // The counter moves past the buffer's id when it is not already.
  int16_t AdjustRecordIdCounter(const void* buffer);
  // Gives the last id handed out back (id = counter - 1); others change nothing.
  void ReleaseRecordId(int32_t id);

 protected:
  TQlbDataFile() = default;
};

class TQlbDataFile1 final : public TQlbDataFile {
 public:
  TQlbDataFile1(std::unique_ptr<TQlbClientStorage> storage, TQlbErrorReporter reporter);
  ~TQlbDataFile1() override;

  // Set by the engine table before Open or Create.
  void SetLevel(uint16_t level) { level_ = level; }
  void SetProtectionKind(uint8_t kind) { protectionKind_ = kind; }
  void SetPassword(std::u16string password) { password_ = std::move(password); }
  void SetLanguageDriver(std::string name) { languageDriver_ = std::move(name); }
  void SetRecordLimit(uint32_t limit) { recordLimit_ = limit; }
  // Only an open for repair may lower a record count that the file's size
  // cannot hold (and write it back unless read-only); an ordinary open
  // reports such a file damaged (134) and writes nothing, since the count may
  // be all that keeps a deleted record's memo and blob blocks free.
  void SetRepairOnOpen(bool repair) { repairOnOpen_ = repair; }

  uint16_t Level() const { return level_; }
  uint8_t ProtectionKind() const { return protectionKind_; }
  // The password the file was opened or created with (never logged or shown).
  const std::u16string& Password() const { return password_; }
  const std::string& LanguageDriver() const { return languageDriver_; }
  uint32_t RecordLimit() const { return recordLimit_; }
  int32_t RecordSize() const { return recordSize_; }
  int64_t HeaderSize() const { return headerSize_; }
  // The table's cipher: none for kind 2 (and before Open/Create).
  TQlbEncryption* Cipher() const { return cipher_.get(); }
  // Record n enciphered by Cipher(), when the record kept beside those bytes
  // is `plain`; else null. Valid until the next read or write.
  const uint8_t* KeptEnciphered(int32_t n, const void* plain) const;
  TQlbClientStorage& Storage() { return *storage_; }
  // Kind 3: the password's part before its last ";".
  const std::string& CheckText() const { return checkText_; }
  bool IsReadOnly() const { return readOnly_; }

  const std::vector<TQlbDataColumn>& Columns() const { return columns_; }
  // Byte offset of column i (0-based) in a record.
  uint16_t ColumnOffset(int32_t i) const { return offsets_.at(static_cast<size_t>(i)); }
  TvrStringList& IndexNames() { return indexNames_; }
  const std::vector<TQlbRangeConstraint>& RangeConstraints() const { return ranges_; }
  const std::vector<TQlbCheckConstraint>& CheckConstraints() const { return checks_; }
  const TQlbPrimaryKeyDef& PrimaryKeyDef() const { return primaryKey_; }
  bool HasRecordIdColumn() const { return hasRecordId_; }
  bool HasMemoColumn() const { return hasMemo_; }
  bool HasBlobColumn() const { return hasBlob_; }
  uint16_t RecordIdColumn() const { return recordIdColumn_; }
  int32_t NextRecordIdField() const { return nextRecordId_; }

  // Writes the whole header (after a definition change, and by Create).
  // Raises EQlbEngine 3 "Internal file creation error" when the write fails.
  void WriteHeader(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys);
  // Writes the record count into the header and fits the storage to it.
  void StoreRecordCount();
  // Enciphers and writes the appended records still held back, with the
  // header's count; 0 or the negated error (reported), which keeps them.
  TQlbResult WritePendingRecords();
  // Levels 1-4: sets kind and cipher from the unscrambled protection text;
  // false when the password does not fit it.
  bool CheckProtectionText(const std::string& text);
  // Level 5: the cipher for the kind and password; false when they cannot
  // make one (kind other than 1 without a password, kind 3 without ";").
  bool CreateCipher();

  // Source of the random letters of the info blocks (tests fix it).
  std::function<char16_t()> InfoLetterSource;

  // TQlbDataFile
  TvrFileSystem* GetFileSystem() override { return storage_->FileSystem(); }
  bool IsStorageOpen() override { return storage_ != nullptr && storage_->IsOpen(); }
  int64_t GetFileSize() override;
  int32_t GetRecordCount() override { return recordCount_; }
  int16_t GetRecordIdOfBuffer(const void* buffer, int32_t& id) override;
  TQlbResult SetRecordIdOfBuffer(void* buffer, int32_t id) override;
  void Open(bool readOnly, bool exclusive, TQlbNamedDefs& keys,
            TQlbNamedDefs& foreignKeys) override;
  TQlbResult Create(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) override;
  void Close() override;
  TQlbResult Truncate() override;
  TQlbResult BeforeClose() override { return 0; }
  TQlbResult Flush() override;
  void DiscardChanges() override;
  void ForgetRecordsPast(int32_t count) override;
  TQlbResult RefreshRecordCount() override;
  bool HasRoomForRecord() override { return recordCount_ < INT32_MAX; }
  bool IsValidName(std::string_view name) override;
  TQlbResult AddColumn(std::string_view name, uint16_t type, int32_t size, uint32_t flags,
                       std::string_view linkOrEnumText,
                       std::u16string_view expressionOrRange) override;
  void GetPrimaryKeyDef(TQlbIndexDefBytes& definition) override;
  void SetPrimaryKeyDef(const TQlbPrimaryKeyDef& definition) override { primaryKey_ = definition; }
  void AddCheck(std::string_view name, std::u16string_view condition) override;
  int32_t FirstRecordNo() override;
  int32_t NextRecordNo(int32_t n) override;
  int32_t PriorRecordNo(int32_t n) override;
  int32_t LastRecordNo() override;
  TQlbResult ReadRecord(int32_t n, void* buffer) override;
  TQlbResult WriteRecord(int32_t n, const void* buffer) override;
  int32_t AppendRecord(const void* buffer) override;
  TQlbResult RemoveLastRecord() override;
  void Reopen() override;
  int32_t GetNextRecordId() override;
  void SetNextRecordId(int32_t value) override;
  void ReadIndexList() override;
  void WriteIndexList() override;
  void DeleteIndexName(int32_t indexNumber) override;

 private:
  friend class TDataFileSource;

  void ClearDefinition();
  void WriteHeader1To4(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys);
  void WriteHeader5(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys);
  std::vector<uint8_t> EncodeIndexList() const;
  bool EvaluateProtectionText(const std::string& text, uint8_t& kind,
                              std::unique_ptr<TQlbEncryption>& cipher) const;
  bool MakeCipher(uint8_t kind, std::unique_ptr<TQlbEncryption>& cipher,
                  std::string& checkText) const;
  bool ProtectionTextFor(uint8_t kind, std::string& text) const;
  bool PasswordFitsKind() const;
  void InstallCipher(uint8_t kind, std::unique_ptr<TQlbEncryption> cipher);
  void BuildOffsetsUnchecked();
  std::u16string FileName() const;
  std::string FileNameAnsi() const;
  // Bytes of the file that hold data: the file's size, or more when the
  // cache holds pages written past it.
  int64_t DataSize();
  // Positioned transfers through the current page. Header reads past the data
  // raise error 2; failed writes raise error 3.
  void ReadBytes(int64_t position, void* buffer, size_t count);
  void WriteBytes(int64_t position, const void* buffer, size_t count);
  void ReadHeaderBytes(int64_t position, void* buffer, size_t count);
  void WriteHeaderBytes(int64_t position, const void* buffer, size_t count);
  int64_t RecordPosition(int32_t n) const {
    return headerSize_ + static_cast<int64_t>(n - 1) * recordSize_;
  }
  int64_t RecordCountPosition() const;
  int64_t CounterPosition() const;
  void Encipher(void* buffer, size_t count);
  void Decipher(void* buffer, size_t count);
  // Deciphered records of a protected table, each kept beside the enciphered
  // bytes it came from: a read whose bytes still match takes the plain record
  // without deciphering it again. The bytes decide, never a notice of change,
  // so a change by another process or a discarded one is read afresh.
  // Direct-mapped by record number; bounded; wiped when dropped.
  bool TakeDeciphered(int32_t n, void* buffer) const;
  void KeepDeciphered(int32_t n, const uint8_t* enciphered, const void* plain);
  void DropDeciphered();
  // The appended records held back, numbers recordCount_ - pendingCount_ + 1
  // on; the header's count stays at the records written.
  bool HoldsBack() const;
  uint8_t* PendingRecord(int32_t n) {
    return pendingRecords_.data() + static_cast<size_t>(n - (recordCount_ - pendingCount_) - 1) * static_cast<size_t>(recordSize_);
  }
  void DropPendingRecords();
  void Report(int16_t code, const std::string& detail);

  void OpenLevel1To4(TQlbNamedDefs& keys, TQlbNamedDefs& foreignKeys);
  void OpenLevel5(TQlbNamedDefs& keys, TQlbNamedDefs& foreignKeys);
  void FinishColumns();
  void MakeNamesUnique();
  void BuildOffsets();
  bool FirstRecordPlausible();
  void RebuildPrimaryKey(std::u16string_view names);
  std::u16string PrimaryKeyNames() const;
  std::string SideFileName() const;
  void ReadSideIndexNames(int count);
  void WriteSideIndexNames();

  std::unique_ptr<TQlbClientStorage> storage_;
  TQlbErrorReporter reporter_;
  std::unique_ptr<TQlbClientStoragePage> page_;
  // The header's page, kept for the record count, so that an append leaves
  // page_ on the last records' tile.
  std::unique_ptr<TQlbClientStoragePage> countPage_;
  std::unique_ptr<TQlbEncryption> cipher_;
  // A cipher that runs several records side by side gets appended records
  // in groups: they wait here, plain, until a group is full or anything
  // else touches the records or the file.
  static constexpr int32_t kPendingRecordLimit = static_cast<int32_t>(TQlbEncryption::kUnitsTogether);
  std::vector<uint8_t> pendingRecords_;
  std::vector<uint8_t> pendingCipher_;
  // Slot i: record number (0 none), then enciphered and plain bytes.
  static constexpr size_t kDecipheredBytes = 4 * 1024 * 1024;
  std::vector<int32_t> decipheredNo_;
  std::vector<uint8_t> deciphered_;
  std::vector<uint8_t> readCipher_;
  std::vector<uint8_t> readPlain_;
  int32_t lastMissed_ = -1;
  size_t decipheredSize_ = 0;
  int32_t pendingCount_ = 0;
  std::u16string password_;
  std::string checkText_;
  uint8_t protectionKind_ = kProtectNone;
  uint16_t level_ = 5;
  uint32_t recordLimit_ = kDefaultRecordLimit;
  int32_t recordSize_ = 0;
  TvrStringList indexNames_;
  std::string languageDriver_;
  bool hasRecordId_ = false;
  bool hasMemo_ = false;
  bool hasBlob_ = false;
  int32_t recordCount_ = 0;
  std::vector<TQlbDataColumn> columns_;
  int64_t headerSize_ = 0;
  uint16_t recordIdColumn_ = 0;
  std::vector<TQlbRangeConstraint> ranges_;
  std::vector<TQlbCheckConstraint> checks_;
  TQlbPrimaryKeyDef primaryKey_{};
  int32_t nextRecordId_ = 0;
  std::vector<uint16_t> offsets_;
  bool readOnly_ = false;
  bool repairOnOpen_ = false;
  int64_t knownDataSize_ = 0;  // header reads within it need no size query
  // What the current cipher was made from (see InstallCipher).
  bool cipherMade_ = false;
  uint8_t cipherKind_ = 0;
  uint16_t cipherLevel_ = 0;
  std::u16string cipherPassword_;
  std::vector<uint8_t> scratch_;  // enciphered copy of a record being written
};

}  // namespace qlb
