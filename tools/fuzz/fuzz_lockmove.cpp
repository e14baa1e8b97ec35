// Takes arbitrary bytes as a table's move file (.mov, .rmv): the ranges of
// records that other clients moved, appended by them as 8-byte pairs. A
// client joins the table with what the file held then, another program
// appends, cuts or rewrites the file, and the client reads the pairs that
// came after its position. It must read exactly the whole pairs appended,
// in order, and nothing when the file shrank; only engine errors may come
// out. The first byte chooses what happens to the file, the second how much
// of the rest is there at the open.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/vrFileSystem.h"
#include "foundation/vrMemory.h"
#include "tables/QlbLocks.h"

#include "FuzzInput.h"

namespace {

using namespace qlb;
using fuzz::Input;

const std::string& Folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qlbfuzzXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    LockFileWaitStep = 1;
    LockFileAttempts = 2;
    return pattern;
  }();
  return folder;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes, bool append) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t how = in.Byte();
  const uint8_t split = in.Byte();
  const bool relation = (how & 1) != 0;
  std::vector<uint8_t> rest = in.Rest();
  const size_t before = std::min<size_t>(rest.size(), split);
  const std::vector<uint8_t> old(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(before));
  const std::vector<uint8_t> added(rest.begin() + static_cast<std::ptrdiff_t>(before), rest.end());
  const std::string& folder = Folder();
  const std::string move = folder + (relation ? "/orders.rmv" : "/orders.mov");
  std::filesystem::remove(folder + "/orders.net");
  std::filesystem::remove(folder + "/orders.rnt");
  WriteBytes(move, old, false);
  TvrOSFileSystem fs;
  fs.SetRootDirectory(folder);
  {
    TQlbLockFile client(fs);
    client.OwnerId = 1;
    client.UserName = "fuzz";
    try {
      client.Open("orders.dat", relation, false);
      const int mode = (how >> 1) % 4;
      if (mode == 0 || mode == 3) WriteBytes(move, added, true);
      if (mode == 1) WriteBytes(move, added, false);  // cut or rewritten
      if (mode == 2) std::filesystem::remove(move);
      std::vector<uint8_t> read;
      uint32_t first = 0, last = 0;
      for (int n = 0; n < 4096 && client.ReadMove(first, last); ++n) {
        uint8_t pair[8];
        TvrMemory::PutUInt32(pair, 0, first);
        TvrMemory::PutUInt32(pair, 4, last);
        read.insert(read.end(), pair, pair + 8);
      }
      if (mode == 0 || mode == 3) {
        // What the file held at the open is not news; every whole pair
        // after it is, in order.
        const size_t whole = added.size() / 8 * 8;
        if (read.size() != std::min<size_t>(whole, 4096 * 8) ||
            !std::equal(read.begin(), read.end(), added.begin()))
          std::abort();
      }
      client.Close();
    } catch (const EQlbEngine&) {
    }
  }
  std::filesystem::remove(move);
  std::filesystem::remove(folder + "/orders.net");
  std::filesystem::remove(folder + "/orders.rnt");
  return 0;
}
