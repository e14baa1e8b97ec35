#include "app/platform/DeploySettings.h"

#include "app/platform/ProgramFolder.h"

namespace kestrix {

TDeploySettings TDeploySettings::Load(const std::filesystem::path& programFolder) {
  TDeploySettings settings;
  const std::filesystem::path file = ProgramPath(programFolder, kDeploymentFile);
  std::error_code error;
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

}  // namespace kestrix
