// The table's full-text indexes.
#include <string>
#include <string_view>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbTable.h"

namespace qlb {

int32_t TQlbTable::AddFulltextIndexObject(std::string_view name) {
  RaiseEngineError(kMsgFreeText, u"Full-text indexes are not available: " + AnsiToWide(name));
}

TQlbResult TQlbTable::AddRecordWords(const uint8_t*, const TQlbPendingBlobs*, int32_t) {
  if (fulltextNames_.empty()) return 0;
  RecordError(kMsgFreeText, "Full-text indexes are not available");
  return -kMsgFreeText;
}

TQlbResult TQlbTable::RemoveRecordWords(const uint8_t*, int32_t) {
  if (fulltextNames_.empty()) return 0;
  RecordError(kMsgFreeText, "Full-text indexes are not available");
  return -kMsgFreeText;
}

TQlbResult TQlbTable::RegenerateFulltextIndexes() {
  if (fulltextNames_.empty()) return 0;
  RecordError(kMsgFreeText, "Full-text indexes are not available");
  return -kMsgFreeText;
}

int32_t TQlbTable::FindFulltextIndex(std::string_view name) {
  for (size_t i = 0; i < fulltextNames_.size(); ++i) {
    if (CompareShortFolded(fulltextNames_[i], name) == 0) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

TQlbResult TQlbTable::FulltextSearch(std::string_view name, std::u16string_view, int32_t, TQlbFulltextResult&) {
  if (!LevelHasNamedIndexes(GetLevel())) {
    // Older tables search through their Relation columns, which this build
    // cannot do.
    RecordError(kMsgFreeText, "The full-text search is not available: " + std::string(name));
    return -kMsgFreeText;
  }
  RecordError(kMsgIndexNotFound, name);
  return -kMsgIndexNotFound;
}

}  // namespace qlb
