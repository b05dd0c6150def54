// Test support for the GStreamer element: GStreamer set up with this
// build's plugin, the component's own bytes for a setup (the reference),
// and a harness around krelmp3enc whose output is kept as the file a
// seekable downstream would hold.
#pragma once

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/encode.h"
#include "tests/support/signals.h"

namespace krel::test {

// gst_init with a registry file of the build directory and the plugin of
// this build loaded; false (with the reason) when the plugin did not load.
bool gst_ready(std::string* error);

// What the component gives through its public interface for setup and
// signal, created from this build's KrelCom.so by its DllGetClassObject.
// With head, the stream reserves the information frame (VBR or CBR) and the
// completed frame is written over it; without, it reserves none.
struct Reference {
    bool ok = false;
    std::string error;
    std::vector<unsigned char> bytes;
    int32_t frames = 0, delay = 0, padding = 0;  // GetStreamFacts
};
Reference reference_stream(EncodeSetup setup, const StereoSignal& signal, bool head);

// The signal's first `channels` channels interleaved, as raw caps carry them.
std::vector<int16_t> interleaved(const StereoSignal& signal, int channels);

// Property values in order, as in "krelmp3enc vbr=true vbr-quality=2".
using Properties = std::vector<std::pair<const char*, int>>;

struct OutBuffer {
    GstClockTime pts, duration;
    size_t size;
    bool header;  // GST_BUFFER_FLAG_HEADER
    guint64 at;   // file position written at
};

// krelmp3enc in a GstHarness. The element's output, watched on its source
// pad, is written into `file` as a file sink would write it (a byte
// segment moves the position); `seekable` says whether downstream answers
// the seeking query as a file does.
class EncoderHarness {
  public:
    explicit EncoderHarness(bool seekable = false);
    ~EncoderHarness();
    EncoderHarness(const EncoderHarness&) = delete;
    EncoderHarness& operator=(const EncoderHarness&) = delete;

    GstElement* element() const { return harness_->element; }
    void set(const char* property, int value);  // also booleans and enums
    void set(const Properties& properties);
    // Caps for rate and channels (the first call begins the stream).
    void caps(int rate, int channels);
    // What downstream accepts, as a caps string.
    void downstream_caps(const char* caps);
    // Pushes the signal as buffers of `block` samples, timestamped from
    // `first_sample`; the first flow result that is not OK, else OK.
    GstFlowReturn push(const StereoSignal& signal, int channels, int rate, size_t block,
                       uint64_t first_sample = 0);
    void eos();
    void flush();  // flush-start, flush-stop and a new segment

    std::vector<unsigned char> file;
    std::vector<OutBuffer> buffers;
    std::vector<GstCaps*> src_caps;  // the caps events seen downstream
    std::vector<GstTagList*> tags;
    bool saw_eos = false;
    int byte_segments = 0;
    // Bus messages of the element: errors and warnings, with their texts.
    std::vector<std::string> errors, warnings;
    void collect_messages();

  private:
    static GstPadProbeReturn on_data(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn on_query(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    GstHarness* harness_;
    GstBus* bus_;
    bool seekable_;
    guint64 position_ = 0;
};

}  // namespace krel::test
