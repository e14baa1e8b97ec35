// Opens arbitrary bytes as a full-text index file: the owner area is read
// and every entry walked in key order, and the entries of the first keyword
// are stepped through as a record test does and walked as a search does. Even inputs are the file itself; odd
// inputs build a valid index from their first bytes and then overwrite bytes
// of it at positions the rest names. Anything but an engine error is a
// crash; a walk longer than the file can hold goes round in circles and is
// one too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbBTree.h"
#include "foundation/QlbPageMan.h"
#include "foundation/vrMemory.h"
#include "tables/QlbFulltextIndex.h"

#include "FuzzInput.h"

namespace {

using namespace qlb;

constexpr char kName[] = "T!Notes.ift";

std::unique_ptr<TQlbFulltextIndex> NewIndex(TQlbPageManager& pm, TvrFileSystem& fs, int16_t level) {
  return std::make_unique<TQlbFulltextIndex>("Notes", std::make_unique<TQlbClientStorage>(&pm, 1, &fs), nullptr, level);
}

// A sound file: columns and entries from the input.
void Build(fuzz::Input& in, TQlbPageManager& pm, TvrFileSystem& fs, int16_t level) {
  auto index = NewIndex(pm, fs, level);
  std::vector<uint16_t> columns(in.Byte() % 8);
  for (uint16_t& column : columns) column = in.Byte();
  index->SetColumns(columns);
  index->SetDictionaryName("Words");
  index->CreateFile(u"T!Notes.ift");
  std::array<uint8_t, 4 + TQlbFulltextIndex::kKeyLength> entry{};
  for (int n = in.Word() % 600; n > 0 && !in.Empty(); --n) {
    TvrMemory::PutUInt32(entry.data(), 4, in.Word());
    TvrMemory::PutUInt32(entry.data(), 8, in.Byte() % 16);
    TvrMemory::PutWord(entry.data(), 12, 1);
    index->Tree().Insert(entry.data());
  }
  index->Tree().Flush();
  index->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qlb::testing::MemoryFileSystemFake fs;
  TQlbPageManager pm;
  fuzz::Input in(data + 1, size - 1);
  const int16_t level = (data[0] & 2) ? 5 : 4;
  if ((data[0] & 1) == 0) {
    fs.PutContent(kName, in.Rest());
  } else {
    try {
      Build(in, pm, fs, level);
    } catch (const EvrException&) {
      std::abort();  // a file this engine makes must take its entries
    }
    std::vector<uint8_t> file = fs.Content(kName);
    while (!in.Empty() && !file.empty()) {
      const uint32_t at = in.Word() | (uint32_t{in.Byte()} << 16);
      file[at % file.size()] = in.Byte();
    }
    fs.PutContent(kName, file);
  }
  const size_t limit = fs.Content(kName).size() / TQlbFulltextIndex::kKeyLength + 16;
  auto index = NewIndex(pm, fs, level);
  try {
    index->OpenFile(u"T!Notes.ift", true);
    std::array<uint8_t, TQlbFulltextIndex::kKeyLength> key{};
    size_t steps = 0;
    for (int r = index->Tree().FindFirst(key.data()); r == TQlbBTree::kDone; r = index->Tree().FindNext(key.data())) {
      if (++steps > limit) std::abort();
    }
    if (index->Tree().FindFirst(key.data()) == TQlbBTree::kDone) {
      const uint32_t keyword = TvrMemory::GetUInt32(key.data(), 4);
      uint32_t recordNo = 0;
      steps = 0;
      for (bool more = index->NextEntry(keyword, 0, true, recordNo); more;
           more = index->NextEntry(keyword, recordNo, false, recordNo)) {
        if (++steps > limit) std::abort();
      }
      // The walk along the leaves, as a search evaluates.
      steps = 0;
      index->ForEachEntry(keyword, [&](uint32_t) {
        if (++steps > limit) std::abort();
      });
    }
    index->Close();
  } catch (const EvrException&) {
  }
  return 0;
}
