#include "krelcom/parameters.h"

namespace krelcom {

using krel::EncoderConfig;

// The table is the client header's list, entry for entry.
#define KREL_PARAMETER_ENTRY(name, id, field, default_value, meaning) \
    {name, #name, &EncoderConfig::field, default_value, meaning},
const ParameterInfo PARAMETERS[LISTED_PARAMETERS] = {KREL_PARAMETER_LIST(KREL_PARAMETER_ENTRY)};
#undef KREL_PARAMETER_ENTRY

// Ids in list order, increasing, the last one KREL_PARAMETER_LAST.
#define KREL_PARAMETER_ID(name, id, field, default_value, meaning) id,
constexpr uint32_t LISTED_IDS[] = {KREL_PARAMETER_LIST(KREL_PARAMETER_ID)};
#undef KREL_PARAMETER_ID
constexpr bool ids_in_order() {
    for (uint32_t k = 1; k < LISTED_PARAMETERS; ++k)
        if (LISTED_IDS[k] <= LISTED_IDS[k - 1]) return false;
    return LISTED_IDS[LISTED_PARAMETERS - 1] == KREL_PARAMETER_LAST;
}
static_assert(ids_in_order(), "parameter ids increase along the list up to KREL_PARAMETER_LAST");

const ParameterInfo* find_parameter(uint32_t id) {
    for (const ParameterInfo& p : PARAMETERS)
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace krelcom
