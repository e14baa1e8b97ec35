// The header's protected and listed parts and its writers: the protection
// text and ciphers, the index-name list (with the level-1 side file), and the
// whole header of levels 1-4 and 5.
#include "tables/QlbDataFile.h"

#include <charconv>
#include "platform/PlatformFile.h"
#include "tables/QlbDataFile_format.h"

namespace qlb {

using namespace data_file_format;

namespace {

// The counts tie in with IndexBlockSize, since a slot takes one length byte plus its name: level 1
// gives 2 + 5 * 13 = 67 bytes, level 4 gives 2 + 50 * 45 = 2252, levels 2 and 3 give 2 + 15 * 45 =
// 677.
int IndexSlots(int level) { return level == 1 ? kLevel1HeaderSlots : (level == 4 ? 50 : 15); }

// Flag nibble of levels 1-3 (and of level-4 flags without bit 7).
uint8_t EncodeNibble(uint32_t flags) {
  // The null-byte flag is added before masking, so an unindexed link carries it in the stored
  // nibble even when the caller did not set it; the caller's own flags are untouched.
  if (flags & kColumnFlagUnindexedLink) flags |= kColumnFlagNullByte;
  return static_cast<uint8_t>(flags & 15);
}

// A decimal integer as the classic cipher's key: optional sign, digits, a
// value that fits 32 bits signed or unsigned.
bool ParseClassicKey(std::string_view text, uint32_t& key) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t value = 0;
  // The target is unsigned, so from_chars takes no second sign and "+-5" fails here. Comparing the
  // end pointer refuses trailing characters such as "12x", and a value beyond 64 bits comes back
  // as an error.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  // The limit depends on the sign: down to -2147483648 or up to 4294967295. Negatives wrap to
  // two's complement, so "-1" and "4294967295" give the same key, 0xFFFFFFFF. On failure the key
  // is left as it was.
  if (negative ? value > 0x80000000ull : value > 0xFFFFFFFFull) return false;
  key = static_cast<uint32_t>(negative ? (0 - value) : value);
  return true;
}

// Calls the source once per letter, kInfoLength times in all, so it must hold a callable. The
// header writers then overwrite a few positions with letters that carry meaning.
std::u16string RandomInfoLetters(const std::function<char16_t()>& source) {
  std::u16string text(kInfoLength, u'a');
  for (char16_t& c : text) c = source();
  return text;
}

// The definitions of one kind among the named definitions, in their order;
// the header stores only those.
template <class Def>
std::vector<const Def*> DefsOfKind(const TQlbNamedDefs* defs) {
  // A null list yields an empty result, which the writers store as a zero count. The pointers are
  // borrowed and last only as long as the definitions in the list.
  std::vector<const Def*> found;
  for (int i = 0; defs != nullptr && i < defs->Count(); ++i) {
    if (auto* d = dynamic_cast<const Def*>(defs->GetItem(i))) found.push_back(d);
  }
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Protection

bool TQlbDataFile1::EvaluateProtectionText(const std::string& text, uint8_t& kind,
                                           std::unique_ptr<TQlbEncryption>& cipher) const {
  // Works on its arguments and leaves the table's state alone, so PasswordFitsKind can try a text
  // before anything is stored. A true result may still come with a null cipher: that is the plain
  // password kind, which enciphers nothing.
  cipher.reset();
  if (text.empty()) {
    kind = kProtectNone;
    cipher = std::make_unique<TQlbNoEncryption>();
    return true;
  }
  if (text == kFastCipherMarker || text == kBlowfishMarker || text == kRijndaelMarker) {
    // A marker only names the cipher and holds nothing of the password, so the password merely has
    // to be present; whether it is the right one does not show at this point.
    if (password_.empty()) return false;
    if (text == kFastCipherMarker) {
      kind = kProtectFast;
      cipher = std::make_unique<TQlbFastEncryption>(PasswordChecksum(password_));
    } else if (text == kBlowfishMarker) {
      kind = kProtectBlowfish;
      cipher = std::make_unique<TQlbBlowfishEncryption>(password_);
    } else {
      kind = kProtectRijndael;
      cipher = std::make_unique<TQlbRijndaelEncryption>(password_);
    }
    return true;
  }
  const std::string password = WideToAnsi(password_);
  if (LevelHasNamedIndexes(level_)) {
    kind = kProtectPassword;
    // The password is cut to the ten characters that the header field holds before comparing, and
    // case counts. The older layouts below compare in upper case instead.
    return text == Cut(password, kProtectionTextLength);
  }
  // The last semicolon separates the check text from the numeric key, so the check text may itself
  // contain semicolons. "Stock;123" matches the stored text "STOCK" and makes a cipher with key
  // 123.
  const size_t p = password.rfind(';');
  if (p != std::string::npos) {
    kind = kProtectClassic;
    if (text != Cut(UpperAnsi(password.substr(0, p)), kProtectionTextLength)) return false;
    uint32_t key = 0;
    if (!ParseClassicKey(std::string_view(password).substr(p + 1), key)) return false;
    cipher = std::make_unique<TQlbFastEncryption>(key);
    return true;
  }
  kind = kProtectPassword;
  // The password is not cut here, so one longer than ten characters does not match the cut text
  // that ProtectionTextFor makes of it, and PasswordFitsKind refuses it.
  return text == UpperAnsi(password);
}

void TQlbDataFile1::InstallCipher(uint8_t kind, std::unique_ptr<TQlbEncryption> cipher) {
  // Pending records go out first, while the cipher and kind they were kept under are still in
  // place.
  WritePendingRecords();
  // Memo, blob and index files hold the table's cipher: an equal cipher is
  // kept so that rewriting the header never leaves them a freed object.
  const bool same = cipherMade_ && kind == cipherKind_ && level_ == cipherLevel_ &&
                    password_ == cipherPassword_ && (cipher == nullptr) == (cipher_ == nullptr);
  // The kind is recorded even when the old cipher stays. In that case the new cipher object is
  // simply destroyed on return, and pointers to the old one remain valid.
  protectionKind_ = kind;
  if (same) return;
  // Kept records deciphered with the old key say nothing under the new.
  DropDeciphered();
  cipher_ = std::move(cipher);
  // A null cipher_ is a legitimate result for the password kind, so this flag, not the pointer,
  // tells whether a cipher was ever installed. The level, kind and password kept below are what
  // the next call compares against.
  cipherMade_ = true;
  cipherKind_ = kind;
  cipherLevel_ = level_;
  cipherPassword_ = password_;
}

bool TQlbDataFile1::CheckProtectionText(const std::string& text) {
  uint8_t kind = kProtectNone;
  std::unique_ptr<TQlbEncryption> cipher;
  if (!EvaluateProtectionText(text, kind, cipher)) {
    // A refused password still leaves the evaluated kind in protectionKind_, while the installed
    // cipher stays in place.
    protectionKind_ = kind;
    return false;
  }
  if (kind == kProtectClassic) {
    const std::string password = WideToAnsi(password_);
    // The semicolon is certain to be found, because the classic kind is only reported for a
    // password that has one. The text is kept in full and in its own case, unlike the upper-cased
    // ten characters of the header.
    checkText_ = password.substr(0, password.rfind(';'));
  }
  InstallCipher(kind, std::move(cipher));
  return true;
}

bool TQlbDataFile1::MakeCipher(uint8_t kind, std::unique_ptr<TQlbEncryption>& cipher,
                               std::string& checkText) const {
  // Builds the cipher from the kind and password alone, for the level that stores its kind as a
  // number rather than as a text. The password kind succeeds with a null cipher.
  cipher.reset();
  if (kind == kProtectNone) {
    cipher = std::make_unique<TQlbNoEncryption>();
    return true;
  }
  // With kinds outside this range turned away, the switch below can let its default case stand for
  // Rijndael.
  if (kind < kProtectPassword || kind > kProtectRijndael || password_.empty()) return false;
  switch (kind) {
    case kProtectPassword:
      return true;
    case kProtectClassic: {
      const size_t p = password_.rfind(u';');
      if (p == std::u16string::npos) return false;
      checkText = WideToAnsi(password_.substr(0, p));
      // The part after the semicolon goes through PasswordChecksum, so it need not be a decimal
      // number as ParseClassicKey demands for the older levels.
      cipher = std::make_unique<TQlbFastEncryption>(PasswordChecksum(password_.substr(p + 1)));
      return true;
    }
    case kProtectFast:
      cipher = std::make_unique<TQlbFastEncryption>(PasswordChecksum(password_));
      return true;
    case kProtectBlowfish:
      cipher = std::make_unique<TQlbBlowfishEncryption>(password_);
      return true;
    default:
      cipher = std::make_unique<TQlbRijndaelEncryption>(password_);
      return true;
  }
}

bool TQlbDataFile1::CreateCipher() {
  std::unique_ptr<TQlbEncryption> cipher;
  std::string checkText;
  // Both results are built in locals first, so a failure leaves the installed cipher and
  // checkText_ unchanged.
  if (!MakeCipher(protectionKind_, cipher, checkText)) return false;
  checkText_ = std::move(checkText);
  InstallCipher(protectionKind_, std::move(cipher));
  return true;
}

// The protection text a level 1-4 header gets for the requested kind; false
// when the password cannot give one.
bool TQlbDataFile1::ProtectionTextFor(uint8_t kind, std::string& text) const {
  const std::string password = WideToAnsi(password_);
  switch (kind) {
    case kProtectNone:
      text.clear();
      break;
    case kProtectPassword:
      text = password;
      break;
    case kProtectClassic:
      if (LevelHasNamedIndexes(level_)) {
        // Levels with named indexes have no classic form in their text. Such a table is stored
        // with the fast marker and reads back as the fast kind, which PasswordFitsKind allows for.
        text = kFastCipherMarker;
      } else {
        const size_t p = password.rfind(';');
        if (p == std::string::npos) return false;
        text = password.substr(0, p);
      }
      break;
    case kProtectFast:
      text = kFastCipherMarker;
      break;
    case kProtectBlowfish:
      text = kBlowfishMarker;
      break;
    case kProtectRijndael:
      text = kRijndaelMarker;
      break;
    default:
      return false;
  }
  // Upper-casing comes before the cut and matches the upper-case comparison in
  // EvaluateProtectionText. It applies to whatever text was chosen above, markers included.
  if (!LevelHasNamedIndexes(level_)) text = UpperAnsi(std::move(text));
  text = Cut(std::move(text), kProtectionTextLength);
  return true;
}

// A new table's kind and password must give the protection asked for; a
// kind that would silently store the table unprotected is refused.
bool TQlbDataFile1::PasswordFitsKind() const {
  const uint8_t kind = protectionKind_;
  if (kind == kProtectNone) return true;
  if (password_.empty()) return false;
  if (LevelHasDefinitionStream(level_)) {
    std::unique_ptr<TQlbEncryption> cipher;
    std::string checkText;
    if (!MakeCipher(kind, cipher, checkText)) return false;
    // The password kind stores the password itself in a fixed block of 40 units, one per ANSI
    // byte. A longer one would be cut by WideFixed when the header is written, so it is refused
    // here.
    return kind != kProtectPassword || WideToAnsi(password_).size() <= kPasswordBlockLength;
  }
  std::string text;
  if (!ProtectionTextFor(kind, text)) return false;
  uint8_t got = kProtectNone;
  std::unique_ptr<TQlbEncryption> cipher;
  // The text is evaluated just as CheckProtectionText does it, which catches kinds that do not
  // survive the trip. With the classic kind on a level without named indexes, password ";5" gives
  // an empty text; that evaluates as no protection, so the comparison below fails.
  if (!EvaluateProtectionText(text, got, cipher)) return false;
  const uint8_t expected =
      (kind == kProtectClassic && LevelHasNamedIndexes(level_)) ? static_cast<uint8_t>(kProtectFast) : kind;
  return got == expected;
}

// ---------------------------------------------------------------------------

// Index-name list

int MaxIndexNameLength(int level) {
  // These limits mirror the slot widths that EncodeIndexList writes; a longer name would be cut on
  // storing. Level 5 counts UTF-16 units, the others count bytes.
  if (level == 1) return kShortNameLength;
  return level == 5 ? kLevel5IndexSlotUnits : kLongNameLength;
}

std::string TQlbDataFile1::SideFileName() const {
  const std::string name = FileNameAnsi();
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.rfind('.');
  // A dot counts as an extension only after the last path separator. For "data.v1/items" the dot
  // belongs to the directory, so the result is "data.v1/items.cin" and not "data.cin".
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExtension ? name.substr(0, dot) : name) + ".cin";
}

void TQlbDataFile1::ReadIndexList() {
  indexNames_.Clear();
  if (LevelHasDefinitionStream(level_)) {
    // The block is 2 + 50 * (2 + 88) = 4502 bytes, which from offset 23 ends exactly at
    // kLevel5LengthOffset, 4525.
    std::vector<uint8_t> block(2 + kLevel5IndexSlots * (2 + kLevel5IndexSlotUnits * 2));
    ReadHeaderBytes(kLevel5IndexOffset, block.data(), block.size());
    TMemorySource in(block.data(), block.size(), kMsgUnknownTableVersion);
    const int count = in.U16();
    if (count > kLevel5IndexSlots) Corrupt();
    for (int i = 0; i < count; ++i) {
      const int units = in.U16();
      if (units > kLevel5IndexSlotUnits) Corrupt();
      // The whole slot is read even for a short name, so that the next length is found at its
      // fixed place; the unused units are cut off afterwards.
      const std::u16string name = in.Units(kLevel5IndexSlotUnits);
      indexNames_.Add(WideToAnsi(std::u16string_view(name).substr(0, static_cast<size_t>(units))));
    }
    return;
  }
  TDataFileSource in(*this, IndexBlockOffset(level_));
  int count = in.U16();
  if (LevelHasIndexSideFile(level_)) {
    // Only the low four bits of the level-1 count are used, which bounds it at 15: five names in
    // the header and ten in the side file. A count of 7 reads five here and two from the side
    // file.
    count &= 15;
    for (int i = 0; i < std::min(count, kLevel1HeaderSlots); ++i) {
      std::string name = in.Counted(kShortNameLength);
      OemToAnsiStr(name);
      indexNames_.Add(std::move(name));
    }
    if (count > kLevel1HeaderSlots) ReadSideIndexNames(count - kLevel1HeaderSlots);
    return;
  }
  if (count > IndexSlots(level_)) Corrupt();
  for (int i = 0; i < count; ++i) indexNames_.Add(in.Counted(kLongNameLength));
}

void TQlbDataFile1::ReadSideIndexNames(int count) {
  TvrFileSystem* fs = GetFileSystem();
  const std::string name = SideFileName();
  const int32_t handle = fs->FileOpen(name, platform::kOpenRead | platform::kShareDenyNone);
  if (handle < 0) RaiseEngineError(kMsgFileReadError, AnsiToWide(name));
  // Room for all ten entries of 13 bytes. ReadIndexList passes at most 15 - 5 = 10, so the entries
  // wanted always fit.
  uint8_t block[kSideFileSlots * (kShortNameLength + 1)];
  const int64_t got = fs->FileRead(handle, block, sizeof block, 0);
  fs->FileClose(handle);
  const int64_t needed = static_cast<int64_t>(count) * (kShortNameLength + 1);
  // A file shorter than the full 130 bytes is accepted as long as it covers the entries wanted:
  // two names need 26 bytes. A negative result fails this test too. The handle is closed before
  // either outcome, so raising leaks nothing.
  if (got < needed) RaiseEngineError(kMsgFileReadError, AnsiToWide(name));
  TMemorySource in(block, static_cast<size_t>(got), kMsgUnknownTableVersion);
  for (int i = 0; i < count; ++i) {
    std::string entry = in.Counted(kShortNameLength);
    OemToAnsiStr(entry);
    indexNames_.Add(std::move(entry));
  }
}

void TQlbDataFile1::WriteSideIndexNames() {
  TByteSink out;
  // All ten slots are written whatever the number of names, with zeros for the missing ones, so
  // old entries in an existing file are overwritten. Names past the fifteenth are not stored.
  for (int i = kLevel1HeaderSlots; i < kLevel1HeaderSlots + kSideFileSlots; ++i) {
    std::string name = i < indexNames_.Count() ? indexNames_[i] : std::string();
    AnsiToOemStr(name);
    out.Counted(kShortNameLength, name);
  }
  TvrFileSystem* fs = GetFileSystem();
  const std::string name = SideFileName();
  int32_t handle = fs->FileExists(name)
                       ? fs->FileOpen(name, platform::kOpenReadWrite | platform::kShareDenyNone)
                       : fs->FileCreate(name);
  if (handle < 0) RaiseEngineError(kMsgFileWriteError, kCreationError);
  const int64_t put = fs->FileWrite(handle, out.Bytes.data(), static_cast<int64_t>(out.Size()), 0);
  // Closing comes before the check, so a short write raises with no handle left open.
  fs->FileClose(handle);
  if (put != static_cast<int64_t>(out.Size())) RaiseEngineError(kMsgFileWriteError, kCreationError);
}

// The index-name block of the level's layout.
std::vector<uint8_t> TQlbDataFile1::EncodeIndexList() const {
  TByteSink out;
  if (LevelHasDefinitionStream(level_)) {
    const int count = std::min(indexNames_.Count(), kLevel5IndexSlots);
    out.U16(static_cast<uint16_t>(count));
    // Unused slots are written as zeros, which keeps the block at a fixed size. WriteIndexList
    // relies on that to replace it without moving what follows.
    for (int i = 0; i < kLevel5IndexSlots; ++i) {
      const std::u16string name = i < count ? AnsiToWide(indexNames_[i]) : std::u16string();
      out.WideFixed(name, kLevel5IndexSlotUnits);
    }
    // Returning a member does not move it implicitly; without std::move the whole vector would be
    // copied.
    return std::move(out.Bytes);
  }
  const int slots = IndexSlots(level_);
  // At level 1 the stored count covers the side file's names as well, so its limit is 15 although
  // only five slots follow. With seven names the header says 7 and holds the first five.
  const int limit = LevelHasIndexSideFile(level_) ? kLevel1HeaderSlots + kSideFileSlots : slots;
  const int count = std::min(indexNames_.Count(), limit);
  out.U16(static_cast<uint16_t>(count));
  for (int i = 0; i < slots; ++i) {
    std::string name = i < count ? indexNames_[i] : std::string();
    if (LevelStoresOemText(level_)) AnsiToOemStr(name);
    out.Counted(level_ == 1 ? kShortNameLength : kLongNameLength, name);
  }
  return std::move(out.Bytes);
}

void TQlbDataFile1::WriteIndexList() {
  const std::vector<uint8_t> block = EncodeIndexList();
  // Replaces just this block in place. At level 5 it lies before the enciphered stream, so it is
  // written without the cipher.
  WriteHeaderBytes(LevelHasDefinitionStream(level_) ? kLevel5IndexOffset : IndexBlockOffset(level_), block.data(),
                   block.size());
  // With five names or fewer the side file is left as it is; ReadIndexList does not open it for
  // such a count.
  if (LevelHasIndexSideFile(level_) && indexNames_.Count() > kLevel1HeaderSlots) WriteSideIndexNames();
}

void TQlbDataFile1::DeleteIndexName(int32_t indexNumber) {
  // Index numbers start at 1, and a number outside the list is ignored. Later names move down by
  // one. Only the list in memory changes, so WriteIndexList must follow for the file to show it.
  if (indexNumber < 1 || indexNumber > indexNames_.Count()) return;
  std::vector<std::string> names = indexNames_.Items();
  names.erase(names.begin() + (indexNumber - 1));
  indexNames_.Clear();
  for (std::string& n : names) indexNames_.Add(std::move(n));
}

// ---------------------------------------------------------------------------
// Header write

void TQlbDataFile1::WriteHeader(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) {
  // The header's count must not name records that are not written.
  if (WritePendingRecords() < 0) RaiseEngineError(kMsgFileWriteError, kCreationError);
  if (LevelHasDefinitionStream(level_)) {
    WriteHeader5(keys, foreignKeys);
  } else {
    WriteHeader1To4(keys, foreignKeys);
  }
}

void TQlbDataFile1::WriteHeader1To4(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) {
  const int level = level_;
  // The header is gathered in memory and written in one call at the end, so a password refused on
  // the way raises before any header byte reaches the file.
  TByteSink out;
  if (LevelHasMagic(level)) {
    out.U32(kDataFileMagic);
    out.U16(static_cast<uint16_t>(level));
  }
  if (LevelHasLanguageDriver(level)) out.Counted(3, languageDriver_);
  out.U32(static_cast<uint32_t>(recordCount_));
  out.U16(static_cast<uint16_t>(recordSize_));
  out.U16(static_cast<uint16_t>(columns_.size()));
  if (LevelHasNamedIndexes(level)) out.U32(recordLimit_);
  const std::vector<uint8_t> indexBlock = EncodeIndexList();
  out.Raw(indexBlock.data(), indexBlock.size());
  // The fields so far must add up to the fixed offset that ReadIndexList uses. At level 4 that is
  // 6 for magic and level, 4 for the language driver, 8 for the counts and 4 for the record limit,
  // 22 in all.
  assert(static_cast<int64_t>(out.Size()) == IndexBlockOffset(level) + IndexBlockSize(level));

  for (const TQlbDataColumn& c : columns_) {
    if (LevelHasFixedDescriptors(level)) {
      // Grow fills with zeros, so bytes not set below are stored as zero. The pointer is valid
      // only until the sink grows again, so nothing may be appended while a descriptor is being
      // filled.
      uint8_t* d = out.Grow(level == 3 ? 54 : 46);
      d[0] = c.Status;
      d[1] = static_cast<uint8_t>(c.Number);
      std::string name = c.Name;
      // These levels keep the linked table inside the name: column "Owner" linked to "People" is
      // stored as "Owner(People)".
      if (IsLinkType(c.Type)) name += "(" + c.LinkedTable + ")";
      if (LevelStoresOemText(level)) AnsiToOemStr(name);
      const bool linkSlot = LevelHasLinkNameSlots(level) && IsLinkType(c.Type);
      // The text starts at byte 3. In a link slot 35 characters end at 38, where the link state
      // begins; otherwise 40 end at 43, where the width begins. A longer cut would be overwritten
      // by those fields.
      const size_t nameLength = linkSlot ? 35 : 40;
      name = Cut(std::move(name), nameLength);
      d[2] = static_cast<uint8_t>(name.size());
      std::memcpy(d + 3, name.data(), name.size());
      const uint16_t width = c.Type == kColumnRelation ? 0 : c.StoredWidth;
      const uint16_t second = c.Type == kColumnTime ? 5 : c.SecondSize;
      if (level == 3) {
        TvrMemory::PutWord(d, 43, width);
        TvrMemory::PutWord(d, 45, second);
        d[47] = c.Type;
        d[48] = EncodeNibble(c.Flags);
      } else {
        if (linkSlot) {
          d[38] = static_cast<uint8_t>(c.LinkState1);
          d[39] = static_cast<uint8_t>(c.LinkState2);
          d[40] = c.LinkState3;
          TvrMemory::PutWord(d, 41, c.LinkState4);
        }
        d[43] = static_cast<uint8_t>(width);
        d[44] = static_cast<uint8_t>(second);
        // Type and flags share one byte, the type in the low four bits: type 3 with flag nibble 5
        // is stored as 0x53.
        d[45] = static_cast<uint8_t>((c.Type & 15) | (EncodeNibble(c.Flags) << 4));
      }
    } else {
      out.Str8(c.Name);
      out.U16(c.StoredWidth);
      out.U8(c.Type);
      // The level-4 flag is added to the stored word only; the column's own flags stay unchanged.
      out.U32(c.Flags | kColumnFlagLevel4);
      if (c.Type == kColumnFloat || c.Type == kColumnEnum || c.Type == kColumnTime) out.U16(c.SecondSize);
      if (IsLinkType(c.Type)) out.Str8(c.LinkedTable);
    }
  }

  std::string protection;
  // The text is checked while still readable, before it is scrambled. The check also installs the
  // cipher that Encipher needs below, and may change protectionKind_, as when a classic table of a
  // named-index level becomes fast.
  if (!ProtectionTextFor(protectionKind_, protection) || !CheckProtectionText(protection)) {
    RaiseEngineError(kMsgInvalidPassword, FileName());
  }
  ScrambleString(protection);
  out.Counted(kProtectionTextLength, protection);
  if (LevelHasNamedIndexes(level)) {
    std::u16string info = RandomInfoLetters(InfoLetterSource);
    // Record size and column count replace two of the random letters, and must do so before the
    // block is enciphered. The length word ahead of the block stays plain.
    info[kLevel4InfoRecordSize] = static_cast<char16_t>(recordSize_);
    info[kLevel4InfoColumnCount] = static_cast<char16_t>(columns_.size());
    out.U16(kInfoLength);
    const size_t at = out.Size();
    out.Units(info);
    Encipher(out.Bytes.data() + at, kInfoLength * 2);
  }
  for (const TQlbDataColumn& c : columns_) {
    if (c.Type != kColumnEnum) continue;
    const std::vector<std::u16string> values = SplitLines(c.EnumValues);
    // The low four bits give the number of values, at most 15. That many entries of 21 bytes are
    // written whatever the text holds: SecondSize 4 with three lines gives 84 bytes, the last
    // entry empty.
    const size_t n = c.SecondSize & 15;
    for (size_t v = 0; v < n; ++v) {
      const std::u16string value = v < values.size() ? values[v] : std::u16string();
      out.Counted(kEnumValueLength, LevelStoresOemText(level) ? WideToOem(value) : WideToAnsi(value));
    }
  }
  if (LevelHasNamedIndexes(level)) {
    uint16_t count = 0;
    for (const TQlbDataColumn& c : columns_) count += c.Expression.empty() ? 0 : 1;
    out.U16(count);
    for (const TQlbDataColumn& c : columns_) {
      if (c.Expression.empty()) continue;
      out.U16(c.Number);
      out.Str16(c.Expression);
    }
  } else {
    for (const TQlbDataColumn& c : columns_) {
      // Nothing in this layout says which column an expression belongs to, so the calculated flag
      // and the column order decide it. A flagged column therefore writes its 256 bytes even when
      // its expression is empty.
      if (!(c.Flags & kColumnFlagCalculated)) continue;
      out.Counted(kLegacyExpressionLength,
                  LevelStoresOemText(level) ? WideToOem(c.Expression) : WideToAnsi(c.Expression));
    }
  }
  for (const TQlbDataColumn& c : columns_) {
    if (!(c.Flags & kColumnFlagRange)) continue;
    // A flagged column without a matching constraint writes the bounds of a default-made one, so
    // the entries stay in step with the flags. If several match, the last one counts.
    TQlbRangeConstraint r;
    for (const TQlbRangeConstraint& x : ranges_) {
      if (x.Column == c.Number) r = x;
    }
    if (LevelStoresOemText(level)) {
      for (double v : {r.Minimum, r.Maximum}) {
        TReal48 real{};
        DoubleToReal48(v, real);  // AddColumn admits only bounds the form holds
        out.Raw(real.data(), real.size());
      }
    } else {
      out.F64(r.Minimum);
      out.F64(r.Maximum);
    }
  }
  if (LevelHasNamedIndexes(level)) {
    const std::vector<const TQlbCandidateKeyDef*> keyList = DefsOfKind<TQlbCandidateKeyDef>(keys);
    out.U16(static_cast<uint16_t>(keyList.size()));
    for (const TQlbCandidateKeyDef* k : keyList) {
      out.U8(k->IsPrimary);
      out.Str8(k->Name());
      out.Str8(k->GetColumnsCommaText());
    }
    out.U16(static_cast<uint16_t>(checks_.size()));
    for (const TQlbCheckConstraint& check : checks_) {
      out.Str8(check.Name);
      out.Str16(check.Condition);
    }
    const std::vector<const TQlbForeignKeyDef*> fkList = DefsOfKind<TQlbForeignKeyDef>(foreignKeys);
    out.U16(static_cast<uint16_t>(fkList.size()));
    for (const TQlbForeignKeyDef* k : fkList) {
      out.Str8(k->Name());
      out.Str8(k->ParentTable);
      out.Str16(AnsiToWide(k->GetParentColumnsCommaText()));
      out.Str16(AnsiToWide(k->GetColumnsCommaText()));
      out.U8(k->UpdateAction);
      out.U8(k->UpdateAction);
      out.U8(k->DeleteAction);
    }
  }
  if (hasRecordId_) {
    out.Raw(primaryKey_.data(), primaryKey_.size());
    out.U32(static_cast<uint32_t>(nextRecordId_));
  }
  // The parts above vary in length, so the header's size is known only here and may differ from
  // that of the previous write.
  headerSize_ = static_cast<int64_t>(out.Size());
  WriteHeaderBytes(0, out.Bytes.data(), out.Size());
  if (LevelHasIndexSideFile(level) && indexNames_.Count() > kLevel1HeaderSlots) WriteSideIndexNames();
}

void TQlbDataFile1::WriteHeader5(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) {
  TByteSink out;
  out.U32(kDataFileMagic);
  out.U16(5);
  out.U8(protectionKind_);
  out.U32(static_cast<uint32_t>(recordCount_));
  out.U32(0);
  out.U32(static_cast<uint32_t>(nextRecordId_));
  out.U32(0);
  const std::vector<uint8_t> indexBlock = EncodeIndexList();
  out.Raw(indexBlock.data(), indexBlock.size());
  // The fixed prefix is 23 bytes, and the index block of 4502 brings the length field to 4525.
  assert(static_cast<int64_t>(out.Size()) == kLevel5LengthOffset);
  const size_t lengthAt = out.Size();
  // Holds the place for the stream's length, which is filled in once the padding is known.
  out.U32(0);

  const size_t streamAt = out.Size();
  std::u16string info = RandomInfoLetters(InfoLetterSource);
  // Fixed letters go over the random ones at their listed positions.
  for (const TQlbInfoLetter& l : kLevel5InfoLetters)
    info[static_cast<size_t>(l.Position)] = l.Letter;
  out.Str16(info);
  std::u16string passwordBlock;
  if (protectionKind_ == kProtectPassword) {
    std::string scrambled = WideToAnsi(password_);
    ScrambleString(scrambled);
    // Going through uint8_t prevents sign extension where char is signed: byte 0xE9 becomes unit
    // 0x00E9 rather than 0xFFE9. For other kinds the block stays empty but keeps its full width.
    for (char ch : scrambled) passwordBlock += static_cast<char16_t>(static_cast<uint8_t>(ch));
  }
  out.WideFixed(passwordBlock, kPasswordBlockLength);
  out.Str16(AnsiToWide(languageDriver_));
  out.U32(recordLimit_);
  out.U32(0);
  out.U16(static_cast<uint16_t>(recordSize_));
  out.U16(0);
  const std::u16string primaryNames = PrimaryKeyNames();
  out.Str16(primaryNames);
  if (!primaryNames.empty()) out.U8(0);
  out.U16(static_cast<uint16_t>(columns_.size()));
  for (const TQlbDataColumn& c : columns_) {
    out.U8(c.Type);
    out.Str16(AnsiToWide(c.Name));
    out.U32(c.Flags);
    out.U16(c.RecordBytes());
    out.Str16(c.Expression);
    // What follows the common fields depends on the type, and no length is stored for it, so a
    // reader has to branch on the type in the same way.
    switch (c.Type) {
      case kColumnString:
      case kColumnWideString:
        out.Str16(AnsiToWide(c.ColumnText));
        out.U16(static_cast<uint16_t>(TextLength(c)));
        break;
      case kColumnFloat:
      case kColumnTime:
        out.U8(static_cast<uint8_t>(c.SecondSize));
        break;
      case kColumnMemo:
      case kColumnWideMemo:
        out.Str16(AnsiToWide(c.ColumnText));
        break;
      case kColumnEnum:
        // The value list goes out as one text with its line breaks, without the fixed entries and
        // the limit of 15 that the older levels apply.
        out.Str16(c.EnumValues);
        break;
      case kColumnLink:
      case kColumnRelation:
        out.Str16(AnsiToWide(c.LinkedTable));
        break;
      default:
        break;
    }
  }
  const std::vector<const TQlbCandidateKeyDef*> keyList = DefsOfKind<TQlbCandidateKeyDef>(keys);
  out.U16(static_cast<uint16_t>(keyList.size()));
  for (const TQlbCandidateKeyDef* k : keyList) {
    out.U8(k->IsPrimary);
    out.Str16(AnsiToWide(k->Name()));
    out.Str16(k->GetColumnsText());
  }
  out.U16(static_cast<uint16_t>(checks_.size()));
  for (const TQlbCheckConstraint& check : checks_) {
    out.Str16(AnsiToWide(check.Name));
    out.Str16(check.Condition);
    out.Str16(check.SecondText);
  }
  const std::vector<const TQlbForeignKeyDef*> fkList = DefsOfKind<TQlbForeignKeyDef>(foreignKeys);
  out.U16(static_cast<uint16_t>(fkList.size()));
  for (const TQlbForeignKeyDef* k : fkList) {
    out.Str16(AnsiToWide(k->Name()));
    // The order differs from WriteHeader1To4: here the table's own columns come before the parent
    // table and its columns.
    out.Str16(k->GetColumnsText());
    out.Str16(AnsiToWide(k->ParentTable));
    out.Str16(k->GetParentColumnsText());
    out.U8(k->UpdateAction);
    out.U8(k->DeleteAction);
  }

  const auto streamLength = static_cast<int64_t>(out.Size() - streamAt);
  // The integer division rounds down to whole granules after the slack is added, which leaves
  // between 8193 and 16384 bytes free. If offset and stream make 6000, then 22384 / 8192 gives 2
  // granules, a total of 16384 with 10384 spare.
  const int64_t total =
      (kLevel5StreamOffset + streamLength + kLevel5Slack) / kLevel5Granule * kLevel5Granule;
  const int64_t length = total - kLevel5StreamOffset;
  out.Zeros(static_cast<size_t>(length - streamLength));
  // The length covers the padding as well and lies ahead of the enciphered part, so it can be read
  // before a cipher exists. The sink may have reallocated since, hence the kept offset instead of
  // a pointer.
  TvrMemory::PutUInt32(out.Bytes.data(), lengthAt, static_cast<uint32_t>(length));
  // The cipher must match the current kind and password before the stream is enciphered. A failure
  // raises with the file's header still untouched.
  if (!CreateCipher()) RaiseEngineError(kMsgInvalidPassword, FileName());
  Encipher(out.Bytes.data() + streamAt, static_cast<size_t>(length));
  headerSize_ = total;
  WriteHeaderBytes(0, out.Bytes.data(), out.Size());
}

}  // namespace qlb
