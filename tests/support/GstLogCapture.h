// Catches the messages GStreamer logs in one debug category at one level from the capture's
// construction on, from any thread, so a test can check the lines an element or bridge writes.
// Header-only; one capture at a time per test program.
#pragma once

#include <gst/gst.h>

#include <mutex>
#include <string>
#include <vector>

namespace PelloroTest {

class GstLogCapture
{
public:
    GstLogCapture(const char* category, GstDebugLevel level)
    {
        static std::once_flag once;
        std::call_once(once, [] { gst_debug_add_log_function(&GstLogCapture::collect, nullptr, nullptr); });
        gst_debug_set_active(TRUE);
        gst_debug_set_threshold_for_name(category, level);
        std::lock_guard<std::mutex> lock(state().mutex);
        state().category = category;
        state().level = level;
        state().lines.clear();
    }

    ~GstLogCapture()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().category.clear();
    }

    GstLogCapture(const GstLogCapture&) = delete;
    GstLogCapture& operator=(const GstLogCapture&) = delete;

    // The messages caught so far, oldest first.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().lines;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().lines.clear();
    }

private:
    struct State
    {
        std::mutex mutex; // guards the fields below
        std::string category;
        GstDebugLevel level = GST_LEVEL_NONE;
        std::vector<std::string> lines;
    };

    static State& state()
    {
        static State instance;
        return instance;
    }

    static void collect(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                        GstDebugMessage* message, gpointer)
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (level != state().level || state().category != gst_debug_category_get_name(category))
            return;
        state().lines.push_back(gst_debug_message_get(message));
    }
};

} // namespace PelloroTest
