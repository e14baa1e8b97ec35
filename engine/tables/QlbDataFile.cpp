#include "tables/QlbDataFile.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformRandom.h"

namespace qlb {

namespace {


constexpr std::u16string_view kCreationError = u"Internal file creation error";
constexpr int kInfoLength = 40;
constexpr int kLevel4InfoRecordSize = 7;
constexpr int kLevel4InfoColumnCount = 31;
constexpr int kPasswordBlockLength = 40;
constexpr int64_t kLevel5IndexOffset = 23;
constexpr int64_t kLevel5LengthOffset = 4525;
constexpr int64_t kLevel5Granule = 8192;
constexpr int64_t kLevel5Slack = 16384;
constexpr int kLevel5IndexSlots = 50;
constexpr int kLevel5IndexSlotUnits = 44;
constexpr int kSideFileSlots = 10;
constexpr int kLevel1HeaderSlots = 5;
constexpr int kShortNameLength = 12;
constexpr int kLongNameLength = 44;
constexpr int kProtectionTextLength = 10;
constexpr int kEnumValueLength = 20;
constexpr int kMaxEnumValues = 15;
constexpr int kLegacyExpressionLength = 255;

// Error numbers of the engine message table used here.
enum : int16_t {
  kErrRead = 2,
  kErrWrite = 3,
  kErrRecordNotFound = 19,
  kErrCredentials = 38,
  kErrTooManyColumns = 59,
  kErrRange = 70,
  kErrDuplicate = 71,
  kErrExists = 72,
  kErrLinks = 73,
  kErrLevel = 117,
  kErrOldMemo = 124,
  kErrCorrupt = 134,
  kErrZeroSize = 143,
  kErrUnknownType = 144,
  kErrIdentifier = 173,
  kErrPassword = 186,
};

[[noreturn]] void Corrupt() { RaiseEngineError(kErrCorrupt); }

int IndexSlots(int level) { return level == 1 ? kLevel1HeaderSlots : (level == 4 ? 50 : 15); }
int64_t IndexBlockOffset(int level) {
  return level == 1 ? 8 : level == 2 ? 14 : level == 3 ? 18 : 22;
}
int64_t IndexBlockSize(int level) { return level == 1 ? 67 : level == 4 ? 2252 : 677; }

bool IsLinkType(uint8_t type) { return type == kColumnLink || type == kColumnRelation; }

// The most characters a String or WideString column of this entry holds.
int TextLength(const TQlbDataColumn& c) { return MaxTextLength(c.Type, c.RecordBytes(), c.HasNullByte()); }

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

// Flag nibble of levels 1-3 (and of level-4 flags without bit 7).
uint8_t EncodeNibble(uint32_t flags) {
  if (flags & kColumnFlagUnindexedLink) flags |= kColumnFlagNullByte;
  return static_cast<uint8_t>(flags & 15);
}

uint32_t DecodeNibble(uint32_t nibble, uint8_t type, int level) {
  uint32_t flags = nibble & 15;
  if ((flags & kColumnFlagNullByte) ||
      (TypeAllowsNull(type, level) && !TypeNeedsNullByte(type, level))) {
    flags |= kColumnFlagNullable;
  }
  if ((type == kColumnRecordId || type == kColumnLink) && (flags & kColumnFlagNullByte)) {
    flags = (flags & ~kColumnFlagNullByte) | kColumnFlagUnindexedLink;
  }
  return flags;
}

std::string UpperAnsi(std::string text) {
  for (char& c : text) c = UpCaseAnsiChar(c);
  return text;
}

std::string Cut(std::string text, size_t n) {
  if (text.size() > n) text.resize(n);
  return text;
}

// A name of a legacy descriptor: cut at the first character that is neither
// an identifier character nor ".", trailing "_" removed.
std::string CleanLegacyName(const std::string& raw) {
  size_t end = 0;
  while (end < raw.size() && (IsIdentCharAnsi(raw[end]) || raw[end] == '.')) ++end;
  while (end > 0 && raw[end - 1] == '_') --end;
  return raw.substr(0, end);
}

std::string BetweenParentheses(const std::string& raw) {
  const size_t open = raw.find('(');
  if (open == std::string::npos) return {};
  const size_t close = raw.find(')', open + 1);
  return raw.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

// The file name without its directory.
std::string FilePart(std::string_view path) {
  const size_t p = path.find_last_of("\\/");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::u16string StripAt(std::u16string text) {
  if (!text.empty() && text.front() == u'@') text.erase(0, 1);
  return text;
}

std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(u'\n', start);
    out.emplace_back(
        text.substr(start, p == std::u16string_view::npos ? std::u16string_view::npos : p - start));
    if (p == std::u16string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::u16string TrimBlanks(std::u16string_view text) {
  size_t a = 0;
  size_t b = text.size();
  while (a < b && text[a] == u' ') ++a;
  while (b > a && text[b - 1] == u' ') --b;
  return std::u16string(text.substr(a, b - a));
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
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  if (negative ? value > 0x80000000ull : value > 0xFFFFFFFFull) return false;
  key = static_cast<uint32_t>(negative ? (0 - value) : value);
  return true;
}

// Appends the header's fields, little-endian, through the memory codecs.
class TByteSink {
 public:
  std::vector<uint8_t> Bytes;

  size_t Size() const { return Bytes.size(); }
  uint8_t* Grow(size_t n) {
    const size_t at = Bytes.size();
    Bytes.resize(at + n);
    return Bytes.data() + at;
  }
  void U8(uint8_t v) { Bytes.push_back(v); }
  void U16(uint16_t v) { TvrMemory::PutWord(Grow(2), 0, v); }
  void U32(uint32_t v) { TvrMemory::PutUInt32(Grow(4), 0, v); }
  void F64(double v) { TvrMemory::PutDouble(Grow(8), 0, v); }
  void Raw(const void* p, size_t n) {
    if (n > 0) std::memcpy(Grow(n), p, n);
  }
  void Zeros(size_t n) { Grow(n); }
  // One length byte, then exactly n bytes.
  void Counted(int n, std::string_view text) {
    const size_t len = std::min(text.size(), static_cast<size_t>(n));
    U8(static_cast<uint8_t>(len));
    Raw(text.data(), len);
    Zeros(static_cast<size_t>(n) - len);
  }
  void Str8(std::string_view text) {
    const size_t len = std::min<size_t>(text.size(), 0xFFFF);
    U16(static_cast<uint16_t>(len));
    Raw(text.data(), len);
  }
  void Units(std::u16string_view text) {
    uint8_t* p = Grow(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) TvrMemory::PutWord(p, i * 2, text[i]);
  }
  void Str16(std::u16string_view text) {
    const size_t len = std::min<size_t>(text.size(), 0xFFFF);
    U16(static_cast<uint16_t>(len));
    Units(text.substr(0, len));
  }
  // Count, units, zero units up to the slot's maximum.
  void WideFixed(std::u16string_view text, int maximum) {
    const size_t len = std::min(text.size(), static_cast<size_t>(maximum));
    U16(static_cast<uint16_t>(len));
    Units(text.substr(0, len));
    Zeros((static_cast<size_t>(maximum) - len) * 2);
  }
};

// Reads the header's fields in order from some source of bytes.
class TByteSource {
 public:
  virtual ~TByteSource() = default;
  virtual void Read(void* buffer, size_t count) = 0;

  uint8_t U8() {
    uint8_t b;
    Read(&b, 1);
    return b;
  }
  uint16_t U16() {
    uint8_t b[2];
    Read(b, 2);
    return TvrMemory::GetWord(b, 0);
  }
  uint32_t U32() {
    uint8_t b[4];
    Read(b, 4);
    return TvrMemory::GetUInt32(b, 0);
  }
  double F64() {
    uint8_t b[8];
    Read(b, 8);
    return TvrMemory::GetDouble(b, 0);
  }
  double Real48() {
    uint8_t b[6];
    Read(b, 6);
    return static_cast<double>(TvrMemory::GetReal48(b, 0));
  }
  std::string Counted(int n) {
    uint8_t b[256];
    Read(b, static_cast<size_t>(n) + 1);
    return std::string(reinterpret_cast<const char*>(b + 1),
                       std::min<size_t>(b[0], static_cast<size_t>(n)));
  }
  std::string Str8() {
    std::string text(U16(), '\0');
    if (!text.empty()) Read(text.data(), text.size());
    return text;
  }
  std::u16string Units(size_t n) {
    std::vector<uint8_t> raw(n * 2);
    if (n > 0) Read(raw.data(), raw.size());
    std::u16string text(n, u'\0');
    for (size_t i = 0; i < n; ++i) text[i] = TvrMemory::GetWord(raw.data(), i * 2);
    return text;
  }
  std::u16string Str16() { return Units(U16()); }
};

// Deciphered level-5 definition stream; running past it means a corrupt header.
class TMemorySource final : public TByteSource {
 public:
  TMemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Read(void* buffer, size_t count) override {
    if (count > size_ - position_) Corrupt();
    std::memcpy(buffer, data_ + position_, count);
    position_ += count;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

std::u16string RandomInfoLetters(const std::function<char16_t()>& source) {
  std::u16string text(kInfoLength, u'a');
  for (char16_t& c : text) c = source();
  return text;
}

}  // namespace

// The header of levels 1-4, read field by field at a running position.
class TDataFileSource final : public TByteSource {
 public:
  TDataFileSource(TQlbDataFile1& file, int64_t position) : file_(file), Position(position) {}
  void Read(void* buffer, size_t count) override {
    file_.ReadHeaderBytes(Position, buffer, count);
    Position += static_cast<int64_t>(count);
  }

 private:
  TQlbDataFile1& file_;

 public:
  int64_t Position;
};

int MaxIndexNameLength(int level) {
  if (level == 1) return kShortNameLength;
  return level == 5 ? kLevel5IndexSlotUnits : kLongNameLength;
}

// ---------------------------------------------------------------------------
// Record-id operations

int16_t TQlbDataFile::AssignRecordId(void* buffer) {
  int32_t id = 0;
  if (GetRecordIdOfBuffer(buffer, id) < 0) return -1;
  int32_t next = GetNextRecordId();
  if (next > id) {
    SetRecordIdOfBuffer(buffer, next);
  } else {
    next = id;
  }
  SetNextRecordId(static_cast<int32_t>(static_cast<uint32_t>(next) + 1));
  return 0;
}

int16_t TQlbDataFile::AdjustRecordIdCounter(const void* buffer) {
  int32_t id = 0;
  if (GetRecordIdOfBuffer(buffer, id) < 0) return -1;
  if (GetNextRecordId() <= id) SetNextRecordId(static_cast<int32_t>(static_cast<uint32_t>(id) + 1));
  return 0;
}

void TQlbDataFile::ReleaseRecordId(int32_t id) {
  const int32_t counter = GetNextRecordId();
  if (static_cast<int64_t>(id) == static_cast<int64_t>(counter) - 1) SetNextRecordId(id);
}

// ---------------------------------------------------------------------------
// Construction

TQlbDataFile1::TQlbDataFile1(std::unique_ptr<TQlbClientStorage> storage, TQlbErrorReporter reporter)
    : storage_(std::move(storage)), reporter_(std::move(reporter)) {
  assert(storage_ != nullptr);
  InfoLetterSource = [] { return static_cast<char16_t>(u'a' + platform::RandomBelow(26)); };
}

TQlbDataFile1::~TQlbDataFile1() {
  if (storage_ != nullptr && storage_->IsOpen()) {
    Close();
  } else {
    ClearDefinition();
  }
}

void TQlbDataFile1::ClearDefinition() {
  columns_.clear();
  offsets_.clear();
  ranges_.clear();
  checks_.clear();
  indexNames_.Clear();
  recordCount_ = 0;
  recordSize_ = 0;
  headerSize_ = 0;
  hasRecordId_ = hasMemo_ = hasBlob_ = false;
  recordIdColumn_ = 0;
  primaryKey_.fill(0);
  nextRecordId_ = 0;
  knownDataSize_ = 0;
}

std::u16string TQlbDataFile1::FileName() const { return storage_->StorageName(); }
std::string TQlbDataFile1::FileNameAnsi() const { return WideToAnsi(storage_->StorageName()); }

void TQlbDataFile1::Report(int16_t code, const std::string& detail) {
  if (reporter_) reporter_(code, detail);
}

void TQlbDataFile1::Encipher(void* buffer, size_t count) {
  if (cipher_ != nullptr && count > 0) cipher_->Encrypt(buffer, count);
}

void TQlbDataFile1::Decipher(void* buffer, size_t count) {
  if (cipher_ != nullptr && count > 0) cipher_->Decrypt(buffer, count);
}

// ---------------------------------------------------------------------------
// Positioned transfers

int64_t TQlbDataFile1::DataSize() {
  TQlbPageManager* manager = storage_->Manager();
  int64_t real = 0;
  int32_t blockSize = 0;
  {
    std::lock_guard guard(manager->Lock());
    TQlbStorage* st = manager->Storage(storage_->StorageId());
    if (st == nullptr) return 0;
    real = st->FileSystem->FileSize(st->Handle);
    blockSize = st->BlockSize;
  }
  if (real < 0) real = 0;
  const int64_t cached = storage_->Size();
  const int64_t roundedReal = blockSize > 0 ? (real + blockSize - 1) / blockSize * blockSize : real;
  return cached > roundedReal ? cached : real;
}

void TQlbDataFile1::ReadBytes(int64_t position, void* buffer, size_t count) {
  const int32_t pageSize = storage_->PageSize();
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const auto page = static_cast<int32_t>(position / pageSize);
    const auto offset = static_cast<int32_t>(position % pageSize);
    const auto n =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(count), pageSize - offset));
    page_->SelectPage(page);
    page_->Read(offset, out, n, 0);
    out += n;
    position += n;
    count -= static_cast<size_t>(n);
  }
}

void TQlbDataFile1::WriteBytes(int64_t position, const void* buffer, size_t count) {
  const int32_t pageSize = storage_->PageSize();
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const auto page = static_cast<int32_t>(position / pageSize);
    const auto offset = static_cast<int32_t>(position % pageSize);
    const auto n =
        static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(count), pageSize - offset));
    page_->SelectPageForWrite(page);
    page_->Write(in, 0, n, offset);
    in += n;
    position += n;
    count -= static_cast<size_t>(n);
  }
}

