#include "tables/QlbDataFile.h"

#include <gtest/gtest.h>

#include "foundation/MemoryFileSystemFake.h"

namespace qlb {

TEST(DataFileSmoke, CreateAndReopen) {
  qlb::testing::MemoryFileSystemFake fs;
  TQlbPageManager pm;
  std::vector<std::pair<int, std::string>> errs;
  auto make = [&] {
    auto st = std::make_unique<TQlbClientStorage>(&pm, 1, &fs);
    st->SetStorageName(u"T.dat");
    return std::make_unique<TQlbDataFile1>(std::move(st), [&](int16_t c, const std::string& d) { errs.push_back({c, d}); });
  };
  for (int level = 1; level <= 5; ++level) {
    for (int kind : {1, 2, 3, 4, 5, 6}) {
      if (level < 4 && kind > 3) continue;
      fs.DeleteFile("T.dat");
      auto f = make();
      f->SetLevel(level);
      f->SetProtectionKind(kind);
      f->SetPassword(kind == 3 ? u"ab;12" : (kind == 1 ? u"" : u"ab"));
      ASSERT_EQ(f->AddColumn("A", 4, 0, 0, "", u""), 0);
      ASSERT_EQ(f->AddColumn("B", 1, 10, 0, "", u""), 0);
      TQlbNamedDefs k, fk;
      ASSERT_EQ(f->Create(&k, &fk), 0) << level << " " << kind;
      uint8_t rec[12] = {7, 3, 'x', 'y', 'z'};
      ASSERT_EQ(f->AppendRecord(rec), 1);
      ASSERT_EQ(f->Flush(), 0);
      f->Close();
      auto g = make();
      g->SetPassword(kind == 3 ? u"ab;12" : (kind == 1 ? u"" : u"ab"));
      g->Open(false, false, k, fk);
      EXPECT_EQ(g->Level(), level);
      EXPECT_EQ(g->GetRecordCount(), 1);
      uint8_t back[12] = {};
      ASSERT_EQ(g->ReadRecord(1, back), 0);
      EXPECT_EQ(0, memcmp(rec, back, 12)) << level << " " << kind;
    }
  }
}
}
