// The dataset layer's engine components: the database component that owns an
// engine session, and the dataset that shows one engine cursor through the
// base's record-buffer protocol.
#pragma once

#include "api/DataSetBase.h"
#include "api/QlbEng.h"

namespace qlb {

class TQlbDatabase;
class TQlbDataSet;

// ----- QlbDataSet_database.cpp: the database component, its error class and the database list -----

// ----- QlbDataSet.cpp (record buffers and navigation), QlbDataSet_fields.cpp (editing and field values),
// QlbDataSet_filters.cpp (filters, Locate, Lookup): the dataset -----

}  // namespace qlb
