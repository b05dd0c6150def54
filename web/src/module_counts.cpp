// The object counts itself in its module's live objects. The web build links
// the object alone, with no class factory or unloading to ask for the count,
// so the counts are kept here.
#include <atomic>

#include "krelcom/dllserver.h"

namespace {
std::atomic<long> live_objects{0};
}  // namespace

namespace krelcom {
void module_object_created() { live_objects.fetch_add(1); }
void module_object_destroyed() { live_objects.fetch_sub(1); }
}  // namespace krelcom
