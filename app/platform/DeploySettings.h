// The deployment settings: where the services the program talks to live
// (order servers, mail relay, web pages) and how to reach them. The deployer
// writes cnfg/deployment.ini in the layout store's format, one section per
// service; the program never writes it and ships none, so a missing file or
// key reads as empty and the caller reports what is missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/platform/LayoutStore.h"

namespace kestrix {

inline constexpr const char* kDeploymentFile = "cnfg/deployment.ini";
// The largest reply body a service's section allows, in MiB (1 MiB = 1,048,576 bytes).
inline constexpr const char* kMaxReplyKey = "MaxReplyMiB";
inline constexpr uint64_t kDefaultMaxReplyMiB = 128;
// The longest a request to a service's section may take from its start to
// the reply's last byte, in seconds: a server that trickles its reply is
// left then, whatever it still sends.
inline constexpr const char* kRequestTimeKey = "RequestTimeout";
inline constexpr int64_t kDefaultRequestSeconds = 300;
inline constexpr int64_t kMostRequestSeconds = 24 * 3600;

class TDeploySettings {
 public:
  // Reads the program folder's deployment file; a file that is missing or
  // cannot be read gives empty settings.
  static TDeploySettings Load(const std::filesystem::path& programFolder);

  // The value, trimmed of blanks; the fallback when the key is missing or empty.
  std::string Value(std::string_view section, std::string_view key, std::string_view fallback = {}) const;

  // The section's reply maximum in bytes: MaxReplyMiB when it is a whole
  // number of 1 to 1,048,576, else kDefaultMaxReplyMiB.
  uint64_t MaxReplyBytes(std::string_view section) const;

  // The section's request deadline: RequestTimeout when it is a whole number
  // of 1 to kMostRequestSeconds, else kDefaultRequestSeconds.
  std::chrono::seconds RequestTime(std::string_view section) const;

  TLayoutStore& Store() { return store_; }

 private:
  TLayoutStore store_;
};

}  // namespace kestrix
