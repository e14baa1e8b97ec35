// The dataset layer's own base: components, connections, datasets with a
// ring of record buffers, fields, definitions, values and the errors the
// components raise. The engine's dataset components (QlbDataSet) build on
// it; nothing here knows the engine. It calls only the foundation (dates,
// conversions, code pages, streams).
//
// One header per part, so a source takes only what it uses: components and
// values, definitions, fields, datasets, data sources and links, parameters.
#pragma once

#include "api/DataSetBase_component.h"
#include "api/DataSetBase_defs.h"
#include "api/DataSetBase_fields.h"
#include "api/DataSetBase_dataset.h"
#include "api/DataSetBase_links.h"
#include "api/DataSetBase_params.h"
