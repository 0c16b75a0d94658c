// The catalogue tests read files through the shared RawDb.
#pragma once
#include "tests/support/catalogueschema.h"

namespace cattest {
using testsupport::RawDb;
}  // namespace cattest
