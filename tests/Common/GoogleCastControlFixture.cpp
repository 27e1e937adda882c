#include "GoogleCastControlFixture.h"

#include "Server/Core/InfoUtil.h"

#include <Poco/Net/SocketAddress.h>

#include <json/reader.h>

#include <cctype>

using Vantrell::GoogleCast::Connection;
using Vantrell::GoogleCast::Control;
using Vantrell::GoogleCast::PlaybackControlGoogleCast;
using Vantrell::Pelloro::MainLoop;
using Vantrell::Pelloro::PlaybackControl;

namespace PelloroTest {

namespace {

// Installs the loop before the first test and takes it down after the last.
class MainLoopEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        _loop = new ThreadMainLoop;
        MainLoop::set(_loop);
    }

    void TearDown() override
    {
        MainLoop::set(nullptr);
        _loop = nullptr;
    }

    static ThreadMainLoop* _loop;
};

ThreadMainLoop* MainLoopEnvironment::_loop = nullptr;

// Registration happens while statics are initialised, before GoogleTest runs its first test. The
// variable exists just to make that call at namespace scope, hence maybe_unused; GoogleTest owns
// the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new MainLoopEnvironment);

// The control and onMainThread members keep their defaults here; addFrom fills them in for the
// notifications that carry them.
Note makeNote(const std::string& kind, int state, float position, const std::string& text = std::string())
{
    return Note{kind, state, position, text, std::chrono::steady_clock::now()};
}

} // namespace

ThreadMainLoop& mainLoop()
{
    // There is no null check: the pointer is set between the environment's SetUp and TearDown, so
    // call this from tests and fixtures, not from static initialisers.
    return *MainLoopEnvironment::_loop;
}

// --- Recorder

void Recorder::onPlaybackStateChanged(Control& control)
{
    // Notes from a Control go straight to add, so their control stays null and onMainThread stays
    // false. There, false means "not recorded", not "wrong thread".
    add(makeNote("state", control.playbackState(), control.playbackPosition().first));
}

void Recorder::onItemPlayedToEnd(Control& control)
{
    add(makeNote("end", control.playbackState(), control.playbackPosition().first));
}

void Recorder::onErrorReceived(Control& control, const Vantrell::Foundation::String& text)
{
    add(makeNote("error", control.playbackState(), control.playbackPosition().first, text.str()));
}

void Recorder::onPlaybackStateChanged(PlaybackControl& control)
{
    addFrom(control, makeNote("state", control.playbackState(), control.playbackPosition().first));
}

void Recorder::onPlaybackPositionChanged(PlaybackControl& control)
{
    addFrom(control, makeNote("position", control.playbackState(), control.playbackPosition().first));
}

void Recorder::onItemPlayedToEnd(PlaybackControl& control)
{
    addFrom(control, makeNote("end", control.playbackState(), control.playbackPosition().first));
}

void Recorder::onErrorReceived(PlaybackControl& control, const PlaybackControl::Error& error)
{
    addFrom(control, makeNote("error", control.playbackState(), control.playbackPosition().first, error.message.str()));
}

void Recorder::onInvalidPassword(PlaybackControl& control)
{
    addFrom(control, makeNote("password", control.playbackState(), control.playbackPosition().first));
}

void Recorder::addFrom(const PlaybackControl& control, Note note)
{
    // Kept as an address to compare with. A note can outlive its control, so the pointer must not
    // be followed.
    note.control = &control;
    // Has to be asked inside the callback: later, on the test's thread, the answer would be about
    // the wrong thread.
    note.onMainThread = MainLoop::get().isMainThread();
    add(note);
}

void Recorder::add(const Note& note)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _notes.push_back(note);
    _changed.notify_all();
}

// Hands out a copy, so a test can walk the notes while further callbacks append to the original.
std::vector<Note> Recorder::notes(size_t from) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Keeps the iterator below inside the vector. With 3 notes, from 1 gives the last two, and
    // from 3 or more gives none.
    if (from >= _notes.size())
        return std::vector<Note>();
    return std::vector<Note>(_notes.begin() + static_cast<std::ptrdiff_t>(from), _notes.end());
}

size_t Recorder::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _notes.size();
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Note>&)>& done, int timeoutMs, size_t from)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is tested before the first wait, so notes that are already there count, and at
    // timeout its last result is returned. It runs with _mutex held: done must work on the vector
    // it is given and not call back into the recorder, which would lock the same mutex again.
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const std::vector<Note> since(from < _notes.size() ? _notes.begin() + static_cast<std::ptrdiff_t>(from)
                                                           : _notes.end(),
                                      _notes.end());
        return done(since);
    });
}

