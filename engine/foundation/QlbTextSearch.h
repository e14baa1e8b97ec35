// Searches of a part in a text in time linear in both, for the functions
// that run on texts a table file or a user supplies: a text of a million
// letters searched for a long part that almost matches everywhere must not
// cost their product. Every search reports the positions it tries to the
// thread's search charge, so a budget over an evaluation can stop it early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qlb {

// Called with the positions a search tried since its last report; it may
// raise to stop the search. One per thread; none by default.
using TQlbSearchCharge = void (*)(int64_t positions);
// Installs `charge` for the calling thread; returns the one it replaces.
TQlbSearchCharge SetSearchCharge(TQlbSearchCharge charge);
void ChargeSearch(int64_t positions);

// Finds `part` by its border table, built once, so repeated searches (every
// match of a replacement) share it. With `fold` characters compare by what it
// maps them to (an equivalence, so the table holds).
template <class Ch>
class TQlbPartFinder {
 public:
  using TFold = Ch (*)(Ch);
  static constexpr size_t npos = std::basic_string_view<Ch>::npos;

  explicit TQlbPartFinder(std::basic_string_view<Ch> part, TFold fold = nullptr);
  // The first place of the part in text at or after from and ending at or
  // before limit (npos: the text's end); npos when there is none. An empty
  // part is found at from.
  size_t Find(std::basic_string_view<Ch> text, size_t from = 0, size_t limit = npos) const;
  // How often the part stands in text, overlapping places counted (none for
  // an empty part).
  int64_t CountIn(std::basic_string_view<Ch> text) const;
  size_t Size() const { return part_.size(); }

 private:
  Ch Fold(Ch c) const { return fold_ != nullptr ? fold_(c) : c; }

  std::basic_string<Ch> part_;
  std::vector<size_t> border_;
  TFold fold_;
};

extern template class TQlbPartFinder<char>;
extern template class TQlbPartFinder<char16_t>;

// The first place of part in text at or after from, npos if none.
size_t FindPart(std::u16string_view text, std::u16string_view part, size_t from = 0);

}  // namespace qlb
