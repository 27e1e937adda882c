// The pipeline logging tag is rewritten while streaming threads read it: every reader must
// see one whole tag (a name and the id written with it), never a mix.
#include "Server/Transcoding/GstUtils.h"
#include "support/GstTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Transcoding;

TEST(LoggingTag, ReadersSeeWholeTagsWhileItIsRewritten)
{
    PelloroTest::ensureGstInit();
    GstElement* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    GstElement* element = gst_element_factory_make("identity", nullptr);
    gst_bin_add(GST_BIN(pipeline), element);
    GstUtils::setLoggingTag(GST_PIPELINE(pipeline), Logging::Tag("tag-0-with-a-name-too-long-for-inline-storage", 0));

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    GstPad* pad = gst_element_get_static_pad(element, "src");
    for (int i = 0; i < 4; ++i)
    {
        readers.emplace_back([&] {
            while (!done.load())
            {
                bool found = false;
                const Logging::Tag tag = GstUtils::getLoggingTag(GST_OBJECT(pad), &found);
                const std::string expected =
                    "tag-" + std::to_string(tag.id) + "-with-a-name-too-long-for-inline-storage";
                if (!found || tag.name.str() != expected)
                    ++mixed;
                ++reads;
            }
        });
    }
    // On a small machine the readers may not run before 3000 rewrites are done: go on until they
    // have read while the tag changes (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int id = 1; (id <= 3000 || reads.load() < 1000) && std::chrono::steady_clock::now() < deadline; ++id)
        GstUtils::setLoggingTag(GST_PIPELINE(pipeline),
                                Logging::Tag("tag-" + std::to_string(id) + "-with-a-name-too-long-for-inline-storage", id));
    done = true;
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(reads.load(), 0);
    gst_object_unref(pad);
    gst_object_unref(pipeline);
}
