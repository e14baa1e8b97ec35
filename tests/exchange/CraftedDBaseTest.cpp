// Crafted dBase files: field lengths that no field of their type can have are
// refused when the header is read, naming the field, so that no reader of a
// field goes past the record. The first case is the fuzz finding (its bytes
// are also in the dbase fuzz target's corpus).
#include <gtest/gtest.h>

#include <string>

#include "TestTempDir.h"
#include "exchange/ExchangeTestSupport.h"
#include "exchange/QlbDBase.h"
#include "foundation/vrFileSystem.h"

namespace qlb {
namespace crafted_dbase_test {

using namespace std::string_literals;

// A dBase III file of one field and one record:
//   0  version 3, date, record count 1 (4 bytes), header length 65 (2),
//      record length 1 + field length (2), 20 reserved bytes
//   32 descriptor: name (11), type (1), 4 reserved, length (1), decimals (1), 14 reserved
//   64 0x0D, then the record (deletion flag and the field) and 0x1A
std::string OneFieldFile(char type, uint8_t length) {
  std::string dbf = "\x03\x7e\x01\x01\x01\x00\x00\x00\x41\x00"s;
  dbf += static_cast<char>((1 + length) & 0xFF);
  dbf += static_cast<char>((1 + length) >> 8);
  dbf += std::string(20, '\0');
  dbf += "FLAG"s + std::string(7, '\0') + type + std::string(4, '\0');
  dbf += static_cast<char>(length);
  dbf += std::string(15, '\0');
  dbf += "\r "s + std::string(length, type == 'M' ? ' ' : 'T') + "\x1a"s;
  return dbf;
}

TEST(CraftedDBaseTest, FieldLengthsOutsideTheirTypesRangeAreDamage) {
  const struct {
    char Type;
    uint8_t Length;
    bool Opens;
  } cases[] = {
      {'L', 0, false},  {'L', 2, false},   {'L', 1, true},    {'D', 0, false},  {'D', 7, false},
      {'D', 8, true},   {'N', 0, false},   {'N', 21, false},  {'N', 20, true},  {'F', 0, false},
      {'F', 10, true},  {'C', 0, false},   {'C', 1, true},    {'C', 254, true}, {'M', 0, false},
      {'M', 5, false},  {'M', 10, true},   {'M', 4, true},    {'X', 0, false},
  };
  testing::TempDir dir;
  TvrOSFileSystem files;
  files.SetRootDirectory(dir.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.Type) + " " + std::to_string(c.Length));
    testing::WriteBytes(dir.File("t.dbf"), OneFieldFile(c.Type, c.Length));
    TDbfFile file;
    const int16_t opened = OpenDBaseFile(files, dir.File("t.dbf"), file);
    if (c.Opens) {
      EXPECT_EQ(opened, 0) << file.ErrorDetail;
      EXPECT_EQ(ReadDBaseRecord(file, 1), 0);
      GetDBaseFieldText(file, 1);
    } else {
      EXPECT_EQ(opened, kDbfDamaged);
      EXPECT_NE(file.ErrorDetail.find("Field FLAG"), std::string::npos) << file.ErrorDetail;
    }
    CloseDBaseFile(file);
  }
}

}  // namespace crafted_dbase_test
}  // namespace qlb
