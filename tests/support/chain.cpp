/*
 * Links encoder, stream checker and decoder, and keeps the result of each in a Chain. The options
 * for the checker come from the configuration the encoder resolved, unless the caller supplies its
 * own. failure() then reads the results in the order they were made.
 */
#include "tests/support/chain.h"

#include <utility>

#include "engine/vbrtag.h"

namespace krel::test {

CheckOptions expected_stream(const EncoderConfig& r) {
    CheckOptions options;
    options.expect_version_id = r.version_id;
    options.expect_sampling_frequency = r.sampling_frequency_index;
    options.expect_mode = r.channel_mode;
    // The header bit is inverted: 0 means that a CRC follows.
    options.expect_protection_bit = r.crc_protected ? 0 : 1;
    if (r.vbr_enabled) {
        options.min_bitrate_index = r.vbr_min_index;
        options.max_bitrate_index = r.vbr_max_index;
        if (r.write_vbr_info)
            options.leading_zero_bytes =
                static_cast<size_t>(VBR_FRAME_BYTES[r.sampling_frequency_index]);
    } else {
        options.expect_bitrate_index = r.bitrate_index;
    }
    return options;
}

std::string Chain::failure() const {
    if (!encoded.ok) return "encoder: " + encoded.error;
    if (!check.ok) return "stream checker: " + check.describe();
    if (!decoded.ok) return "decoder: " + decoded.error;
    return "";
}

Chain check_and_decode(Encoded encoded, const CheckOptions& options) {
    Chain c;
    c.encoded = std::move(encoded);
    // A failed encode leaves check and decoded at their defaults, but a failed check still lets
    // the decoder run.
    if (!c.encoded.ok) return c;
    c.check = check_stream(c.encoded.bytes, options);
    c.decoded = decode_mpg123(c.encoded.bytes);
    return c;
}

Chain check_and_decode(Encoded encoded) {
    // Must come before the move, which may empty encoded.
    const CheckOptions options = expected_stream(encoded.resolved);
    return check_and_decode(std::move(encoded), options);
}

Chain encode_check_decode(const EncodeSetup& setup, const StereoSignal& signal,
                          const FeedPlan& plan) {
    return check_and_decode(encode_with_engine(setup, signal, plan));
}

}  // namespace krel::test
