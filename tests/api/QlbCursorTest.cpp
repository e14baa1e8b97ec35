#include <gtest/gtest.h>

#include "api/QlbCursor.h"
