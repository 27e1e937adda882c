// The play queue playing on a receiver, inside the private network namespaces of
// tests/support/mdns-netns.sh: the engine runs in this process (its server on 10.77.0.1:46634),
// the fake AirPlay receiver listens on the peer (10.77.0.2:7000) and is announced there as
// "Den". With --player the fake reads the stream it is told to play with ffprobe and ffmpeg, as a
// receiver would. The queue lives on a main loop thread of its own.
#include "Common/Browser.h"
#include "Common/Device.h"
#include "Common/LastPositionManager.h"
#include "Common/MainLoop.h"
#include "Common/PelloroBase/PelloroBase.h"
#include "Common/PelloroBase/PelloroServer.h"
#include "Common/PlayQueue.h"
#include "Common/PlaybackSettings.h"

#include "Server/Core/PathManager.h"
#include "Server/Core/SleepPreventerImpl.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "fakes/FakeCastReceiver.h"
#include "fakes/airplay/FakeAirPlayReceiver.h"
#include "support/Command.h"
#include "support/EngineResources.h"
#include "support/MdnsNetns.h"
#include "support/MediaFixtures.h"
#include "support/MockLogind.h"
#include "support/TempDir.h"
#include "support/ThreadMainLoop.h"
#include "support/TreePaths.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Networking::Bonjour::BonjourBrowseItem;
using namespace Vantrell::Pelloro;
namespace Netns = PelloroTest::MdnsNetns;
using PelloroTest::FakeAirPlayReceiver;
using PelloroTest::FakeCastReceiver;
using PelloroTest::scrubAnswer;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

const char* const DEVICE_ID = "AA:BB:CC:00:00:46";
const int RECEIVER_PORT = 7000;
const int CAST_PORT = 8009;
const char* const NS_RECEIVER = "urn:x-cast:com.google.cast.receiver";
const char* const NS_MEDIA = "urn:x-cast:com.google.cast.media";

int programArgc = 1;
char programName[] = "playqueue-netns";
char* programArgvStorage[] = {programName, nullptr};
char** programArgv = programArgvStorage;

PelloroTest::ThreadMainLoop* mainLoop = nullptr;

// The engine, started once for the program with folders of its own.
class Engine : public ::testing::Environment
{
public:
    void SetUp() override
    {
        PelloroTest::useEngineResources(PelloroTest::treePath("PELLORO_RESOURCES_DIR"));
        // Receiver passwords go to the file store beside the engine's data.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        mainLoop = new PelloroTest::ThreadMainLoop;
        MainLoop::set(mainLoop);
        base.reset(new PelloroBase(programArgc, programArgv));
        PelloroBase* engine = base.get();
        result.reset(new Vantrell::Foundation::Future<int>(
            Vantrell::Foundation::AsyncExecutor::defaultExecutor().run([engine] { return engine->start(); })));
        ASSERT_TRUE(base->waitForStart(120000)) << "the engine did not start";
    }

    void TearDown() override
    {
        base->stop();
        result->wait(60000);
        base.reset();
        MainLoop::set(nullptr);
        mainLoop = nullptr;
    }

    std::unique_ptr<PelloroBase> base;
    std::unique_ptr<Vantrell::Foundation::Future<int>> result;
};

[[maybe_unused]] ::testing::Environment* const engine = ::testing::AddGlobalTestEnvironment(new Engine);

// H.264 and AAC in MP4, small pictures; seconds long.
std::string movie(int seconds, const std::string& size = "160x120")
{
    const std::string name = "movie-" + std::to_string(seconds) + "-" + size + ".mp4";
    return PelloroTest::mediaFixture(name, "-f lavfi -i testsrc=size=" + size + ":rate=25:duration=" +
                                               std::to_string(seconds) + " -f lavfi -i sine=duration=" +
                                               std::to_string(seconds) +
                                               " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac");
}

// What the queue tells, kept on the loop thread.
class Recorder : public PlayQueue::Delegate
{
public:
    void onMediaInfoChanged(PlayQueue::Ptr, PlayQueueItem::Ptr) override { ++analysed; }
    void onCurrentItemChanged(PlayQueue::Ptr) override { ++currentItemChanges; }
    void onPlaybackInfoChanged(PlayQueue::Ptr) override { ++playbackInfoChanges; }
    void onInvalidPassword(PlayQueue::Ptr, bool persistent) override { invalidPasswords.push_back(persistent); }
    void onError(PlayQueue::Ptr, const PlaybackControl::Error& error) override { errors.push_back(error.message.str()); }
    void onNoDeviceSelected(PlayQueue::Ptr queue) override
    {
        ++noDeviceSelected;
        // As the main window does: the user picks a receiver from the menu.
        if (chooseOnPrompt)
            queue->selectDevice(chooseOnPrompt);
    }
    void onLoadingChanged(PlayQueue::Ptr) override {}

    Device::Ptr chooseOnPrompt;
    int analysed = 0;
    int currentItemChanges = 0;
    int playbackInfoChanges = 0;
    std::vector<bool> invalidPasswords;
    std::vector<std::string> errors;
    int noDeviceSelected = 0;
};

std::string httpStatus(const std::string& url)
{
    return runCommand("curl -s -o /dev/null -m 5 -w '%{http_code}' " + shellQuote(url)).output;
}

