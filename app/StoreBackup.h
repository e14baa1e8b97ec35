// The order store's file copies: the backup into the backup folder and the
// restore of that backup over the store, both through the safe copy, made
// while the program has the store closed. The main window's "&Backup now"
// and "&Restore last backup" call them; they call the engine to check a copy.
#pragma once

#include <filesystem>
#include <string>

#include "app/platform/SafeFile.h"

namespace kestrix {

// The one backup copy's name in the backup folder.
inline constexpr const char* kStoreBackupName = "Kestrix.qlbd";

// Copies the store to the backup folder's kStoreBackupName (the folder is made
// when missing). The last backup stays until the new copy is complete; the
// store itself is refused as target.
TFileResult BackupStoreFile(const std::filesystem::path& store, const std::filesystem::path& backupFolder);

// Empty when the engine opens the copy read-only as a store and reads its
// order tables and version, else why not.
std::string CheckStoreCopy(const std::filesystem::path& copy);

// Replaces the store with the backup: the store is held exclusively meanwhile
// (error 32 when another program has it open), the backup is copied beside
// it, checked with CheckStoreCopy and renamed over it. On any failure the
// store is left as it was.
TFileResult RestoreStoreFile(const std::filesystem::path& backup, const std::filesystem::path& store);

}  // namespace kestrix
