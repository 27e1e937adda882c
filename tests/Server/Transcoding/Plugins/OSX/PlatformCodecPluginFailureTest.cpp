// pluginosx when one audio decoder element cannot be registered: the plugin's init reports
// failure, yet the video elements are there. Its own program, so that nothing has registered the
// plugin before.
#include "Server/Transcoding/Plugins/OSX/ComponentManager.h"
#include "Server/Transcoding/Plugins/OSX/PlatformCodecPlugin.h"
#include "support/GstTest.h"

#include <gtest/gtest.h>

namespace {

bool haveFactory(const char* name)
{
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory)
        gst_object_unref(factory);
    return factory != nullptr;
}

TEST(PlatformCodecPlugin, AFailedAudioDecoderRegistrationFailsTheInitButKeepsTheVideoElements)
{
    PelloroTest::ensureGstInit();
    // "!" is no character of a type name: this component's element cannot be registered.
    const ComponentDescription broken = {COMPONENT_TYPE_AUDIO_DECODER, PLATFORM_FOURCC('a', 'a', 'c', ' '),
                                         PLATFORM_FOURCC('b', 'a', 'd', '!'), 0, 0};
    Component component = component_manager_register(&broken);

    EXPECT_FALSE(osx_plugins_register());
    EXPECT_TRUE(haveFactory("coreaudiodec_aac__lavc")) << "listed before the broken one";
    EXPECT_FALSE(haveFactory("coreaudiodec_aac__bad!"));
    EXPECT_TRUE(haveFactory("vtdec_h264_avc"));
    EXPECT_TRUE(haveFactory("vtenc_h264"));

    EXPECT_EQ(component_manager_unregister(component), PLATFORM_OK);
}

} // namespace
