/*
 * Checks that listed placeholders in a text are replaced by what a callback returns. One test runs
 * a table of texts and field lists against fixed values. The other records which names the
 * callback is asked for and lets it throw.
 */
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/FormShipping.h"

namespace kestrix {
namespace {

TEST(FillDataTemplateTest, ReplacesTheListedPlaceholders) {
  // Loop's value holds its own placeholder twice, so scanning the inserted text again would never
  // finish.
  const std::map<std::string, std::string> values = {{"Name", "Ann"}, {"City", "Oslo"}, {"Loop", "<#Loop><#Loop>"}};
  struct Case {
    const char* what;
    std::string text;
    std::string fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"LF list", "<#Name> in <#City>", "Name\nCity", "Ann in Oslo"},
      {"CR LF list, final break", "<#Name>/<#City>", "Name\r\nCity\r\n", "Ann/Oslo"},
      {"unlisted placeholder stays", "<#Name> <#City>", "Name", "Ann <#City>"},
      {"each occurrence", "<#Name><#Name>-<#Name>", "Name", "AnnAnn-Ann"},
      {"unclosed placeholder stays", "<#Name", "Name", "<#Name"},
      {"letter case counts", "<#name>", "Name", "<#name>"},
      {"value holding its placeholder", "a<#Loop>b", "Loop", "a<#Loop><#Loop>b"},
      {"empty list", "<#Name>", "", "<#Name>"},
  };
  for (const Case& c : cases) {
    // at() throws for an unknown name, so asking for "Name\r" or for the empty rest after the last
    // break would fail the test.
    const std::string filled =
        FillDataTemplate(c.text, c.fields, [&](const std::string& name) { return values.at(name); });
    EXPECT_EQ(filled, c.expected) << c.what;
  }
}

TEST(FillDataTemplateTest, AsksOncePerListedLineAndPassesItsError) {
  std::vector<std::string> asked;
  FillDataTemplate("x", "A\r\nB\nA", [&](const std::string& name) {
    asked.push_back(name);
    return std::string();
  });
  // A repeated line is asked for again, even though the text holds no placeholder at all.
  EXPECT_EQ(asked, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_THROW(FillDataTemplate("<#Nope>", "Nope",
                                [](const std::string& name) -> std::string { throw std::runtime_error(name); }),
               std::runtime_error);
}

}  // namespace
}  // namespace kestrix
