// Takes arbitrary bytes as a table's lock file, left by clients that are gone
// or written by another program, and joins it as a table's open does: with or
// without the read level, then the section, a record mark, the status, the
// exclusive use and the close. The first byte chooses the steps, the second
// the client's owner number; the rest is the file. Anything but an engine
// error is a crash.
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
#include "tables/QlbLocks.h"

#include "FuzzInput.h"

namespace {

using namespace qlb;
using fuzz::Input;

// One private folder for the whole run.
const std::string& Folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qlbfuzzXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Short waits: a section or level the file shows as taken is refused fast.
    LockFileWaitStep = 1;
    LockFileAttempts = 2;
    return pattern;
  }();
  return folder;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void Run(TQlbLockFile& client, uint8_t steps) {
  client.Open("orders.dat", false, (steps & 1) != 0);
  TQlbLockStatus status;
  client.GetStatus(status);
  if ((steps & 2) != 0) {
    client.Enter();
    client.Scan();
    client.Leave();
  }
  if ((steps & 4) != 0 && client.LockRecord(steps >> 4)) client.UnlockRecord();
  if ((steps & 8) != 0 && client.EnterExclusive()) client.LeaveExclusive();
  client.HasChanged();
  client.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t steps = in.Byte();
  const uint8_t owner = in.Byte();
  const std::string& folder = Folder();
  std::filesystem::remove(folder + "/orders.mov");
  WriteBytes(folder + "/orders.net", in.Rest());
  TvrOSFileSystem fs;
  fs.SetRootDirectory(folder);
  {
    TQlbLockFile client(fs);
    client.OwnerId = owner + 1u;
    client.UserName = "fuzz";
    try {
      Run(client, steps);
    } catch (const EQlbEngine&) {
    }
  }
  std::filesystem::remove(folder + "/orders.net");
  return 0;
}