std::vector<int> Recorder::stateSequence(size_t from) const
{
    std::vector<int> states;
    // notes() takes the lock itself, so none is held here. States 1, 1, 3, 1 become 1, 3, 1; notes
    // of other kinds are passed over and do not split a run.
    for (const Note& note : notes(from))
        if (note.kind == "state" && (states.empty() || states.back() != note.state))
            states.push_back(note.state);
    return states;
}

// --- Device

TestDevice::TestDevice(int port, const std::string& model, const std::string& host, DeviceType type)
    : Device(new Vantrell::Halvern::Networking::Bonjour::BonjourBrowseItem(
          "Test Receiver", type == AIRPLAY ? "_airplay._tcp." : "_googlecast._tcp.", "local.", 0))
    , _model(model)
    , _host(host)
    , _port(port)
    , _type(type)
{
}

// --- Fixture

const char* const CastControlTest::OWN_APP = "0F5096E8";
// Static because the suite hooks are static. Suites derived from this fixture run one after
// another, and each replaces the directory in SetUpTestSuite.
std::unique_ptr<TempDir> CastControlTest::certificates;

void CastControlTest::SetUpTestSuite()
{
    certificates.reset(new TempDir);
    // The name "receiver" must match the receiver.pem and receiver.key that startFake looks for.
    ASSERT_TRUE(FakeCastReceiver::makeCertificate(certificates->path(), "receiver"));
}

void CastControlTest::TearDownTestSuite()
{
    certificates.reset();
}

void CastControlTest::SetUp()
{
    fake = startFake();
    ASSERT_NE(fake->port(), 0) << "the fake receiver did not start";
}

void CastControlTest::TearDown()
{
    // The recorder is a member of the fixture, so it has to be unregistered before the fixture is
    // destroyed. Either pointer may be null: a test makes the control it needs and may already
    // have released it.
    ui([this]() {
        if (playback)
            playback->removeDelegate(&recorder);
        if (control)
            control->removeDelegate(&recorder);
        // The last references go here, on the loop's thread, as they would in the program.
        playback = nullptr;
        control = nullptr;
    });
    fake.reset();
}

std::unique_ptr<FakeCastReceiver> CastControlTest::startFake()
{
    FakeCastReceiver::Options options;
    options.certificate = certificates->path() + "/receiver.pem";
    options.key = certificates->path() + "/receiver.key";
    return std::unique_ptr<FakeCastReceiver>(new FakeCastReceiver(options));
}

void CastControlTest::makeControl(const std::string& appId, const std::string& model)
{
    // The id lives in a process-wide instance and outlasts the test, so it is set again for each
    // control, before that control connects.
    Vantrell::Halvern::Core::InfoUtil::instance().setCastApplicationId(appId);
    const int port = fake->port();
    // Locals are captured by reference, which relies on ui returning after the work has run.
    ui([&]() {
        control = new Control;
        // Added before connecting, so that a notification raised while connecting is heard too.
        control->addDelegate(&recorder);
        control->connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), model);
    });
}

void CastControlTest::makePlayback(const std::string& appId, const std::string& model)
{
    Vantrell::Halvern::Core::InfoUtil::instance().setCastApplicationId(appId);
    Vantrell::Pelloro::Device::Ptr device(new TestDevice(fake->port(), model));
    ui([&]() {
        playback = new PlaybackControlGoogleCast;
        playback->addDelegate(&recorder);
        // The password means nothing to a Cast receiver.
        playback->connect(device, "any password");
    });
}

void CastControlTest::setFake(const Json::Value& rules)
{
    Json::Value command = rules;
    command["cmd"] = "set";
    // A failed ASSERT marks the test as failed but returns from this function alone; the test body
    // carries on.
    ASSERT_TRUE(fake->commandAndWait(command));
}

void CastControlTest::sendFromReceiver(const std::string& nameSpace, const Json::Value& payload)
{
    Json::Value command(Json::objectValue);
    command["cmd"] = "send";
    command["namespace"] = nameSpace;
    command["payload"] = payload;
    ASSERT_TRUE(fake->commandAndWait(command));
}

void CastControlTest::syncFake() const
{
    // The fake reports a frame before it answers it, but on another pipe than the answer: a
    // command's acknowledgement, which comes after every report before it, closes the gap.
    Json::Value command(Json::objectValue);
    // A "set" without rules, sent for its acknowledgement.
    command["cmd"] = "set";
    EXPECT_TRUE(fake->commandAndWait(command));
}

std::vector<Json::Value> CastControlTest::frames() const
{
    syncFake();
    std::vector<Json::Value> result;
    // Heartbeats come at times of their own and would shift the indices and counts that tests
    // check.
    for (const Json::Value& frame : fake->frames())
        if (frame["namespace"] != Connection::NAMESPACE_HEARTBEAT &&
            frame["namespace"] != Connection::NAMESPACE_DEVICE_AUTH)
            result.push_back(frame);
    return result;
}

