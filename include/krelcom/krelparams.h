/* The parameters of the encoder object, listed once. krelcom.h makes the
 * parameter ids (C++ and C), their count and the server's table from this
 * list; a client includes krelcom.h, not this file.
 *
 * KREL_PARAMETER_LIST(X) calls X(name, id, field, default, meaning) for every
 * parameter in id order: name is the id's identifier, id its number (0, 1,
 * ..., increasing; an id left out is refused), field the member of the encoder's configuration record
 * that the parameter sets, default the value a fresh object holds, and
 * meaning the range and default as text.
 *
 * Adding a parameter: one line at the end of the list here (the next id,
 * also named by KREL_PARAMETER_LAST), and the field it names in the configuration record (engine/records.h)
 * with its default (encoder_set_defaults). Nothing else lists parameters. */
#ifndef KRELCOM_KRELPARAMS_H
#define KRELCOM_KRELPARAMS_H

/* clang-format off */
#define KREL_PARAMETER_LIST(X)                                                                    \
    X(PARAM_INPUT_CHANNELS,   0, input_channels,    2,     "1 or 2, default 2")                   \
    X(PARAM_INPUT_RATE,       1, input_rate_hz,     44100, "Hz, default 44100")                   \
    X(PARAM_CHANNEL_MODE,     2, channel_mode,      1,                                            \
      "0 stereo, 1 joint stereo (default), 2 dual, 3 mono")                                       \
    X(PARAM_OUTPUT_RATE,      3, output_rate_hz,    0,     "Hz, 0 = chosen from input rate and bitrate") \
    X(PARAM_BITRATE,          4, bitrate_kbps,      0,     "kbit/s, 0 = 128 (MPEG-1) or 64 (MPEG-2)") \
    X(PARAM_LOWPASS_FREQ,     5, lowpass_hz,        0,     "Hz, 0 = automatic, negative = none")  \
    X(PARAM_LOWPASS_WIDTH,    6, lowpass_width_hz,  -1,                                           \
      "Hz, negative = no transition band (default -1)")                                           \
    X(PARAM_HIGHPASS_FREQ,    7, highpass_hz,       0,     "Hz, 0 or less = none")                \
    X(PARAM_HIGHPASS_WIDTH,   8, highpass_width_hz, -1,                                           \
      "Hz, negative = no transition band (default -1)")                                           \
    X(PARAM_QUALITY,          9, quality_level,     5,                                            \
      "1..9, lower is slower and better, default 5; 0 is refused")                                \
    X(PARAM_VBR,              10, vbr_enabled,      0,     "non-zero = variable bitrate")         \
    X(PARAM_VBR_INFO_FRAME,   11, write_vbr_info,   1,                                            \
      "non-zero = reserve the VBR information frame (default 1)")                                 \
    X(PARAM_VBR_QUALITY,      12, vbr_quality,      4,     "0..9, default 4")                     \
    X(PARAM_VBR_MIN_BITRATE,  13, vbr_min_kbps,     0,     "kbit/s, 0 = lowest of the table")     \
    X(PARAM_VBR_MAX_BITRATE,  14, vbr_max_kbps,     0,     "kbit/s, 0 = from the VBR quality") \
    X(PARAM_INFO_FRAME,       15, write_info_frame, 0,                                            \
      "non-zero = a CBR stream reserves the information frame too")                               \
    X(PARAM_THREADS,          16, threads,          1,                                            \
      "threads of the stream: 1 (default, and below 1) the caller's alone, 2 the analysis "     \
      "beside, 3 (and more, and 0 = as many as help) the frame writing too; the bytes are the " \
      "same for every count")                                                                   \
    X(PARAM_CRC,              17, crc_protected,    0,                                            \
      "non-zero = every frame carries the 16-bit CRC of its header and side information "       \
      "(default 0)")
/* clang-format on */

/* The highest id listed; ids up to it that the list leaves out are refused. */
#define KREL_PARAMETER_LAST PARAM_CRC

/* Helpers of krelcom.h and of the server's table. */
#define KREL_PARAMETER_ENUMERATOR(name, id, field, default_value, meaning) name = id,
#define KREL_PARAMETER_ONE(name, id, field, default_value, meaning) +1

#endif /* KRELCOM_KRELPARAMS_H */
