// Opens arbitrary bytes as a ".qlbd" container. Even inputs are taken as the
// container itself (bit 1 of the first byte pads it with zeros to whole
// pages, so that the length check passes); odd inputs build a valid
// container from their first bytes (folders, files and their lengths), then
// overwrite bytes of the written file at positions the input names. What
// follows the separator "JRNL" becomes the journal beside the container, so
// that the rollback of a hot journal is reached too. An opened container
// lists every file, reads each to its end, takes one new file and closes;
// anything but an engine error is a crash.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/vrCompoundFile.h"
#include "foundation/vrJournal.h"

#include "FuzzInput.h"

namespace {

using namespace qlb;
using fuzz::Input;

constexpr uint32_t kDirectory = 16;
constexpr size_t kPage = 8192;

// One private folder for the whole run.
const std::string& Folder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qlbfuzzXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds a container with folders and files the input describes.
bool BuildContainer(Input& in, const std::string& path) {
  if (!TvrCompoundFileIntf::CreateCompoundFile(path)) return false;
  TvrCompoundFileIntf fs;
  fs.FileName = path;
  fs.Open();
  if (in.Byte() & 1) fs.CreateDir("d");
  for (int i = in.Byte() % 6; i > 0; --i) {
    const std::string name = ((in.Byte() & 1) ? "d\\f" : "f") + std::to_string(i);
    const int32_t h = fs.FileCreate(name);
    if (h < 0) continue;
    // Up to about three pages, so that chains of several pages are made.
    std::vector<uint8_t> data(static_cast<size_t>(in.Word() % 24600), static_cast<uint8_t>(i));
    if (!data.empty()) fs.FileWrite(h, data.data(), static_cast<int64_t>(data.size()), 0);
    fs.FileClose(h);
  }
  if (in.Byte() & 1) fs.DeleteFile("f1");
  fs.Close();
  return true;
}

void ReadEveryFile(TvrCompoundFileIntf& fs, const std::string& folder, int depth) {
  std::vector<std::string> names, folders;
  TvrSearchRec rec;
  for (bool found = fs.FindFirst(folder + "*", kDirectory, rec); found && names.size() < 256;
       found = fs.FindNext(rec)) {
    if (rec.Name == "." || rec.Name == "..") continue;
    ((rec.Attr & kDirectory) ? folders : names).push_back(folder + rec.Name);
  }
  fs.FindClose(rec);
  std::vector<uint8_t> buffer(kPage);
  for (const std::string& name : names) {
    const int32_t h = fs.FileOpen(name, 0);
    if (h < 0) continue;
    fs.FileSize(h);
    int64_t at = 0;
    for (int64_t n; at < (int64_t{4} << 20) &&
                    (n = fs.FileRead(h, buffer.data(), static_cast<int64_t>(buffer.size()), at)) > 0;) {
      at += n;
    }
    fs.IsEof(h, at);
    fs.FileClose(h);
  }
  if (depth < 4) {
    for (const std::string& f : folders) ReadEveryFile(fs, f + "\\", depth + 1);
  }
}

void Exercise(const std::string& path) {
  TvrCompoundFileIntf fs;
  fs.FileName = path;
  try {
    fs.Open();
    ReadEveryFile(fs, "", 0);
    const int32_t h = fs.FileCreate("new.txt");
    if (h >= 0) {
      static const char kText[] = "written by the fuzzer";
      fs.FileWrite(h, kText, sizeof kText, 0);
      fs.FileClose(h);
    }
    fs.Close();
  } catch (const EvrException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string path = Folder() + "/f.qlbd";
  static const std::string journal = TvrJournal::JournalName(path);
  std::filesystem::remove(path);
  std::filesystem::remove(journal);

  static const uint8_t kSeparator[] = {'J', 'R', 'N', 'L'};
  const uint8_t* end = data + size;
  const uint8_t* split = std::search(data + 1, end, kSeparator, kSeparator + sizeof kSeparator);
  Input in(data + 1, static_cast<size_t>(split - data - 1));
  if ((data[0] & 1) == 0) {
    std::vector<uint8_t> file(data + 1, split);
    if ((data[0] & 2) != 0) file.resize((file.size() + kPage - 1) / kPage * kPage, 0);
    WriteBytes(path, file);
  } else {
    try {
      if (!BuildContainer(in, path)) return 0;
    } catch (const EvrException&) {
      std::abort();  // a container this engine makes must take its files
    }
    std::vector<uint8_t> file = ReadBytes(path);
    while (!in.Empty() && !file.empty()) {
      const uint32_t at = in.Word() | (uint32_t{in.Byte()} << 16);
      file[at % file.size()] = in.Byte();
    }
    WriteBytes(path, file);
  }
  if (split != end) WriteBytes(journal, std::vector<uint8_t>(split + sizeof kSeparator, end));
  Exercise(path);
  return 0;
}
