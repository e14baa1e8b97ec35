/*
 * Chooses the folder the program works in and fills it from the shipped files. ProgramFolder feeds
 * the process environment and the executable's folder to ChooseProgramFolder, which takes both as
 * arguments and so can be run with other values. PrepareProgramFolder then creates the folders and
 * copies what is missing, gathering error messages instead of throwing them away.
 */
#include "app/platform/ProgramFolder.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <QCoreApplication>

#include "app/platform/CodePage.h"
#include "app/platform/SafeFile.h"

namespace kestrix {
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool IsPrivateFolder(const fs::path& relative) {
  // Only the first path component counts, so a folder nested at any depth below a private one is
  // private as well.
  const std::string top = relative.begin() == relative.end() ? std::string() : relative.begin()->string();
  for (const char* name : kPrivateFolders) {
    if (top == name) return true;
  }
  return false;
}

// Makes the folder (and its parents) when missing; a private one gets 0700.
bool MakeFolder(const fs::path& folder, bool isPrivate, std::vector<std::string>& errors) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    errors.push_back("Cannot create " + folder.string() + ": " + ec.message());
    return false;
  }
  if (isPrivate) {
    // The mode is replaced even when the folder already existed, which resets looser bits; a
    // failure is reported, but the folder still counts as made.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) errors.push_back("Cannot protect " + folder.string() + ": " + ec.message());
  }
  return true;
}

}  // namespace

TProgramFolderEnv ProcessProgramFolderEnv() {
  TProgramFolderEnv env{Env("KESTRIX_HOME"), Env("XDG_DATA_HOME"), Env("HOME")};
  if (env.Home.empty()) {
    // getpwuid returns storage that a later call may overwrite, so the path is copied at once.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) env.Home = pw->pw_dir;
  }
  return env;
}

bool IsWritableFolder(const fs::path& folder) {
  std::string probe = (folder / ".kestrix-probe.XXXXXX").string();
  // Creating a real file also catches what mode bits don't show, such as a read-only mount.
  // mkostemp writes the final name into probe, which unlink needs.
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

fs::path ChooseProgramFolder(const TProgramFolderEnv& env, const fs::path& executableFolder) {
  // This setting wins without a write probe.
  if (!env.KestrixHome.empty()) return fs::path(env.KestrixHome);
  if (!executableFolder.empty() && IsWritableFolder(executableFolder)) return executableFolder;
  const fs::path xdg(env.XdgDataHome);
  // An unset, empty or relative XDG_DATA_HOME is not absolute and is passed over: with
  // HOME=/home/u the result is /home/u/.local/share/kestrix.
  const fs::path data = xdg.is_absolute() ? xdg : fs::path(env.Home) / ".local" / "share";
  return data / "kestrix";
}

fs::path ProgramFolder() {
  return ChooseProgramFolder(ProcessProgramFolderEnv(),
                             fs::path(QCoreApplication::applicationDirPath().toStdString()));
}

fs::path ProgramPath(const fs::path& folder, std::string_view relative) {
  // Joining an absolute path would discard the folder, so relative_path strips the root first:
  // "/cnfg/a.ini" lands in folder/cnfg/a.ini.
  return folder / AnsiToPath(relative).relative_path();
}

std::vector<std::string> PrepareProgramFolder(const fs::path& folder, const fs::path& shippedFolder) {
  std::vector<std::string> errors;
  if (!MakeFolder(folder, false, errors)) return errors;
  // A private folder that can't be made adds an error, and the work goes on with the rest.
  for (const char* name : kPrivateFolders) MakeFolder(folder / name, true, errors);

  std::error_code ec;
  fs::recursive_directory_iterator it(shippedFolder, ec);
  if (ec) {
    errors.push_back("Cannot read " + shippedFolder.string() + ": " + ec.message());
    return errors;
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      errors.push_back("Cannot read " + shippedFolder.string() + ": " + ec.message());
      break;
    }
    const fs::path relative = it->path().lexically_relative(shippedFolder);
    const fs::path target = folder / relative;
    if (it->is_directory(ec)) {
      // The walk reaches a folder before its contents, so the target folder is there when its
      // files are copied. One that exists already keeps its mode here.
      if (!fs::exists(target, ec)) MakeFolder(target, IsPrivateFolder(relative), errors);
    } else if (it->is_regular_file(ec) && !fs::exists(fs::symlink_status(target, ec))) {
      // Only missing files are copied, so the user's changes survive. symlink_status doesn't
      // follow links, so even a dangling link counts as present and is left.
      if (const TFileResult copied = SafeCopyFile(it->path(), target); !copied) errors.push_back(copied.Message);
    }
  }
  return errors;
}

}  // namespace kestrix
