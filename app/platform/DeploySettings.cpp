/*
 * Reads the deployment file into a layout store and answers lookups from it. The numeric readers
 * get their text through Value, so blanks around a number are already gone. Anything but plain
 * digits within range gives the default, not an error.
 */
#include "app/platform/DeploySettings.h"

#include "app/platform/ProgramFolder.h"

namespace kestrix {

TDeploySettings TDeploySettings::Load(const std::filesystem::path& programFolder) {
  TDeploySettings settings;
  const std::filesystem::path file = ProgramPath(programFolder, kDeploymentFile);
  std::error_code error;
  // Whatever a failed load left in the store is dropped, so half-read settings never count.
  if (std::filesystem::exists(file, error) && !settings.store_.Load(file)) settings.store_.Clear();
  return settings;
}

std::string TDeploySettings::Value(std::string_view section, std::string_view key, std::string_view fallback) const {
  std::string value = store_.Value(section, key).value_or(std::string());
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string(fallback);
  value.erase(value.find_last_not_of(" \t") + 1);
  return value.substr(first);
}

uint64_t TDeploySettings::MaxReplyBytes(std::string_view section) const {
  static constexpr uint64_t kMostMiB = uint64_t{1} << 20;
  const std::string text = Value(section, kMaxReplyKey);
  uint64_t mib = 0;
  // Seven characters just hold the largest value, 1048576, and keep the sum far from overflow.
  // Leading zeros count too: 00000128 has eight characters and gives the default.
  bool valid = !text.empty() && text.size() <= 7;
  for (const char c : text) {
    if (c < '0' || c > '9') valid = false;
    if (valid) mib = mib * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!valid || mib == 0 || mib > kMostMiB) mib = kDefaultMaxReplyMiB;
  // Shifting by 20 turns MiB into bytes, so 128 becomes 134,217,728.
  return mib << 20;
}

std::chrono::seconds TDeploySettings::RequestTime(std::string_view section) const {
  const std::string text = Value(section, kRequestTimeKey);
  int64_t seconds = 0;
  bool valid = !text.empty() && text.size() <= 6;
  for (const char c : text) {
    if (c < '0' || c > '9') valid = false;
    if (valid) seconds = seconds * 10 + (c - '0');
  }
  if (!valid || seconds == 0 || seconds > kMostRequestSeconds) seconds = kDefaultRequestSeconds;
  return std::chrono::seconds(seconds);
}

}  // namespace kestrix
