// A scripted media analyser for the creator and service tests: each path follows a plan
// (result at once, held until released, never, analyser error), and the script counts the
// analysers made and the offsets each pass asked for.
#pragma once

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/FutureHolder.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include "Server/Transcoding/MediaInfoCreator.h"
#include "support/Command.h"
#include "support/TempDir.h"
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace MediaInfoTest {

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Future;
using Vantrell::Foundation::FutureHolder;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::Value;
using Vantrell::Halvern::Transcoding::BufferImage;
using Vantrell::Halvern::Transcoding::Image;
using Vantrell::Halvern::Transcoding::MediaAnalyzer;

// Polls a condition for up to ten seconds.
inline bool waitFor(const std::function<bool()>& condition)
{
    // 2000 rounds of 5 ms make up the ten seconds; a condition that holds at once costs no sleep.
    for (int i = 0; i < 2000; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, so that a condition that came true during the final sleep still counts.
    return condition();
}

// The defaults describe a ten-second video whose passes all answer at once. analyze() works on a
// copy taken when the pass starts, so a later change to the plan does not reach an answer already
// held.
struct Plan
{
    double duration = 10.0; // < 0: no "Duration"
    int imageWidth = 160;
    bool missingPlugin = false;
    std::string infoError;
    std::string analyserError;
    bool never = false;          // no pass ever answers
    bool gated = false;          // the first pass answers when released
    bool secondPassImage = true; // the thumbnail pass delivers an image
    unsigned char secondPassColour[3] = {0, 255, 0};
    std::string mimeType = "video/x-raw";
    bool audioOnly = false; // the file has a sound stream and no picture
};

class Script;

// Plays one analyser for one path. It keeps a reference to the script and writes into it, so the
// script must outlive it.
class FakeAnalyzer : public MediaAnalyzer
{
public:
    FakeAnalyzer(Script& script, const std::string& path) : _script(script), _path(path), _info(new MediaInfo()) {}
    Future<Result> analyze(double offset, BitrateMode mode) override;
    void analyzeWillTimeOut() override {}
    void cancel() override;
    void setLoggingTag(const Vantrell::Halvern::Logging::Tag&) override {}

private:
    // Private, so an instance can't live on the stack or be deleted directly; factory() hands it
    // out in an AutoPtr.
    ~FakeAnalyzer() override = default;
    Script& _script;
    std::string _path;
    // Shared by the passes of this analyser: the first answer fills it in and later answers
    // deliver the same object.
    MediaInfo::Ptr _info;
    // The futures handed out so far, kept so that cancel() can end those still without an answer.
    std::vector<Future<Result>> _futures;
};

// The plans and records shared by the analysers it makes. One mutex guards them, as passes,
// cancellations and the test's queries may come from different threads.
class Script
{
public:
    Vantrell::Halvern::Model::MediaInfoCreator::AnalyzerFactory factory()
    {
        // The lambda holds a bare pointer to the script, so it must not be called after the script
        // is gone.
        return [this](const Vantrell::Foundation::String& path) {
            std::lock_guard<std::mutex> lock(_mutex);
            ++_created;
            return AutoPtr<MediaAnalyzer>(new FakeAnalyzer(*this, path.str()));
        };
    }

    // An unknown path gets a default plan. The reference stays valid when other paths are added,
    // since map nodes don't move, but writes through it happen outside the lock: set the plan
    // before the path is analysed.
    Plan& plan(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _plans[path];
    }
    int created()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _created;
    }
    int openCount(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return int(_open[path].size());
    }
    // Counts futures, not analysers: cancelling one analyser with two unanswered passes adds 2.
    int cancelledCount()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _cancelled;
    }
    std::vector<double> offsets(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _offsets[path];
    }
    // Answers the held first passes of a path.
    void release(const std::string& path)
    {
        // The answers are taken out under the lock and run after it is let go. notify() may wake
        // code that starts another pass, and analyze() locks this same non-recursive mutex.
        std::vector<std::function<void()>> answers;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _plans[path].gated = false;
            answers.swap(_open[path]);
        }
        for (auto& answer : answers)
            answer();
    }
    void releaseAll()
    {
        // The names are copied first because release() takes the mutex itself.
        std::vector<std::string> paths;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (auto& entry : _open)
                paths.push_back(entry.first);
        }
        for (const std::string& path : paths)
            release(path);
    }

