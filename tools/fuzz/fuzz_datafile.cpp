// Opens arbitrary bytes as a table's data file. Even inputs are taken as the
// file itself; odd inputs build a valid table from their first bytes (level,
// protection, columns, records), then overwrite bytes of the written file at
// positions the rest of the input names, so that the deep parts of every
// header level are reached. An opened file must give its records, take a
// rewritten header and open again; anything but an engine error is a crash.
// Bit 3 of the first byte opens for repair, so that repairs are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbCodePages.h"
#include "tables/QlbDataFile.h"

#include "FuzzInput.h"

namespace {

using namespace qlb;
using fuzz::Input;

const char16_t* const kPasswords[] = {u"", u"pw", u"pw;5", u"Secret12345"};

std::unique_ptr<TQlbDataFile1> MakeFile(TQlbPageManager& pm, TvrFileSystem& fs) {
  auto storage = std::make_unique<TQlbClientStorage>(&pm, 1, &fs);
  storage->SetStorageName(u"F.dat");
  return std::make_unique<TQlbDataFile1>(std::move(storage), [](int16_t, const std::string&) {});
}

// Builds a table from the input; false when the input gives none.
bool BuildTable(Input& in, TQlbPageManager& pm, qlb::testing::MemoryFileSystemFake& fs,
                std::u16string& password) {
  auto f = MakeFile(pm, fs);
  const uint16_t level = static_cast<uint16_t>(1 + in.Byte() % 5);
  const uint8_t kind = static_cast<uint8_t>(1 + in.Byte() % (level < 4 ? 3 : 6));
  password = kind == kProtectNone ? u"" : (kind == kProtectClassic ? u"pw;5" : u"pw");
  f->SetLevel(level);
  f->SetProtectionKind(kind);
  f->SetPassword(password);
  f->SetLanguageDriver("*");
  const int columns = 1 + in.Byte() % 8;
  for (int i = 0; i < columns; ++i) {
    const uint16_t type = in.Byte() % 22;
    const int32_t size = static_cast<int16_t>(in.Word()) % 300;
    const uint32_t flags = in.Byte() & 0x6F;
    const std::string name = "C" + std::to_string(i);
    f->AddColumn(name, type, size, flags, type == 8 ? "a,b,c" : "T", (flags & 2) ? u"1;9" : u"");
  }
  for (int i = in.Byte() % 8; i > 0; --i) f->IndexNames().Add("I" + std::to_string(i) + ".ind");
  TQlbNamedDefs keys, foreignKeys;
  if (f->Create(&keys, &foreignKeys) != 0) return false;
  std::vector<uint8_t> record(static_cast<size_t>(f->RecordSize()), 0);
  for (int n = in.Byte() % 4; n > 0; --n) {
    for (uint8_t& b : record) b = in.Byte();
    f->AssignRecordId(record.data());
    f->AppendRecord(record.data());
  }
  return f->Flush() == 0;
}

void Exercise(TQlbPageManager& pm, qlb::testing::MemoryFileSystemFake& fs,
              const std::u16string& password, bool repair) {
  TQlbNamedDefs keys, foreignKeys;
  auto f = MakeFile(pm, fs);
  f->SetPassword(password);
  f->SetRepairOnOpen(repair);
  try {
    f->Open(false, false, keys, foreignKeys);
  } catch (const EQlbEngine&) {
    return;
  }
  std::vector<uint8_t> record(static_cast<size_t>(f->RecordSize()));
  int read = 0;
  for (int n = f->FirstRecordNo(); n > 0 && read < 64; n = f->NextRecordNo(n), ++read) {
    f->ReadRecord(n, record.data());
  }
  TQlbIndexDefBytes definition;
  f->GetPrimaryKeyDef(definition);
  try {
    f->GetNextRecordId();
    f->WriteHeader(&keys, &foreignKeys);
  } catch (const EQlbEngine&) {
    return;
  }
  if (f->Flush() != 0) return;
  f->Close();
  // A header this engine wrote must open again.
  auto g = MakeFile(pm, fs);
  g->SetPassword(password);
  try {
    g->Open(true, false, keys, foreignKeys);
  } catch (const EQlbEngine& e) {
    // The first-record check may refuse a record the input made implausible.
    if (e.ErrorCode != 38 && e.ErrorCode != 134) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qlb::testing::MemoryFileSystemFake fs;
  TQlbPageManager pm;
  Input in(data + 1, size - 1);
  std::u16string password;
  if ((data[0] & 1) == 0) {
    fs.PutContent("F.dat", in.Rest());
    // Names 6 and on of a level-1 table live beside it.
    fs.PutContent("F.cin", std::vector<uint8_t>(data, data + std::min<size_t>(size, 130)));
    password = kPasswords[(data[0] >> 1) % 4];
  } else {
    if (!BuildTable(in, pm, fs, password)) return 0;
    std::vector<uint8_t> file = fs.Content("F.dat");
    while (!in.Empty() && !file.empty()) {
      const uint16_t at = in.Word();
      file[at % file.size()] = in.Byte();
    }
    fs.PutContent("F.dat", file);
  }
  Exercise(pm, fs, password, (data[0] & 8) != 0);
  return 0;
}
