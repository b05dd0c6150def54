// An encoder object made from the build's KrelCom.so the way a client that
// loads the module itself does: dlopen, DllGetClassObject, CreateInstance.
#pragma once

#include <string>

#include "krelcom/krelcom.h"

namespace krel::test {

// A new object (the caller releases it), or null with the reason in *error.
// The module stays loaded for the rest of the process.
IKrelEncoder* encoder_from_module(std::string* error);

}  // namespace krel::test
