// Looks for a text written in plain into the files below a folder: the
// protection tests' proof that a word of an enciphered table reached no file.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qlb::testing {

// The first file below the folder that holds the text in 8-bit or UTF-16
// form, in either letter case; "" when none does (or the folder is gone).
inline std::string FileHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> forms;
  for (const bool upper : {false, true}) {
    std::string form = text;
    for (char& c : form) c = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    std::string wide;
    for (const char c : form) {
      wide += c;
      wide += '\0';
    }
    forms.push_back(form);
    forms.push_back(wide);
  }
  if (!std::filesystem::exists(folder)) return "";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& form : forms) {
      if (bytes.find(form) != std::string::npos) return entry.path().string();
    }
  }
  return "";
}

}  // namespace qlb::testing