private:
    friend class FakeAnalyzer;
    std::mutex _mutex;
    std::map<std::string, Plan> _plans;
    // Held first passes by path, each a closure that delivers the answer when called.
    std::map<std::string, std::vector<std::function<void()>>> _open;
    std::map<std::string, std::vector<double>> _offsets;
    int _created = 0;
    int _cancelled = 0;
};

// The plan's switches are tried in a fixed order: never, then analyser error, then the gate, then
// the missing thumbnail. A plan with both never and analyserError set therefore stays silent.
inline Future<MediaAnalyzer::Result> FakeAnalyzer::analyze(double offset, BitrateMode)
{
    Future<Result> future(new FutureHolder<Result>());
    _futures.push_back(future);
    Plan plan;
    {
        std::lock_guard<std::mutex> lock(_script._mutex);
        plan = _script._plans[_path];
        // Recorded before the plan is looked at, so passes that never answer or fail show up in
        // offsets() too.
        _script._offsets[_path].push_back(offset);
    }
    if (plan.never)
        return future;
    if (!plan.analyserError.empty())
    {
        future.setError(Vantrell::Foundation::String(plan.analyserError));
        future.notify();
        return future;
    }
    // The offset alone tells the passes apart: 0 is the first one, anything above it the thumbnail
    // pass.
    bool second = offset > 0.0;
    MediaInfo::Ptr info = _info;
    // Captures copies and no pointer to the analyser, so a held answer can still run after the
    // analyser has been released.
    auto answer = [future, plan, info, second, offset]() mutable {
        // Only the first answer describes the file; without this test a second pass would add the
        // stream again.
        if (info->streams.empty())
        {
            MediaInfo::Stream::Ptr video(plan.audioOnly ? new MediaInfo::Stream(MediaInfo::Stream::Audio, "audio0")
                                                        : new MediaInfo::Stream(MediaInfo::Stream::Video, "video0"));
            video->setProperty(MediaInfo::PROP_MIME_TYPE, Value(plan.audioOnly ? "audio/mpeg" : plan.mimeType));
            if (plan.missingPlugin)
            {
                video->setProperty(MediaInfo::PROP_MISSING_PLUGIN, Value(true));
                video->setProperty(MediaInfo::PROP_CAPS, Value("video/x-nonexistent"));
            }
            info->addStream(video);
            if (plan.duration >= 0)
                info->setProperty(MediaInfo::PROP_DURATION, Value(plan.duration));
            if (!plan.infoError.empty())
                info->errors.insert(Vantrell::Foundation::String(plan.infoError));
        }
        // With the default width of 160 the picture is 160 × 120; a width of 0 gives an empty
        // image.
        int width = second && !plan.secondPassImage ? 0 : plan.imageWidth;
        BufferImage image = width > 0 ? BufferImage(Image::BGRx, width, width * 3 / 4) : BufferImage::empty(Image::BGRx);
        if (second && width > 0)
        {
            unsigned char* data = image.mutableData();
            // Rows are stride() bytes apart, which may be more than four times the width. Only the
            // first three bytes of a pixel are written, in the order blue, green, red.
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    for (int c = 0; c < 3; ++c)
                        data[y * image.stride() + 4 * x + c] = plan.secondPassColour[c];
        }
        future.setData(new Result(image, offset, info));
        future.notify();
    };
    if (plan.gated && !second)
    {
        std::lock_guard<std::mutex> lock(_script._mutex);
        _script._open[_path].push_back(answer);
        return future;
    }
    // The future stays open until cancel() ends it.
    if (second && !plan.secondPassImage)
        return future; // never answers within the thumbnail wait
    answer();
    return future;
}

// Ends the passes that have no answer yet and leaves the answered ones as they are.
inline void FakeAnalyzer::cancel()
{
    for (Future<Result>& future : _futures)
    {
        if (!future.available())
        {
            future.setCancelled();
            future.notify();
            // Taken only after notify(), so that whoever is woken can call into the script without
            // a deadlock.
            std::lock_guard<std::mutex> lock(_script._mutex);
            ++_script._cancelled;
        }
    }
}

} // namespace MediaInfoTest