void TQlbDataFile1::ReadHeaderBytes(int64_t position, void* buffer, size_t count) {
  const auto end = position + static_cast<int64_t>(count);
  try {
    if (position < 0 || end > knownDataSize_) {
      knownDataSize_ = DataSize();
      if (position < 0 || end > knownDataSize_) RaiseEngineError(kErrRead, FileName());
    }
    ReadBytes(position, buffer, count);
  } catch (const EQlbEngine&) {
    throw;
  } catch (const EvrException&) {
    RaiseEngineError(kErrRead, FileName());
  }
}

void TQlbDataFile1::WriteHeaderBytes(int64_t position, const void* buffer, size_t count) {
  if (readOnly_) RaiseEngineError(kErrWrite, kCreationError);
  try {
    WriteBytes(position, buffer, count);
  } catch (const EvrException&) {
    RaiseEngineError(kErrWrite, kCreationError);
  }
}

int64_t TQlbDataFile1::RecordCountPosition() const {
  switch (level_) {
    case 1:
      return 0;
    case 2:
      return 6;
    case 5:
      return 7;
    default:
      return 10;
  }
}

int64_t TQlbDataFile1::CounterPosition() const { return level_ == 5 ? 15 : headerSize_ - 4; }

int64_t TQlbDataFile1::GetFileSize() {
  return headerSize_ + static_cast<int64_t>(recordSize_) * recordCount_;
}

