/*
 * Keeps layout values in a two-level ordered map, component then property, and turns that map into
 * sectioned text and back. Load empties the map, reads the file in one go and hands the text to
 * FromText; Save passes ToText's result to SafeWriteFile. SetValue checks what it stores, while
 * FromText fills the map directly and drops the lines it can't use.
 */
#include "app/platform/LayoutStore.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrix {

namespace {

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void CheckName(std::string_view name) {
  // An "=" in a property name would move the split on reading: "a=b" with value "c" is written as
  // "a=b=c" and comes back as "a" with value "b=c".
  if (name.empty() || HasLineBreak(name) || name.find_first_of("]=") != std::string_view::npos) {
    throw std::invalid_argument("layout name unfit for the store: " + std::string(name));
  }
}

}  // namespace

void TLayoutStore::SetValue(std::string_view component, std::string_view property, std::string_view value) {
  CheckName(component);
  CheckName(property);
  if (HasLineBreak(value)) throw std::invalid_argument("layout value with a line break: " + std::string(property));
  // The outer map compares transparently, so this lookup needs no temporary string; the inner maps
  // do need a std::string key.
  auto it = components_.find(component);
  if (it == components_.end()) it = components_.emplace(std::string(component), TProperties()).first;
  it->second[std::string(property)] = std::string(value);
}

void TLayoutStore::RemoveValue(std::string_view component, std::string_view property) {
  const auto it = components_.find(component);
  if (it == components_.end()) return;
  it->second.erase(std::string(property));
  if (it->second.empty()) components_.erase(it);
}

std::optional<std::string> TLayoutStore::Value(std::string_view component, std::string_view property) const {
  const auto it = components_.find(component);
  if (it == components_.end()) return std::nullopt;
  const auto value = it->second.find(std::string(property));
  if (value == it->second.end()) return std::nullopt;
  return value->second;
}

std::string TLayoutStore::ToText() const {
  std::string text;
  for (const auto& [component, properties] : components_) {
    text += "[" + component + "]\r\n";
    for (const auto& [property, value] : properties) text += property + "=" + value + "\r\n";
    text += "\r\n";
  }
  return text;
}

void TLayoutStore::FromText(std::string_view text) {
  components_.clear();
  TProperties* section = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';') continue;
    // "[]" fails the size test, holds no "=" and so is dropped below; the section before it stays
    // current.
    if (line.front() == '[' && line.back() == ']' && line.size() > 2) {
      // A repeated header continues the same section, later values replacing earlier ones. The
      // pointer stays valid because map nodes don't move when others are added.
      section = &components_[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    const size_t equals = line.find('=');
    if (section == nullptr || equals == 0 || equals == std::string_view::npos) continue;
    (*section)[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
}

TFileResult TLayoutStore::Load(const std::filesystem::path& file) {
  components_.clear();
  std::ifstream in(file, std::ios::binary);
  if (!in) return {false, "Cannot open " + file.string()};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {false, "Cannot read " + file.string()};
  FromText(text.str());
  return {};
}

TFileResult TLayoutStore::Save(const std::filesystem::path& file) const { return SafeWriteFile(file, ToText()); }

}  // namespace kestrix
