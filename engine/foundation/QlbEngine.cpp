#include "foundation/QlbEngine.h"

#include "foundation/QlbProcessObject.h"

namespace qlb {

TQlbEngine& TQlbEngine::Default() {
  static TProcessObject<TQlbEngine> engine;
  return engine.Get();
}

}  // namespace qlb
