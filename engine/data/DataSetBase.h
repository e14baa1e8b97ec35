// The dataset layer's own base: components, connections, datasets with a
// ring of record buffers, fields, definitions, values and the errors the
// components raise. The engine's dataset components (QlbDataSet) build on
// it; nothing here knows the engine. It calls only the foundation (dates,
// conversions, code pages, streams).
//
// One header per part, so a source takes only what it uses: components and
// values, definitions, fields, datasets, data sources and links, parameters.
#pragma once

#include "data/DataSetBase_component.h"
#include "data/DataSetBase_defs.h"
#include "data/DataSetBase_fields.h"
#include "data/DataSetBase_dataset.h"
#include "data/DataSetBase_links.h"
#include "data/DataSetBase_params.h"
