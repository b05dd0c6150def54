/* The parameters of the encoder object, listed once. Everything that names a
 * parameter is made from this list: the ids of krelcom.h (C++ and C) and
 * their count, the server's table and its range checks, the engine's
 * defaults, the Python module's keywords, the GStreamer element's properties
 * and the README's table (checked against it by a test). A client includes
 * krelcom.h, not this file.
 *
 * KREL_PARAMETER_TABLE(X) calls
 *     X(name, id, field, kind, default_value, minimum, maximum, key, meaning)
 * for every parameter in id order:
 *   name           the id's identifier (PARAM_...);
 *   id             its number (0, 1, ..., increasing; an id left out is refused);
 *   field          the member of the encoder's configuration record it sets;
 *   kind           KREL_NUMBER (a number) or KREL_SWITCH (0 = off, any other
 *                  value = on; front ends show it as a boolean);
 *   default_value  what a fresh object holds;
 *   minimum, maximum  the values Initialize takes (inclusive). Every value in
 *                  the range has a meaning; a value outside it makes
 *                  Initialize answer E_INVALIDARG. Some values inside are
 *                  judged with the others when the stream is resolved (a
 *                  bitrate must be in the output rate's table, an output rate
 *                  one of the six): the meaning says which;
 *   key            the setting's name in the front ends (a Python keyword; a
 *                  GStreamer property with '-' for '_'), or "" where the
 *                  front ends derive the value (the input's format from the
 *                  samples or caps; the CBR information frame follows
 *                  info_frame);
 *   meaning        what the values mean, as text (the README's table says
 *                  the same).
 * KREL_PARAMETER_LIST(X) calls X(name, id, field, default_value, meaning),
 * the same list without the ranges.
 *
 * Adding a parameter: one line at the end of the table (the next free id,
 * also named by KREL_PARAMETER_LAST), the field it names in the engine's
 * configuration record, its use in the engine, its row in the README's
 * table, and an option of the command-line encoder if it has one. */
#ifndef KRELCOM_KRELPARAMS_H
#define KRELCOM_KRELPARAMS_H

/* The kinds of parameter. */
#define KREL_NUMBER 0
#define KREL_SWITCH 1

/* The ends of the 32-bit range: a parameter any value of which means something. */
#define KREL_VALUE_MIN (-2147483647 - 1)
#define KREL_VALUE_MAX 2147483647

