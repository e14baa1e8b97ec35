// MarkRel: the detail records a relation table links to the current record
// of a table become (or stop being) bookmarks of the detail table.
#pragma once

#include <cstdint>

namespace qlb {

class TQlbBuiltinContext;

// The detail records the relation table links to the table's current
// record, their link flags sharing a bit with the mask (any when 0): mode 0
// adds them to the detail table's bookmarks, 1 keeps only those of them that
// were bookmarks before, 2 removes those that were. The number added.
int32_t FnMarkRel(TQlbBuiltinContext& context, uint16_t table, uint16_t relationTable, uint16_t mask, uint16_t mode);

}  // namespace qlb