std::vector<Json::Value> CastControlTest::frames(const std::string& nameSpace, const std::string& type) const
{
    syncFake();
    std::vector<Json::Value> result;
    for (const Json::Value& frame : fake->frames(nameSpace))
        if (typeOf(frame) == type)
            result.push_back(frame);
    return result;
}

// Gives up with a null value as soon as one wait times out. The timeout applies to each frame, so
// a count of 3 at 10000 ms can take up to 30 s.
Json::Value CastControlTest::waitForFrames(const std::string& nameSpace, const std::string& type, size_t count,
                                           int timeoutMs) const
{
    size_t seen = 0;
    size_t from = 0;
    Json::Value frame;
    while (seen < count)
    {
        size_t found = 0;
        frame = fake->waitFor(FakeCastReceiver::frameOfType(nameSpace, type), timeoutMs, from, &found);
        if (frame.isNull())
            return frame;
        ++seen;
        // Searching on from just past the match keeps one frame from being counted twice.
        from = found + 1;
    }
    return frame;
}

Control::MediaDescription CastControlTest::media(double duration, bool subtitles)
{
    Control::MediaDescription description;
    description.title = "Holiday";
    description.playlistURL = "http://192.0.2.1:46634/live-transcoding/playlist/7/master.m3u8";
    description.progressiveURL = "http://192.0.2.1:46634/live-transcoding/progressive/7/${TIME}/stream.mkv";
    if (subtitles)
        description.subtitleURL = "http://192.0.2.1:46634/live-transcoding/progressive/7/${TIME}/subtitles.vtt";
    description.duration = duration;
    return description;
}

PlaybackControl::MediaDescription CastControlTest::playbackMedia(double duration)
{
    // Taken from media(), with its default of subtitles on, so both kinds of control are tested
    // with the same URLs.
    const Control::MediaDescription source = media(duration);
    PlaybackControl::MediaDescription description;
    description.title = source.title;
    description.url = source.playlistURL;
    description.progressiveUrl = source.progressiveURL;
    description.progressiveSubtitleUrl = source.subtitleURL;
    description.duration = duration;
    return description;
}

bool CastControlTest::settled(const Vantrell::Foundation::Future<void>& future)
{
    // A cancelled future counts as settled too, so callers check failed() or cancelled()
    // afterwards.
    return future.tryWait(10000);
}

// --- Frames

Json::Value payloadOf(const Json::Value& frame)
{
    Json::Value payload;
    Json::Reader reader;
    if (!reader.parse(frame["payload_utf8"].asString(), payload))
        return Json::Value();
    return payload;
}

std::string typeOf(const Json::Value& frame)
{
    const Json::Value payload = payloadOf(frame);
    // The payload may be valid JSON without being an object; indexing an array by name would be an
    // error in JsonCpp.
    return payload.isObject() ? payload["type"].asString() : std::string();
}

// Scans the text by hand because Json::Value keeps members sorted by name and so loses the order
// written. For {"a":{"b":1},"c":[2]} the result is a, a.b, c.
std::vector<std::string> keyOrder(const std::string& text)
{
    std::vector<std::string> keys;
    std::vector<std::string> path; // the names of the open containers
    std::string lastKey;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '"')
        {
            std::string name;
            for (++i; i < text.size() && text[i] != '"'; ++i)
            {
                // Copies the backslash and lets the line below copy the character after it, so an
                // escaped quote does not end the string. Escapes are kept as written, not decoded.
                if (text[i] == '\\' && i + 1 < text.size())
                    name += text[i++];
                name += text[i];
            }
            // i now stands on the closing quote. A colon as the next non-blank character makes the
            // string a key; otherwise it was a value and is dropped.
            size_t next = i + 1;
            while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])))
                ++next;
            if (next < text.size() && text[next] == ':')
            {
                std::string full;
                // The root and containers directly inside an array have empty names and are left
                // out: {"a":[{"b":1}]} gives a, a.b.
                for (const std::string& outer : path)
                    if (!outer.empty())
                        full += outer + ".";
                keys.push_back(full + name);
                lastKey = name;
            }
        }
        else if (c == '{' || c == '[')
        {
            path.push_back(lastKey);
            lastKey.clear();
        }
        else if (c == '}' || c == ']')
        {
            if (!path.empty())
                path.pop_back();
            // Without this, the second object of {"a":[{"b":1},{"b":2}]} would take the name b
            // from the first, and its key would come out as a.b.b.
            lastKey.clear();
        }
    }
    return keys;
}

} // namespace PelloroTest