// Polls until the URL answers with (or, with expected false, stops answering with) status.
bool waitForStatus(const std::string& url, const std::string& status, bool expected, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do
    {
        if ((httpStatus(url) == status) == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::string bodyOf(const Json::Value& request)
{
    return request["body"].asString();
}

std::string contentLocation(const Json::Value& request)
{
    std::smatch match;
    const std::string body = bodyOf(request);
    static const std::regex location("Content-Location: ([^\r\n]*)");
    return std::regex_search(body, match, location) ? match[1].str() : std::string();
}

double startPosition(const Json::Value& request)
{
    std::smatch match;
    const std::string body = bodyOf(request);
    static const std::regex start("Start-Position: ([^\r\n]*)");
    return std::regex_search(body, match, start) ? std::stod(match[1].str()) : -1;
}

// One receiver "Den" announced on the peer, a queue with a recorder, and the receiver as the
// browser finds it.
class PlayQueuePlayback : public ::testing::Test
{
protected:
    // No receiver remembered from the test before.
    void SetUp() override
    {
        std::remove(Vantrell::Halvern::PathManager::instance()
                        .getPath(Vantrell::Halvern::PathManager::ApplicationSupportPath, PlayQueue::PREFERENCES_FILE,
                                 false)
                        .c_str());
    }

    void TearDown() override
    {
        if (queue)
            mainLoop->call([this] {
                queue->stop();
                queue->removeDelegate(&recorder);
                queue->removeDelegate(&second);
                queue->disconnect();
                queue = nullptr;
                recorder.chooseOnPrompt = nullptr;
            });
        if (published > 0)
            Netns::unpublish(published);
        fake.reset();
        cast.reset();
    }

    void startReceiver(const std::vector<std::string>& options, const std::vector<std::string>& txt = {})
    {
        const char* harness = std::getenv("PELLORO_MDNS_NETNS");
        ASSERT_TRUE(harness);
        fake.reset(new FakeAirPlayReceiver(Netns::peerAddress(), RECEIVER_PORT, {harness, "peer"}, options));
        ASSERT_TRUE(fake->ok());
        std::vector<std::string> record{std::string("deviceid=") + DEVICE_ID, "model=AppleTV3,2"};
        record.insert(record.end(), txt.begin(), txt.end());
        published = Netns::publish("Den", "_airplay._tcp", RECEIVER_PORT, record);
        ASSERT_GT(published, 0);
    }

    // A Cast receiver on the peer that reads what it is told to load (with player), announced as
    // name with model.
    void startCastReceiver(const std::string& name, const std::string& model, bool player = true,
                           double playerSeconds = 10)
    {
        const char* harness = std::getenv("PELLORO_MDNS_NETNS");
        ASSERT_TRUE(harness);
        FakeCastReceiver::Options options;
        options.folder = castFolder.path();
        options.host = Netns::peerAddress();
        options.port = CAST_PORT;
        options.player = player;
        options.playerSeconds = playerSeconds;
        options.launcher = {harness, "peer"};
        cast.reset(new FakeCastReceiver(options));
        ASSERT_EQ(cast->port(), CAST_PORT);
        published = Netns::publish(name, "_googlecast._tcp", CAST_PORT,
                                   {"id=0123456789abcdef0123456789abcdef", "md=" + model, "fn=" + name});
        ASSERT_GT(published, 0);
    }

    // Finds a receiver with a plain browse, as the devices menu does.
    Device::Ptr browseFor(const std::string& name, Device::DeviceType type)
    {
        std::shared_ptr<Device::Ptr> found = std::make_shared<Device::Ptr>();
        mainLoop->call([found, name, type] {
            Browser::instance().browse(
                [found, name, type](Device::Ptr device) {
                    if (device->displayName() == name && device->deviceType() == type)
                        *found = device;
                },
                [] {}, [](const String&) {});
        });
        mainLoop->waitUntil([found] { return static_cast<bool>(*found); }, 12000);
        return *found;
    }

    Device::Ptr browseForDen() { return browseFor("Den", Device::AIRPLAY); }

    void makeQueue()
    {
        mainLoop->call([this] {
            queue = new PlayQueue(PelloroServer::instance());
            queue->addDelegate(&recorder);
        });
    }

    PlayQueueItem::Ptr addItem(const std::string& path)
    {
        PlayQueueItem::Ptr item = mainLoop->call([this, path] {
            PlayQueueItem::Ptr made = queue->newItem(path);
            queue->insertItem(made, queue->itemCount());
            return made;
        });
        EXPECT_TRUE(mainLoop->waitUntil([item] { return item->mediaInfo() || item->analysisFailed(); }, 60000));
        return item;
    }

    // A queue playing path on "Den", chosen when the queue asks for a receiver. Returns the
    // "/play" request.
    Json::Value playOnDen(const std::string& path, PlayQueueItem::Ptr* played = nullptr)
    {
        const Device::Ptr den = browseForDen();
        EXPECT_TRUE(den) << "Den was not found";
        makeQueue();
        const PlayQueueItem::Ptr item = addItem(path);
        mainLoop->call([&] {
            recorder.chooseOnPrompt = den;
            queue->setCurrentItem(item, false);
            EXPECT_EQ(recorder.noDeviceSelected, 1);
            EXPECT_EQ(queue->device(), den);
        });
        if (played)
            *played = item;
        return waitForPlay(1);
    }

    Json::Value waitForPlay(size_t count)
    {
        const FakeAirPlayReceiver::Match play = FakeAirPlayReceiver::request("POST", "/play");
        EXPECT_TRUE(fake->waitFor(play, count, 60000)) << "no /play";
        const std::vector<Json::Value> plays = fake->reports(play);
        return plays.size() >= count ? plays[count - 1] : Json::Value();
    }

    bool waitForSource(bool present, int timeoutMs = 20000)
    {
        return mainLoop->waitUntil([this, present] { return static_cast<bool>(queue->playbackSource()) == present; },
                                   timeoutMs);
    }

    // On the loop thread: the errors but the firewall warning, which a loaded machine may give
    // before the receiver's first request.
    std::vector<std::string> otherErrors()
    {
        std::vector<std::string> other;
        for (const std::string& error : recorder.errors)
            if (error.find("software firewall") == std::string::npos)
                other.push_back(error);
        return other;
    }

    std::vector<std::string> errors()
    {
        return mainLoop->call([this] { return recorder.errors; });
    }

    std::string storedPosition(const PlayQueueItem::Ptr& item)
    {
        const std::string database = Vantrell::Halvern::PathManager::instance()
                                         .getPath(Vantrell::Halvern::PathManager::ApplicationSupportPath,
                                                  "Data/LastPositionManager.db", false)
                                         .str();
        const std::string id = mainLoop->call([item] { return item->itemIdentifier().str(); });
        return runCommand("sqlite3 " + shellQuote(database) + " \"SELECT position FROM last_position WHERE "
                                                               "item_id = '" +
                          id + "'\"")
            .output;
    }

    Json::Value playingEvent(double position, double duration)
    {
        Json::Value event;
        event["cmd"] = "event";
        event["plist"]["category"] = "video";
        event["plist"]["state"] = "playing";
        event["plist"]["params"]["duration"] = duration;
        event["plist"]["params"]["position"] = position;
        return event;
    }

    std::unique_ptr<FakeAirPlayReceiver> fake;
    PelloroTest::TempDir castFolder;
    std::unique_ptr<FakeCastReceiver> cast;
    int published = 0;
    PlayQueue::Ptr queue;
    Recorder recorder;
    Recorder second;
};

} // namespace

TEST_F(PlayQueuePlayback, MainRoadPlaysTheLiveSessionOnTheChosenReceiver)
{
    startReceiver({"--player"});
    const Json::Value play = playOnDen(movie(60));
    const std::string url = contentLocation(play);
    static const std::regex form("http://10\\.77\\.0\\.1:46634/live-transcoding/playlist/([^/]+)/master\\.m3u8");
    std::smatch session;
    ASSERT_TRUE(std::regex_match(url, session, form)) << url;
    EXPECT_EQ(startPosition(play), 0);

    ASSERT_TRUE(fake->waitFor([](const Json::Value& r) { return r["event"] == "player"; }, 1, 180000));
    const Json::Value player = fake->reports([](const Json::Value& r) { return r["event"] == "player"; })[0];
    EXPECT_EQ(player["url"].asString(), url);
    EXPECT_EQ(player["ffprobe_exit"].asInt(), 0) << player["ffprobe_stderr"].asString();
    std::vector<std::string> codecs;
    for (const Json::Value& stream : player["ffprobe"]["streams"])
        codecs.push_back(stream["codec_name"].asString());
    EXPECT_NE(std::find(codecs.begin(), codecs.end(), "h264"), codecs.end());
    EXPECT_NE(std::find(codecs.begin(), codecs.end(), "aac"), codecs.end());
    EXPECT_NEAR(std::stod(player["ffprobe"]["format"].get("duration", "0").asString()), 60, 1.5);
    EXPECT_EQ(player["ffmpeg_exit"].asInt(), 0);
    EXPECT_EQ(player["ffmpeg_stderr"].asString(), "");

    // The receiver fetched data: the session check 10 s after the start finds it active.
    EXPECT_TRUE(waitForSource(true));
    mainLoop->waitUntil([] { return false; }, 12000);
    EXPECT_EQ(mainLoop->call([this] { return otherErrors(); }), std::vector<std::string>());
    mainLoop->call([this] { EXPECT_EQ(queue->control()->isConnected(), true); });
}

TEST_F(PlayQueuePlayback, AudioOnlyFilePlays)
{
    startReceiver({"--player"});
    const Json::Value play = playOnDen(PelloroTest::aacMka());
    ASSERT_TRUE(fake->waitFor([](const Json::Value& r) { return r["event"] == "player"; }, 1, 180000));
    const Json::Value player = fake->reports([](const Json::Value& r) { return r["event"] == "player"; })[0];
    EXPECT_EQ(player["url"].asString(), contentLocation(play));
    EXPECT_EQ(player["ffprobe_exit"].asInt(), 0) << player["ffprobe_stderr"].asString();
    std::vector<std::string> codecs;
    for (const Json::Value& stream : player["ffprobe"]["streams"])
        codecs.push_back(stream["codec_name"].asString());
    EXPECT_EQ(codecs, std::vector<std::string>{"aac"});
    EXPECT_EQ(player["ffmpeg_exit"].asInt(), 0);
    EXPECT_EQ(player["ffmpeg_stderr"].asString(), "");
}

// The payload of a Cast frame the fake reported.
Json::Value castPayload(const Json::Value& frame)
{
    Json::Value payload;
    Json::Reader().parse(frame["payload_utf8"].asString(), payload);
    return payload;
}

TEST_F(PlayQueuePlayback, CastReceiversGetTheLivePlaylistOrAMatroskaStream)
{
    struct Case
    {
        std::string name;
        std::string model;
        std::string file;
        std::string urlForm;
        std::string formatName;
        std::vector<std::string> codecs;
    };
    const Case cases[] = {
        {"Kitchen", "Fake Cast", movie(60),
         "http://10\\.77\\.0\\.1:46634/live-transcoding/playlist/[^/]+/master\\.m3u8", "hls", {"aac", "h264"}},
        {"Lounge", "Chromecast", movie(60), "http://10\\.77\\.0\\.1:46634/.+", "matroska,webm", {"aac", "h264"}},
        {"Attic", "Fake Cast", PelloroTest::aacMka(), "http://10\\.77\\.0\\.1:46634/.+\\.m3u8", "hls", {"aac"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name + ", model " + c.model);
        startCastReceiver(c.name, c.model);
        const Device::Ptr receiver = browseFor(c.name, Device::GOOGLE_CAST);
        ASSERT_TRUE(receiver) << c.name << " was not found";
        makeQueue();
        const PlayQueueItem::Ptr item = addItem(c.file);
        mainLoop->call([&] {
            recorder.chooseOnPrompt = receiver;
            queue->setCurrentItem(item, false);
        });

        const Json::Value launch = cast->waitFor(FakeCastReceiver::frameOfType(NS_RECEIVER, "LAUNCH"), 60000);
        ASSERT_FALSE(launch.isNull()) << "no LAUNCH";
        EXPECT_EQ(castPayload(launch)["appId"].asString(), "CC1AD845");
        const Json::Value load = cast->waitFor(FakeCastReceiver::frameOfType(NS_MEDIA, "LOAD"), 60000);
        ASSERT_FALSE(load.isNull()) << "no LOAD";
        const std::string contentId = castPayload(load)["media"]["contentId"].asString();
        EXPECT_TRUE(std::regex_match(contentId, std::regex(c.urlForm))) << contentId;

        const Json::Value player = cast->waitFor(FakeCastReceiver::event("player"), 180000);
        ASSERT_FALSE(player.isNull()) << "the receiver did not read " << contentId;
        EXPECT_EQ(player["url"].asString(), contentId);
        EXPECT_EQ(player["ffprobe_exit"].asInt(), 0) << player["ffprobe_stderr"].asString();
        EXPECT_EQ(player["ffprobe"]["format"]["format_name"].asString(), c.formatName);
        std::vector<std::string> codecs;
        for (const Json::Value& stream : player["ffprobe"]["streams"])
            codecs.push_back(stream["codec_name"].asString());
        std::sort(codecs.begin(), codecs.end());
        EXPECT_EQ(codecs, c.codecs);
        EXPECT_EQ(player["ffmpeg_exit"].asInt(), 0) << player["ffmpeg_stderr"].asString();

        // Another sender joining the receiver sees what the queue loaded, playing.
        const PelloroTest::CommandResult status = runCommand(
            "/usr/bin/python3 " + shellQuote(PelloroTest::sourcePath("tests/fakes/pychromecast_client.py")) +
            " --status --host " + Netns::peerAddress() + " " + std::to_string(CAST_PORT) + " 2>&1");
        EXPECT_EQ(status.exitCode, 0) << status.output;
        EXPECT_NE(status.output.find("PLAYING " + contentId), std::string::npos) << status.output;
        EXPECT_EQ(mainLoop->call([this] { return otherErrors(); }), std::vector<std::string>());

        TearDown();
        published = 0;
    }
}

// Phone videos on the receivers, in a ctest run of their own (PlayQueueRotation.*).
class PlayQueueRotation : public PlayQueuePlayback
{
protected:
    // An address the engine's playlists name, as a URL on its server.
    static std::string onServer(const std::string& address)
    {
        return address.rfind("http", 0) == 0 ? address : "http://10.77.0.1:46634" + address;
    }

    // The first line of a playlist that names another resource.
    static std::string firstUri(const std::string& url)
    {
        const std::string text = runCommand("curl -s --compressed -m 60 " + shellQuote(url)).output;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty() && line[0] != '#')
                return onServer(line);
        ADD_FAILURE() << url << " names nothing:\n" << text;
        return std::string();
    }

    // What the receiver reads, kept in file: the first segment of the first variant of an HLS
    // master playlist, or the whole of a progressive stream.
    void fetchWhatTheReceiverReads(const std::string& url, const std::string& file)
    {
        std::string source = url;
        if (url.find(".m3u8") != std::string::npos)
            source = firstUri(firstUri(url));
        const PelloroTest::CommandResult fetched =
            runCommand("curl -s -f -m 120 -o " + shellQuote(file) + " " + shellQuote(source));
        EXPECT_EQ(fetched.exitCode, 0) << source;
    }

    // The H.264 profile, width and height ffprobe reads from file.
    static std::string probe(const std::string& file)
    {
        return runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height -of "
                          "csv=p=0 " +
                          shellQuote(file) + " | grep . | head -1")
            .output;
    }

    // What a play of the table below started: the URL the receiver was given, and the video
    // profile the queue asked for.
    struct Started
    {
        std::string url;
        std::string profile;
    };

    // The largest picture of the upright size that the profile's bound holds: its height kept
    // to the bound, its width rounded up to an even number, as the encoder wants it.
    static void fitUpright(const std::string& profile, int& width, int& height)
    {
        const int boundWidth = profile == "variable-720p" ? 1280 : 1920;
        const int boundHeight = profile == "variable-720p" ? 720 : 1080;
        if (width <= boundWidth && height <= boundHeight)
            return;
        const double scale = std::min(double(boundWidth) / width, double(boundHeight) / height);
        width = int(std::ceil(width * scale));
        height = int(std::ceil(height * scale));
        width += width % 2;
        height += height % 2;
    }

    // Plays each file of the table with play(); the receiver must show the picture upright: at
    // the upright size within the profile's bound, and (PSNR of at least 30 dB) as ffmpeg shows
    // the file, turning it as its display matrix says. An upright file passes through as before.
    void expectUprightPictures(const std::function<Started(const std::string& path)>& play)
    {
        for (const char* name : {"upright", "rotate-270", "rotate-180", "rotate-90", "flip-rotate-270"})
        {
            const PelloroTest::TurnedForm& form = PelloroTest::turnedForm(name);
            SCOPED_TRACE(std::string(name) +
                         (form.ffmpegRotate ? ", ffmpeg's rotate=" + std::to_string(form.ffmpegRotate) : ""));
            const std::string path = PelloroTest::turnedMov(form, "1280x720", 4);
            const Started started = play(path);
            ASSERT_FALSE(started.url.empty());
            const std::string file = castFolder.file(std::string("received-") + name);
            fetchWhatTheReceiverReads(started.url, file);

            const bool upright = form.rotation == 0 && !form.mirrored;
            EXPECT_EQ(started.profile == "passthrough", upright) << started.profile;
            const bool quarter = form.rotation % 180 != 0;
            int width = quarter ? 720 : 1280;
            int height = quarter ? 1280 : 720;
            if (!upright)
                fitUpright(started.profile, width, height);
            // Passed through, the source's own profile; transcoded, what the encoder writes.
            EXPECT_EQ(probe(file), std::string(upright ? "Constrained Baseline" : "High") + "," +
                                       std::to_string(width) + "," + std::to_string(height) + "\n");
            const std::string ours = castFolder.file("ours.png");
            const std::string reference = castFolder.file("reference.png");
            ASSERT_EQ(runCommand("ffmpeg -nostdin -v error -y -i " + shellQuote(file) + " -ss 1 -frames:v 1 " +
                                 shellQuote(ours))
                          .exitCode,
                      0);
            ASSERT_TRUE(PelloroTest::turnedReferenceFrame(form, path, 1, width, height, reference));
            const double psnr = PelloroTest::framePsnr(ours, reference);
            std::printf("%s, %s: %dx%d, PSNR %.1f dB\n", name, started.profile.c_str(), width, height, psnr);
            EXPECT_GE(psnr, 30.0);
            EXPECT_EQ(mainLoop->call([this] { return otherErrors(); }), std::vector<std::string>());

            // The next file starts as the first: no receiver remembered, nothing told yet.
            TearDown();
            published = 0;
            recorder = Recorder();
            SetUp();
        }
    }

    // The video profile the queue asks for the item on its receiver.
    std::string videoProfile(const PlayQueueItem::Ptr& item)
    {
        return mainLoop->call(
            [this, item] { return PlaybackSettings::instance().videoProfile(item, queue->device()).str(); });
    }
};

TEST_F(PlayQueueRotation, AirPlayReceiverShowsPhoneVideosUpright)
{
    expectUprightPictures([this](const std::string& path) {
        startReceiver({});
        PlayQueueItem::Ptr item;
        Started started;
        started.url = contentLocation(playOnDen(path, &item));
        started.profile = videoProfile(item);
        return started;
    });
}

TEST_F(PlayQueueRotation, ChromecastShowsPhoneVideosUpright)
{
    expectUprightPictures([this](const std::string& path) {
        Started started;
        startCastReceiver("Lounge", "Chromecast", false);
        const Device::Ptr receiver = browseFor("Lounge", Device::GOOGLE_CAST);
        EXPECT_TRUE(receiver) << "Lounge was not found";
        if (!receiver)
            return started;
        makeQueue();
        const PlayQueueItem::Ptr item = addItem(path);
        mainLoop->call([&] {
            recorder.chooseOnPrompt = receiver;
            queue->setCurrentItem(item, false);
        });
        const Json::Value load = cast->waitFor(FakeCastReceiver::frameOfType(NS_MEDIA, "LOAD"), 60000);
        EXPECT_FALSE(load.isNull()) << "no LOAD";
        started.url = castPayload(load)["media"]["contentId"].asString();
        EXPECT_EQ(castPayload(load)["media"]["contentType"].asString(), "video/x-matroska") << started.url;
        started.profile = videoProfile(item);
        return started;
    });
}

TEST_F(PlayQueuePlayback, UnresolvableCastReceiverIsReportedWithoutTheAppleTVHint)
{
    // Never announced: the look-up for the connection finds nothing.
    BonjourBrowseItem::Ptr browseItem(new BonjourBrowseItem("Kitchen", "_googlecast._tcp.", "local.", 2));
    const Device::Ptr kitchen = Device::deviceForBrowseItem(browseItem);
    ASSERT_TRUE(kitchen);
    makeQueue();
    const PlayQueueItem::Ptr item = addItem(movie(60));
    mainLoop->call([&] {
        queue->selectDevice(kitchen);
        queue->setCurrentItem(item, false);
    });
    ASSERT_TRUE(mainLoop->waitUntil([this] { return !recorder.errors.empty(); }, 30000));
    mainLoop->call([&] {
        EXPECT_EQ(recorder.errors[0], "Could not resolve IP address for Kitchen.");
        EXPECT_FALSE(queue->playbackSource());
    });
}

TEST_F(PlayQueuePlayback, ResumePositionsAreStoredAndSentAsStartPositions)
{
    startReceiver({});
    PlayQueueItem::Ptr item;
    playOnDen(movie(100), &item);
    ASSERT_TRUE(waitForSource(true));
    ASSERT_TRUE(fake->waitFor(FakeAirPlayReceiver::request("POST", "/reverse")));

    // The receiver plays and then answers the control's polls with 70 s of 100: stored.
    ASSERT_TRUE(fake->command(playingEvent(1, 100)));
    ASSERT_TRUE(fake->command(scrubAnswer(70, 100)));
    ASSERT_TRUE(mainLoop->waitUntil([&] { return storedPosition(item) == "70.0\n"; }, 10000)) << storedPosition(item);

    struct Case
    {
        double stored;
        bool fromBeginning;
        double expected;
    };
    const Case cases[] = {{70, false, 0.7}, {70.5, false, 0}, {70, true, 0}};
    size_t plays = 1;
    for (const Case& c : cases)
    {
        LastPositionManager::instance()->setLastPositionForItem(
            mainLoop->call([&] { return item->itemIdentifier(); }), c.stored);
        mainLoop->call([&] { queue->setCurrentItem(item, c.fromBeginning); });
        EXPECT_NEAR(startPosition(waitForPlay(++plays)), c.expected, 1e-6)
            << "stored " << c.stored << (c.fromBeginning ? ", from the beginning" : "");
    }
    ASSERT_TRUE(waitForSource(true));

    // A duration not known yet stores nothing.
    Json::Value clear;
    clear["cmd"] = "clear_rules";
    ASSERT_TRUE(fake->command(clear));
    ASSERT_TRUE(fake->command(scrubAnswer(50, 0)));
    // Seeking scrubs once the receiver has told the duration of what it plays now.
    ASSERT_TRUE(fake->command(playingEvent(2, 100)));
    mainLoop->call([&] { queue->setPlaybackPosition(42); });
    EXPECT_TRUE(fake->waitFor(FakeAirPlayReceiver::requestPath("/scrub?position=42")));
    EXPECT_EQ(storedPosition(item), "42.0\n");
    const size_t polls = fake->reports(FakeAirPlayReceiver::request("GET", "/scrub")).size();
    ASSERT_TRUE(fake->waitFor(FakeAirPlayReceiver::request("GET", "/scrub"), polls + 2));
    EXPECT_EQ(storedPosition(item), "42.0\n");
}

// A resumed item: each receiver starts reading where the queue tells it (AirPlay's
// Start-Position, a fraction of the duration; Cast's currentTime), so the first segment it
// decodes is one reached by a seek, in the middle of the file. It decodes without an error.
TEST_F(PlayQueuePlayback, ResumedItemsDecodeFromTheirStartPositionOnBothReceivers)
{
    const std::string file = movie(100);
    const double resumeAt = 47;
    // Plays the file on the receiver, resumed; returns the receiver's report of its reading.
    const auto playResumed = [&](const Device::Ptr& receiver) {
        makeQueue();
        const PlayQueueItem::Ptr item = addItem(file);
        LastPositionManager::instance()->setLastPositionForItem(
            mainLoop->call([&] { return item->itemIdentifier(); }), resumeAt);
        mainLoop->call([&] {
            recorder.chooseOnPrompt = receiver;
            queue->setCurrentItem(item, false);
        });
    };
    const auto checkPlayer = [&](const Json::Value& player) {
        ASSERT_FALSE(player.isNull()) << "the receiver read nothing";
        EXPECT_NEAR(player["start"].asDouble(), resumeAt, 1.0);
        EXPECT_EQ(player["ffmpeg_exit"].asInt(), 0);
        EXPECT_EQ(player["ffmpeg_stderr"].asString(), "");
    };
    {
        SCOPED_TRACE("AirPlay");
        startReceiver({"--player"});
        const Device::Ptr den = browseForDen();
        ASSERT_TRUE(den) << "Den was not found";
        playResumed(den);
        EXPECT_NEAR(startPosition(waitForPlay(1)), resumeAt / 100, 1e-6);
        ASSERT_TRUE(fake->waitFor(FakeAirPlayReceiver::event("player"), 1, 180000));
        checkPlayer(fake->reports(FakeAirPlayReceiver::event("player")).front());
        TearDown();
        published = 0;
    }
    {
        SCOPED_TRACE("Cast");
        startCastReceiver("Kitchen", "Fake Cast");
        const Device::Ptr kitchen = browseFor("Kitchen", Device::GOOGLE_CAST);
        ASSERT_TRUE(kitchen) << "Kitchen was not found";
        playResumed(kitchen);
        const Json::Value load = cast->waitFor(FakeCastReceiver::frameOfType(NS_MEDIA, "LOAD"), 60000);
        ASSERT_FALSE(load.isNull()) << "no LOAD";
        EXPECT_EQ(castPayload(load)["currentTime"].asDouble(), resumeAt);
        checkPlayer(cast->waitFor(FakeCastReceiver::event("player"), 180000));
    }
    EXPECT_EQ(mainLoop->call([this] { return otherErrors(); }), std::vector<std::string>());
}

// Resumed items whose picture groups are longer than a segment (support/MediaFixtures), passed
// through: each receiver is told to start at 60 % (AirPlay's Start-Position, a fraction of the
// duration; Cast's currentTime) and first fetches the segment that holds that position, as after
// a seek. It holds pictures, begins with a key frame at its listed start, within one picture group
// before the position, and decodes alone; ffmpeg plays on from the position without an error.
TEST_F(PlayQueuePlayback, ResumedLongPictureGroupsBeginInTheSegmentThatHoldsThePosition)
{
    const std::vector<PelloroTest::NamedFixture>& files = PelloroTest::longPictureGroupFiles();
    std::vector<std::string> paths;
    for (const PelloroTest::NamedFixture& file : files)
        paths.push_back(file.make());
    // Plays each file resumed at 60 % on the receiver; player(n) waits for the receiver's n-th
    // report of its reading.
    const auto playResumed = [&](const Device::Ptr& receiver, const std::function<Json::Value(size_t)>& player) {
        makeQueue();
        for (size_t k = 0; k < paths.size(); ++k)
        {
            SCOPED_TRACE(files[k].name);
            const PlayQueueItem::Ptr item = addItem(paths[k]);
            const double duration = mainLoop->call([&] {
                const auto info = item->mediaInfo();
                return info ? info->duration() - info->initialTime() : 0.0;
            });
            ASSERT_GT(duration, 75);
            const double resumeAt = std::floor(duration * 0.6);
            LastPositionManager::instance()->setLastPositionForItem(
                mainLoop->call([&] { return item->itemIdentifier(); }), resumeAt);
            mainLoop->call([&] {
                recorder.chooseOnPrompt = receiver;
                queue->setCurrentItem(item, false);
            });
            const Json::Value report = player(k + 1);
            ASSERT_FALSE(report.isNull()) << "the receiver read nothing";
            EXPECT_NEAR(report["start"].asDouble(), resumeAt, 1.0);
            EXPECT_EQ(report["ffmpeg_exit"].asInt(), 0);
            EXPECT_EQ(report["ffmpeg_stderr"].asString(), "");
            const Json::Value& read = report["start_read"];
            EXPECT_EQ(read["error"].asString(), "");
            EXPECT_GT(read["size"].asInt(), 0) << read;
            EXPECT_EQ(read["ffprobe_exit"].asInt(), 0) << read;
            EXPECT_EQ(read["ffprobe_stderr"].asString(), "") << read;
            ASSERT_FALSE(read["video_pts"].empty()) << read;
            double first = read["video_pts"][0].asDouble();
            for (const Json::Value& pts : read["video_pts"])
                first = std::min(first, pts.asDouble());
            // The transport stream's clock starts an hour before the media.
            const double listedStart = read["listed_start"].asDouble();
            EXPECT_NEAR(first - 3600, listedStart, 0.0015) << read;
            EXPECT_LE(listedStart, report["start"].asDouble());
            // The video passed through, beside the sound (whose stream may come first).
            std::vector<std::string> codecs;
            for (const Json::Value& stream : report["ffprobe"]["streams"])
                codecs.push_back(stream["codec_name"].asString());
            EXPECT_NE(std::find(codecs.begin(), codecs.end(), "h264"), codecs.end()) << report["ffprobe"];
        }
    };
    {
        SCOPED_TRACE("AirPlay");
        startReceiver({"--player", "--player-seconds", "2"});
        const Device::Ptr den = browseForDen();
        ASSERT_TRUE(den) << "Den was not found";
        playResumed(den, [&](size_t n) {
            waitForPlay(n);
            const FakeAirPlayReceiver::Match player = FakeAirPlayReceiver::event("player");
            EXPECT_TRUE(fake->waitFor(player, n, 180000));
            const std::vector<Json::Value> reports = fake->reports(player);
            return reports.size() >= n ? reports[n - 1] : Json::Value();
        });
        TearDown();
        published = 0;
    }
    {
        SCOPED_TRACE("Cast");
        startCastReceiver("Kitchen", "Fake Cast", true, 2);
        const Device::Ptr kitchen = browseFor("Kitchen", Device::GOOGLE_CAST);
        ASSERT_TRUE(kitchen) << "Kitchen was not found";
        size_t next = 0;
        playResumed(kitchen, [&](size_t) {
            size_t found = 0;
            const Json::Value report = cast->waitFor(FakeCastReceiver::event("player"), 180000, next, &found);
            next = found + 1;
            return report;
        });
    }
    EXPECT_EQ(mainLoop->call([this] { return otherErrors(); }), std::vector<std::string>());
}

TEST_F(PlayQueuePlayback, StopHoldsTheSessionUntilTheReceiverAnswered)
{
    // A session the test before stopped is held a while longer and keeps its count: the
    // inhibitor counted here is only asked for once the count has come back to zero.
    namespace Core = Vantrell::Halvern::Core;
    const auto& preventer = dynamic_cast<const Core::SleepPreventerImpl&>(Core::SleepPreventer::instance());
    ASSERT_TRUE(
        PelloroTest::waitUntil([&] { return preventer.usageCounter() == 0; }, PlayQueue::STOP_HOLD_MS + 10000))
        << preventer.usageCounter() << " uses of the sleep preventer left by the tests before";
    startReceiver({});
    // The receiver answers the stop only when the test lets it: no race with the clock.
    Json::Value rule;
    rule["cmd"] = "rule";
    rule["path"] = "/stop";
    rule["hold"] = true;
    // logind on the namespace's system bus, where the engine asks for its sleep inhibitor.
    const char* const systemBus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(systemBus);
    PelloroTest::MockLogind logind(systemBus);
    ASSERT_TRUE(logind.ready());
    const Json::Value play = playOnDen(movie(60));
    ASSERT_TRUE(fake->command(rule));
    const std::string url = contentLocation(play);
    ASSERT_TRUE(waitForSource(true));
    ASSERT_EQ(httpStatus(url), "200");
    EXPECT_TRUE(logind.waitForSleepInhibitors(1)) << logind.inhibitors();
    // Connected means the reverse channel is up too; before that a stop closes at once.
    ASSERT_TRUE(fake->waitFor(FakeAirPlayReceiver::request("POST", "/reverse")));
    ASSERT_TRUE(mainLoop->waitUntil([this] { return queue->isConnected(); }, 10000));

    const auto stopped = std::chrono::steady_clock::now();
    mainLoop->call([this] { queue->stop(); });
    ASSERT_TRUE(fake->waitFor(FakeAirPlayReceiver::request("POST", "/stop")));
    // Past the minimum hold, the unanswered stop alone keeps the session.
    std::this_thread::sleep_until(stopped + std::chrono::milliseconds(PlayQueue::STOP_HOLD_MS + 500));
    EXPECT_EQ(httpStatus(url), "200") << "closed before the receiver answered the stop; told: "
                                      << ::testing::PrintToString(errors());
    EXPECT_EQ(logind.sleepInhibitorCount(), 1) << logind.inhibitors();

    Json::Value release;
    release["cmd"] = "release";
    ASSERT_TRUE(fake->command(release));
    EXPECT_TRUE(waitForStatus(url, "200", false, 10000));
    EXPECT_TRUE(logind.waitForSleepInhibitors(0)) << logind.inhibitors();
    EXPECT_TRUE(mainLoop->waitUntil([this] { return recorder.playbackInfoChanges > 0; }, 10000));
}

TEST_F(PlayQueuePlayback, StopWithoutConnectionClosesAtOnce)
{
    startReceiver({});
    const Json::Value play = playOnDen(movie(60));
    const std::string url = contentLocation(play);
    ASSERT_TRUE(waitForSource(true));
    mainLoop->call([this] {
        queue->control()->disconnect();
        queue->stop();
    });
    EXPECT_EQ(httpStatus(url), "404");
    ASSERT_TRUE(fake->sync());
    EXPECT_TRUE(fake->reports(FakeAirPlayReceiver::request("POST", "/stop")).empty());
}

TEST_F(PlayQueuePlayback, ReceiverThatFetchesNothingGetsTheFirewallWarningOnce)
{
    startReceiver({});
    mainLoop->call([] {});
    playOnDen(movie(60));
    mainLoop->call([this] { queue->addDelegate(&second); });
    ASSERT_TRUE(waitForSource(true));
    const std::string text = "Pelloro has started playback on Den, but it did not get any request for video data. "
                             "\n\nIt is possible that a software firewall is preventing Pelloro from responding to "
                             "requests from Den.";
    ASSERT_TRUE(mainLoop->waitUntil([this] { return !recorder.errors.empty(); }, 20000));
    mainLoop->waitUntil([] { return false; }, 1000);
    mainLoop->call([&] {
        EXPECT_EQ(recorder.errors, std::vector<std::string>{text});
        EXPECT_EQ(second.errors, std::vector<std::string>{text});
        // The source stays.
        EXPECT_TRUE(queue->playbackSource());
    });
}

TEST_F(PlayQueuePlayback, RefusedPlayAndVanishedFileAreReported)
{
    // A receiver that fetches what it plays: no firewall warning gets in the way.
    startReceiver({"--player"});
    const Json::Value first = playOnDen(movie(60));
    const std::string firstUrl = contentLocation(first);
    ASSERT_TRUE(waitForSource(true));
    ASSERT_TRUE(fake->waitFor([](const Json::Value& r) { return r["event"] == "player"; }, 1, 180000));

    // The file disappears after its analysis: the service refuses, the playing source stays.
    const std::string doomed = PelloroTest::mediaFixture("doomed.mp4", "-f lavfi -i testsrc=size=160x120:duration=2 "
                                                                       "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    const PlayQueueItem::Ptr vanishing = addItem(doomed);
    ASSERT_EQ(std::remove(doomed.c_str()), 0);
    const PlayQueue::PlaybackSource::Ptr kept = mainLoop->call([this] { return queue->playbackSource(); });
    mainLoop->call([&] { queue->setCurrentItem(vanishing, false); });
    ASSERT_TRUE(mainLoop->waitUntil([this] { return !otherErrors().empty(); }, 20000));
    mainLoop->call([&] {
        EXPECT_EQ(otherErrors()[0].rfind("Could not start playback: ", 0), 0u) << otherErrors()[0];
        EXPECT_EQ(queue->playbackSource(), kept);
        recorder.errors.clear();
    });
    EXPECT_EQ(httpStatus(firstUrl), "200");

    // The receiver drops the play command: the failure's text, and the new session is gone. (An
    // error status is the receiver's error report instead: told, and the session plays on.)
    Json::Value refuse;
    refuse["cmd"] = "rule";
    refuse["path"] = "/play";
    refuse["close"] = true;
    ASSERT_TRUE(fake->command(refuse));
    const PlayQueueItem::Ptr again = mainLoop->call([this] { return queue->itemAtIndex(0); });
    mainLoop->call([&] { queue->setCurrentItem(again, true); });
    const Json::Value refused = waitForPlay(2);
    ASSERT_TRUE(mainLoop->waitUntil([this] { return !otherErrors().empty(); }, 20000));
    mainLoop->call([&] {
        EXPECT_EQ(otherErrors().size(), 1u) << otherErrors()[0];
        EXPECT_FALSE(queue->playbackSource()) << otherErrors()[0];
    });
    EXPECT_TRUE(waitForStatus(contentLocation(refused), "200", false, 10000));
}

TEST_F(PlayQueuePlayback, RefusedPasswordIsAskedForOnceAndTheAnswerRestarts)
{
    startReceiver({});
    Json::Value password;
    password["cmd"] = "password";
    password["value"] = "pw";
    ASSERT_TRUE(fake->command(password));
    Json::Value challenge;
    challenge["cmd"] = "rule";
    challenge["path"] = "/play";
    challenge["challenge"] = true;
    challenge["times"] = 2;
    ASSERT_TRUE(fake->command(challenge));

    const Device::Ptr den = browseForDen();
    ASSERT_TRUE(den);
    makeQueue();
    const PlayQueueItem::Ptr item = addItem(movie(60));
    mainLoop->call([&] {
        recorder.chooseOnPrompt = den;
        queue->setCurrentItem(item, false);
    });
    ASSERT_TRUE(mainLoop->waitUntil([this] { return !recorder.invalidPasswords.empty(); }, 30000));
    mainLoop->waitUntil([] { return false; }, 1000);
    mainLoop->call([&] {
        EXPECT_EQ(recorder.invalidPasswords, std::vector<bool>{false});
        queue->updatePassword("pw", true);
    });
    EXPECT_TRUE(fake->waitFor(
        [](const Json::Value& r) { return r["event"] == "request" && r["path"] == "/play" && r["digest"] == true; }, 1,
        30000));
    ASSERT_TRUE(waitForSource(true));
    mainLoop->call([&] {
        EXPECT_TRUE(queue->isDevicePasswordPersistent(den));
        EXPECT_EQ(queue->getDevicePassword(den), "pw");
        queue->setDevicePassword(den, "", false);
    });
}

TEST_F(PlayQueuePlayback, RememberedReceiverIsFoundAtStartAndAnUnresolvableOneReported)
{
    startReceiver({});
    makeQueue();
    mainLoop->call([this] { queue->setLastDevice("Den", Device::AIRPLAY); });
    // A new queue looks the remembered receiver up by itself.
    mainLoop->call([this] {
        queue->removeDelegate(&recorder);
        queue = new PlayQueue(PelloroServer::instance());
        queue->addDelegate(&recorder);
    });
    ASSERT_TRUE(mainLoop->waitUntil([this] { return static_cast<bool>(queue->device()); }, 15000));
    mainLoop->call([this] {
        EXPECT_EQ(queue->device()->displayName(), "Den");
        EXPECT_EQ(queue->device()->deviceType(), Device::AIRPLAY);
        EXPECT_FALSE(queue->loading());
    });

    // Gone from the network: commands report that it cannot be resolved (once the withdrawal
    // has reached every cache).
    ASSERT_TRUE(Netns::unpublish(published));
    published = 0;
    const Device::Ptr gone = mainLoop->call([this] { return queue->device(); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool resolvable = true;
    while (resolvable && std::chrono::steady_clock::now() < end)
    {
        std::shared_ptr<int> answer = std::make_shared<int>(-1);
        mainLoop->call([gone, answer] { Browser::instance().resolve(gone, [answer](bool ok) { *answer = ok; }, false); });
        mainLoop->waitUntil([answer] { return *answer >= 0; }, 10000);
        resolvable = *answer != 0;
    }
    ASSERT_FALSE(resolvable);
    const PlayQueueItem::Ptr item = addItem(movie(60));
    mainLoop->call([&] { queue->setCurrentItem(item, false); });
    ASSERT_TRUE(mainLoop->waitUntil([this] { return !recorder.errors.empty(); }, 20000));
    mainLoop->call([&] {
        EXPECT_EQ(recorder.errors[0], "Could not resolve IP address for Den. If your Apple TV is sleeping, try "
                                      "waking it up using remote control.");
        EXPECT_FALSE(queue->playbackSource());
        recorder.errors.clear();
        queue->setCurrentItem(nullptr, false);
    });
    ASSERT_TRUE(mainLoop->waitUntil([this] { return !recorder.errors.empty(); }, 20000));

    // Nothing remembered and nothing selected: the queue asks for a receiver.
    mainLoop->call([this] {
        queue->removeDelegate(&recorder);
        queue->setLastDevice("", Device::AIRPLAY);
        queue = new PlayQueue(PelloroServer::instance());
        queue->addDelegate(&recorder);
        const int before = recorder.noDeviceSelected;
        queue->stop();
        EXPECT_EQ(recorder.noDeviceSelected, before + 1);
    });
}

TEST_F(PlayQueuePlayback, SubtitleStyleFollowsColourAndPictureWidth)
{
    startReceiver({"--player"});
    const Device::Ptr den = browseForDen();
    ASSERT_TRUE(den);
    makeQueue();
    // 2.4:1, wider than 16:9 by 1.35.
    const PlayQueueItem::Ptr wide = addItem(movie(2, "1920x800"));
    mainLoop->call([&] {
        PlaybackSettings::instance().setSubtitleColorOption(wide, 1);
        recorder.chooseOnPrompt = den;
        queue->setCurrentItem(wide, true);
    });
    waitForPlay(1);
    ASSERT_TRUE(waitForSource(true));
    ASSERT_TRUE(fake->waitFor(FakeAirPlayReceiver::request("POST", "/reverse")));
    ASSERT_TRUE(fake->command(playingEvent(0, 2)));
    const FakeAirPlayReceiver::Match style = FakeAirPlayReceiver::request("PUT", "/setProperty?textMarkupArray");
    ASSERT_TRUE(fake->waitFor(style));
    const std::string body = bodyOf(fake->reports(style)[0]);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(body, match,
                                  std::regex("CMForegroundColorARGB</key>\\s*<array>\\s*<real>1</real>\\s*<real>([^<]*)"
                                             "</real>\\s*<real>([^<]*)</real>\\s*<real>([^<]*)</real>")))
        << body;
    EXPECT_EQ(std::stod(match[1]), 1);
    EXPECT_EQ(std::stod(match[2]), 1);
    EXPECT_EQ(std::stod(match[3]), 0);
    ASSERT_TRUE(std::regex_search(body, match, std::regex("CMRelativeFontSize</key>\\s*<real>([^<]*)</real>"))) << body;
    EXPECT_NEAR(std::stod(match[1]), 135, 0.01);
    mainLoop->call([&] { PlaybackSettings::instance().setSubtitleColorOption(wide, 0); });
}

TEST_F(PlayQueuePlayback, ReceiverTypeDecidesSurroundEntriesAndTheCastReferenceFrameLimit)
{
    // Sixteen reference frames and six audio channels.
    const std::string path = PelloroTest::mediaFixture(
        "ref16-surround-g5.mp4", "-f lavfi -i testsrc=size=320x240:rate=25:duration=1 -f lavfi -i sine=duration=1 "
                              "-c:v libx264 -preset veryfast -pix_fmt yuv420p -profile:v high -g 5 -x264-params ref=16 "
                              "-ac 6 -c:a aac");
    BonjourBrowseItem::Ptr castItem(new BonjourBrowseItem("Kitchen", "_googlecast._tcp.", "local.", 2));
    BonjourBrowseItem::Ptr airPlayItem(new BonjourBrowseItem("Study", "_airplay._tcp.", "local.", 2));
    const Device::Ptr cast = Device::deviceForBrowseItem(castItem);
    const Device::Ptr airPlay = Device::deviceForBrowseItem(airPlayItem);
    ASSERT_TRUE(cast && airPlay);
    makeQueue();
    const PlayQueueItem::Ptr item = addItem(path);
    mainLoop->call([&] {
        ASSERT_TRUE(item->mediaInfo());
        ASSERT_GE(item->mediaInfo()->videoStream()->property("NumRefFrames", Vantrell::Halvern::Model::Value()).intValue(),
                  16);
        PlaybackSettings& settings = PlaybackSettings::instance();
        struct Case
        {
            Device::Ptr device;
            std::string surround;
            bool passthrough;
        };
        const Case cases[] = {{nullptr, "Enabled", true},
                              {cast, "Enabled (PCM)", false},
                              {airPlay, "AC3 Passthrough", true},
                              {nullptr, "Enabled", true}};
        for (const Case& c : cases)
        {
            queue->selectDevice(c.device);
            const PlaybackSettings::BasicStringList options = settings.surroundModeOptions(item);
            ASSERT_EQ(options.size(), 2u);
            EXPECT_EQ(options[0], "Stereo Downmix");
            EXPECT_EQ(options[1], c.surround);
            EXPECT_EQ(settings.videoPassthroughPossible(item), c.passthrough) << c.surround;
            EXPECT_EQ(settings.videoProfile(item, queue->device()) == "passthrough", c.passthrough) << c.surround;
        }
        // Nothing is played here: no receiver is asked for anything.
        queue->removeDelegate(&recorder);
        queue = nullptr;
    });
}
