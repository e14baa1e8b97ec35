// Statement arguments and aggregates: stand-ins until they exist.
#include "foundation/QlbMessages.h"
#include "script/QlbParse.h"

namespace qlb {

void TQlbCoreCoder::CompileStatementArgument(int32_t& position) {
  (void)position;
  SetCompileError(kMsgFreeText, u"statement arguments");
}

TEasyType TQlbCoreCoder::AggregateResultType(uint8_t function, TEasyType argumentType, int16_t& error) {
  (void)function, (void)argumentType;
  error = kMsgFreeText;
  return etAny;
}

TEasyType TQlbCoreCoder::CodeResultType(uint16_t classId, std::string_view code, int16_t& error) {
  (void)classId, (void)code;
  error = kMsgFreeText;
  return etAny;
}

void TQlbCoreCoder::CompileUserAggregate(uint16_t classId, int32_t& position) {
  (void)classId, (void)position;
  SetCompileError(kMsgFreeText, u"user aggregates");
}

TQlbResult TQlbCoreCoder::EmitAggregateVariable(uint8_t function, uint16_t group, std::string_view argumentCode,
                                                const TQlbRelationSet& argumentRelations) {
  (void)function, (void)group, (void)argumentCode, (void)argumentRelations;
  ErrorDetail = u"aggregates";
  return -kMsgFreeText;
}

}  // namespace qlb
