/*
 * Checks what the rest of GStreamer sees of the repair elements: their registry entries and the
 * links between their pads. Both tests first call registerRepairElements(), which does its work
 * once per process, so they can run alone or in either order. They then create elements by factory
 * name and never start them, so no data flows.
 */
#include "RepairElements.h"

#include <gtest/gtest.h>

using namespace PelloroTest;

// Pipelines create these by factory name, automatic plugging relies on the ranks and the media
// analyser finds H264Processor by its type name.
TEST(RepairElementRegistration, FactoriesCarryTheirNamesRanksAndTypes)
{
    registerRepairElements();
    struct Case
    {
        const char* factory;
        guint rank;
        const char* type;
        const char* plugin;
    };
    // Names are matched case-sensitively, and the factory name and GObject type name may differ.
    // The plugin name equals the factory name in each row. The rank 10000256 lies far above
    // GST_RANK_PRIMARY (256), so automatic plugging prefers that element to ordinary primary ones.
    const Case cases[] = {
        {"aactransform", GST_RANK_MARGINAL, "AACTransform", "aactransform"},
        {"audiotimestampcorrector", GST_RANK_NONE, "AudioTimestampCorrector", "audiotimestampcorrector"},
        {"ac3_stream_transform", GST_RANK_PRIMARY, "GstAC3StreamTransform", "ac3_stream_transform"},
        {"buffermerge", GST_RANK_NONE, "BufferMerge", "buffermerge"},
        {"h264postprocessor", GST_RANK_NONE, "GstH264Postprocessor", "h264postprocessor"},
        {"H264Processor", GST_RANK_PRIMARY, "H264Processor", "H264Processor"},
        {"mpegtimestampparser", GST_RANK_PRIMARY, "MpegTimestampParser", "mpegtimestampparser"},
        {"mpeg4timestampparser", 10000256, "Mpeg4TimestampParser", "mpeg4timestampparser"},
        {"mpeg4postprocessor", GST_RANK_NONE, "Mpeg4Postprocessor", "mpeg4postprocessor"},
        {"yv12converter", GST_RANK_NONE, "YV12Converter", "yv12converter"},
    };
    for (const Case& c : cases) {
        // Returns a reference that the loop must release, as it must the element created below.
        GstElementFactory* factory = gst_element_factory_find(c.factory);
        ASSERT_NE(factory, nullptr) << c.factory;
        EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), c.rank) << c.factory;
        EXPECT_STREQ(gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory)), c.plugin) << c.factory;
        GstElement* element = gst_element_factory_create(factory, nullptr);
        ASSERT_NE(element, nullptr) << c.factory;
        // Compares the name of the instance's actual type, so a factory registered with the wrong
        // GType fails here even if its own name is right.
        EXPECT_STREQ(G_OBJECT_TYPE_NAME(element), c.type) << c.factory;
        gst_object_unref(element);
        gst_object_unref(factory);
    }
    // The analyser reads these tags; they exist once the element type does.
    EXPECT_TRUE(gst_tag_exists("H264PAFF"));
    EXPECT_TRUE(gst_tag_exists("H264IDRFramePresent"));
}

// Caps, accept-caps and allocation queries cross these elements through their internal links.
TEST(RepairElementRegistration, EachPadLinksInternallyToTheOtherPad)
{
    registerRepairElements();
    for (const char* factory : {"audiotimestampcorrector", "buffermerge", "H264Processor", "mpegtimestampparser",
                                "mpeg4timestampparser"}) {
        GstElement* element = gst_element_factory_make(factory, nullptr);
        ASSERT_NE(element, nullptr) << factory;
        for (const char* name : {"sink", "src"}) {
            GstPad* pad = gst_element_get_static_pad(element, name);
            // Asks the pad itself, so the result shows what a query forwarded along the internal
            // links would reach.
            GstIterator* it = gst_pad_iterate_internal_links(pad);
            std::vector<std::string> linked;
            GValue item = G_VALUE_INIT;
            while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
                // The name is copied into a string because the reset below drops the iterator's
                // reference to the pad and readies the value for the next item.
                linked.push_back(GST_PAD_NAME(g_value_get_object(&item)));
                g_value_reset(&item);
            }
            g_value_unset(&item);
            gst_iterator_free(it);
            gst_object_unref(pad);
            // Compares the whole list, so an extra link fails as well as a missing one: sink must
            // give exactly src, and src exactly sink.
            EXPECT_EQ(linked, std::vector<std::string>{std::string(name) == "sink" ? "src" : "sink"})
                << factory << " " << name;
        }
        gst_object_unref(element);
    }
}
