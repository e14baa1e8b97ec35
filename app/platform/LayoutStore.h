// The layout store: the saved sizes, positions and states of the main
// window's components (cnfg/grid_config1.ini, the factory layout in
// cnfg/grid_config_default.ini), kept per component name and property. The
// main window registers and applies the values; the store reads and writes
// the file, which it replaces whole through the safe file routines.
//
// File format (Windows-1252 text, lines ended by CR LF; LF alone reads too):
//   [ComponentName]      a section per component
//   Property=Value       a value of that component; the text after the first "="
// Blank lines and lines starting with ";" are skipped, and so is any other
// line; a value line before the first section is dropped.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform/SafeFile.h"

namespace kestrix {

// The components whose layout is kept, by their names.
inline constexpr const char* kLayoutOrdersGrid = "cxGridOrders2";        // Height, Left, Top, Width
inline constexpr const char* kLayoutSplitterInspector = "cxSplitter1";   // Left, Width
inline constexpr const char* kLayoutSplitterGrids = "cxSplitter2";       // Height, Left, Top, Width
inline constexpr const char* kLayoutEditModeButton = "dxBarEditable";    // Down
inline constexpr const char* kLayoutMainWindow = "FormMain";             // BorderWidth, ClientHeight, ClientWidth,
                                                                         // Height, WindowState, Top, Left, Width
inline constexpr const char* kLayoutOrderInspector = "InspectorOrders4"; // Width; its category rows: Expanded

class TLayoutStore {
 public:
  using TProperties = std::map<std::string, std::string>;

  // Names must be non-empty and hold no "]", "=", CR or LF; values no CR or
  // LF (std::invalid_argument otherwise).
  void SetValue(std::string_view component, std::string_view property, std::string_view value);
  std::optional<std::string> Value(std::string_view component, std::string_view property) const;
  // Drops a property; a component left without any goes too.
  void RemoveValue(std::string_view component, std::string_view property);
  const std::map<std::string, TProperties, std::less<>>& Components() const { return components_; }
  void Clear() { components_.clear(); }

  // Replaces the content with the file's. A file that cannot be read is an
  // error and leaves the store empty.
  TFileResult Load(const std::filesystem::path& file);
  TFileResult Save(const std::filesystem::path& file) const;

  std::string ToText() const;
  void FromText(std::string_view text);

 private:
  std::map<std::string, TProperties, std::less<>> components_;
};

}  // namespace kestrix
