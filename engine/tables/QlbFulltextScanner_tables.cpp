// Builds and searches of full-text indexes kept in dictionary and relation
// tables.
#include "foundation/QlbMessages.h"
#include "tables/QlbFulltextScanner.h"

namespace qlb {

int32_t FullTextScanRecord(const TFullTextScanArgs& args) {
  (void)args;
  return -kMsgFreeText;
}

int32_t FullTextScanRecords(const TFullTextScanArgs& args, const TQlbProgressCallback& progress) {
  (void)args, (void)progress;
  return -kMsgFreeText;
}

int32_t FullTextSearch(int32_t sessionNumber, uint16_t mainTable, uint16_t dictionaryTable,
                       std::u16string_view searchText, TQlbBitArray& result, int64_t fieldMask,
                       std::span<const uint16_t> relationTables, std::u16string_view operatorChars,
                       std::u16string_view extraWordChars) {
  (void)sessionNumber, (void)mainTable, (void)dictionaryTable, (void)searchText, (void)result, (void)fieldMask,
      (void)relationTables, (void)operatorChars, (void)extraWordChars;
  return -kMsgFreeText;
}

}  // namespace qlb
