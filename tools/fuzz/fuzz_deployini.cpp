// Takes arbitrary bytes as the program folder's cnfg/deployment.ini and reads
// every setting the program reads from it, for every section and key the
// file names and for the program's own: values come back trimmed, reply
// maxima and request deadlines within their ranges, whatever the file holds.
// Anything else is a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform/DeploySettings.h"

using namespace kestrix;

namespace {

const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qlbfuzzXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::create_directories(std::filesystem::path(pattern) / "cnfg");
    return std::filesystem::path(pattern);
  }();
  return folder;
}

void Check(const TDeploySettings& settings, const std::string& section, const std::string& key) {
  const std::string value = settings.Value(section, key, "fallback");
  if (value.empty() || value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')
    std::abort();
  const uint64_t reply = settings.MaxReplyBytes(section);
  if (reply < (uint64_t{1} << 20) || reply > (uint64_t{1} << 40) || reply % (uint64_t{1} << 20) != 0) std::abort();
  const int64_t seconds = settings.RequestTime(section).count();
  if (seconds < 1 || seconds > kMostRequestSeconds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path file = Folder() / "cnfg" / "deployment.ini";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TDeploySettings settings = TDeploySettings::Load(Folder());
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& [section, properties] : settings.Store().Components())
    for (const auto& property : properties) names.emplace_back(section, property.first);
  for (const auto& [section, key] : names) Check(settings, section, key);
  for (const char* section : {"OrderServers", "Relay", "Web"})
    for (const char* key : {"SecureServer", "Address", "CheckText", "CaFile", "ConnectTimeout", "LowSpeedTime",
                            "PlaceholderSender", "Site", kMaxReplyKey, kRequestTimeKey})
      Check(settings, section, key);
  return 0;
}
