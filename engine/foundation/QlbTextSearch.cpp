#include "foundation/QlbTextSearch.h"

namespace qlb {

namespace {

thread_local TQlbSearchCharge tSearchCharge = nullptr;

// Positions a search tries between two reports: often enough for a budget
// to stop it within a fraction of a second, rarely enough to cost nothing.
constexpr int64_t kReportEvery = 1 << 16;

// Counts the positions one search tries and reports them in blocks; each
// way out of the search reports the rest (a report may raise).
class TTriedCount {
 public:
  void Add(int64_t n) {
    tried_ += n;
    if (tried_ >= kReportEvery) Finish();
  }
  void Finish() {
    const int64_t report = tried_;
    tried_ = 0;
    ChargeSearch(report);
  }

 private:
  int64_t tried_ = 0;
};

// How much of the part is matched after character c, when k was before it.
// Each step back shortens a match the text advanced over: at most as many
// as characters read, so two per character in all.
template <class Ch>
size_t MatchedAfter(const std::basic_string<Ch>& part, const std::vector<size_t>& border, size_t k, Ch c,
                    TTriedCount& tried) {
  size_t back = 0;
  while (k > 0 && c != part[k]) {
    k = border[k - 1];
    ++back;
  }
  tried.Add(static_cast<int64_t>(back) + 1);
  return c == part[k] ? k + 1 : k;
}

}  // namespace

TQlbSearchCharge SetSearchCharge(TQlbSearchCharge charge) {
  const TQlbSearchCharge was = tSearchCharge;
  tSearchCharge = charge;
  return was;
}

void ChargeSearch(int64_t positions) {
  if (tSearchCharge != nullptr && positions > 0) tSearchCharge(positions);
}

template <class Ch>
TQlbPartFinder<Ch>::TQlbPartFinder(std::basic_string_view<Ch> part, TFold fold) : fold_(fold) {
  part_.reserve(part.size());
  for (Ch c : part) part_.push_back(Fold(c));
  // border_[i]: length of the longest proper border of part_[0..i].
  border_.assign(part_.size(), 0);
  size_t k = 0;
  for (size_t i = 1; i < part_.size(); ++i) {
    while (k > 0 && part_[i] != part_[k]) k = border_[k - 1];
    if (part_[i] == part_[k]) ++k;
    border_[i] = k;
  }
}

template <class Ch>
size_t TQlbPartFinder<Ch>::Find(std::basic_string_view<Ch> text, size_t from, size_t limit) const {
  if (limit > text.size()) limit = text.size();
  if (from > limit) return npos;
  if (part_.empty()) return from;
  if (limit - from < part_.size()) return npos;
  TTriedCount tried;
  size_t k = 0;
  for (size_t i = from; i < limit; ++i) {
    k = MatchedAfter(part_, border_, k, Fold(text[i]), tried);
    if (k == part_.size()) {
      tried.Finish();
      return i + 1 - part_.size();
    }
  }
  tried.Finish();
  return npos;
}

template <class Ch>
int64_t TQlbPartFinder<Ch>::CountIn(std::basic_string_view<Ch> text) const {
  if (part_.empty()) return 0;
  TTriedCount tried;
  int64_t count = 0;
  size_t k = 0;
  for (const Ch t : text) {
    k = MatchedAfter(part_, border_, k, Fold(t), tried);
    if (k == part_.size()) {
      ++count;
      k = border_[k - 1];
    }
  }
  tried.Finish();
  return count;
}

template class TQlbPartFinder<char>;
template class TQlbPartFinder<char16_t>;

size_t FindPart(std::u16string_view text, std::u16string_view part, size_t from) {
  return TQlbPartFinder<char16_t>(part).Find(text, from);
}

}  // namespace qlb
