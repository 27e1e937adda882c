/*
 * Checks an element that joins a set number of incoming buffers into one, by pushing into a
 * harness and pulling what comes out. SetUp builds the shared harness, each test sets `amount`
 * before its first push, and the results are compared by bytes or size and by PTS. An incomplete
 * group is covered too, both at EOS and at a flush.
 */
#include "RepairElements.h"

#include <gtest/gtest.h>

using namespace PelloroTest;

namespace {

class BufferMergeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The element must be registered before the harness looks it up by name.
        registerRepairElements();
        h = gst_harness_new("buffermerge");
        gst_harness_set_src_caps_str(h, "audio/mpeg");
    }
    void TearDown() override { gst_harness_teardown(h); }

    GstHarness* h = nullptr;
};

} // namespace

TEST_F(BufferMergeTest, ThreeBuffersLeaveAsOneAtTheFirstPts)
{
    g_object_set(h->element, "amount", 3, nullptr);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 3; i++) {
        // Parts of 10, 20 and 30 bytes filled with 1, 2 and 3, so a wrong order or a lost part
        // shows in the comparison.
        std::vector<uint8_t> part((i + 1) * 10, (uint8_t)(i + 1));
        expected.insert(expected.end(), part.begin(), part.end());
        ASSERT_EQ(gst_harness_push(h, bufferOf(part, i * 10 * GST_MSECOND, 10 * GST_MSECOND)), GST_FLOW_OK);
        if (i < 2) {
            EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
        }
    }
    GstBuffer* out = gst_harness_pull(h);
    EXPECT_EQ(bytesOf(out), expected);
    EXPECT_EQ(GST_BUFFER_PTS(out), 0u);
    EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(out));
    gst_buffer_unref(out);
}

TEST_F(BufferMergeTest, PendingBuffersAreMergedBeforeEos)
{
    g_object_set(h->element, "amount", 3, nullptr);
    gst_harness_push(h, bufferOf(std::vector<uint8_t>(10, 1), 0));
    gst_harness_push(h, bufferOf(std::vector<uint8_t>(20, 2), 10 * GST_MSECOND));
    pullEvents(h, GST_EVENT_EOS);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));

    GstBuffer* out = gst_harness_pull(h);
    EXPECT_EQ(gst_buffer_get_size(out), 30u);
    EXPECT_EQ(GST_BUFFER_PTS(out), 0u);
    gst_buffer_unref(out);
    // The merged buffer went out before the EOS did.
    EXPECT_EQ(pullEvents(h, GST_EVENT_EOS).size(), 1u);
}

TEST_F(BufferMergeTest, AmountOneLeavesFreshBuffersWithOnlyThePts)
{
    g_object_set(h->element, "amount", 1, nullptr);
    GstBuffer* in = bufferOf({1, 2, 3, 4}, 5 * GST_SECOND, 20 * GST_MSECOND);
    GST_BUFFER_DTS(in) = 4 * GST_SECOND;
    GST_BUFFER_FLAG_SET(in, GST_BUFFER_FLAG_DELTA_UNIT);
    // The push gives away one reference. This one keeps `in` alive, so a new buffer cannot reuse
    // its address and the pointer comparison below stays meaningful.
    gst_buffer_ref(in);
    gst_harness_push(h, in);

    GstBuffer* out = gst_harness_pull(h);
    EXPECT_NE(out, in);
    EXPECT_EQ(bytesOf(out), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(GST_BUFFER_PTS(out), 5 * GST_SECOND);
    EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(out));
    EXPECT_FALSE(GST_BUFFER_DURATION_IS_VALID(out));
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}

TEST_F(BufferMergeTest, FlushDropsPendingBuffers)
{
    g_object_set(h->element, "amount", 2, nullptr);
    gst_harness_push(h, bufferOf(std::vector<uint8_t>(7, 1), 0));
    gst_harness_push_event(h, gst_event_new_flush_start());
    gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
    // The flush-stop discards the pad's segment, so a new one has to come before more buffers.
    gst_harness_push_event(h, gst_event_new_segment([] {
        // Static, so the returned pointer outlives the lambda; the event takes a copy.
        static GstSegment s;
        gst_segment_init(&s, GST_FORMAT_TIME);
        return &s;
    }()));
    gst_harness_push(h, bufferOf(std::vector<uint8_t>(5, 2), GST_SECOND));
    gst_harness_push(h, bufferOf(std::vector<uint8_t>(5, 3), 2 * GST_SECOND));

    GstBuffer* out = gst_harness_pull(h);
    // A surviving 7-byte buffer would give 12 bytes at PTS 0 instead of 5 + 5 bytes at one second.
    EXPECT_EQ(gst_buffer_get_size(out), 10u);
    EXPECT_EQ(GST_BUFFER_PTS(out), GST_SECOND);
    gst_buffer_unref(out);
}
