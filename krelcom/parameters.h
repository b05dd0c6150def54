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

// Indexed by id, 0 .. KREL_PARAMETER_COUNT - 1.
extern const ParameterInfo PARAMETERS[KREL_PARAMETER_COUNT];

// The entry of id, or null for an id outside the table.
const ParameterInfo* find_parameter(uint32_t id);

}  // namespace krelcom
