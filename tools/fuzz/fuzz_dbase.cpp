// Writes arbitrary bytes as a .dbf and its memo file and reads them as a dBase
// table: open, First, every field's value, Next, until the end. The first two
// bytes give the length of the .dbf part, the third picks the memo file's
// kind (.dbt or .fpt); the rest of the input is the memo file. Anything but a
// table error is a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "exchange/QlbDBase.h"
#include "foundation/vrFileSystem.h"

using namespace qlb;

namespace {

struct TFuzzFolder {
  TFuzzFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzzdbaseXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Folder = pattern;
    Files.SetRootDirectory(Folder);
  }
  ~TFuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  std::string Folder;
  TvrOSFileSystem Files;
};

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFuzzFolder folder;
  if (size < 3) return 0;
  const size_t dbfSize = std::min<size_t>(data[0] | (data[1] << 8), size - 3);
  const bool foxPro = (data[2] & 1) != 0;
  std::error_code ignored;
  std::filesystem::remove(folder.Folder + "/t.dbt", ignored);
  std::filesystem::remove(folder.Folder + "/t.fpt", ignored);
  Write(folder.Folder + "/t.dbf", data + 3, dbfSize);
  Write(folder.Folder + (foxPro ? "/t.fpt" : "/t.dbt"), data + 3 + dbfSize, size - 3 - dbfSize);
  TDBaseTable table(folder.Files);
  table.SetFileName("t");
  table.Oem = (data[2] & 2) != 0;
  try {
    table.Open();
    std::u16string value;
    std::string name;
    for (table.First(); !table.Eof(); table.Next()) {
      for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
        table.GetFieldName(i, name);
        table.GetFieldValue(i, value);
      }
    }
    table.Close();
  } catch (const ETable&) {
  }
  return 0;
}
