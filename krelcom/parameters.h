// The encoder object's parameters: one table from parameter id to the field
// of EncoderConfig it sets and what its values mean, made from the client
// header's list (krelcom/krelparams.h). SetParameter and GetParameter look
// ids up in it.
#pragma once

#include <cstdint>

#include "engine/krel.h"
#include "krelcom/krelcom.h"

namespace krelcom {

struct ParameterInfo {
    uint32_t id;
    const char* name;                     // the id's name in the client header
    int32_t krel::EncoderConfig::*field;  // the field it reads and writes
    int32_t default_value;                // of a fresh object
    const char* meaning;                  // range and default, the header's comment
};

// One entry per listed parameter, in id order.
constexpr uint32_t LISTED_PARAMETERS = 0 KREL_PARAMETER_LIST(KREL_PARAMETER_ONE);
extern const ParameterInfo PARAMETERS[LISTED_PARAMETERS];

// The entry of id, or null for an id the list leaves out.
const ParameterInfo* find_parameter(uint32_t id);

}  // namespace krelcom
