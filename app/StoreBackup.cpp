/*
 * Copies the store out to the backup folder and back again, leaving the replacing of files to
 * SafeCopyFile. A restore first takes an exclusive hold on the store, then passes CheckStoreCopy
 * along as the test for the copy. Failures come back as results with a text.
 */
#include "app/StoreBackup.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <system_error>

#include "data/QlbDataSet.h"
#include "platform/PlatformFile.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// An engine file handle, closed at the end of its scope.
class TEngineFile {
 public:
  explicit TEngineFile(qlb::platform::FileHandle handle) : handle_(handle) {}
  ~TEngineFile() {
    if (handle_ != qlb::platform::kInvalidHandle) qlb::platform::FileClose(handle_);
  }
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;
  bool Valid() const { return handle_ != qlb::platform::kInvalidHandle; }

 private:
  qlb::platform::FileHandle handle_;
};

}  // namespace

std::string CheckStoreCopy(const fs::path& copy) {
  // Gives each check a database name of its own, RestoreCheck_1, RestoreCheck_2 and so on, also
  // when checks run on several threads.
  static std::atomic<int32_t> counter{0};
  const std::string name = "RestoreCheck_" + std::to_string(++counter);
  try {
    qlb::data::TQlbDatabase database(nullptr);
    database.SetDatabaseName(name);
    database.SetDatabaseType(qlb::data::TQlbDatabaseType::dbtSingleFile);
    database.SetLocation(copy.string());
    database.SetReadOnly(true);
    database.Open();
    for (const char* table : {"Orders", "Items", "Global"}) {
      // Scoped to the loop body, so each table is gone before the database is closed.
      qlb::data::TQlbTable check(nullptr);
      check.SetDatabaseName(name);
      check.SetTableName(table);
      check.SetReadOnly(true);
      check.Open();
      check.First();
      check.Close();
    }
    database.Close();
    return {};
  } catch (const std::exception& e) {
    // An exception from any step above becomes the reason the copy is refused.
    return e.what();
  }
}

TFileResult BackupStoreFile(const fs::path& store, const fs::path& backupFolder) {
  std::error_code error;
  fs::create_directories(backupFolder, error);
  return SafeCopyFile(store, backupFolder / kStoreBackupName);
}

TFileResult RestoreStoreFile(const fs::path& backup, const fs::path& store) {
  const std::string ansi = qlb::platform::FromDiskName(store.string());
  // Held exclusively, the store cannot be opened by another program while it
  // is replaced.
  TEngineFile hold(qlb::platform::FileOpen(ansi, qlb::platform::kOpenReadWrite | qlb::platform::kShareExclusive));
  if (!hold.Valid()) {
    // Read at once, before another system call can overwrite it.
    const int32_t code = qlb::platform::LastError();
    // A store that is gone is what a restore mends.
    if (code != qlb::platform::kErrorFileNotFound) {
      return {false, "Cannot take hold of " + store.string() + ": " + qlb::platform::SystemErrorMessage(code) +
                         " (error " + std::to_string(code) + ")"};
    }
  }
  // The hold lasts until this call has returned, since its destructor runs at the end of the
  // function.
  return SafeCopyFile(backup, store, CheckStoreCopy);
}

}  // namespace kestrix
