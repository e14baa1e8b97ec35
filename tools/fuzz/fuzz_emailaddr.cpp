// The e-mail window's addresses on arbitrary bytes: the relay's address from
// the deployment and a template's address from the store. An address taken
// is http(s) with the relay's path; a template file is inside the email folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/EmailDialog.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<std::string> url = RelayUrl(text)) {
    if (url->rfind("https://", 0) != 0 && url->rfind("http://", 0) != 0) std::abort();
    if (url->size() < std::string_view(kRelayPath).size() ||
        url->compare(url->size() - std::string_view(kRelayPath).size(), std::string::npos, kRelayPath) != 0) {
      std::abort();
    }
  }
  static const std::filesystem::path folder = std::filesystem::temp_directory_path() / "fuzz_emailaddr";
  if (const std::optional<std::filesystem::path> file = TemplateFile(folder, text)) {
    const std::filesystem::path relative = file->lexically_normal().lexically_relative(folder / "email");
    if (relative.empty() || *relative.begin() == "..") std::abort();
  }
  return 0;
}
