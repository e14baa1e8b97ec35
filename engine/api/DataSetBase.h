// The dataset layer's own base: components, connections, datasets with a
// ring of record buffers, fields, definitions, values and the errors the
// components raise. The engine's dataset components (QlbDataSet) build on
// it; nothing here knows the engine.
#pragma once

namespace qlb {

}  // namespace qlb
