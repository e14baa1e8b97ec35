// The program folder: every path of the program is relative to it (cnfg/,
// db/, logs/, tmp/, email/, "Data template/"). It is KESTRIX_HOME when set,
// else the executable's folder when it is writable (a portable install),
// else $XDG_DATA_HOME/kestrix; a folder that lacks the shipped files gets
// them on first start. The main window's start-up calls it; it calls the
// file system and the safe copy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// What the choice reads from the process; empty means unset.
struct TProgramFolderEnv {
  std::string KestrixHome;  // KESTRIX_HOME
  std::string XdgDataHome;  // XDG_DATA_HOME (ignored unless absolute)
  std::string Home;         // HOME
};

TProgramFolderEnv ProcessProgramFolderEnv();

// True when a file can be created in the folder (a probe file, removed again:
// permission bits alone do not tell for the superuser or a read-only mount).
bool IsWritableFolder(const std::filesystem::path& folder);

std::filesystem::path ChooseProgramFolder(const TProgramFolderEnv& env, const std::filesystem::path& executableFolder);
// The choice for this process (the executable's folder from Qt's application
// object, which must exist).
std::filesystem::path ProgramFolder();

// A path of the program folder written as the program writes it, with "\" or
// "/": ProgramPath(folder, "db\\Kestrix.qlbd").
std::filesystem::path ProgramPath(const std::filesystem::path& folder, std::string_view relative);

// The folders that hold the store, the settings (with their passwords) and the
// log: made 0700; their files are written 0600.
inline constexpr const char* kPrivateFolders[] = {"db", "cnfg", "logs"};

// Makes the program folder and its private folders (an existing private
// folder is set to 0700), then copies every shipped file the folder lacks,
// keeping the files it has. The messages of what failed; empty when all went.
std::vector<std::string> PrepareProgramFolder(const std::filesystem::path& folder,
                                              const std::filesystem::path& shippedFolder);

}  // namespace kestrix
