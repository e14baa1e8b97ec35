// Opens arbitrary bytes as a table's memo file (.mmo) or blob file (.blb),
// plain or enciphered, and works on it as a table does: reads the values of
// chains the input names (text, length, format, wide text), checks the
// chains, builds the block table, writes and frees values, rebuilds the free
// list and reads again. The first byte chooses the kind, block size, cipher
// and level; a few words after it name chains; the rest is the file. Only
// engine and page cache errors may come out; anything else is a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbCrypt.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbPageMan.h"
#include "tables/QlbBlobFile.h"

#include "FuzzInput.h"

namespace {

using namespace qlb;
using fuzz::Input;

constexpr int32_t kBlobBlockSizes[] = {16, 64, 512, 4096};

std::unique_ptr<TQlbBlockedBinaryFile> MakeFile(TQlbPageManager& pm, TvrFileSystem& fs, bool blob,
                                                int32_t blockSize, TQlbEncryption& encryption, int32_t level) {
  auto storage = std::make_unique<TQlbClientStorage>(&pm, 1, &fs);
  storage->SetStorageName(blob ? u"F.blb" : u"F.mmo");
  std::unique_ptr<TQlbBlockedBinaryFile> file;
  if (blob) {
    auto b = std::make_unique<TQlbBlobFile>(std::move(storage));
    b->SetBlockSize(blockSize);
    file = std::move(b);
  } else {
    file = std::make_unique<TQlbMemoFile>(std::move(storage));
  }
  file->SetEncryption(&encryption);
  file->SetLevel(level);
  return file;
}

void ReadChain(TQlbBlockedBinaryFile& file, bool blob, int32_t first) {
  std::string value;
  file.ReadValue(first, value);
  if (blob) {
    auto& b = static_cast<TQlbBlobFile&>(file);
    b.GetLength(first);
    b.GetFormat(first);
    std::u16string text;
    b.ReadWideText(first, text);
  } else {
    auto& m = static_cast<TQlbMemoFile&>(file);
    m.GetLength(first);
    m.ReadText(first, value, true, 40);
  }
}

void Exercise(TQlbBlockedBinaryFile& file, bool blob, const std::vector<int32_t>& chains, uint8_t steps) {
  if (file.OpenFile(false, false) != 0) return;
  for (const int32_t first : chains) ReadChain(file, blob, first);
  file.CheckChains();
  std::vector<TQlbBlockTableEntry> table;
  int32_t count = 0, firstFree = 0;
  file.BuildBlockTable(table, count, firstFree);
  if (file.IsDamaged()) return;
  if ((steps & 1) != 0) {
    std::vector<bool> used(static_cast<size_t>(file.LastBlock()) + 1, false);
    for (size_t n = 0; n < chains.size() && n < used.size(); ++n) used[n] = (chains[n] & 1) != 0;
    file.RebuildFreeList(used);
  }
  const std::string value(static_cast<size_t>(steps) * 7, 'v');
  const int32_t written = file.WriteValue(chains.empty() ? 0 : chains[0], value);
  if (written > 0) {
    std::string back;
    // A value written is read back whole, whatever the file held before.
    if (file.ReadValue(written, back) == 0 && back != value) {
      std::fprintf(stderr, "value of %zu bytes at block %d read back as %zu bytes\n", value.size(), written,
                   back.size());
      std::abort();
    }
    file.FreeChain(written);
  }
  if (chains.size() > 1 && chains[1] > 0) file.FreeChain(chains[1]);
  file.Flush();
  file.Refresh();
  for (const int32_t first : chains) ReadChain(file, blob, first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Input in(data, size);
  const uint8_t choice = in.Byte();
  const uint8_t steps = in.Byte();
  const bool blob = (choice & 1) != 0;
  const int32_t blockSize = kBlobBlockSizes[(choice >> 1) & 3];
  const int32_t level = 1 + (choice >> 3) % 5;
  TQlbNoEncryption plain;
  TQlbFastEncryption fast(0x5A17C0DEu);
  TQlbEncryption& encryption = (choice & 0x80) != 0 ? static_cast<TQlbEncryption&>(fast) : plain;
  std::vector<int32_t> chains;
  for (int n = in.Byte() % 5; n > 0; --n) chains.push_back(static_cast<int16_t>(in.Word()));
  qlb::testing::MemoryFileSystemFake fs;
  fs.PutContent(blob ? "F.blb" : "F.mmo", in.Rest());
  TQlbPageManager pm;
  try {
    auto file = MakeFile(pm, fs, blob, blockSize, encryption, level);
    try {
      Exercise(*file, blob, chains, steps);
    } catch (const EQlbEngine&) {
    } catch (const EQlbPageManager&) {
    }
    file->Close();
  } catch (const EQlbEngine&) {
  } catch (const EQlbPageManager&) {
  }
  return 0;
}
