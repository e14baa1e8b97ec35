#include "api/QlbCursor.h"
