// krelmp3enc when the C++ heap runs out inside one of its GLib callbacks:
// the failure is an error or a warning of the element, never an exception
// into GStreamer's C code (which ends the host). The program's heap
// refuses large blocks while a test asks it to.
#include <gtest/gtest.h>

#include <string>

#include "tests/gst/gst_support.h"
#include "tests/support/heap_refusal.h"

namespace {

class ElementMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        if (!krel::test::gst_ready(&error)) GTEST_FAIL() << "plugin: " << error;
    }
};

const size_t LONG = 64 * 1024;  // a path far past any small-string buffer

TEST_F(ElementMemory, ModulePropertyKeepsItsValueWhenTheCopyFails) {
    GstElement* e = gst_element_factory_make("krelmp3enc", nullptr);
    ASSERT_NE(e, nullptr);
    g_object_set(e, "module", "/kept/KrelCom.so", nullptr);
    const std::string path(LONG, 'x');
    {
        const krel::test::HeapRefusal refusal(LONG / 2);
        g_object_set(e, "module", path.c_str(), nullptr);
    }
    gchar* value = nullptr;
    g_object_get(e, "module", &value, nullptr);
    EXPECT_STREQ(value, "/kept/KrelCom.so");
    g_free(value);
    gst_object_unref(e);
}

TEST_F(ElementMemory, OpeningFailsWithAnErrorWhenThePathCannotBeHeld) {
    GstElement* e = gst_element_factory_make("krelmp3enc", nullptr);
    ASSERT_NE(e, nullptr);
    const std::string path = "/nowhere/" + std::string(LONG, 'x') + "/KrelCom.so";
    g_object_set(e, "module", path.c_str(), nullptr);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(e, bus);
    GstStateChangeReturn ret;
    {
        const krel::test::HeapRefusal refusal(LONG / 2);
        ret = gst_element_set_state(e, GST_STATE_READY);
    }
    EXPECT_EQ(ret, GST_STATE_CHANGE_FAILURE);
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    EXPECT_NE(m, nullptr) << "no error posted";
    if (m != nullptr) gst_message_unref(m);
    gst_element_set_state(e, GST_STATE_NULL);
    gst_element_set_bus(e, nullptr);
    gst_object_unref(bus);
    gst_object_unref(e);
}

}  // namespace
