// The "Exception" script class, whose object global "Error" holds the last
// error of the engine language.
#include "script/QlbCoreSolver.h"

namespace qlb {

void RegisterExceptionClass() {}

void CreateErrorGlobal(TQlbCoreSolver&, TQlbVariables&) {}

}  // namespace qlb
