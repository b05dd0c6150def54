// krelmp3enc: the encoder component as a GStreamer audio encoder. A client
// of the component like any other: it loads the module, creates an encoder
// object per stream and speaks IKrelEncoder and IKrelStreamInfo.
#pragma once

#include <gst/audio/gstaudioencoder.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_KREL_MP3_ENC (gst_krel_mp3_enc_get_type())
G_DECLARE_FINAL_TYPE(GstKrelMp3Enc, gst_krel_mp3_enc, GST, KREL_MP3_ENC, GstAudioEncoder)

GST_ELEMENT_REGISTER_DECLARE(krelmp3enc);

G_END_DECLS
