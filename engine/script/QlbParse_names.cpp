// Name resolution: stand-ins until the resolvers exist; every name fails.
#include "foundation/QlbMessages.h"
#include "script/QlbParse.h"

namespace qlb {

void TQlbCoreCoder::ResolveName(int32_t& position) {
  (void)position;
  SetCompileError(kMsgFreeText, u"name resolution");
}

void TQlbCoreCoder::ResolveQuotedName(std::u16string_view name) {
  (void)name;
  SetCompileError(kMsgFreeText, u"name resolution");
}

void TQlbCoreCoder::ResolveMember(int32_t& position) {
  (void)position;
  SetCompileError(kMsgFreeText, u"name resolution");
}

TQlbResult TQlbCoreCoder::ResolveFactorName(TFactorResolver resolver) {
  (void)resolver;
  ErrorDetail = u"name resolution";
  return -kMsgFreeText;
}

}  // namespace qlb
