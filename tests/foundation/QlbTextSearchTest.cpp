// Searches and wildcard masks against plain references on random texts over
// small alphabets (where near matches are everywhere), and the work each
// reports for a text where the part almost matches at every place.
#include "foundation/QlbTextSearch.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"

namespace qlb {
namespace {

// Whether each prefix of the text matches each prefix of the mask, row by
// row: slow and plainly right.
template <class Ch>
bool ReferenceMatch(std::basic_string_view<Ch> text, std::basic_string_view<Ch> mask, bool caseSensitive, Ch anyRun,
                    Ch oneChar, Ch (*upCase)(Ch)) {
  // row[t]: mask[0..m) matches text[0..t).
  std::vector<bool> row(text.size() + 1, false);
  row[0] = true;
  for (const Ch m : mask) {
    std::vector<bool> next(text.size() + 1, false);
    for (size_t t = 0; t <= text.size(); ++t) {
      if (m == anyRun) {
        next[t] = row[t] || (t > 0 && next[t - 1]);
      } else if (t > 0) {
        const Ch c = text[t - 1];
        const bool same = m == oneChar || (caseSensitive ? m == c : upCase(m) == upCase(c));
        next[t] = row[t - 1] && same;
      }
    }
    row = std::move(next);
  }
  return row[text.size()];
}

template <class Ch>
std::basic_string<Ch> RandomText(std::mt19937& random, std::basic_string_view<Ch> alphabet, size_t most) {
  std::basic_string<Ch> text(std::uniform_int_distribution<size_t>(0, most)(random), Ch{});
  for (Ch& c : text) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
  return text;
}

TEST(QlbTextSearch, WildcardMasksMatchAsTheReferenceDoes) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 20000; ++round) {
    const bool caseSensitive = round % 2 == 0;
    const std::string text = RandomText<char>(random, "aAb\xE4\xC4", 12);
    // Short masks and long runs with one-character places (more than one
    // word of bits).
    const std::string mask = round % 50 == 0 ? RandomText<char>(random, "aaa_%", 150)
                                             : RandomText<char>(random, "aAb%_\xC4", 8);
    const std::string longText = round % 50 == 0 ? RandomText<char>(random, "aaab", 400) : text;
    SCOPED_TRACE("text \"" + longText + "\" mask \"" + mask + "\"");
    EXPECT_EQ(WildcardMatch(longText, mask, caseSensitive, '%', '_'),
              mask.empty() || ReferenceMatch<char>(longText, mask, caseSensitive, '%', '_', UpCaseAnsiChar));
    const std::u16string wideText = AnsiToWide(longText);
    std::u16string wideMask = AnsiToWide(mask);
    for (char16_t& c : wideMask) c = c == u'%' ? u'*' : c == u'_' ? u'?' : c;
    EXPECT_EQ(WildcardMatch(wideText, wideMask, caseSensitive, u'*', u'?'),
              wideMask.empty() ||
                  ReferenceMatch<char16_t>(wideText, wideMask, caseSensitive, u'*', u'?', UpCaseWideChar));
  }
}

TEST(QlbTextSearch, FindAndCountAsThePlainSearch) {
  std::mt19937 random(1217);
  for (int round = 0; round < 20000; ++round) {
    const std::u16string text = RandomText<char16_t>(random, u"aAb", 30);
    const std::u16string part = RandomText<char16_t>(random, u"aab", 4);
    const size_t from = std::uniform_int_distribution<size_t>(0, text.size() + 1)(random);
    SCOPED_TRACE(WideToAnsi(text) + " / " + WideToAnsi(part));
    const TQlbPartFinder<char16_t> finder(part);
    EXPECT_EQ(finder.Find(text, from), text.find(part, from));
    int64_t count = 0;
    if (!part.empty())
      for (size_t at = text.find(part); at != std::u16string::npos; at = text.find(part, at + 1)) ++count;
    EXPECT_EQ(finder.CountIn(text), count);
    const TQlbPartFinder<char16_t> folded(part, UpCaseWideChar);
    std::u16string upper = text, upperPart = part;
    for (char16_t& c : upper) c = UpCaseWideChar(c);
    for (char16_t& c : upperPart) c = UpCaseWideChar(c);
    EXPECT_EQ(folded.Find(text, from), upper.find(upperPart, from));
  }
}

int64_t tCharged = 0;
void CountCharge(int64_t positions) { tCharged += positions; }

// A million letters and a part of four thousand of them and a "b": every
// search reports, and reports no more than a few times the text.
TEST(QlbTextSearch, ASearchCostsTheTextNotTheTextTimesThePart) {
  const std::u16string text(1'000'000, u'a');
  const std::u16string part = std::u16string(4000, u'a') + u"b";
  const TQlbSearchCharge was = SetSearchCharge(&CountCharge);
  const int64_t bound = 3 * static_cast<int64_t>(text.size() + part.size());
  struct Case {
    const char* Name;
    std::function<void()> Run;
    int64_t Most;
  };
  const Case cases[] = {
      {"find", [&] { EXPECT_EQ(FindPart(text, part), std::u16string::npos); }, bound},
      {"count", [&] { EXPECT_EQ(TQlbPartFinder<char16_t>(part).CountIn(text), 0); }, bound},
      {"replace", [&] { EXPECT_EQ(WideReplaceAll(text, part, u"x"), text); }, bound},
      {"like", [&] { EXPECT_FALSE(WildcardMatch(text, u"%" + part + u"%", false, u'%', u'_')); }, bound},
      {"like one char",
       [&] { EXPECT_FALSE(WildcardMatch(text, u"%" + part + u"_b%", true, u'%', u'_')); },
       bound * static_cast<int64_t>((part.size() + 2 + 63) / 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    tCharged = 0;
    c.Run();
    EXPECT_GE(tCharged, static_cast<int64_t>(text.size()) / 2);
    EXPECT_LE(tCharged, c.Most);
  }
  SetSearchCharge(was);
}

}  // namespace
}  // namespace qlb
