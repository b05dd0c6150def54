// The encoder object's parameters: one table from parameter id to the field
// of EncoderConfig it sets, its range and what its values mean, made from
// the client header's list (krelcom/krelparams.h). SetParameter and
// GetParameter look ids up in it; Initialize checks every value against it.
#pragma once

#include <cstdint>

#include "engine/krel.h"
#include "krelcom/krelcom.h"

namespace krelcom {

struct ParameterInfo {
    uint32_t id;
    const char* name;                     // the id's name in the client header
    int32_t krel::EncoderConfig::*field;  // the field it reads and writes
    int kind;                             // KREL_NUMBER or KREL_SWITCH
    int32_t default_value;                // of a fresh object
    int32_t minimum, maximum;             // what Initialize takes, inclusive
    const char* key;                      // the front ends' name, or ""
    const char* meaning;                  // what the values mean, the header's text
};

// One entry per listed parameter, in id order.
constexpr uint32_t LISTED_PARAMETERS = 0 KREL_PARAMETER_LIST(KREL_PARAMETER_ONE);
extern const ParameterInfo PARAMETERS[LISTED_PARAMETERS];

// The entry of id, or null for an id the list leaves out.
const ParameterInfo* find_parameter(uint32_t id);

// The first parameter of config whose value lies outside its range, or null
// when every value is one Initialize takes.
const ParameterInfo* parameter_out_of_range(const krel::EncoderConfig* config);

}  // namespace krelcom
