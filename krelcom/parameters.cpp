#include "krelcom/parameters.h"

namespace krelcom {

using krel::EncoderConfig;

// The table is the client header's list, entry for entry.
#define KREL_PARAMETER_ENTRY(name, id, field, default_value, meaning) \
    {name, #name, &EncoderConfig::field, default_value, meaning},
const ParameterInfo PARAMETERS[KREL_PARAMETER_COUNT] = {KREL_PARAMETER_LIST(KREL_PARAMETER_ENTRY)};
#undef KREL_PARAMETER_ENTRY

// Ids in list order and without gaps: entry k has id k.
#define KREL_PARAMETER_ID(name, id, field, default_value, meaning) id,
constexpr uint32_t LISTED_IDS[] = {KREL_PARAMETER_LIST(KREL_PARAMETER_ID)};
#undef KREL_PARAMETER_ID
constexpr bool ids_in_order() {
    for (uint32_t k = 0; k < KREL_PARAMETER_COUNT; ++k)
        if (LISTED_IDS[k] != k) return false;
    return true;
}
static_assert(ids_in_order(), "parameter ids follow their place in the list");

const ParameterInfo* find_parameter(uint32_t id) {
    if (id >= KREL_PARAMETER_COUNT) return nullptr;
    // The table is in id order; an entry out of place is a broken table.
    return PARAMETERS[id].id == id ? &PARAMETERS[id] : nullptr;
}

}  // namespace krelcom
