// A damaged record may name a block that is free as its memo or blob value:
// rewriting or deleting that value must not link the block into the free
// list again, or the next values would share it (found by fuzzing the memo
// and blob files). Every value read back must be the one written.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbCrypt.h"
#include "foundation/QlbPageMan.h"
#include "tables/QlbBlobFile.h"

namespace qlb {
namespace {

class StaleChainTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<TQlbBlockedBinaryFile> Make() {
    auto storage = std::make_unique<TQlbClientStorage>(&pm_, 1, &fs_);
    storage->SetStorageName(GetParam() ? u"T.blb" : u"T.mmo");
    std::unique_ptr<TQlbBlockedBinaryFile> file;
    if (GetParam()) {
      auto blob = std::make_unique<TQlbBlobFile>(std::move(storage));
      blob->SetBlockSize(64);
      file = std::move(blob);
    } else {
      file = std::make_unique<TQlbMemoFile>(std::move(storage));
    }
    file->SetEncryption(&plain_);
    file->SetLevel(5);
    EXPECT_EQ(file->CreateFile(), 0);
    return file;
  }
  std::string Read(TQlbBlockedBinaryFile& file, int32_t first) {
    std::string value;
    EXPECT_EQ(file.ReadValue(first, value), 0);
    return value;
  }

  testing::MemoryFileSystemFake fs_;
  TQlbPageManager pm_;
  TQlbNoEncryption plain_;
};

TEST_P(StaleChainTest, AFreedValueNamedAgainIsNotFreedTwice) {
  auto file = Make();
  const std::string a(600, 'a'), b(700, 'b'), c(900, 'c'), d(500, 'd');
  const int32_t first = file->WriteValue(0, a);
  const int32_t second = file->WriteValue(0, b);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_EQ(file->FreeChain(first), 0);
  // The stale record still names first, the free list's head: it is
  // rewritten.
  const int32_t third = file->WriteValue(first, c);
  ASSERT_GT(third, 0);
  const int32_t fourth = file->WriteValue(0, d);
  ASSERT_GT(fourth, 0);
  EXPECT_EQ(Read(*file, second), b);
  EXPECT_EQ(Read(*file, third), c);
  EXPECT_EQ(Read(*file, fourth), d);
  EXPECT_FALSE(file->IsDamaged());
  file->Close();
}

TEST_P(StaleChainTest, AFreedValueAtTheFreeListsEndNamedAgainIsNotFreedTwice) {
  auto file = Make();
  const std::string a(600, 'a'), b(700, 'b'), c(900, 'c'), d(3000, 'd');
  const int32_t first = file->WriteValue(0, a);
  const int32_t second = file->WriteValue(0, b);
  const int32_t third = file->WriteValue(0, c);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(third, 0);
  // The list: second's blocks, then first's, which end it.
  ASSERT_EQ(file->FreeChain(first), 0);
  ASSERT_EQ(file->FreeChain(second), 0);
  const int32_t fourth = file->WriteValue(first, d);
  ASSERT_GT(fourth, 0);
  EXPECT_EQ(Read(*file, third), c);
  EXPECT_EQ(Read(*file, fourth), d);
  EXPECT_FALSE(file->IsDamaged());
  file->Close();
}

INSTANTIATE_TEST_SUITE_P(MemoAndBlob, StaleChainTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Blob" : "Memo"; });

}  // namespace
}  // namespace qlb