/* clang-format off */
#define KREL_PARAMETER_ROWS(E, X)                                                                 \
    E(X, PARAM_INPUT_CHANNELS,  0, input_channels,    KREL_NUMBER, 2,     1, 2, "",               \
      "channels of the caller's samples: 1 or 2 (default 2); 1 gives a single-channel stream")    \
    E(X, PARAM_INPUT_RATE,      1, input_rate_hz,     KREL_NUMBER, 44100, 1000, KREL_VALUE_MAX, "", \
      "sample rate of the caller's samples in Hz, 1000 or more (default 44100); resampled "       \
      "when it is not the output rate")                                                           \
    E(X, PARAM_CHANNEL_MODE,    2, channel_mode,      KREL_NUMBER, 1,     0, 3, "mode",           \
      "0 stereo, 1 joint stereo (default), 2 dual channel, 3 single channel (two input "          \
      "channels are mixed down); one input channel always gives 3")                               \
    E(X, PARAM_OUTPUT_RATE,     3, output_rate_hz,    KREL_NUMBER, 0,     0, 48000, "output_rate", \
      "sample rate of the stream in Hz: 0 (default) = chosen from the input rate and bitrate, "   \
      "else 16000, 22050, 24000, 32000, 44100 or 48000")                                          \
    E(X, PARAM_BITRATE,         4, bitrate_kbps,      KREL_NUMBER, 0,     0, 320, "bitrate",      \
      "kbit/s: 0 (default) = 128 at 32-48 kHz output, 64 at 16-24 kHz; else one of the output "   \
      "rate's table (32..320 at 32-48 kHz, 8..160 at 16-24 kHz); 320 turns VBR off")              \
    E(X, PARAM_LOWPASS_FREQ,    5, lowpass_hz,        KREL_NUMBER, 0,     KREL_VALUE_MIN, KREL_VALUE_MAX, \
      "lowpass",                                                                                  \
      "lowpass cutoff in Hz: 0 (default) = chosen from the compression ratio, negative = none")   \
    E(X, PARAM_LOWPASS_WIDTH,   6, lowpass_width_hz,  KREL_NUMBER, -1,    KREL_VALUE_MIN, KREL_VALUE_MAX, \
      "lowpass_width",                                                                            \
      "lowpass transition width in Hz below the cutoff; negative (default -1) = none")            \
    E(X, PARAM_HIGHPASS_FREQ,   7, highpass_hz,       KREL_NUMBER, 0,     KREL_VALUE_MIN, KREL_VALUE_MAX, \
      "highpass",                                                                                 \
      "highpass cutoff in Hz: 0 (default) or less = none")                                        \
    E(X, PARAM_HIGHPASS_WIDTH,  8, highpass_width_hz, KREL_NUMBER, -1,    KREL_VALUE_MIN, KREL_VALUE_MAX, \
      "highpass_width",                                                                           \
      "highpass transition width in Hz above the cutoff; negative (default -1) = none")           \
    E(X, PARAM_QUALITY,         9, quality_level,     KREL_NUMBER, 5,     1, 9, "quality",        \
      "1 (best, slowest) to 9 (fastest), default 5; VBR uses at most 2")                          \
    E(X, PARAM_VBR,            10, vbr_enabled,       KREL_SWITCH, 0,     KREL_VALUE_MIN, KREL_VALUE_MAX, \
      "vbr",                                                                                      \
      "non-zero = variable bitrate (default 0)")                                                  \
    E(X, PARAM_VBR_INFO_FRAME, 11, write_vbr_info,    KREL_SWITCH, 1,     KREL_VALUE_MIN, KREL_VALUE_MAX, \
      "info_frame",                                                                               \
      "non-zero (default 1) = a VBR stream begins with the reserved information frame")           \
    E(X, PARAM_VBR_QUALITY,    12, vbr_quality,       KREL_NUMBER, 4,     0, 9, "vbr_quality",    \
      "VBR quality, 0 (best) to 9 (smallest), default 4")                                        \
    E(X, PARAM_VBR_MIN_BITRATE, 13, vbr_min_kbps,     KREL_NUMBER, 0,     0, 320, "vbr_min_bitrate", \
      "lowest VBR frame bitrate in kbit/s: 0 (default) = the table's lowest, else one of the "    \
      "output rate's table")                                                                      \
    E(X, PARAM_VBR_MAX_BITRATE, 14, vbr_max_kbps,     KREL_NUMBER, 0,     0, 320, "vbr_max_bitrate", \
      "highest VBR frame bitrate in kbit/s: 0 (default) = from the VBR quality, else one of "     \
      "the output rate's table, not below the lowest")                                            \
    E(X, PARAM_INFO_FRAME,     15, write_info_frame,  KREL_SWITCH, 0,     KREL_VALUE_MIN, KREL_VALUE_MAX, \
      "",                                                                                         \
      "non-zero = a CBR stream begins with the reserved information frame too (default 0)")       \
    E(X, PARAM_THREADS,        16, threads,           KREL_NUMBER, 1,     KREL_VALUE_MIN, KREL_VALUE_MAX, \
      "threads",                                                                                  \
      "threads of the stream: 1 (default) or negative = the caller's alone, 2 = the analysis "    \
      "beside, 3 or more = the frame writing too, 0 = as many as help; the bytes are the same "   \
      "for every count")                                                                          \
    E(X, PARAM_CRC,            17, crc_protected,     KREL_SWITCH, 0,     KREL_VALUE_MIN, KREL_VALUE_MAX, \
      "crc",                                                                                      \
      "non-zero = every frame carries the 16-bit CRC of its header and side information "         \
      "(default 0)")
/* clang-format on */

#define KREL_PARAMETER_ROW_FULL(X, name, id, field, kind, default_value, minimum, maximum, key, \
                                meaning)                                                        \
    X(name, id, field, kind, default_value, minimum, maximum, key, meaning)
#define KREL_PARAMETER_ROW_BRIEF(X, name, id, field, kind, default_value, minimum, maximum, key, \
                                 meaning)                                                        \
    X(name, id, field, default_value, meaning)

#define KREL_PARAMETER_TABLE(X) KREL_PARAMETER_ROWS(KREL_PARAMETER_ROW_FULL, X)
#define KREL_PARAMETER_LIST(X) KREL_PARAMETER_ROWS(KREL_PARAMETER_ROW_BRIEF, X)

/* The highest id listed; ids up to it that the list leaves out are refused.
 * (18 is kept for a parameter to come.) */
#define KREL_PARAMETER_LAST PARAM_CRC

/* Helpers of krelcom.h and of the server's table. */
#define KREL_PARAMETER_ENUMERATOR(name, id, field, default_value, meaning) name = id,
#define KREL_PARAMETER_ONE(name, id, field, default_value, meaning) +1

#endif /* KRELCOM_KRELPARAMS_H */
