// The token-level expression grammar.
#include "foundation/QlbMessages.h"
#include "script/QlbParse.h"

namespace qlb {

TQlbResult TQlbCoreCoder::GrammarFail(int16_t error, std::u16string_view detail) {
  ErrorDetail.assign(detail);
  return static_cast<TQlbResult>(-error);
}

TQlbResult TQlbCoreCoder::ParseBackslashLevel() { return GrammarFail(kMsgFreeText, u"grammar"); }
TQlbResult TQlbCoreCoder::ParseAdditive() { return GrammarFail(kMsgFreeText, u"grammar"); }
TQlbResult TQlbCoreCoder::ParseReference() { return GrammarFail(kMsgFreeText, u"grammar"); }
TQlbResult TQlbCoreCoder::ParseArgumentList() { return GrammarFail(kMsgFreeText, u"grammar"); }
TQlbResult TQlbCoreCoder::ParseChoiceList() { return GrammarFail(kMsgFreeText, u"grammar"); }
TQlbResult TQlbCoreCoder::CompileArgumentList(int32_t& position) {
  (void)position;
  return GrammarFail(kMsgFreeText, u"grammar");
}

}  // namespace qlb
