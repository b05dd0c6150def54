/*
 * Expands the client header's parameter list several times: into table rows, into bare ids and
 * into compile-time checks, so a bad list stops the build. Both lookups scan the finished table
 * from the front and return a pointer into it, which stays valid for the whole run and is not the
 * caller's to free.
 */
#include "krelcom/parameters.h"

namespace krelcom {

using krel::EncoderConfig;

// The table is the client header's list, entry for entry.
#define KREL_PARAMETER_ENTRY(name, id, field, kind, default_value, minimum, maximum, key, meaning) \
    {name, #name, &EncoderConfig::field, kind, default_value, minimum, maximum, key, meaning},
const ParameterInfo PARAMETERS[LISTED_PARAMETERS] = {KREL_PARAMETER_TABLE(KREL_PARAMETER_ENTRY)};
#undef KREL_PARAMETER_ENTRY

// Ids in list order, increasing, the last one KREL_PARAMETER_LAST; every
// default inside its own range.
#define KREL_PARAMETER_ID(name, id, field, kind, default_value, minimum, maximum, key, meaning) id,
constexpr uint32_t LISTED_IDS[] = {KREL_PARAMETER_TABLE(KREL_PARAMETER_ID)};
#undef KREL_PARAMETER_ID
// Comparing neighbours with <= catches a repeated id as well as a misplaced one: 1, 2, 2 fails at
// k = 2.
constexpr bool ids_in_order() {
    for (uint32_t k = 1; k < LISTED_PARAMETERS; ++k)
        if (LISTED_IDS[k] <= LISTED_IDS[k - 1]) return false;
    return LISTED_IDS[LISTED_PARAMETERS - 1] == KREL_PARAMETER_LAST;
}
static_assert(ids_in_order(), "parameter ids increase along the list up to KREL_PARAMETER_LAST");
// Since a switch must span the full value range, parameter_out_of_range can test every entry alike
// without looking at its kind.
#define KREL_PARAMETER_SANE(name, id, field, kind, default_value, minimum, maximum, key, meaning) \
    static_assert((minimum) <= (default_value) && (default_value) <= (maximum),                   \
                  #name ": the default lies in the range");                                       \
    static_assert(                                                                                \
        (kind) == KREL_NUMBER || ((minimum) == KREL_VALUE_MIN && (maximum) == KREL_VALUE_MAX),    \
        #name ": a switch takes every value");
KREL_PARAMETER_TABLE(KREL_PARAMETER_SANE)
#undef KREL_PARAMETER_SANE

const ParameterInfo* find_parameter(uint32_t id) {
    for (const ParameterInfo& p : PARAMETERS)
        if (p.id == id) return &p;
    return nullptr;
}

const ParameterInfo* parameter_out_of_range(const EncoderConfig* config) {
    for (const ParameterInfo& p : PARAMETERS) {
        // The member pointer selects this entry's field in the caller's config, which must not be
        // null.
        const int32_t v = config->*(p.field);
        if (v < p.minimum || v > p.maximum) return &p;
    }
    return nullptr;
}

}  // namespace krelcom
