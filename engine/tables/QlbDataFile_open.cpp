// Opening a data file: the header of levels 1-4 field by field, the level-5
// definition stream, the checks that tell a wrong password from a damaged
// file, and the record-count repair of an open for repair.
#include "tables/QlbDataFile.h"

#include <unordered_map>
#include "platform/PlatformFile.h"
#include "tables/QlbDataFile_format.h"

namespace qlb {

using namespace data_file_format;

namespace {

// Fills SecondSize for columns whose descriptor carries no such value. OpenLevel5 calls it for
// each column and then overwrites the result for float, time and enum columns; level 4 calls it
// only for the types other than those three. A type without a case of its own gets 2.
uint16_t DerivedSecondSize(const TQlbDataColumn& c) {
  switch (c.Type) {
    case kColumnString:
    case kColumnWideString:
      return static_cast<uint16_t>(std::min(TextLength(c), kMaxColumnNameLength));
    case kColumnLink:
      return 1;
    case kColumnRelation:
      return 0;
    case kColumnRecordId:
      return 10;
    default:
      return 2;
  }
}

// Turns the four flag bits of an older descriptor into current column flags; higher bits of the
// argument are dropped. Whether a column may be null is not stored there, so it is derived from
// the null-byte bit or from what the type allows at this level.
uint32_t DecodeNibble(uint32_t nibble, uint8_t type, int level) {
  uint32_t flags = nibble & 15;
  if ((flags & kColumnFlagNullByte) ||
      (TypeAllowsNull(type, level) && !TypeNeedsNullByte(type, level))) {
    flags |= kColumnFlagNullable;
  }
  // In these two types the stored bit marks an unindexed link, so it moves to a flag of its own.
  // This has to follow the step above, which still reads the bit: such a column keeps
  // kColumnFlagNullable although its null-byte flag is gone.
  if ((type == kColumnRecordId || type == kColumnLink) && (flags & kColumnFlagNullByte)) {
    flags = (flags & ~kColumnFlagNullByte) | kColumnFlagUnindexedLink;
  }
  return flags;
}

// A name of a legacy descriptor: cut at the first character that is neither
// an identifier character nor ".", trailing "_" removed.
std::string CleanLegacyName(const std::string& raw) {
  // "Total_ (x)" is cut at the blank to "Total_" and then loses the underscore, giving "Total". A
  // name that starts with a foreign character comes out empty, and OpenLevel1To4 then gives the
  // column a numbered name.
  size_t end = 0;
  while (end < raw.size() && (IsIdentCharAnsi(raw[end]) || raw[end] == '.')) ++end;
  while (end > 0 && raw[end - 1] == '_') --end;
  return raw.substr(0, end);
}

// "Cust(Orders)" gives "Orders". Without an opening parenthesis the result is empty; without a
// closing one it runs to the end of the text.
std::string BetweenParentheses(const std::string& raw) {
  const size_t open = raw.find('(');
  if (open == std::string::npos) return {};
  const size_t close = raw.find(')', open + 1);
  return raw.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

// The file name without its directory.
std::string FilePart(std::string_view path) {
  // Both separators count, and a path without either is returned whole.
  const size_t p = path.find_last_of("\\/");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

}  // namespace

// ---------------------------------------------------------------------------
// Open

void TQlbDataFile1::Open(bool readOnly, bool exclusive, TQlbNamedDefs& keys,
                         TQlbNamedDefs& foreignKeys) {
  // The level readers append to columns_, ranges_ and checks_, so an object that is opened again
  // must drop its earlier definition first.
  if (storage_->IsOpen()) Close();
  ClearDefinition();
  readOnly_ = readOnly;
  try {
    storage_->OpenStorage(readOnly, exclusive);
    page_ = storage_->NewPage();
    knownDataSize_ = DataSize();
    uint8_t head[6];
    // Four bytes decide between level 1 and the others. The level word is read only once the magic
    // is there, because in a level-1 file the record count starts at offset 0 and other header
    // data follows it.
    ReadHeaderBytes(0, head, 4);
    if (TvrMemory::GetUInt32(head, sizeof head, 0) != kDataFileMagic) {
      level_ = 1;
    } else {
      ReadHeaderBytes(4, head + 4, 2);
      const uint16_t level = TvrMemory::GetWord(head, sizeof head, 4);
      // A magic file is of level 2 to 5; level 1 has no magic.
      if (level < 2 || level > 5) Corrupt();
      level_ = level;
    }
    if (LevelHasDefinitionStream(level_)) {
      OpenLevel5(keys, foreignKeys);
    } else {
      OpenLevel1To4(keys, foreignKeys);
    }
    // The size is usable here because both readers have already rejected record sizes below 1 or
    // above kMaxRecordSize.
    scratch_.assign(static_cast<size_t>(recordSize_), 0);
  } catch (const EQlbEngine&) {
    // Errors raised by the level readers already name their cause and pass unchanged; the handlers
    // below translate storage and lower-level failures.
    throw;
  } catch (const EQlbPMStorageAccessDenied& e) {
    // Held by another session or process in a mode that excludes this one.
    if (e.Code == platform::kErrorSharingViolation) {
      std::string table = FilePart(FileNameAnsi());
      // "stock.dat" is reported as "stock". The test for a dot beyond position 0 keeps a name such
      // as ".dat" from becoming empty.
      if (const size_t dot = table.rfind('.'); dot != std::string::npos && dot > 0) table.resize(dot);
      RaiseEngineError(kMsgTableInUse, AnsiToWide(table));
    }
    RaiseEngineError(kMsgFileReadError, FileName());
  } catch (const EvrException&) {
    RaiseEngineError(kMsgFileReadError, FileName());
  }
}

// Reads the header strictly in stored order, since the position after one part is where the next
// begins. The protection text and the info block are therefore taken along when they come up, but
// judged only after the whole header is known.
void TQlbDataFile1::OpenLevel1To4(TQlbNamedDefs& keys, TQlbNamedDefs& foreignKeys) {
  const int level = level_;
  TDataFileSource in(*this, LevelHasMagic(level) ? 6 : 0);
  if (LevelHasLanguageDriver(level)) languageDriver_ = in.Counted(3);
  recordCount_ = static_cast<int32_t>(in.U32());
  // Kept unsigned for the comparison with the records present: a damaged count of 0xFFFFFFFF would
  // be -1 as a signed number and pass as small, while here it is 4294967295 and is caught.
  const uint32_t storedCount = static_cast<uint32_t>(recordCount_);
  recordSize_ = in.U16();
  // The top bit is not part of the count: 0x8005 means 5 columns.
  int columnCount = in.U16() & 0x7FFF;
  recordLimit_ = LevelHasNamedIndexes(level) ? in.U32() : kDefaultRecordLimit;
  // These limits must hold before going on: columnCount drives the descriptor loop, and
  // recordSize_ is later a divisor and a buffer size.
  if (columnCount < 1 || columnCount > kMaxColumns || recordSize_ < 1 ||
      recordSize_ > kMaxRecordSize || recordLimit_ < 1) {
    Corrupt();
  }
  ReadIndexList();
  // The position is set outright because ReadIndexList does not use this source and so does not
  // move it.
  in.Position = IndexBlockOffset(level) + IndexBlockSize(level);

  const std::string fileName = FilePart(FileNameAnsi());
  for (int i = 0; i < columnCount; ++i) {
    TQlbDataColumn c;
    std::string raw;
    if (LevelHasFixedDescriptors(level)) {
      uint8_t d[54];
      // Bytes 0 to 42 have the same layout in both sizes: status, number, name length and a
      // 40-byte name field. After them level 3 uses words for the two sizes and separate bytes for
      // type and flags; the smaller descriptor packs these into three bytes.
      const size_t size = level == 3 ? 54 : 46;
      in.Read(d, size);
      c.Status = d[0];
      c.Number = d[1];
      if (level == 3) {
        c.Type = d[47];
        c.StoredWidth = TvrMemory::GetWord(d, size, 43);
        c.SecondSize = TvrMemory::GetWord(d, size, 45);
        c.Flags = DecodeNibble(d[48], c.Type, level);
      } else {
        // One byte holds the type in its low half and the flags in its high half: 0x23 is type 3
        // with flag bits 2.
        c.Type = d[45] & 15;
        c.StoredWidth = d[43];
        c.SecondSize = d[44];
        c.Flags = DecodeNibble(d[45] >> 4, c.Type, level);
      }
      // Link columns give up the last five bytes of the name field, offsets 38 to 42, to their
      // link state, which leaves 35 for the name. The cap also stops a damaged length byte from
      // pulling state bytes or sizes into the name.
      const int nameLength = (LevelHasLinkNameSlots(level) && IsLinkType(c.Type)) ? 35 : 40;
      raw.assign(reinterpret_cast<const char*>(d + 3),
                 std::min<size_t>(d[2], static_cast<size_t>(nameLength)));
      if (LevelHasLinkNameSlots(level) && IsLinkType(c.Type)) {
        c.LinkState1 = d[38];
        c.LinkState2 = d[39];
        c.LinkState3 = d[40];
        c.LinkState4 = TvrMemory::GetWord(d, size, 41);
      }
      // Conversion comes before CleanLegacyName, which tests for ANSI identifier characters and
      // would otherwise cut a name at an OEM letter.
      if (LevelStoresOemText(level)) OemToAnsiStr(raw);
      if (c.Type > kLastColumnType) Corrupt();
      // The linked table is taken from the raw name, because cleaning cuts the name at the
      // parenthesis.
      if (IsLinkType(c.Type)) c.LinkedTable = BetweenParentheses(raw);
      c.Name = CleanLegacyName(raw);
      if (c.Type == kColumnRelation) c.StoredWidth = 0xFFFF;
      // The second size of a time column follows from its width here: width 4 gives 3, width 2
      // gives 2.
      if (c.Type == kColumnTime) c.SecondSize = c.StoredWidth > 2 ? 3 : 2;
    } else {
      c.Name = in.Str8();
      c.StoredWidth = in.U16();
      c.Type = in.U8();
      c.Flags = in.U32();
      if (c.Type > kLastColumnType) Corrupt();
      // Without the level-4 mark the stored value is treated like an older descriptor's: its low
      // four bits are decoded and the rest is dropped.
      if (!(c.Flags & kColumnFlagLevel4)) c.Flags = DecodeNibble(c.Flags & 15, c.Type, level);
      if (c.Type == kColumnFloat || c.Type == kColumnEnum || c.Type == kColumnTime) {
        c.SecondSize = in.U16();
      } else {
        c.SecondSize = DerivedSecondSize(c);
      }
      if (IsLinkType(c.Type)) c.LinkedTable = in.Str8();
      if (c.Type == kColumnMemo && c.StoredWidth != 3) RaiseEngineError(kMsgOldTableVersion, FileName());
    }
    // Such an entry is read to its end so that the source stands at the next descriptor, but it is
    // not kept. With A, a line and B, column B becomes the second column, and a header holding
    // nothing but such entries fails the empty check after the loop.
    if (c.Type == kColumnDirect || c.Type == kColumnHLine) continue;
    // Level 4 numbers its columns by position; expressions refer to them.
    if (LevelHasNamedIndexes(level)) c.Number = static_cast<uint16_t>(columns_.size() + 1);
    // "@" stands for the table itself: in "orders.dat" the link target becomes "orders". The
    // extension is compared without regard to case.
    if (IsLinkType(c.Type) && c.LinkedTable == "@") {
      std::string self = fileName;
      if (self.size() >= 4 && CompareShortFolded(self.substr(self.size() - 4), ".dat") == 0) {
        self.resize(self.size() - 4);
      }
      c.LinkedTable = self;
    }
    c.Name = Cut(std::move(c.Name), kMaxColumnNameLength);
    c.LinkedTable = Cut(std::move(c.LinkedTable), kMaxColumnNameLength);
    columns_.push_back(std::move(c));
    // Tested after the push, so the number is the column's own position: an unnamed third column
    // becomes "Column3". A clash with a real name of that form is settled later by
    // MakeNamesUnique.
    if (columns_.back().Name.empty()) {
      columns_.back().Name = "Column" + std::to_string(columns_.size());
    }
  }
  if (columns_.empty()) Corrupt();

  std::string protection = in.Counted(kProtectionTextLength);
  ScrambleString(protection);
  // Filled and used only at the level with named indexes. Its content stays enciphered until
  // CheckProtectionText has accepted the password.
  uint8_t info[kInfoLength * 2];
  if (LevelHasNamedIndexes(level)) {
    if (in.U16() != kInfoLength) Corrupt();
    in.Read(info, sizeof info);
  }
  for (TQlbDataColumn& c : columns_) {
    if (c.Type != kColumnEnum) continue;
    std::u16string values;
    // The low four bits of SecondSize give the number of stored values, so 0x23 means three. The
    // values are joined by line breaks into one text.
    const int n = c.SecondSize & 15;
    for (int v = 0; v < n; ++v) {
      std::string value = in.Counted(kEnumValueLength);
      if (v > 0) values += u'\n';
      values += LevelStoresOemText(level) ? OemToWide(value) : AnsiToWide(value);
    }
    c.EnumValues = std::move(values);
  }
  if (LevelHasNamedIndexes(level)) {
    const int n = in.U16();
    for (int i = 0; i < n; ++i) {
      const uint16_t number = in.U16();
      std::u16string text = in.Str16();
      // The number is a one-based index into columns_, which works because this level numbers its
      // kept columns by position.
      if (number < 1 || number > columns_.size()) Corrupt();
      columns_[number - 1].Expression = StripAt(std::move(text));
    }
  } else {
    // Here the texts carry no column number. They follow one another for the calculated columns in
    // column order, so a wrongly decoded flag would shift everything read afterwards.
    for (TQlbDataColumn& c : columns_) {
      if (!(c.Flags & kColumnFlagCalculated)) continue;
      const std::string text = in.Counted(kLegacyExpressionLength);
      c.Expression = LevelStoresOemText(level) ? OemToWide(text) : AnsiToWide(text);
    }
  }
  // Ranges are stored the same way, a pair for each column with the range flag. Levels with OEM
  // text use six-byte reals, the others doubles.
  for (const TQlbDataColumn& c : columns_) {
    if (!(c.Flags & kColumnFlagRange)) continue;
    TQlbRangeConstraint r;
    r.Column = c.Number;
    r.Minimum = LevelStoresOemText(level) ? in.Real48() : in.F64();
    r.Maximum = LevelStoresOemText(level) ? in.Real48() : in.F64();
    ranges_.push_back(r);
  }
  // Cleared at levels without keys too, so that the caller's lists do not keep entries of another
  // table.
  keys.Clear();
  foreignKeys.Clear();
  if (LevelHasNamedIndexes(level)) {
    for (int n = in.U16(); n > 0; --n) {
      const bool primary = in.U8() != 0;
      const std::string name = in.Str8();
      const std::string columns = in.Str8();
      keys.Add(std::make_unique<TQlbCandidateKeyDef>(name, columns, primary));
    }
    for (int n = in.U16(); n > 0; --n) {
      TQlbCheckConstraint check;
      check.Name = in.Str8();
      check.Condition = StripAt(in.Str16());
      checks_.push_back(std::move(check));
    }
    for (int n = in.U16(); n > 0; --n) {
      const std::string name = in.Str8();
      const std::string parent = in.Str8();
      const std::string parentColumns = WideToAnsi(in.Str16());
      // Level 4 stores the parent's columns ahead of the table's own; the level-5 stream has them
      // the other way round.
      const std::string columns = WideToAnsi(in.Str16());
      in.U8();
      const uint8_t update = in.U8();
      const uint8_t del = in.U8();
      foreignKeys.Add(
          std::make_unique<TQlbForeignKeyDef>(name, columns, parent, parentColumns, update, del));
    }
  }
  // Must run before the next test: hasRecordId_ decides whether the primary key and the next
  // record id are present in the header, and with that where the first record starts.
  FinishColumns();
  if (hasRecordId_) {
    in.Read(primaryKey_.data(), primaryKey_.size());
    nextRecordId_ = static_cast<int32_t>(in.U32());
  }
  headerSize_ = in.Position;

  // Records beyond the end of the file do not exist: the count is lowered to
  // the whole records present, which only a repair may keep (see the end).
  const int64_t present =
      std::max<int64_t>(0, (knownDataSize_ = DataSize()) - headerSize_) / recordSize_;
  // With a header of 1000 bytes, records of 100 and a file of 1950, nine whole records are
  // present; a stored count of 10 is lowered to 9. This happens before the password checks so that
  // FirstRecordPlausible does not try to read a record that is absent.
  const bool repaired = storedCount > static_cast<uint64_t>(present);
  if (repaired) recordCount_ = static_cast<int32_t>(present);

  // Unique names come first, then the offsets, which FirstRecordPlausible needs to find the
  // fields. The password check has to precede both uses of Decipher below.
  MakeNamesUnique();
  BuildOffsets();
  if (!CheckProtectionText(protection)) RaiseEngineError(kMsgInvalidCredentials, FileName());
  if (LevelHasNamedIndexes(level)) {
    Decipher(info, sizeof info);
    // The info block repeats the record size and column count from the plain header. If they
    // disagree after deciphering, the key was wrong. The column count covers the kept columns, not
    // the skipped entries.
    if (TvrMemory::GetWord(info, sizeof info, kLevel4InfoRecordSize * 2) != recordSize_ ||
        TvrMemory::GetWord(info, sizeof info, kLevel4InfoColumnCount * 2) != columns_.size()) {
      RaiseEngineError(kMsgInvalidCredentials, FileName());
    }
  }
  if (!FirstRecordPlausible()) {
    // Without protection no password can be wrong: the record is damaged.
    RaiseEngineError(protectionKind_ == kProtectNone ? kMsgUnknownTableVersion : kMsgInvalidCredentials, FileName());
  }
  // Left to the end so that a wrong password is reported as such and cannot lead to a rewritten
  // count. In a read-only repair the lowered count lives in memory only.
  if (repaired) {
    if (!repairOnOpen_) Corrupt();
    if (!readOnly_) StoreRecordCount();
  }
}

// Level 5 keeps a short fixed header in plain form and everything about columns and constraints in
// one enciphered stream. The stream is deciphered whole, proved by known content, and then parsed
// in order.
void TQlbDataFile1::OpenLevel5(TQlbNamedDefs& keys, TQlbNamedDefs& foreignKeys) {
  uint8_t fixed[23];
  ReadHeaderBytes(0, fixed, sizeof fixed);
  protectionKind_ = fixed[6];
  if (protectionKind_ < kProtectNone || protectionKind_ > kProtectRijndael) Corrupt();
  // Needs protectionKind_ from the fixed header, and must come before the stream is deciphered.
  if (!CreateCipher()) RaiseEngineError(kMsgInvalidCredentials, FileName());
  recordCount_ = TvrMemory::GetInteger(fixed, sizeof fixed, 7);
  nextRecordId_ = TvrMemory::GetInteger(fixed, sizeof fixed, 15);
  ReadIndexList();
  uint8_t lengthBytes[4];
  ReadHeaderBytes(kLevel5LengthOffset, lengthBytes, 4);
  const uint32_t length = TvrMemory::GetUInt32(lengthBytes, sizeof lengthBytes, 0);
  knownDataSize_ = DataSize();
  // Checked before the buffer is allocated, since a damaged length could ask for up to 4 GB.
  if (static_cast<int64_t>(length) > knownDataSize_ - kLevel5StreamOffset) Corrupt();
  std::vector<uint8_t> stream(length);
  ReadHeaderBytes(kLevel5StreamOffset, stream.data(), stream.size());
  Decipher(stream.data(), stream.size());
  TMemorySource in(stream.data(), stream.size(), kMsgUnknownTableVersion);

  // A wrong key garbles the start of the stream, so an unexpected length or a missing letter at
  // one of the known positions is reported as wrong credentials, not as damage.
  if (in.U16() != kInfoLength) RaiseEngineError(kMsgInvalidCredentials, FileName());
  const std::u16string info = in.Units(kInfoLength);
  for (const TQlbInfoLetter& l : kLevel5InfoLetters) {
    if (info[static_cast<size_t>(l.Position)] != l.Letter)
      RaiseEngineError(kMsgInvalidCredentials, FileName());
  }
  const uint16_t passwordLength = in.U16();
  // The block has a fixed size and is read in full whatever the password length, which keeps the
  // position right for the fields after it.
  const std::u16string passwordBlock = in.Units(kPasswordBlockLength);
  if (protectionKind_ == kProtectPassword) {
    std::string stored;
    bool fits = passwordLength <= kPasswordBlockLength;
    // The length test keeps the index inside the block, and a unit above 0xFF is refused because
    // narrowing it to a byte could make a different password match.
    for (size_t i = 0; fits && i < passwordLength; ++i) {
      fits = passwordBlock[i] <= 0xFF;
      stored += static_cast<char>(passwordBlock[i]);
    }
    ScrambleString(stored);
    if (!fits || stored != WideToAnsi(password_)) RaiseEngineError(kMsgInvalidCredentials, FileName());
  }
  languageDriver_ = WideToAnsi(in.Str16());
  recordLimit_ = in.U32();
  in.U32();
  recordSize_ = in.U16();
  in.U16();
  const std::u16string primaryNames = in.Str16();
  // One more byte follows the names, but only when there are names; leaving it unread would shift
  // the column count.
  if (!primaryNames.empty()) in.U8();
  const int columnCount = in.U16();
  if (columnCount < 1 || columnCount > kMaxColumns || recordSize_ < 1 ||
      recordSize_ > kMaxRecordSize || recordLimit_ < 1) {
    Corrupt();
  }
  columns_.reserve(columns_.size() + static_cast<size_t>(columnCount));
  for (int i = 0; i < columnCount; ++i) {
    TQlbDataColumn c;
    c.Type = in.U8();
    if (c.Type > kLastColumnType) Corrupt();
    c.Name = Cut(WideToAnsi(in.Str16()), kMaxColumnNameLength);
    c.Flags = in.U32();
    // The stream holds the width plus one: 21 means 20. A stored 0 wraps to 65535, the value that
    // OpenLevel1To4 gives relation columns.
    c.StoredWidth = static_cast<uint16_t>(in.U16() - 1);
    c.Expression = in.Str16();
    c.SecondSize = DerivedSecondSize(c);
    // The stream has no length per column, so each type must consume exactly its own trailing
    // fields; one field too few or too many misplaces all that follows.
    switch (c.Type) {
      case kColumnString:
      case kColumnWideString:
        c.ColumnText = WideToAnsi(in.Str16());
        in.U16();
        break;
      case kColumnFloat:
      case kColumnTime:
        c.SecondSize = in.U8();
        break;
      case kColumnMemo:
      case kColumnWideMemo:
        c.ColumnText = WideToAnsi(in.Str16());
        break;
      case kColumnEnum:
        c.EnumValues = in.Str16();
        c.SecondSize = static_cast<uint16_t>(SplitLines(c.EnumValues).size());
        break;
      case kColumnLink:
      case kColumnRelation:
        c.LinkedTable = Cut(WideToAnsi(in.Str16()), kMaxColumnNameLength);
        break;
      default:
        break;
    }
    if (c.Type == kColumnDirect || c.Type == kColumnHLine) continue;
    c.Number = static_cast<uint16_t>(columns_.size() + 1);
    columns_.push_back(std::move(c));
  }
  if (columns_.empty()) Corrupt();
  keys.Clear();
  foreignKeys.Clear();
  for (int n = in.U16(); n > 0; --n) {
    const bool primary = in.U8() != 0;
    const std::string name = WideToAnsi(in.Str16());
    const std::string columns = WideToAnsi(in.Str16());
    keys.Add(TQlbCandidateKeyDef::CreateFieldRefs(name, columns, primary));
  }
  for (int n = in.U16(); n > 0; --n) {
    TQlbCheckConstraint check;
    check.Name = WideToAnsi(in.Str16());
    check.Condition = in.Str16();
    check.SecondText = in.Str16();
    checks_.push_back(std::move(check));
  }
  for (int n = in.U16(); n > 0; --n) {
    const std::string name = WideToAnsi(in.Str16());
    const std::string columns = WideToAnsi(in.Str16());
    const std::string parent = WideToAnsi(in.Str16());
    const std::string parentColumns = WideToAnsi(in.Str16());
    const uint8_t update = in.U8();
    const uint8_t del = in.U8();
    foreignKeys.Add(
        TQlbForeignKeyDef::CreateFieldRefs(name, columns, parent, parentColumns, update, del));
  }
  FinishColumns();
  // The names came ahead of the columns in the stream, and they can be resolved to column numbers
  // only now that columns_ is complete.
  RebuildPrimaryKey(primaryNames);
  BuildOffsets();
  headerSize_ = kLevel5StreamOffset + static_cast<int64_t>(length);
  // Records the header claims but the file lacks mean a damaged file; only a
  // repair lowers the count to the records present.
  const int64_t present = std::max<int64_t>(0, knownDataSize_ - headerSize_) / recordSize_;
  // The unsigned cast makes a negative count exceed the records present as well.
  if (static_cast<uint32_t>(recordCount_) > static_cast<uint64_t>(present)) {
    if (!repairOnOpen_) Corrupt();
    recordCount_ = static_cast<int32_t>(present);
    if (!readOnly_) StoreRecordCount();
  }
}

// Derives the summary flags from the columns. Wide memos count with the blobs, not with the memos.
// The first record id column wins, and recordIdColumn_ is its one-based position, 0 when there is
// none.
void TQlbDataFile1::FinishColumns() {
  hasRecordId_ = hasMemo_ = hasBlob_ = false;
  recordIdColumn_ = 0;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TQlbDataColumn& c = columns_[i];
    if (c.Type == kColumnMemo) hasMemo_ = true;
    if (c.Type == kColumnBlob || c.Type == kColumnWideMemo) hasBlob_ = true;
    if (c.Type == kColumnRecordId && !hasRecordId_) {
      hasRecordId_ = true;
      recordIdColumn_ = static_cast<uint16_t>(i + 1);
    }
  }
}

// Renames later duplicates and leaves the first holder alone: Name, NAME, Name become Name,
// NAME_2, Name_3. The search also looks at columns further on, so in Name, Name, Name_2 the second
// becomes Name_3 and the third keeps its name.
void TQlbDataFile1::MakeNamesUnique() {
  auto taken = [this](const std::string& name, size_t except) {
    for (size_t j = 0; j < columns_.size(); ++j) {
      if (j != except && CompareShortFolded(columns_[j].Name, name) == 0) return true;
    }
    return false;
  };
  // A name once taken stays taken (a column is renamed only while an earlier
  // one keeps its name), so each name's search goes on where the last ended:
  // a header of a thousand equal names costs no more than a thousand tries.
  std::unordered_map<std::string, int> nextSuffix;
  for (size_t i = 1; i < columns_.size(); ++i) {
    bool duplicate = false;
    for (size_t j = 0; j < i && !duplicate; ++j) {
      duplicate = CompareShortFolded(columns_[j].Name, columns_[i].Name) == 0;
    }
    if (!duplicate) continue;
    // The key is in upper case so that spellings differing only in case share one counter.
    int& k = nextSuffix.try_emplace(UpperAnsi(columns_[i].Name), 2).first->second;
    for (;; ++k) {
      const std::string suffix = "_" + std::to_string(k);
      // The base is shortened by the length of the suffix, three characters for "_10", so the
      // result stays within the name limit.
      const std::string candidate =
          Cut(columns_[i].Name, kMaxColumnNameLength - suffix.size()) + suffix;
      if (!taken(candidate, i)) {
        columns_[i].Name = candidate;
        ++k;
        break;
      }
    }
  }
}

// Fields lie one after another without gaps: sizes 4, 10 and 2 give offsets 0, 4 and 14. The sum
// is tested after each column, so the next offset is known to lie within the record size before it
// is narrowed to 16 bits.
void TQlbDataFile1::BuildOffsets() {
  offsets_.assign(columns_.size(), 0);
  int64_t running = 0;
  for (size_t i = 0; i < columns_.size(); ++i) {
    offsets_[i] = static_cast<uint16_t>(running);
    running += columns_[i].RecordBytes();
    // Columns that do not fit the record would be read past its buffer.
    if (running > recordSize_) Corrupt();
  }
}

// Deciphers the first record and looks for values that a field of its type cannot hold, as a wrong
// key would produce. Passing is no proof of the right password, and an empty table passes without
// a test.
bool TQlbDataFile1::FirstRecordPlausible() {
  if (recordCount_ < 1) return true;
  std::vector<uint8_t> record(static_cast<size_t>(recordSize_));
  try {
    ReadBytes(headerSize_, record.data(), record.size());
  } catch (const EvrException&) {
    return false;
  }
  Decipher(record.data(), record.size());
  const uint8_t* r = record.data();
  for (size_t i = 0; i < columns_.size(); ++i) {
    const TQlbDataColumn& c = columns_[i];
    const size_t at = offsets_[i];
    const int bytes = c.RecordBytes();  // all inside the record (BuildOffsets)
    switch (c.Type) {
      case kColumnString: {
        // The null byte is not part of the text field. Up to 256 bytes the length is a single
        // byte, from 257 on a word; a field of one byte or less has no text to test.
        const int n = bytes - (c.HasNullByte() ? 1 : 0);
        if (n <= 1) break;
        const int length = n <= 256 ? r[at] : TvrMemory::GetWord(r, record.size(), at);
        if (length > c.StoredWidth) return false;
        break;
      }
      case kColumnWideString:
        // The length counts 16-bit units while StoredWidth is in bytes, hence half of it rounded
        // up: 41 allows 21.
        if (bytes >= 2 && TvrMemory::GetWord(r, record.size(), at) > (c.StoredWidth + 1) / 2) {
          return false;
        }
        break;
      case kColumnEnum:
        if (bytes >= 1 && r[at] > kMaxEnumValues) return false;
        break;
      case kColumnTime: {
        const int n = bytes - (c.HasNullByte() ? 1 : 0);
        const size_t size = record.size();
        // Times of four bytes or more are tested as 32-bit numbers, shorter ones as 16-bit; a
        // negative value is implausible in both.
        if (n >= 4 ? TvrMemory::GetInteger(r, size, at) < 0
                   : (n >= 2 && static_cast<int16_t>(TvrMemory::GetWord(r, size, at)) < 0)) {
          return false;
        }
        break;
      }
      case kColumnTimeStamp:
        if (bytes >= 8 && TvrMemory::GetInteger(r, record.size(), at + 4) < 0) return false;
        break;
      case kColumnLink:
      case kColumnRecordId:
        if (bytes >= 4 && TvrMemory::GetInteger(r, record.size(), at) < 0) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// Writes the key in the layout that older headers store: for each part a column number, its byte
// size and its type. Names without a matching column are skipped without leaving a gap, and the
// zero fill marks the end for PrimaryKeyNames.
void TQlbDataFile1::RebuildPrimaryKey(std::u16string_view names) {
  primaryKey_.fill(0);
  TvrStringList list;
  list.SetCommaText(WideToAnsi(names));
  int parts = 0;
  for (int i = 0; i < list.Count() && parts < kMaxPrimaryKeyParts; ++i) {
    for (const TQlbDataColumn& c : columns_) {
      if (CompareShortFolded(c.Name, list[i]) != 0) continue;
      const size_t at = static_cast<size_t>(parts) * kIndexFieldSize;
      TvrMemory::PutWord(primaryKey_.data(), at, c.Number);
      TvrMemory::PutWord(primaryKey_.data(), at + 2, c.RecordBytes());
      TvrMemory::PutByte(primaryKey_.data(), at + 4, c.Type);
      ++parts;
      break;
    }
  }
}

// The reverse of RebuildPrimaryKey. Column number 0 ends the list; a number beyond the columns is
// passed over, since at older levels these bytes come straight from the file.
std::u16string TQlbDataFile1::PrimaryKeyNames() const {
  TvrStringList list;
  for (int part = 0; part < kMaxPrimaryKeyParts; ++part) {
    const uint16_t number =
        TvrMemory::GetWord(primaryKey_.data(), static_cast<size_t>(part) * kIndexFieldSize);
    if (number == 0) break;
    if (number <= columns_.size()) list.Add(columns_[number - 1].Name);
  }
  return AnsiToWide(list.GetCommaText());
}

}  // namespace qlb
