// The psychoacoustic model: partition tables, masking analysis per granule,
// the block-type decision and the mid/side adjustments.
#pragma once

namespace krel {

// One value per scalefactor band: long bands 0..21, short bands [0..12][window].
struct BandValues {
    double long_bands[22];
    double short_bands[13][3];
};

// The model's result per granule and channel (122 doubles, in this order).
struct MaskingRecord {
    BandValues threshold;
    BandValues energy;
};

}  // namespace krel
