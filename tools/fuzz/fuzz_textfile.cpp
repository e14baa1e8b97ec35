// Writes arbitrary bytes to a file and reads it back through the script
// text-file handles: lines, counted reads and the end test, until the end or
// an error. The first byte picks the read counts. Anything but an engine
// error is a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/QlbCodePages.h"
#include "script/QlbText.h"

using namespace qlb;

namespace {

struct TTextFolder {
  TTextFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzztextXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    File = pattern + "/input.txt";
    StartTextModule();
  }
  ~TTextFolder() {
    StopTextModule();
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(File).parent_path(), ignored);
  }
  std::string File;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TTextFolder folder;
  if (size == 0) return 0;
  const uint8_t pattern = data[0];
  std::ofstream(folder.File, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  int16_t error = 0;
  const uint16_t handle = OpenScriptTextFile(AnsiToWide(folder.File), kTextReset, error);
  if (handle == 0 || error != 0) return 0;
  std::u16string text;
  for (int step = 0; step < 10'000 && error == 0 && !EndOfScriptTextFile(error, handle); ++step) {
    const uint8_t choice = static_cast<uint8_t>(pattern >> (step % 8));
    if (choice & 1) {
      ReadScriptTextFile(kTextReadLn, text, 0, error, handle);
    } else {
      ReadScriptTextFile(kTextRead, text, static_cast<int32_t>(choice % 7) - 1, error, handle);
    }
  }
  error = 0;
  CloseScriptTextFile(error, handle);
  return 0;
}
