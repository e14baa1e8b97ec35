// The engine API entries' answer to an exception: no exception leaves an
// entry.
#pragma once

#include <cstdint>

#include "foundation/QlbErrors.h"

namespace qlb::QlbEng {

// Inside a catch handler: records the exception being handled in the local
// session's error state (an engine error with its number and detail, a
// failed allocation as error 99, any other as error 123 with its message)
// and gives the entry's result: the engine error's negated number (the one
// recorded before for an error raised as already recorded), -2 for a failed
// allocation, -102 for any other. A remote or unknown session records
// nothing.
TQlbResult CaughtExceptionResult(int32_t sessionNumber) noexcept;
// The same for the session of a cursor, of a relation handle, of a statement.
// (ParseStatement, PrepareStatement and ExecuteStatement keep their own
// failure for an engine error, -102, -64 and -60, with its text recorded.)
TQlbResult CaughtCursorException(int16_t cursor) noexcept;
TQlbResult CaughtRelationException(int16_t relation) noexcept;
TQlbResult CaughtStatementException(int16_t statement) noexcept;

}  // namespace qlb::QlbEng
