// The engine API's own result codes, apart from its entries so that the
// remote session, which the entries call, can answer with them too. The
// other results are negated engine message numbers passed through.
#pragma once

#include <cstdint>

namespace qlb::QlbEng {

enum : int16_t {
  // Also the answer when no cursor entry or statement position is free.
  kApiOutOfMemory = -2,
  kApiInvalidRelation = -17,
  kApiInvalidCursor = -101,
  kApiInvalidStatement = -104,
  kApiInvalidSession = -105,
  kApiServerUnreachable = -106,
  kApiNotSupported = -107,
  kApiCommunicationError = -108,
};

}  // namespace qlb::QlbEng
