// Encoder objects of the component server linked into the test program, made
// as a client makes them: the class object, then CreateInstance.
#pragma once

#include "krelcom/krelcom.h"

namespace krel::test {

// A new object (the caller releases it), or null when the class object or
// CreateInstance failed (as they may with allocations refused): the caller
// checks.
IKrelEncoder* create_encoder();

}  // namespace krel::test
