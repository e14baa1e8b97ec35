// Opens arbitrary bytes as an index file and walks its keys both ways. Even
// inputs are taken as the file itself; odd inputs build a valid index from
// their first bytes (level, node size, definition, keys inserted and
// deleted), then overwrite bytes of the written file at positions the rest
// of the input names, so that damaged nodes deep in the tree are reached.
// Anything but an engine error is a crash; a walk that yields more keys than
// the file can hold goes round in circles and is one too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/vrMemory.h"
#include "tables/QlbIndexFile.h"

#include "FuzzInput.h"

namespace {

using namespace qlb;
using fuzz::Input;

constexpr int32_t kNodeSizes[] = {1024, 2048, 4096, 512};

// Orders by the bytes after the record number, then by record number.
bool CompareKeys(void* context, const void* a, const void* b, uint8_t* flag, const void*) {
  const auto& file = *static_cast<std::unique_ptr<TQlbIndexFile>*>(context);
  const int32_t size = file->KeySize();
  const auto* ka = static_cast<const uint8_t*>(a);
  const auto* kb = static_cast<const uint8_t*>(b);
  const size_t valueSize = size > TQlbIndexFile::kRecordNumberSize
                               ? static_cast<size_t>(size - TQlbIndexFile::kRecordNumberSize)
                               : 0;
  const int c = valueSize == 0 ? 0
                               : std::memcmp(ka + TQlbIndexFile::kRecordNumberSize,
                                             kb + TQlbIndexFile::kRecordNumberSize, valueSize);
  if (c != 0) return c < 0;
  *flag = 0;
  return TvrMemory::GetUInt32(ka, 0) < TvrMemory::GetUInt32(kb, 0);
}

class Index {
 public:
  Index(TQlbPageManager& pm, TvrFileSystem& fs, int32_t level) {
    auto storage = std::make_unique<TQlbClientStorage>(&pm, 1, &fs);
    storage->SetStorageName(u"T!ByValue.ind");
    file_ = std::make_unique<TQlbIndexFile>(std::move(storage));
    file_->SetLevel(level);
    file_->IndexName = "ByValue";
    file_->FileName = "T!ByValue.ind";
    file_->SetCompare(&CompareKeys, &file_);
  }
  TQlbIndexFile& operator*() { return *file_; }
  TQlbIndexFile* operator->() { return file_.get(); }

 private:
  std::unique_ptr<TQlbIndexFile> file_;
};

bool BuildIndex(Input& in, TQlbPageManager& pm, qlb::testing::MemoryFileSystemFake& fs,
                int32_t level) {
  Index f(pm, fs, level);
  TQlbIndexDef d;
  const int parts = 1 + in.Byte() % 3;
  for (int i = 1; i <= parts; ++i) {
    if (in.Byte() & 1) {
      d.SetPart(i, static_cast<uint16_t>(i), 4, 16);  // LongInt
    } else {
      d.SetPart(i, static_cast<uint16_t>(i), static_cast<uint16_t>(1 + in.Byte() % 40), 1);  // String
    }
  }
  if (f->SetDefinition(d) != 0) return false;
  if (in.Byte() & 1) f->SetUnique();
  if (f->CreateIndexFile(kNodeSizes[in.Byte() % 4]) != 0) return false;
  std::vector<uint8_t> key(static_cast<size_t>(f->KeySize()));
  const int count = in.Word() % 600;
  for (int i = 1; i <= count; ++i) {
    TvrMemory::PutUInt32(key.data(), 0, static_cast<uint32_t>(i));
    const uint16_t value = in.Word();
    for (size_t j = 4; j < key.size(); ++j) key[j] = static_cast<uint8_t>(value >> (8 * (j % 2)));
    if (f->InsertKey(key.data()) < 0) return false;
    if (value % 7 == 0 && f->DeleteKey(key.data()) < 0) return false;
  }
  if (f->Flush(true) != 0) return false;
  return f->CloseIndexFile() == 0;
}

void Walk(TQlbIndexFile& f, size_t limit) {
  uint8_t* k = f.GetKeyBuffer(0);
  size_t n = 0;
  for (int32_t r = f.FirstKey(k); r == 0; r = f.FindNextKey(k)) {
    if (++n > limit) std::abort();
  }
  n = 0;
  for (int32_t r = f.LastKey(k); r == 0; r = f.FindPriorKey(k)) {
    if (++n > limit) std::abort();
  }
  uint8_t* probe = f.GetKeyBuffer(1);
  TQlbIndexFile::ClearKey(probe, f.KeySize());
  std::memset(probe + TQlbIndexFile::kRecordNumberSize, 0x41,
              static_cast<size_t>(f.KeySize() - TQlbIndexFile::kRecordNumberSize));
  f.FindKey(probe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qlb::testing::MemoryFileSystemFake fs;
  TQlbPageManager pm;
  Input in(data + 1, size - 1);
  const int32_t level = (data[0] & 2) ? 5 : 3;
  if ((data[0] & 1) == 0) {
    fs.PutContent("T!ByValue.ind", in.Rest());
  } else {
    try {
      if (!BuildIndex(in, pm, fs, level)) return 0;
    } catch (const EvrException&) {
      std::abort();  // an index this engine makes must take its keys
    }
    std::vector<uint8_t> file = fs.Content("T!ByValue.ind");
    while (!in.Empty() && !file.empty()) {
      const uint32_t at = in.Word() | (uint32_t{in.Byte()} << 16);
      file[at % file.size()] = in.Byte();
    }
    fs.PutContent("T!ByValue.ind", file);
  }
  const size_t limit = fs.Content("T!ByValue.ind").size() + 16;
  Index f(pm, fs, level);
  try {
    if (f->OpenIndexFile() != 0) return 0;
    if (f->KeySize() <= TQlbIndexFile::kRecordNumberSize) return 0;
    Walk(*f, limit);
    f->CloseIndexFile();
  } catch (const EvrException&) {
  }
  return 0;
}
