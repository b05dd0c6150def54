#include "krelcom/parameters.h"

namespace krelcom {

using krel::EncoderConfig;

const ParameterInfo PARAMETERS[KREL_PARAMETER_COUNT] = {
    {PARAM_INPUT_CHANNELS, "PARAM_INPUT_CHANNELS", &EncoderConfig::input_channels, 2,
     "1 or 2, default 2"},
    {PARAM_INPUT_RATE, "PARAM_INPUT_RATE", &EncoderConfig::input_rate_hz, 44100,
     "Hz, default 44100"},
    {PARAM_CHANNEL_MODE, "PARAM_CHANNEL_MODE", &EncoderConfig::channel_mode, 1,
     "0 stereo, 1 joint stereo (default), 2 dual, 3 mono"},
    {PARAM_OUTPUT_RATE, "PARAM_OUTPUT_RATE", &EncoderConfig::output_rate_hz, 0,
     "Hz, 0 = chosen from input rate and bitrate"},
    {PARAM_BITRATE, "PARAM_BITRATE", &EncoderConfig::bitrate_kbps, 0,
     "kbit/s, 0 = 128 (MPEG-1) or 64 (MPEG-2)"},
    {PARAM_LOWPASS_FREQ, "PARAM_LOWPASS_FREQ", &EncoderConfig::lowpass_hz, 0,
     "Hz, 0 = automatic, negative = none"},
    {PARAM_LOWPASS_WIDTH, "PARAM_LOWPASS_WIDTH", &EncoderConfig::lowpass_width_hz, -1,
     "Hz, negative = no transition band (default -1)"},
    {PARAM_HIGHPASS_FREQ, "PARAM_HIGHPASS_FREQ", &EncoderConfig::highpass_hz, 0,
     "Hz, 0 or less = none"},
    {PARAM_HIGHPASS_WIDTH, "PARAM_HIGHPASS_WIDTH", &EncoderConfig::highpass_width_hz, -1,
     "Hz, negative = no transition band (default -1)"},
    {PARAM_QUALITY, "PARAM_QUALITY", &EncoderConfig::quality_level, 5,
     "1..9, lower is slower and better, default 5; 0 is refused"},
    {PARAM_VBR, "PARAM_VBR", &EncoderConfig::vbr_enabled, 0, "non-zero = variable bitrate"},
    {PARAM_VBR_INFO_FRAME, "PARAM_VBR_INFO_FRAME", &EncoderConfig::write_vbr_info, 1,
     "non-zero = reserve the VBR information frame (default 1)"},
    {PARAM_VBR_QUALITY, "PARAM_VBR_QUALITY", &EncoderConfig::vbr_quality, 4, "0..9, default 4"},
    {PARAM_VBR_MIN_BITRATE, "PARAM_VBR_MIN_BITRATE", &EncoderConfig::vbr_min_kbps, 0,
     "kbit/s, 0 = lowest of the table"},
    {PARAM_VBR_MAX_BITRATE, "PARAM_VBR_MAX_BITRATE", &EncoderConfig::vbr_max_kbps, 0,
     "kbit/s, 0 = from the VBR quality"},
    {PARAM_INFO_FRAME, "PARAM_INFO_FRAME", &EncoderConfig::write_info_frame, 0,
     "non-zero = a CBR stream reserves the information frame too"},
};

const ParameterInfo* find_parameter(uint32_t id) {
    if (id >= KREL_PARAMETER_COUNT) return nullptr;
    // The table is in id order; an entry out of place is a broken table.
    return PARAMETERS[id].id == id ? &PARAMETERS[id] : nullptr;
}

}  // namespace krelcom
