// The plugin krelcom (libgstkrelcom.so): the element krelmp3enc.
#include <gst/gst.h>

#include "gst/krelmp3enc.h"
#include "krelcom/version.h"

// GST_PLUGIN_DEFINE below reads PACKAGE as the plugin's source module name, so the build fails
// without it.
#define PACKAGE "krelcom"

// Passes on FALSE when registration fails, which makes GStreamer reject the plugin.
static gboolean plugin_init(GstPlugin* plugin) { return GST_ELEMENT_REGISTER(krelmp3enc, plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, krelcom,
                  "MPEG audio Layer III encoding through the KrelCom encoder component",
                  plugin_init, KRELCOM_VERSION, "Proprietary", "KrelCom", "KrelCom")
