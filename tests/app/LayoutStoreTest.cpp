#include "app/platform/LayoutStore.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TestTempDir.h"

namespace kestrix {
namespace {
namespace fs = std::filesystem;

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The properties the main window keeps, as it would register them.
TLayoutStore MainWindowLayout() {
  TLayoutStore store;
  const struct {
    const char* Component;
    const char* Property;
    const char* Value;
  } kValues[] = {
      {kLayoutOrdersGrid, "Height", "310"},        {kLayoutOrdersGrid, "Left", "257"},
      {kLayoutOrdersGrid, "Top", "0"},             {kLayoutOrdersGrid, "Width", "701"},
      {"cxGridOrdersDBTableView2ShopperID", "Visible", "True"},
      {"cxGridOrdersDBTableView2ShopperID", "Width", "64"},
      {kLayoutSplitterInspector, "Left", "249"},   {kLayoutSplitterInspector, "Width", "8"},
      {kLayoutSplitterGrids, "Height", "8"},       {kLayoutSplitterGrids, "Top", "310"},
      {kLayoutEditModeButton, "Down", "False"},    {kLayoutMainWindow, "ClientHeight", "573"},
      {kLayoutMainWindow, "ClientWidth", "958"},   {kLayoutMainWindow, "WindowState", "wsNormal"},
      {kLayoutOrderInspector, "Width", "249"},     {"InspectorOrders4CategoryRow1", "Expanded", "True"},
  };
  for (const auto& v : kValues) store.SetValue(v.Component, v.Property, v.Value);
  return store;
}

TEST(LayoutStoreTest, SavedLayoutReadsBackTheSame) {
  qlb::testing::TempDir dir;
  const TLayoutStore saved = MainWindowLayout();
  ASSERT_TRUE(saved.Save(dir.File("grid_config1.ini")));
  TLayoutStore restored;
  restored.SetValue("Stale", "Width", "1");
  ASSERT_TRUE(restored.Load(dir.File("grid_config1.ini")));
  EXPECT_EQ(restored.Components(), saved.Components());
  EXPECT_EQ(restored.Value(kLayoutMainWindow, "ClientWidth"), "958");
  EXPECT_EQ(restored.Value(kLayoutMainWindow, "Top"), std::nullopt);
  EXPECT_EQ(restored.Value("Stale", "Width"), std::nullopt);
}

TEST(LayoutStoreTest, FileFormatIsSectionsOfPropertiesWithCrLf) {
  TLayoutStore store;
  store.SetValue("FormMain", "Width", "974");
  store.SetValue("FormMain", "Height", "612");
  store.SetValue("cxSplitter1", "Left", "249");
  EXPECT_EQ(store.ToText(),
            "[FormMain]\r\nHeight=612\r\nWidth=974\r\n\r\n"
            "[cxSplitter1]\r\nLeft=249\r\n\r\n");
}

TEST(LayoutStoreTest, ReadingSkipsWhatIsNoValue) {
  TLayoutStore store;
  store.FromText(
      "Orphan=1\r\n"              // before any section: dropped
      "; a comment\n"
      "[FormMain]\n"
      "Caption=Kestrix 4+ = main\r\n"  // the value runs from the first "="
      "no equals sign\r\n"
      "=no name\r\n"
      "Empty=\r\n"
      "[]\r\n"                      // no name: not a section
      "Accent=caf\xE9\r\n"
      "[cxSplitter2]\r\n"
      "Top=310");                   // no line end at the end
  EXPECT_EQ(store.Components().size(), 2u);
  EXPECT_EQ(store.Value("FormMain", "Caption"), "Kestrix 4+ = main");
  EXPECT_EQ(store.Value("FormMain", "Empty"), "");
  EXPECT_EQ(store.Value("FormMain", "Accent"), "caf\xE9");
  EXPECT_EQ(store.Value("cxSplitter2", "Top"), "310");
  EXPECT_EQ(store.Components().at("FormMain").size(), 3u);
}

TEST(LayoutStoreTest, NamesAndValuesThatWouldBreakTheFileAreRefused) {
  TLayoutStore store;
  EXPECT_THROW(store.SetValue("", "Width", "1"), std::invalid_argument);
  EXPECT_THROW(store.SetValue("a]b", "Width", "1"), std::invalid_argument);
  EXPECT_THROW(store.SetValue("FormMain", "Wi=dth", "1"), std::invalid_argument);
  EXPECT_THROW(store.SetValue("FormMain", "Width", "1\r\n[Other]"), std::invalid_argument);
  EXPECT_TRUE(store.Components().empty());
}

TEST(LayoutStoreTest, MissingFileFailsAndLeavesTheStoreEmpty) {
  qlb::testing::TempDir dir;
  TLayoutStore store = MainWindowLayout();
  EXPECT_FALSE(store.Load(dir.File("grid_config1.ini")));
  EXPECT_TRUE(store.Components().empty());
}

TEST(LayoutStoreTest, SaveReplacesTheWholeFile) {
  qlb::testing::TempDir dir;
  ASSERT_TRUE(MainWindowLayout().Save(dir.File("grid_config1.ini")));
  TLayoutStore small;
  small.SetValue("FormMain", "Width", "800");
  ASSERT_TRUE(small.Save(dir.File("grid_config1.ini")));
  EXPECT_EQ(ReadText(dir.File("grid_config1.ini")), "[FormMain]\r\nWidth=800\r\n\r\n");
}

}  // namespace
}  // namespace kestrix
