// Opens arbitrary bytes as a table's redo log and walks it as recovery does:
// the torn tail is cut off, then every record is read newest first. The first
// byte chooses the record size, the relation's log name and whether the log
// is enciphered (bit 3); the rest is the file. Anything but an engine error
// is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/MemoryFileSystemFake.h"
#include "foundation/QlbCrypt.h"
#include "tables/QlbRedoLog.h"

namespace {

using namespace qlb;

const int32_t kRecordSizes[] = {1, 4, 13, 100};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qlb::testing::MemoryFileSystemFake fs;
  const bool relation = (data[0] & 4) != 0;
  const std::string table = "orders.dat";
  fs.PutContent(TQlbRedoLog::FileNameFor(table, relation),
                std::vector<uint8_t>(data + 1, data + size));
  TQlbFastEncryption encryption(0x5EC2E7u);
  TQlbRedoLog log(fs, kRecordSizes[data[0] & 3], relation, table,
                  (data[0] & 8) != 0 ? &encryption : nullptr);
  if (log.OpenForUndo() != 0) return 0;
  try {
    if (log.DropTornTail() < 0) return 0;
    // Each read moves back by at least one byte, so this ends.
    int64_t before = log.Position();
    while (log.ReadPrevious()) {
      if (log.Position() >= before) std::abort();
      before = log.Position();
    }
    log.CloseAndDelete();
  } catch (const EQlbEngine&) {
  }
  return 0;
}