// ---------------------------------------------------------------------------
// Protection

bool TQlbDataFile1::EvaluateProtectionText(const std::string& text, uint8_t& kind,
                                           std::unique_ptr<TQlbEncryption>& cipher) const {
  cipher.reset();
  if (text.empty()) {
    kind = kProtectNone;
    cipher = std::make_unique<TQlbNoEncryption>();
    return true;
  }
  if (text == kFastCipherMarker || text == kBlowfishMarker || text == kRijndaelMarker) {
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
  if (level_ >= 4) {
    kind = kProtectPassword;
    return text == Cut(password, kProtectionTextLength);
  }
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
  return text == UpperAnsi(password);
}

void TQlbDataFile1::InstallCipher(uint8_t kind, std::unique_ptr<TQlbEncryption> cipher) {
  // Memo, blob and index files hold the table's cipher: an equal cipher is
  // kept so that rewriting the header never leaves them a freed object.
  const bool same = cipherMade_ && kind == cipherKind_ && level_ == cipherLevel_ &&
                    password_ == cipherPassword_ && (cipher == nullptr) == (cipher_ == nullptr);
  protectionKind_ = kind;
  if (same) return;
  cipher_ = std::move(cipher);
  cipherMade_ = true;
  cipherKind_ = kind;
  cipherLevel_ = level_;
  cipherPassword_ = password_;
}

bool TQlbDataFile1::CheckProtectionText(const std::string& text) {
  uint8_t kind = kProtectNone;
  std::unique_ptr<TQlbEncryption> cipher;
  if (!EvaluateProtectionText(text, kind, cipher)) {
    protectionKind_ = kind;
    return false;
  }
  if (kind == kProtectClassic) {
    const std::string password = WideToAnsi(password_);
    checkText_ = password.substr(0, password.rfind(';'));
  }
  InstallCipher(kind, std::move(cipher));
  return true;
}

bool TQlbDataFile1::MakeCipher(uint8_t kind, std::unique_ptr<TQlbEncryption>& cipher,
                               std::string& checkText) const {
  cipher.reset();
  if (kind == kProtectNone) {
    cipher = std::make_unique<TQlbNoEncryption>();
    return true;
  }
  if (kind < kProtectPassword || kind > kProtectRijndael || password_.empty()) return false;
  switch (kind) {
    case kProtectPassword:
      return true;
    case kProtectClassic: {
      const size_t p = password_.rfind(u';');
      if (p == std::u16string::npos) return false;
      checkText = WideToAnsi(password_.substr(0, p));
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
      if (level_ >= 4) {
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
  if (level_ < 4) text = UpperAnsi(std::move(text));
  text = Cut(std::move(text), kProtectionTextLength);
  return true;
}

// A new table's kind and password must give the protection asked for; a
// kind that would silently store the table unprotected is refused.
bool TQlbDataFile1::PasswordFitsKind() const {
  const uint8_t kind = protectionKind_;
  if (kind == kProtectNone) return true;
  if (password_.empty()) return false;
  if (level_ == 5) {
    std::unique_ptr<TQlbEncryption> cipher;
    std::string checkText;
    if (!MakeCipher(kind, cipher, checkText)) return false;
    return kind != kProtectPassword || WideToAnsi(password_).size() <= kPasswordBlockLength;
  }
  std::string text;
  if (!ProtectionTextFor(kind, text)) return false;
  uint8_t got = kProtectNone;
  std::unique_ptr<TQlbEncryption> cipher;
  if (!EvaluateProtectionText(text, got, cipher)) return false;
  const uint8_t expected =
      (kind == kProtectClassic && level_ >= 4) ? static_cast<uint8_t>(kProtectFast) : kind;
  return got == expected;
}

// ---------------------------------------------------------------------------
// Open

void TQlbDataFile1::Open(bool readOnly, bool exclusive, TQlbNamedDefs& keys,
                         TQlbNamedDefs& foreignKeys) {
  if (storage_->IsOpen()) Close();
  ClearDefinition();
  readOnly_ = readOnly;
  try {
    storage_->OpenStorage(readOnly, exclusive);
    page_ = storage_->NewPage();
    knownDataSize_ = DataSize();
    uint8_t head[6];
    ReadHeaderBytes(0, head, 4);
    if (TvrMemory::GetUInt32(head, 0) != kDataFileMagic) {
      level_ = 1;
    } else {
      ReadHeaderBytes(4, head + 4, 2);
      const uint16_t level = TvrMemory::GetWord(head, 4);
      // A magic file is of level 2 to 5; level 1 has no magic.
      if (level < 2 || level > 5) Corrupt();
      level_ = level;
    }
    if (level_ == 5) {
      OpenLevel5(keys, foreignKeys);
    } else {
      OpenLevel1To4(keys, foreignKeys);
    }
    scratch_.assign(static_cast<size_t>(recordSize_), 0);
  } catch (const EQlbEngine&) {
    throw;
  } catch (const EvrException&) {
    RaiseEngineError(kErrRead, FileName());
  }
}

void TQlbDataFile1::OpenLevel1To4(TQlbNamedDefs& keys, TQlbNamedDefs& foreignKeys) {
  const int level = level_;
  TDataFileSource in(*this, level == 1 ? 0 : 6);
  if (level >= 3) languageDriver_ = in.Counted(3);
  recordCount_ = static_cast<int32_t>(in.U32());
  const uint32_t storedCount = static_cast<uint32_t>(recordCount_);
  recordSize_ = in.U16();
  int columnCount = in.U16() & 0x7FFF;
  recordLimit_ = level == 4 ? in.U32() : kDefaultRecordLimit;
  if (columnCount < 1 || columnCount > kMaxColumns || recordSize_ < 1 ||
      recordSize_ > kMaxRecordSize || recordLimit_ < 1) {
    Corrupt();
  }
  ReadIndexList();
  in.Position = IndexBlockOffset(level) + IndexBlockSize(level);

  const std::string fileName = FilePart(FileNameAnsi());
  for (int i = 0; i < columnCount; ++i) {
    TQlbDataColumn c;
    std::string raw;
    if (level <= 3) {
      uint8_t d[54];
      const size_t size = level == 3 ? 54 : 46;
      in.Read(d, size);
      c.Status = d[0];
      c.Number = d[1];
      if (level == 3) {
        c.Type = d[47];
        c.StoredWidth = TvrMemory::GetWord(d, 43);
        c.SecondSize = TvrMemory::GetWord(d, 45);
        c.Flags = DecodeNibble(d[48], c.Type, level);
      } else {
        c.Type = d[45] & 15;
        c.StoredWidth = d[43];
        c.SecondSize = d[44];
        c.Flags = DecodeNibble(d[45] >> 4, c.Type, level);
      }
      const int nameLength = (level <= 2 && IsLinkType(c.Type)) ? 35 : 40;
      raw.assign(reinterpret_cast<const char*>(d + 3),
                 std::min<size_t>(d[2], static_cast<size_t>(nameLength)));
      if (level <= 2 && IsLinkType(c.Type)) {
        c.LinkState1 = d[38];
        c.LinkState2 = d[39];
        c.LinkState3 = d[40];
        c.LinkState4 = TvrMemory::GetWord(d, 41);
      }
      if (level == 1) OemToAnsiStr(raw);
      if (c.Type > kLastColumnType) Corrupt();
      if (IsLinkType(c.Type)) c.LinkedTable = BetweenParentheses(raw);
      c.Name = CleanLegacyName(raw);
      if (c.Type == kColumnRelation) c.StoredWidth = 0xFFFF;
      if (c.Type == kColumnTime) c.SecondSize = c.StoredWidth > 2 ? 3 : 2;
    } else {
      c.Name = in.Str8();
      c.StoredWidth = in.U16();
      c.Type = in.U8();
      c.Flags = in.U32();
      if (c.Type > kLastColumnType) Corrupt();
      if (!(c.Flags & kColumnFlagLevel4)) c.Flags = DecodeNibble(c.Flags & 15, c.Type, level);
      if (c.Type == kColumnFloat || c.Type == kColumnEnum || c.Type == kColumnTime) {
        c.SecondSize = in.U16();
      } else {
        c.SecondSize = DerivedSecondSize(c);
      }
      if (IsLinkType(c.Type)) c.LinkedTable = in.Str8();
      if (c.Type == kColumnMemo && c.StoredWidth != 3) RaiseEngineError(kErrOldMemo, FileName());
    }
    if (c.Type == kColumnDirect || c.Type == kColumnHLine) continue;
    // Level 4 numbers its columns by position; expressions refer to them.
    if (level == 4) c.Number = static_cast<uint16_t>(columns_.size() + 1);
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
    if (columns_.back().Name.empty()) {
      columns_.back().Name = "Column" + std::to_string(columns_.size());
    }
  }
  if (columns_.empty()) Corrupt();

  std::string protection = in.Counted(kProtectionTextLength);
  ScrambleString(protection);
  uint8_t info[kInfoLength * 2];
  if (level == 4) {
    if (in.U16() != kInfoLength) Corrupt();
    in.Read(info, sizeof info);
  }
  for (TQlbDataColumn& c : columns_) {
    if (c.Type != kColumnEnum) continue;
    std::u16string values;
    const int n = c.SecondSize & 15;
    for (int v = 0; v < n; ++v) {
      std::string value = in.Counted(kEnumValueLength);
      if (v > 0) values += u'\n';
      values += level == 1 ? OemToWide(value) : AnsiToWide(value);
    }
    c.EnumValues = std::move(values);
  }
  if (level == 4) {
    const int n = in.U16();
    for (int i = 0; i < n; ++i) {
      const uint16_t number = in.U16();
      std::u16string text = in.Str16();
      if (number < 1 || number > columns_.size()) Corrupt();
      columns_[number - 1].Expression = StripAt(std::move(text));
    }
  } else {
    for (TQlbDataColumn& c : columns_) {
      if (!(c.Flags & kColumnFlagCalculated)) continue;
      const std::string text = in.Counted(kLegacyExpressionLength);
      c.Expression = level == 1 ? OemToWide(text) : AnsiToWide(text);
    }
  }
  for (const TQlbDataColumn& c : columns_) {
    if (!(c.Flags & kColumnFlagRange)) continue;
    TQlbRangeConstraint r;
    r.Column = c.Number;
    r.Minimum = level == 1 ? in.Real48() : in.F64();
    r.Maximum = level == 1 ? in.Real48() : in.F64();
    ranges_.push_back(r);
  }
  keys.Clear();
  foreignKeys.Clear();
  if (level == 4) {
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
      const std::string columns = WideToAnsi(in.Str16());
      in.U8();
      const uint8_t update = in.U8();
      const uint8_t del = in.U8();
      foreignKeys.Add(
          std::make_unique<TQlbForeignKeyDef>(name, columns, parent, parentColumns, update, del));
    }
  }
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
  const bool repaired = storedCount > static_cast<uint64_t>(present);
  if (repaired) recordCount_ = static_cast<int32_t>(present);

  MakeNamesUnique();
  BuildOffsets();
  if (!CheckProtectionText(protection)) RaiseEngineError(kErrCredentials, FileName());
  if (level == 4) {
    Decipher(info, sizeof info);
    if (TvrMemory::GetWord(info, kLevel4InfoRecordSize * 2) != recordSize_ ||
        TvrMemory::GetWord(info, kLevel4InfoColumnCount * 2) != columns_.size()) {
      RaiseEngineError(kErrCredentials, FileName());
    }
  }
  if (!FirstRecordPlausible()) {
    // Without protection no password can be wrong: the record is damaged.
    RaiseEngineError(protectionKind_ == kProtectNone ? kErrCorrupt : kErrCredentials, FileName());
  }
  if (repaired) {
    if (!repairOnOpen_) Corrupt();
    if (!readOnly_) StoreRecordCount();
  }
}

void TQlbDataFile1::OpenLevel5(TQlbNamedDefs& keys, TQlbNamedDefs& foreignKeys) {
  uint8_t fixed[23];
  ReadHeaderBytes(0, fixed, sizeof fixed);
  protectionKind_ = fixed[6];
  if (protectionKind_ < kProtectNone || protectionKind_ > kProtectRijndael) Corrupt();
  if (!CreateCipher()) RaiseEngineError(kErrCredentials, FileName());
  recordCount_ = TvrMemory::GetInteger(fixed, 7);
  nextRecordId_ = TvrMemory::GetInteger(fixed, 15);
  ReadIndexList();
  uint8_t lengthBytes[4];
  ReadHeaderBytes(kLevel5LengthOffset, lengthBytes, 4);
  const uint32_t length = TvrMemory::GetUInt32(lengthBytes, 0);
  knownDataSize_ = DataSize();
  if (static_cast<int64_t>(length) > knownDataSize_ - kLevel5StreamOffset) Corrupt();
  std::vector<uint8_t> stream(length);
  ReadHeaderBytes(kLevel5StreamOffset, stream.data(), stream.size());
  Decipher(stream.data(), stream.size());
  TMemorySource in(stream.data(), stream.size());

  if (in.U16() != kInfoLength) RaiseEngineError(kErrCredentials, FileName());
  const std::u16string info = in.Units(kInfoLength);
  for (const TQlbInfoLetter& l : kLevel5InfoLetters) {
    if (info[static_cast<size_t>(l.Position)] != l.Letter)
      RaiseEngineError(kErrCredentials, FileName());
  }
  const uint16_t passwordLength = in.U16();
  const std::u16string passwordBlock = in.Units(kPasswordBlockLength);
  if (protectionKind_ == kProtectPassword) {
    std::string stored;
    bool fits = passwordLength <= kPasswordBlockLength;
    for (size_t i = 0; fits && i < passwordLength; ++i) {
      fits = passwordBlock[i] <= 0xFF;
      stored += static_cast<char>(passwordBlock[i]);
    }
    ScrambleString(stored);
    if (!fits || stored != WideToAnsi(password_)) RaiseEngineError(kErrCredentials, FileName());
  }
  languageDriver_ = WideToAnsi(in.Str16());
  recordLimit_ = in.U32();
  in.U32();
  recordSize_ = in.U16();
  in.U16();
  const std::u16string primaryNames = in.Str16();
  if (!primaryNames.empty()) in.U8();
  const int columnCount = in.U16();
  if (columnCount < 1 || columnCount > kMaxColumns || recordSize_ < 1 ||
      recordSize_ > kMaxRecordSize || recordLimit_ < 1) {
    Corrupt();
  }
  for (int i = 0; i < columnCount; ++i) {
    TQlbDataColumn c;
    c.Type = in.U8();
    if (c.Type > kLastColumnType) Corrupt();
    c.Name = Cut(WideToAnsi(in.Str16()), kMaxColumnNameLength);
    c.Flags = in.U32();
    c.StoredWidth = static_cast<uint16_t>(in.U16() - 1);
    c.Expression = in.Str16();
    c.SecondSize = DerivedSecondSize(c);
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
  RebuildPrimaryKey(primaryNames);
  BuildOffsets();
  headerSize_ = kLevel5StreamOffset + static_cast<int64_t>(length);
  // Records the header claims but the file lacks mean a damaged file; only a
  // repair lowers the count to the records present.
  const int64_t present = std::max<int64_t>(0, knownDataSize_ - headerSize_) / recordSize_;
  if (static_cast<uint32_t>(recordCount_) > static_cast<uint64_t>(present)) {
    if (!repairOnOpen_) Corrupt();
    recordCount_ = static_cast<int32_t>(present);
    if (!readOnly_) StoreRecordCount();
  }
}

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
    int& k = nextSuffix.try_emplace(UpperAnsi(columns_[i].Name), 2).first->second;
    for (;; ++k) {
      const std::string suffix = "_" + std::to_string(k);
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
        const int n = bytes - (c.HasNullByte() ? 1 : 0);
        if (n <= 1) break;
        const int length = n <= 256 ? r[at] : TvrMemory::GetWord(r, at);
        if (length > c.StoredWidth) return false;
        break;
      }
      case kColumnWideString:
        if (bytes >= 2 && TvrMemory::GetWord(r, at) > (c.StoredWidth + 1) / 2) return false;
        break;
      case kColumnEnum:
        if (bytes >= 1 && r[at] > kMaxEnumValues) return false;
        break;
      case kColumnTime: {
        const int n = bytes - (c.HasNullByte() ? 1 : 0);
        if (n >= 4 ? TvrMemory::GetInteger(r, at) < 0
                   : (n >= 2 && static_cast<int16_t>(TvrMemory::GetWord(r, at)) < 0)) {
          return false;
        }
        break;
      }
      case kColumnTimeStamp:
        if (bytes >= 8 && TvrMemory::GetInteger(r, at + 4) < 0) return false;
        break;
      case kColumnLink:
      case kColumnRecordId:
        if (bytes >= 4 && TvrMemory::GetInteger(r, at) < 0) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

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

// ---------------------------------------------------------------------------
// Index-name list

std::string TQlbDataFile1::SideFileName() const {
  const std::string name = FileNameAnsi();
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExtension ? name.substr(0, dot) : name) + ".cin";
}

void TQlbDataFile1::ReadIndexList() {
  indexNames_.Clear();
  if (level_ == 5) {
    std::vector<uint8_t> block(2 + kLevel5IndexSlots * (2 + kLevel5IndexSlotUnits * 2));
    ReadHeaderBytes(kLevel5IndexOffset, block.data(), block.size());
    TMemorySource in(block.data(), block.size());
    const int count = in.U16();
    if (count > kLevel5IndexSlots) Corrupt();
    for (int i = 0; i < count; ++i) {
      const int units = in.U16();
      if (units > kLevel5IndexSlotUnits) Corrupt();
      const std::u16string name = in.Units(kLevel5IndexSlotUnits);
      indexNames_.Add(WideToAnsi(std::u16string_view(name).substr(0, static_cast<size_t>(units))));
    }
    return;
  }
  TDataFileSource in(*this, IndexBlockOffset(level_));
  int count = in.U16();
  if (level_ == 1) {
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
  if (handle < 0) RaiseEngineError(kErrRead, AnsiToWide(name));
  uint8_t block[kSideFileSlots * (kShortNameLength + 1)];
  const int64_t got = fs->FileRead(handle, block, sizeof block, 0);
  fs->FileClose(handle);
  const int64_t needed = static_cast<int64_t>(count) * (kShortNameLength + 1);
  if (got < needed) RaiseEngineError(kErrRead, AnsiToWide(name));
  TMemorySource in(block, static_cast<size_t>(got));
  for (int i = 0; i < count; ++i) {
    std::string entry = in.Counted(kShortNameLength);
    OemToAnsiStr(entry);
    indexNames_.Add(std::move(entry));
  }
}

void TQlbDataFile1::WriteSideIndexNames() {
  TByteSink out;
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
  if (handle < 0) RaiseEngineError(kErrWrite, kCreationError);
  const int64_t put = fs->FileWrite(handle, out.Bytes.data(), static_cast<int64_t>(out.Size()), 0);
  fs->FileClose(handle);
  if (put != static_cast<int64_t>(out.Size())) RaiseEngineError(kErrWrite, kCreationError);
}

// The index-name block of the level's layout.
std::vector<uint8_t> TQlbDataFile1::EncodeIndexList() const {
  TByteSink out;
  if (level_ == 5) {
    const int count = std::min(indexNames_.Count(), kLevel5IndexSlots);
    out.U16(static_cast<uint16_t>(count));
    for (int i = 0; i < kLevel5IndexSlots; ++i) {
      const std::u16string name = i < count ? AnsiToWide(indexNames_[i]) : std::u16string();
      out.WideFixed(name, kLevel5IndexSlotUnits);
    }
    return std::move(out.Bytes);
  }
  const int slots = IndexSlots(level_);
  const int limit = level_ == 1 ? kLevel1HeaderSlots + kSideFileSlots : slots;
  const int count = std::min(indexNames_.Count(), limit);
  out.U16(static_cast<uint16_t>(count));
  for (int i = 0; i < slots; ++i) {
    std::string name = i < count ? indexNames_[i] : std::string();
    if (level_ == 1) AnsiToOemStr(name);
    out.Counted(level_ == 1 ? kShortNameLength : kLongNameLength, name);
  }
  return std::move(out.Bytes);
}

void TQlbDataFile1::WriteIndexList() {
  const std::vector<uint8_t> block = EncodeIndexList();
  WriteHeaderBytes(level_ == 5 ? kLevel5IndexOffset : IndexBlockOffset(level_), block.data(),
                   block.size());
  if (level_ == 1 && indexNames_.Count() > kLevel1HeaderSlots) WriteSideIndexNames();
}

void TQlbDataFile1::DeleteIndexName(int32_t indexNumber) {
  if (indexNumber < 1 || indexNumber > indexNames_.Count()) return;
  std::vector<std::string> names = indexNames_.Items();
  names.erase(names.begin() + (indexNumber - 1));
  indexNames_.Clear();
  for (std::string& n : names) indexNames_.Add(std::move(n));
}

// ---------------------------------------------------------------------------
// Header write

void TQlbDataFile1::WriteHeader(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) {
  if (level_ == 5) {
    WriteHeader5(keys, foreignKeys);
  } else {
    WriteHeader1To4(keys, foreignKeys);
  }
}

void TQlbDataFile1::WriteHeader1To4(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) {
  const int level = level_;
  TByteSink out;
  if (level >= 2) {
    out.U32(kDataFileMagic);
    out.U16(static_cast<uint16_t>(level));
  }
  if (level >= 3) out.Counted(3, languageDriver_);
  out.U32(static_cast<uint32_t>(recordCount_));
  out.U16(static_cast<uint16_t>(recordSize_));
  out.U16(static_cast<uint16_t>(columns_.size()));
  if (level == 4) out.U32(recordLimit_);
  const std::vector<uint8_t> indexBlock = EncodeIndexList();
  out.Raw(indexBlock.data(), indexBlock.size());
  assert(static_cast<int64_t>(out.Size()) == IndexBlockOffset(level) + IndexBlockSize(level));

  for (const TQlbDataColumn& c : columns_) {
    if (level <= 3) {
      uint8_t* d = out.Grow(level == 3 ? 54 : 46);
      d[0] = c.Status;
      d[1] = static_cast<uint8_t>(c.Number);
      std::string name = c.Name;
      if (IsLinkType(c.Type)) name += "(" + c.LinkedTable + ")";
      if (level == 1) AnsiToOemStr(name);
      const bool linkSlot = level <= 2 && IsLinkType(c.Type);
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
        d[45] = static_cast<uint8_t>((c.Type & 15) | (EncodeNibble(c.Flags) << 4));
      }
    } else {
      out.Str8(c.Name);
      out.U16(c.StoredWidth);
      out.U8(c.Type);
      out.U32(c.Flags | kColumnFlagLevel4);
      if (c.Type == kColumnFloat || c.Type == kColumnEnum || c.Type == kColumnTime) out.U16(c.SecondSize);
      if (IsLinkType(c.Type)) out.Str8(c.LinkedTable);
    }
  }

  std::string protection;
  if (!ProtectionTextFor(protectionKind_, protection) || !CheckProtectionText(protection)) {
    RaiseEngineError(kErrPassword, FileName());
  }
  ScrambleString(protection);
  out.Counted(kProtectionTextLength, protection);
  if (level == 4) {
    std::u16string info = RandomInfoLetters(InfoLetterSource);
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
    const size_t n = c.SecondSize & 15;
    for (size_t v = 0; v < n; ++v) {
      const std::u16string value = v < values.size() ? values[v] : std::u16string();
      out.Counted(kEnumValueLength, level == 1 ? WideToOem(value) : WideToAnsi(value));
    }
  }
  if (level == 4) {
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
      if (!(c.Flags & kColumnFlagCalculated)) continue;
      out.Counted(kLegacyExpressionLength,
                  level == 1 ? WideToOem(c.Expression) : WideToAnsi(c.Expression));
    }
  }
  for (const TQlbDataColumn& c : columns_) {
    if (!(c.Flags & kColumnFlagRange)) continue;
    TQlbRangeConstraint r;
    for (const TQlbRangeConstraint& x : ranges_) {
      if (x.Column == c.Number) r = x;
    }
    if (level == 1) {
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
  if (level == 4) {
    std::vector<const TQlbCandidateKeyDef*> keyList;
    for (int i = 0; keys != nullptr && i < keys->Count(); ++i) {
      if (auto* k = dynamic_cast<const TQlbCandidateKeyDef*>(keys->GetItem(i)))
        keyList.push_back(k);
    }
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
    std::vector<const TQlbForeignKeyDef*> fkList;
    for (int i = 0; foreignKeys != nullptr && i < foreignKeys->Count(); ++i) {
      if (auto* k = dynamic_cast<const TQlbForeignKeyDef*>(foreignKeys->GetItem(i)))
        fkList.push_back(k);
    }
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
  headerSize_ = static_cast<int64_t>(out.Size());
  WriteHeaderBytes(0, out.Bytes.data(), out.Size());
  if (level == 1 && indexNames_.Count() > kLevel1HeaderSlots) WriteSideIndexNames();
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
  assert(static_cast<int64_t>(out.Size()) == kLevel5LengthOffset);
  const size_t lengthAt = out.Size();
  out.U32(0);

  const size_t streamAt = out.Size();
  std::u16string info = RandomInfoLetters(InfoLetterSource);
  for (const TQlbInfoLetter& l : kLevel5InfoLetters)
    info[static_cast<size_t>(l.Position)] = l.Letter;
  out.Str16(info);
  std::u16string passwordBlock;
  if (protectionKind_ == kProtectPassword) {
    std::string scrambled = WideToAnsi(password_);
    ScrambleString(scrambled);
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
  std::vector<const TQlbCandidateKeyDef*> keyList;
  for (int i = 0; keys != nullptr && i < keys->Count(); ++i) {
    if (auto* k = dynamic_cast<const TQlbCandidateKeyDef*>(keys->GetItem(i))) keyList.push_back(k);
  }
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
  std::vector<const TQlbForeignKeyDef*> fkList;
  for (int i = 0; foreignKeys != nullptr && i < foreignKeys->Count(); ++i) {
    if (auto* k = dynamic_cast<const TQlbForeignKeyDef*>(foreignKeys->GetItem(i)))
      fkList.push_back(k);
  }
  out.U16(static_cast<uint16_t>(fkList.size()));
  for (const TQlbForeignKeyDef* k : fkList) {
    out.Str16(AnsiToWide(k->Name()));
    out.Str16(k->GetColumnsText());
    out.Str16(AnsiToWide(k->ParentTable));
    out.Str16(k->GetParentColumnsText());
    out.U8(k->UpdateAction);
    out.U8(k->DeleteAction);
  }

  const auto streamLength = static_cast<int64_t>(out.Size() - streamAt);
  const int64_t total =
      (kLevel5StreamOffset + streamLength + kLevel5Slack) / kLevel5Granule * kLevel5Granule;
  const int64_t length = total - kLevel5StreamOffset;
  out.Zeros(static_cast<size_t>(length - streamLength));
  TvrMemory::PutUInt32(out.Bytes.data(), lengthAt, static_cast<uint32_t>(length));
  if (!CreateCipher()) RaiseEngineError(kErrPassword, FileName());
  Encipher(out.Bytes.data() + streamAt, static_cast<size_t>(length));
  headerSize_ = total;
  WriteHeaderBytes(0, out.Bytes.data(), out.Size());
}

// ---------------------------------------------------------------------------
// Create, close and the storage

TQlbResult TQlbDataFile1::Create(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) {
  if (level_ < 1 || level_ > 5) return -kErrLevel;
  const int maxKind = level_ < 4 ? kProtectClassic : kProtectRijndael;
  if (protectionKind_ < kProtectNone || protectionKind_ > maxKind) return -kErrLevel;
  if (GetFileSystem()->FileExists(FileNameAnsi())) return -kErrExists;
  if (!PasswordFitsKind()) {
    Report(kErrPassword, FileNameAnsi());
    return -kErrPassword;
  }
  if (storage_->IsOpen()) Close();
  readOnly_ = false;
  try {
    storage_->SetPageSize(kNewDataFilePageSize);
    storage_->CreateStorage();
    page_ = storage_->NewPage();
  } catch (const EvrException&) {
    RaiseEngineError(kErrWrite, kCreationError);
  }
  BuildOffsetsUnchecked();
  WriteHeader(keys, foreignKeys);
  scratch_.assign(static_cast<size_t>(recordSize_), 0);
  return Flush();
}

void TQlbDataFile1::BuildOffsetsUnchecked() {
  offsets_.assign(columns_.size(), 0);
  uint32_t running = 0;
  for (size_t i = 0; i < columns_.size(); ++i) {
    offsets_[i] = static_cast<uint16_t>(running);
    running += columns_[i].RecordBytes();
  }
}

void TQlbDataFile1::Close() {
  page_.reset();
  if (storage_->IsOpen()) {
    try {
      storage_->Close();
    } catch (const EvrException&) {
      Report(kErrWrite, FileNameAnsi());
    }
  }
  checkText_.clear();
  ClearDefinition();
}

TQlbResult TQlbDataFile1::Flush() {
  if (!storage_->IsOpen()) return 0;
  try {
    storage_->Flush();
  } catch (const EvrException&) {
    Report(kErrWrite, FileNameAnsi());
    return -kErrWrite;
  }
  return 0;
}

void TQlbDataFile1::DiscardChanges() {
  if (storage_->IsOpen()) storage_->Discard();
}

void TQlbDataFile1::Reopen() {
  if (storage_->IsOpen()) storage_->Reopen();
}

TQlbResult TQlbDataFile1::RefreshRecordCount() {
  try {
    page_->Release();
    storage_->Invalidate();
    knownDataSize_ = DataSize();
    uint8_t b[4];
    ReadHeaderBytes(RecordCountPosition(), b, 4);
    recordCount_ = TvrMemory::GetInteger(b, 0);
  } catch (const EQlbEngine& e) {
    Report(e.ErrorCode, FileNameAnsi());
    return static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    Report(kErrRead, FileNameAnsi());
    return -kErrRead;
  }
  return 0;
}

void TQlbDataFile1::StoreRecordCount() {
  uint8_t b[4];
  TvrMemory::PutUInt32(b, 0, static_cast<uint32_t>(recordCount_));
  WriteHeaderBytes(RecordCountPosition(), b, 4);
  const int64_t end = headerSize_ + static_cast<int64_t>(recordCount_) * recordSize_;
  const int64_t pages = (end - 1) / storage_->PageSize() + 1;
  // Pages past the new end are freed: the current page lets go of its tile.
  page_->Release();
  try {
    storage_->SetPageCount(static_cast<int32_t>(std::min<int64_t>(pages, INT32_MAX)));
  } catch (const EvrException&) {
    RaiseEngineError(kErrWrite, kCreationError);
  }
}

TQlbResult TQlbDataFile1::Truncate() {
  if (readOnly_) {
    Report(kErrWrite, FileNameAnsi());
    return -kErrWrite;
  }
  const int32_t old = recordCount_;
  recordCount_ = 0;
  try {
    StoreRecordCount();
  } catch (const EQlbEngine&) {
    recordCount_ = old;
    Report(kErrWrite, FileNameAnsi());
    return -kErrWrite;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Records

int32_t TQlbDataFile1::FirstRecordNo() { return recordCount_ > 0 ? 1 : -kErrRecordNotFound; }
int32_t TQlbDataFile1::NextRecordNo(int32_t n) {
  return n < recordCount_ ? n + 1 : -kErrRecordNotFound;
}
int32_t TQlbDataFile1::PriorRecordNo(int32_t n) { return n >= 2 ? n - 1 : -kErrRecordNotFound; }
int32_t TQlbDataFile1::LastRecordNo() {
  return recordCount_ > 0 ? recordCount_ : -kErrRecordNotFound;
}

TQlbResult TQlbDataFile1::ReadRecord(int32_t n, void* buffer) {
  if (n < 1 || n > recordCount_ || !storage_->IsOpen()) return -kErrRecordNotFound;
  try {
    ReadBytes(RecordPosition(n), buffer, static_cast<size_t>(recordSize_));
  } catch (const EvrException&) {
    Report(kErrRead, FileNameAnsi());
    return -kErrRead;
  }
  Decipher(buffer, static_cast<size_t>(recordSize_));
  return 0;
}

TQlbResult TQlbDataFile1::WriteRecord(int32_t n, const void* buffer) {
  if (n < 1 || n > recordCount_ + 1 || !storage_->IsOpen()) return -kErrRecordNotFound;
  if (readOnly_) {
    Report(kErrWrite, FileNameAnsi());
    return -kErrWrite;
  }
  scratch_.resize(static_cast<size_t>(recordSize_));
  std::memcpy(scratch_.data(), buffer, scratch_.size());
  Encipher(scratch_.data(), scratch_.size());
  try {
    WriteBytes(RecordPosition(n), scratch_.data(), scratch_.size());
  } catch (const EvrException&) {
    Report(kErrWrite, FileNameAnsi());
    return -kErrWrite;
  }
  return 0;
}

int32_t TQlbDataFile1::AppendRecord(const void* buffer) {
  if (!HasRoomForRecord()) return -kErrLevel;
  const TQlbResult r = WriteRecord(recordCount_ + 1, buffer);
  if (r < 0) return r;
  ++recordCount_;
  try {
    StoreRecordCount();
  } catch (const EQlbEngine&) {
    --recordCount_;
    Report(kErrWrite, FileNameAnsi());
    return -kErrWrite;
  }
  return recordCount_;
}

TQlbResult TQlbDataFile1::RemoveLastRecord() {
  if (recordCount_ < 1) return -kErrRecordNotFound;
  if (readOnly_) {
    Report(kErrWrite, FileNameAnsi());
    return -kErrWrite;
  }
  --recordCount_;
  try {
    StoreRecordCount();
  } catch (const EQlbEngine&) {
    ++recordCount_;
    Report(kErrWrite, FileNameAnsi());
    return -kErrWrite;
  }
  return 0;
}

int16_t TQlbDataFile1::GetRecordIdOfBuffer(const void* buffer, int32_t& id) {
  if (recordIdColumn_ == 0) {
    id = INT32_MIN;
    return -1;
  }
  id = TvrMemory::GetInteger(buffer, offsets_[recordIdColumn_ - 1]);
  return 4;
}

TQlbResult TQlbDataFile1::SetRecordIdOfBuffer(void* buffer, int32_t id) {
  if (recordIdColumn_ == 0) return -1;
  TvrMemory::PutInteger(buffer, offsets_[recordIdColumn_ - 1], id);
  return 0;
}

// The counter lives in the header; the in-memory field follows it so that a
// rewritten header never hands out numbers again. Levels 1-4 keep it only
// with a RecordId column: without one the header's last bytes are others'.
int32_t TQlbDataFile1::GetNextRecordId() {
  if (!storage_->IsOpen() || (level_ != 5 && !hasRecordId_)) return nextRecordId_;
  uint8_t b[4];
  ReadHeaderBytes(CounterPosition(), b, 4);
  nextRecordId_ = TvrMemory::GetInteger(b, 0);
  return nextRecordId_;
}

void TQlbDataFile1::SetNextRecordId(int32_t value) {
  nextRecordId_ = value;
  if (!storage_->IsOpen() || (level_ != 5 && !hasRecordId_)) return;
  uint8_t b[4];
  TvrMemory::PutInteger(b, 0, value);
  WriteHeaderBytes(CounterPosition(), b, 4);
}

void TQlbDataFile1::GetPrimaryKeyDef(TQlbIndexDefBytes& definition) {
  LoadIndexFields(std::span<uint8_t, kIndexFieldsBytes>(definition),
                  std::span<const uint8_t, kShortIndexFieldsBytes>(primaryKey_));
}

void TQlbDataFile1::AddCheck(std::string_view name, std::u16string_view condition) {
  TQlbCheckConstraint check;
  check.Name = std::string(name);
  check.Condition = std::u16string(condition);
  checks_.push_back(std::move(check));
}

// ---------------------------------------------------------------------------
// Columns

bool TQlbDataFile1::IsValidName(std::string_view name) {
  if (name.empty()) return false;
  if (level_ < 4) {
    if (!IsLetterChar(name[0])) return false;
    for (size_t i = 1; i < name.size(); ++i) {
      if (!IsIdentCharAnsi(name[i])) return false;
    }
    return true;
  }
  for (char ch : name) {
    if (static_cast<uint8_t>(ch) < 32) return false;
  }
  return true;
}

TQlbResult TQlbDataFile1::AddColumn(std::string_view name, uint16_t type, int32_t size,
                                    uint32_t flags, std::string_view linkOrEnumText,
                                    std::u16string_view expressionOrRange) {
  const std::string detail(name);
  auto fail = [&](int16_t code, const std::string& d) {
    Report(code, d);
    return static_cast<TQlbResult>(-code);
  };
  if (columns_.size() >= static_cast<size_t>(kMaxColumns)) return fail(kErrTooManyColumns, "");
  if (type > kLastColumnType) return fail(kErrUnknownType, detail);
  if (type == kColumnString || type == kColumnWideString) {
    if ((level_ < 4 && size > 255) || size > kMaxRecordSize) return fail(kErrLevel, detail);
    if (size <= 0) return fail(kErrZeroSize, detail);
  }
  if (type >= kColumnLongInt && level_ < 3) return fail(kErrLevel, detail);
  // A Time column stores minutes (precision 1-2) or milliseconds (3-4); no
  // other precision has a stored form.
  if (type == kColumnTime && (size < 0 || size > 4)) return fail(kErrLevel, detail);
  if (type == kColumnLink) {
    int indexed = 0;
    for (const TQlbDataColumn& c : columns_) {
      if (c.Type == kColumnLink && !(c.Flags & kColumnFlagUnindexedLink)) ++indexed;
    }
    if (indexed >= 9) return fail(kErrLinks, detail);
  }
  const bool hasText = !expressionOrRange.empty();
  const bool isRange = (flags & kColumnFlagRange) != 0;
  if (hasText && !isRange && !(flags & kColumnFlagCalculated) && level_ < 4)
    return fail(kErrLevel, detail);
  if (!isRange && hasText &&
      (type == kColumnMemo || type == kColumnBlob || type == kColumnRelation || type == kColumnWideMemo)) {
    return fail(kErrLevel, detail);
  }
  if (!IsValidName(name)) return fail(kErrIdentifier, detail);
  for (const TQlbDataColumn& c : columns_) {
    if (CompareShortFolded(c.Name, name) == 0) return fail(kErrDuplicate, detail);
  }
  std::u16string enumValues;
  int enumCount = 0;
  if (type == kColumnEnum && !linkOrEnumText.empty()) {
    const std::u16string text = AnsiToWide(linkOrEnumText);
    for (size_t start = 0;;) {
      const size_t p = text.find(u',', start);
      if (enumCount > 0) enumValues += u'\n';
      enumValues +=
          text.substr(start, p == std::u16string::npos ? std::u16string::npos : p - start);
      ++enumCount;
      if (p == std::u16string::npos) break;
      start = p + 1;
    }
    if (enumCount > kMaxEnumValues) return static_cast<TQlbResult>(-kErrLevel);
  }

  TQlbDataColumn c;
  c.Status = 1;
  c.Number = static_cast<uint16_t>(columns_.size() + 1);
  c.Name = Cut(detail, kMaxColumnNameLength);
  c.Type = static_cast<uint8_t>(type);
  if (IsLinkType(c.Type))
    c.LinkedTable = Cut(ExtractBaseName(linkOrEnumText), kMaxColumnNameLength);
  uint32_t f = flags;
  const bool canHaveByte = TypeNeedsNullByte(c.Type, level_);
  if (!TypeAllowsNull(c.Type, level_)) f &= ~kColumnFlagNullable;
  if (!canHaveByte) f &= ~kColumnFlagNullByte;
  if ((f & kColumnFlagNullable) && canHaveByte) f |= kColumnFlagNullByte;
  c.Flags = f;
  int width = DefaultColumnWidth(c.Type, level_);
  uint16_t second = 2;
  switch (c.Type) {
    case kColumnString:
      width = size < 256 ? size + 1 : size + 2;
      second = static_cast<uint16_t>(std::min(size, kMaxColumnNameLength));
      break;
    case kColumnWideString:
      width = (size + 1) * 2;
      second = static_cast<uint16_t>(std::min(size, kMaxColumnNameLength));
      break;
    case kColumnFloat:
      width = level_ < 2 ? 6 : 8;
      second = static_cast<uint16_t>(size & 15);
      break;
    case kColumnTime: {
      const int precision = size == 0 ? (level_ >= 4 ? 3 : 2) : size;
      width = precision <= 2 ? 2 : 4;
      second = static_cast<uint16_t>(precision);
      break;
    }
    case kColumnEnum:
      width = 1;
      second = static_cast<uint16_t>(enumCount);
      c.EnumValues = std::move(enumValues);
      break;
    case kColumnLink:
      width = 4;
      second = 1;
      break;
    case kColumnRelation:
      width = 0;
      second = 0;
      break;
    case kColumnRecordId:
      width = 4;
      if (size >= 0) {
        nextRecordId_ = size;
        second = 10;
        recordIdColumn_ = c.Number;
      } else {
        nextRecordId_ = 1;
        second = 0;
      }
      break;
    default:
      break;
  }
  c.SecondSize = second;
  c.StoredWidth = static_cast<uint16_t>((f & kColumnFlagNullByte) ? width : width - 1);
  if (c.Type == kColumnMemo) hasMemo_ = true;
  if (c.Type == kColumnBlob || c.Type == kColumnWideMemo) hasBlob_ = true;
  if (c.Type == kColumnRecordId) hasRecordId_ = true;
  offsets_.push_back(static_cast<uint16_t>(recordSize_));
  // Counted before the 16-bit stored width can wrap (a WideString of 32,767).
  recordSize_ += (f & kColumnFlagNullByte) ? width + 1 : width;
  if (!isRange && hasText) {
    c.Expression = std::u16string(expressionOrRange);
    if (level_ < 5) c.Expression = StripAt(std::move(c.Expression));
  }
  const uint16_t number = c.Number;
  columns_.push_back(std::move(c));
  if (recordSize_ > kMaxRecordSize) return fail(kErrTooManyColumns, "");
  if (isRange) {
    const size_t p = expressionOrRange.find(u';');
    TQlbRangeConstraint r;
    r.Column = number;
    TReal48 real{};
    if (p == std::u16string_view::npos ||
        WideToFloat(TrimBlanks(expressionOrRange.substr(0, p)), r.Minimum) != 0 ||
        WideToFloat(TrimBlanks(expressionOrRange.substr(p + 1)), r.Maximum) != 0 ||
        (level_ < 2 && (!DoubleToReal48(r.Minimum, real) || !DoubleToReal48(r.Maximum, real)))) {
      return fail(kErrRange, detail);
    }
    ranges_.push_back(r);
  }
  return 0;
}

}  // namespace qlb
