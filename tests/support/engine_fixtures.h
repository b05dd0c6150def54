// Pieces the engine's unit tests share: a stream description as
// configuration resolution leaves it for the quantization stages, the
// frame's working arrays as the driver owns them, and the stream records of
// the quantization stages.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/frame_assembly.h"
#include "engine/frame_encoder.h"
#include "engine/krel.h"
#include "engine/psymodel.h"
#include "engine/quantize_pvt.h"
#include "engine/reservoir.h"

namespace krel::test {

// Rate codes, granules, frame size and channels of a stream (44.1 kHz
// MPEG-1 stereo by default); every other field zero.
inline EncoderConfig stream_config(int output_rate_hz = 44100, int version_id = 1,
                                   int sampling_frequency_index = 0) {
    EncoderConfig config{};
    config.output_rate_hz = output_rate_hz;
    config.version_id = version_id;
    config.sampling_frequency_index = sampling_frequency_index;
    config.granules_per_frame = version_id == 1 ? 2 : 1;
    config.framesize = 576 * config.granules_per_frame;
    config.coded_channels = 2;
    return config;
}

// The record of frame `number` at config's bitrate, no padding, left/right,
// long blocks.
inline FrameRecord frame_of(const EncoderConfig& config, int64_t number = 0) {
    FrameRecord frame{};
    frame.number = number;
    frame.bitrate_index = config.bitrate_index;
    return frame;
}

// The working arrays of one frame, [granule][channel].
struct FrameArrays {
    double spectrum[2][2][576] = {};
    int32_t quantized[2][2][576] = {};
    ScaleFactors scalefactors[2][2] = {};
    MaskingRecord masking[2][2] = {};
    double pe[2][2] = {};
    double mid_side_ratio[2] = {};
};

// The stream records of the quantization stages, for tests that drive the
// stages one at a time as the driver does. One set per test program; a
// test starts them afresh by assigning fresh records.
inline QuantizerState quant_state{};
inline ReservoirState reservoir_state{};
inline FrameEncoderState frame_encoder_state{};
inline FrameAssemblyState assembly_state{};
// The band row the tests read boundaries from (44.1 kHz, as stream_config()).
inline const ScalefactorBandRow* bands = &SCALEFACTOR_BANDS[3];

// A zeroed configuration whose version and rate code select the band row
// `row` (every other field 0).
inline EncoderConfig config_of_band_row(const ScalefactorBandRow* row) {
    EncoderConfig config{};
    const int index = static_cast<int>(row - SCALEFACTOR_BANDS);
    config.version_id = index / 3;
    config.sampling_frequency_index = index % 3;
    return config;
}

// Fresh quantizer state of a 44.1 kHz stream after its setup and a first
// frame's preparation.
inline void prepare_quantizer_tables() {
    EncoderConfig config = stream_config();
    SideInfo side{};
    const FrameRecord frame = frame_of(config);
    quant_state = QuantizerState{};
    quantizer_begin(&quant_state, &config);
    quantizer_prepare_frame(&quant_state, &config, &frame, &side);
}

// The full noise measurement of one granule into the caller's arrays.
inline NoiseMeasure measure_granule_noise(const ScalefactorBandRow* bands,
                                          const double spectrum[576], const int32_t quantized[576],
                                          const GranuleInfo* gi, const ScaleFactors* sf,
                                          const BandValues* allowed, double band_noise[4][21],
                                          double noise_db[4][21]) {
    NoiseScratch s{};
    s.bands = bands;
    s.spectrum = spectrum;
    s.quantized = quantized;
    s.gi = gi;
    s.scalefactors = sf;
    s.allowed_distortion = allowed;
    const NoiseMeasure m = measure_noise(&s, NoiseMode::full);
    std::memcpy(band_noise, s.band_noise, sizeof s.band_noise);
    std::memcpy(noise_db, s.noise_ratio_db, sizeof s.noise_ratio_db);
    return m;
}

}  // namespace krel::test
