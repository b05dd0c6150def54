// Inspection of the component runtime for its own tests; not installed and
// not exported by libkrelcom-runtime.so (the tests link the static runtime).
#pragma once

namespace krelcom {

// The number of modules the runtime holds loaded.
int runtime_loaded_module_count();

}  // namespace krelcom
