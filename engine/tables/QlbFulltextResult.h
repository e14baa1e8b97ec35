// The result of a full-text search: the set of matching record numbers as one
// bit per record, with the search's name and text. Full-text searches fill
// it; search conditions combine results; SQL tests single records against
// it; the accessor turns its hits into bookmarks. It calls the bit array and
// the bookmark list.
//
// Record number n (1..count) is bit n - 1 of the bit array. The bits between
// the record count and the end of the last byte are never set: every
// operation keeps them clear, so no operation reports a record that does
// not exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/QlbBits.h"

namespace qlb {

class TQlbFulltextResult {
 public:
  // No hits, for records 1..recordCount (a negative count gives none).
  TQlbFulltextResult(std::string_view name, std::u16string_view searchText, int32_t recordCount);
  TQlbFulltextResult(const TQlbFulltextResult&) = delete;
  TQlbFulltextResult& operator=(const TQlbFulltextResult&) = delete;
  TQlbFulltextResult(TQlbFulltextResult&&) noexcept = default;
  TQlbFulltextResult& operator=(TQlbFulltextResult&&) noexcept = default;

  const std::string& Name() const { return name_; }
  const std::u16string& SearchText() const { return searchText_; }
  const TQlbBitArray& Hits() const { return hits_; }

  // Numbers outside 1..GetCount() are not records: Contains answers false and
  // SetRecord and ClearRecord ignore them.
  bool Contains(int32_t recordNumber) const { return InRange(recordNumber) && hits_.GetBit(recordNumber - 1); }
  void SetRecord(int32_t recordNumber) {
    if (InRange(recordNumber)) hits_.SetBit(recordNumber - 1);
  }
  void ClearRecord(int32_t recordNumber) {
    if (InRange(recordNumber)) hits_.ClearBit(recordNumber - 1);
  }
  void SetAllRecords() { hits_.SetAll(); }
  void ClearAllRecords() { hits_.ClearAll(); }
  // The record count given at creation.
  int32_t GetCount() const { return hits_.BitCount(); }
  // No rank is kept.
  int32_t GetRank() const { return 0; }

  // this := this AND other. A record beyond the other's count is not in the
  // other, so it is cleared.
  void IntersectWith(const TQlbFulltextResult& other) { IntersectWithBits(other.hits_); }
  // this := this OR other, over the records both cover.
  void UnionWith(const TQlbFulltextResult& other);
  // The same AND with a plain bit array whose bit i stands for record i + 1;
  // bits at or beyond the array's bit count count as clear.
  void IntersectWithBits(const TQlbBitArray& bits);
  // this := the records of the bit array (as above) within this result's
  // count; every other record is cleared.
  void CopyFromBits(const TQlbBitArray& bits);

  enum : int32_t { kReplaceBookmarks = 1, kToggleBookmarks = 2, kRemoveBookmarks = 3 };
  // Mode 1 empties the list and adds every hit; mode 2 toggles every hit in
  // the list; mode 3 removes every hit from the list; any other mode changes
  // nothing. Hits are visited in record-number order.
  void ApplyToBookmarks(TQlbBookmarkList& list, int32_t mode) const;

 private:
  bool InRange(int32_t recordNumber) const { return recordNumber >= 1 && recordNumber <= hits_.BitCount(); }

  std::string name_;
  std::u16string searchText_;
  TQlbBitArray hits_;
};

}  // namespace qlb
