/*
 * Writes small ini files into a temporary home folder and checks what the loaded settings answer.
 * A lookup takes section and key, and its fallback stands in for an absent or empty value.
 */
#include "app/platform/DeploySettings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "TestTempDir.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;

TEST(DeploySettingsTest, ValuesAreReadPerSectionTrimmedAndMissingOnesFallBack) {
  qlb::testing::TempDir dir;
  const fs::path home = fs::path(dir.Path());
  fs::create_directories(home / "cnfg");
  // Binary mode keeps the mixed CRLF and LF line ends as written. The unnamed stream closes at the
  // end of this statement, so the file is complete before Load reads it.
  std::ofstream(home / "cnfg" / "deployment.ini", std::ios::binary)
      << "[OrderServers]\r\nSecureServer=  secure.example.test \r\nServer5=\r\n[Relay]\nAddress=https://relay.example.test/send\n";
  const TDeploySettings settings = TDeploySettings::Load(home);
  EXPECT_EQ(settings.Value("OrderServers", "SecureServer"), "secure.example.test");
  EXPECT_EQ(settings.Value("OrderServers", "Server5", "none"), "none");
  EXPECT_EQ(settings.Value("OrderServers", "Server6"), "");
  EXPECT_EQ(settings.Value("Relay", "Address"), "https://relay.example.test/send");
  EXPECT_EQ(settings.Value("Relay", "SecureServer"), "");
}

TEST(DeploySettingsTest, AMissingFileGivesEmptySettings) {
  qlb::testing::TempDir dir;
  const TDeploySettings settings = TDeploySettings::Load(fs::path(dir.Path()) / "nowhere");
  EXPECT_EQ(settings.Value("OrderServers", "SecureServer"), "");
  EXPECT_EQ(settings.Value("OrderServers", "SecureServer", "x"), "x");
}

}  // namespace
}  // namespace kestrix
