/*
 * Tests the live transcoding service from outside: sessions are set up, queried by id and closed,
 * and the tests look at the answers, the published session list and the log. The file on disk
 * holds no real movie; what the manager learns about it comes from a fake information source, and
 * its transcoders come from a recorder, so a test can make one fail at will. Most tests go through
 * the fixture, whose helpers open sessions for a named client and look them up again. The client
 * id matters throughout, because a new session closes earlier ones of the same client.
 */
#include "LiveSessionTestSupport.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "support/Command.h"
#include "support/EncodedText.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace LiveSessionTest;
using PelloroTest::LogCapture;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::RefCountedObject;
using Vantrell::Halvern::Transcoding::EncryptionState;
using Vantrell::Halvern::Transcoding::Segment;
using Vantrell::Halvern::Transcoding::Topology;
using Vantrell::Halvern::Transcoding::TranscodingManager;

typedef TranscodingService::Response Response;

namespace {

// Group 1 captures the running number; the rest is the 8-4-4-4-12 form of a UUID in lower-case
// hex, so an id with upper-case digits does not match.
const std::regex SESSION_ID_FORM("session([0-9]+)-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// The media-information service as the set-up sees it: one answer for the first look and one
// for the fresh analysis.
class FakeMediaInfo
{
public:
    // The returned function captures this, so the fake must outlive the manager it is given to.
    TranscodingManagerImpl::MediaInfoSource source()
    {
        return [this](const Vantrell::Foundation::FileInfo&, bool analyse, bool retry) {
            EXPECT_TRUE(analyse);
            std::lock_guard<std::mutex> guard(_mutex);
            _retries.push_back(retry);
            // The retry flag alone picks the answer, which lets a test pair a stale first look
            // with a different fresh analysis. A null pointer is a valid answer and stands for no
            // information.
            return retry ? retried : first;
        };
    }

    MediaInfo::Ptr first;
    MediaInfo::Ptr retried;

private:
    std::mutex _mutex; // guards _retries
    std::vector<bool> _retries;
};

// Gives the counter part of a session id, such as 12 for "session12-" followed by a UUID, or -1
// when the whole string does not have that form. As the counter starts at 0, a result of 0 or more
// also proves the id well formed.
int sessionNumber(const std::string& sessionId)
{
    std::smatch match;
    if (!std::regex_match(sessionId, match, SESSION_ID_FORM))
        return -1;
    return std::stoi(match[1].str());
}

// Counts entries equal to the text as a whole, not those merely containing it. The cast to int
// keeps comparisons with plain int expectations free of signed and unsigned mixing.
int count(const std::vector<std::string>& texts, const std::string& text)
{
    return int(std::count(texts.begin(), texts.end(), text));
}

// Changes the object it is given and hands the same one back, so pass it information that nothing
// else uses.
MediaInfo::Ptr withError(MediaInfo::Ptr info)
{
    info->errors->insert("Failed to parse file.");
    return info;
}

// Fixture with one manager wired to the fakes. A test that loops over cases calls SetUp() itself
// at the start of each round, which replaces the manager and so drops its sessions and starts the
// numbering at 0 again.
class TranscodingServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The temporary stream is closed at the end of the statement, so the file is complete on
        // disk before a session is opened. Its content does not matter, only that the path exists.
        std::ofstream(file) << "not really a movie";
        manager.reset(new TranscodingManagerImpl);
        manager->setMediaInfoSource(infos.source());
        manager->setTranscoderFactory(recorder.factory());
        infos.first = media(30.0);
    }

    // A request for the good file under the given client id. Two calls with the same id describe
    // the same client, so opening the second closes the first unless it is kept or pinned. The
    // names and the address reappear in the published record.
    InitRequest movie(const std::string& clientId = "client")
    {
        InitRequest r = request(file);
        r.clientId = clientId;
        r.userName = "ann";
        r.deviceName = "Living Room";
        r.clientAddress = "192.168.1.20";
        return r;
    }

    // Sets up with the good file and expects a session.
    std::string open(const InitRequest& r)
    {
        // Overwrites whatever answer a test had prepared, so a case must set infos.first after its
        // last call to open(), not before. The null information passed below makes the manager ask
        // the fake source.
        infos.first = media(30.0);
        const Response response = manager->initLiveTranscoding(r, AutoPtr<MediaInfo>());
        EXPECT_TRUE(response.error.empty()) << response.error.str();
        EXPECT_GE(sessionNumber(response.sessionId.str()), 0) << response.sessionId.str();
        return response.sessionId.str();
    }

    bool exists(const std::string& sessionId) { return !manager->getSession(sessionId).isNull(); }

    // The session list as its receivers would read it. With JsonCpp a missing "sessions" member
    // comes back as a null value, for which empty() is also true.
    Json::Value published()
    {
        Json::Value json;
        manager->liveSessions().serialize(json);
        return json["sessions"];
    }

    // Finds the record in a fresh snapshot, or returns null when the session is not listed. The
    // pointer leads into _published, so the next call invalidates it, and a record held from
    // before does not show later changes.
    const Json::Value* publishedRecord(const std::string& sessionId)
    {
        _published = published();
        for (const Json::Value& record : _published)
        {
            if (record["sessionId"].asString() == sessionId)
                return &record;
        }
        return nullptr;
    }

    // Declared before file, because file is initialised from it and members are built in order of
    // declaration.
    PelloroTest::TempDir folder;
    const std::string file = folder.file("movie.mkv");
    FakeMediaInfo infos;
    TranscoderRecorder recorder;
    // Declared after the fakes so that it is destroyed before them; the information source
    // installed in it still points at infos.
    std::unique_ptr<TranscodingManagerImpl> manager;

private:
    Json::Value _published;
};

} // namespace

// Runs each row on a new manager where the same client already has session 0. A set-up that
// succeeds takes number 1 and closes that session; one that fails takes no number and leaves the
// earlier session open, so a bad file does not cost the client what it had.
TEST_F(TranscodingServiceTest, SetUpAnswersOrFailsAsTheFileAllows)
{
    struct Case
    {
        const char* name;
        // Functions rather than values, so that each row builds its own information object and
        // withError() cannot spoil the one of another row.
        std::function<MediaInfo::Ptr()> first;
        std::function<MediaInfo::Ptr()> retried;
        bool passInfo;           // the caller hands the first information in
        std::function<void(InitRequest&)> adjust;
        std::string error;       // exact, or a prefix when it ends in "*"
        bool logged;             // "Error creating transcoding session: <error>"
        bool numbered;           // the session counter moved on
        bool closedEarlier;      // the client's earlier session was closed
    };
    const std::function<MediaInfo::Ptr()> none = [] { return MediaInfo::Ptr(); };
    const std::function<MediaInfo::Ptr()> good = [] { return media(30.0); };
    const std::function<void(InitRequest&)> asIs = [](InitRequest&) {};
    // A stale first look with a good fresh analysis asks for a refresh and is not logged, while a
    // fault that persists in the fresh analysis is reported as itself and logged. Missing
    // information gives the same unlogged answer whether it is missing at the first look or at the
    // retry.
    const std::vector<Case> cases = {
        {"a playable file", good, none, false, asIs, "", false, true, true},
        {"information handed in", good, none, true, asIs, "", false, true, true},
        {"no information", none, none, false, asIs, "Couldn't load file metadata", false, false, false},
        {"stale error, fresh analysis fine", [] { return withError(media(30.0)); }, good, false, asIs,
         "Please try to refresh the folder.", false, false, false},
        {"stale zero duration, fresh analysis fine", [] { return media(0.0); }, good, false, asIs,
         "Please try to refresh the folder.", false, false, false},
        {"zero duration twice", [] { return media(0.0); }, [] { return media(0.0); }, false, asIs,
         "File has zero duration", true, false, false},
        {"no fresh analysis", [] { return media(0.0); }, none, false, asIs, "Couldn't load file metadata", false, false,
         false},
        {"analysis error twice", [] { return withError(media(30.0)); }, [] { return withError(media(30.0)); }, false,
         asIs, "Failed to parse file.", true, false, false},
        {"nothing after the first frame", [] { return media(1.0, 2.0); }, none, false, asIs, "File has zero duration",
         true, false, false},
        {"passthrough video of a file without video: its audio alone", [] { return media(30.0, 0.0, false, true); },
         none, false, asIs, "", false, true, true},
        {"no profile at all", good, none, false,
         [](InitRequest& r) {
             // Both lists have to go: as the row for a file without video shows, audio alone is
             // enough to play.
             r.videoProfiles.clear();
             r.alternativeAudioProfiles.clear();
         },
         "Nothing to play: no video or audio profile was requested.", true, false, false},
        {"streams the file does not have", good, none, false,
         [](InitRequest& r) {
             r.videoStreamName = "video_0";
             r.audioStreamName = "audio_0";
         },
         "Nothing to play: the file has no stream 'video_0' or 'audio_0'.", true, false, false},
        {"only video asked of a file without video", [] { return media(30.0, 0.0, false, true); }, none, false,
         [](InitRequest& r) { r.alternativeAudioProfiles.clear(); },
         "Nothing to play: the requested profiles fit none of the file's streams.", true, false, false},
        {"missing file", good, none, false, [](InitRequest& r) { r.path = "/nonexistent/pelloro/movie.mkv"; },
         "File not found*", true, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without a new manager the numbers would run on from the previous row and the checks for
        // 0, 1 and 2 would fail.
        SetUp();
        const std::string earlier = open(movie());
        ASSERT_EQ(sessionNumber(earlier), 0);

        // Set only now, because open() has just put the good file's information back.
        infos.first = c.first();
        infos.retried = c.retried();
        InitRequest r = movie();
        c.adjust(r);
        // Starts after the earlier session was opened, so that the log checks concern this set-up.
        LogCapture capture;
        const Response response =
            manager->initLiveTranscoding(r, c.passInfo ? infos.first : AutoPtr<MediaInfo>());

        if (c.error.empty())
        {
            EXPECT_TRUE(response.error.empty()) << response.error.str();
            EXPECT_EQ(sessionNumber(response.sessionId.str()), 1) << response.sessionId.str();
            EXPECT_TRUE(exists(response.sessionId.str()));
            EXPECT_EQ(response.segmentDuration, 5.0);
        }
        else
        {
            // A trailing "*" is cut off and the rest must stand at the start: rfind() with
            // position 0 can match only there. The prefix form leaves room for whatever follows
            // "File not found". The branch is entered only for a non-empty error, so back() is
            // valid.
            if (c.error.back() == '*')
                EXPECT_EQ(response.error.str().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
                    << response.error.str();
            else
                EXPECT_EQ(response.error.str(), c.error);
            // A failed answer carries nothing but its error; the other fields checked here stay
            // empty or zero.
            EXPECT_TRUE(response.sessionId.empty());
            EXPECT_TRUE(response.masterPlaylistPath.empty());
            EXPECT_TRUE(response.key.empty());
            EXPECT_TRUE(response.simpleURLPattern.empty());
            EXPECT_EQ(response.segmentDuration, 0.0);
        }
        const std::vector<std::string> texts = capture.texts("transcoding.manager");
        EXPECT_EQ(count(texts, "Error creating transcoding session: " + response.error.str()), c.logged ? 1 : 0);
        EXPECT_EQ(exists(earlier), !c.closedEarlier);

        // The number of one more session reveals the counter: the earlier one took 0, so this gets
        // 2 if the set-up under test used up 1, and 1 if it did not. A different client id keeps
        // it from closing the sessions of the first client.
        const std::string next = open(movie("someone else"));
        EXPECT_EQ(sessionNumber(next), c.numbered ? 2 : 1);
    }
}

TEST_F(TranscodingServiceTest, SessionsAreNumberedFromZeroWithRandomIdsAndPathsOfTheirOwn)
{
    const Response first = manager->initLiveTranscoding(movie("a"), AutoPtr<MediaInfo>());
    const Response second = manager->initLiveTranscoding(movie("b"), AutoPtr<MediaInfo>());
    ASSERT_TRUE(first.error.empty()) << first.error.str();
    EXPECT_EQ(sessionNumber(first.sessionId.str()), 0);
    EXPECT_EQ(sessionNumber(second.sessionId.str()), 1);
    // A UUID in text form has 36 characters, so the id of session 0 has 9 + 36 = 45.
    EXPECT_EQ(first.sessionId.size(), std::string("session0-").size() + 36);

    EXPECT_EQ(first.masterPlaylistPath.str(), "/live-transcoding/playlist/" + first.sessionId.str() + "/master.m3u8");
    EXPECT_EQ(first.segmentDuration, 5.0);
    // ${TIME} stays in the answer as literal text; the service does not fill it in.
    EXPECT_EQ(first.simpleURLPattern.str(),
              "/live-transcoding/segment/" + first.sessionId.str() + "/simple-mx0-pl0/segment${TIME}.mkv");
    EXPECT_TRUE(first.simpleAlternativeURLPattern.empty());
    EXPECT_TRUE(first.simpleAC3URLPattern.empty());
    EXPECT_TRUE(first.simpleAC3AlternativeURLPattern.empty());
    EXPECT_TRUE(first.key.empty());
    EXPECT_TRUE(first.keyPath.empty());
    EXPECT_TRUE(manager->getEncryptionState(first.sessionId).isNull());
    EXPECT_EQ(manager->getTopologies(first.sessionId).size(), 3u);

    // Splits each id at its first hyphen only, since the UUID has hyphens of its own, and prints
    // the UUID versions. Version 4 is the random kind, hence "4 4" for two sessions.
    const std::string uuidOf = "import sys, uuid; print(' '.join(str(uuid.UUID(a.split('-', 1)[1]).version) "
                               "for a in sys.argv[1:]))";
    const PelloroTest::CommandResult versions =
        PelloroTest::runCommand("/usr/bin/python3 -c " + PelloroTest::shellQuote(uuidOf) + " " +
                                PelloroTest::shellQuote(first.sessionId.str()) + " " +
                                PelloroTest::shellQuote(second.sessionId.str()));
    EXPECT_EQ(versions.output, "4 4\n");
}

// The key in the answer must be the very key the session encrypts with, so it is checked against
// the session's encryption state by two decoders.
TEST_F(TranscodingServiceTest, AnEncryptedSessionAnswersItsKeyInBase64AndItsKeyPath)
{
    InitRequest r = movie();
    r.encrypted = true;
    const Response response = manager->initLiveTranscoding(r, AutoPtr<MediaInfo>());
    ASSERT_TRUE(response.error.empty()) << response.error.str();
    AutoPtr<EncryptionState> state = manager->getEncryptionState(response.sessionId);
    ASSERT_FALSE(state.isNull());

    // 16 bytes make six groups of four characters in Base64, 24 in all; the last group holds a
    // single byte and so ends in "==".
    EXPECT_EQ(response.key.size(), 24u);
    EXPECT_TRUE(std::regex_match(response.key.str(), std::regex("[A-Za-z0-9+/]{22}==")));
    EXPECT_EQ(Buffer::fromBase64(response.key), state->key());
    EXPECT_EQ(response.keyPath, state->keyPath());
    EXPECT_EQ(response.keyPath.size(), 36u);

    // Decodes with Python as well, so that an error shared by the project's own Base64 encoder and
    // decoder would still show. The digits are raised to upper case to match hex(), and print()
    // adds the line end.
    const PelloroTest::CommandResult decoded = PelloroTest::runCommand(
        "/usr/bin/python3 -c 'import base64, sys; print(base64.b64decode(sys.argv[1]).hex().upper())' " +
        PelloroTest::shellQuote(response.key.str()));
    EXPECT_EQ(decoded.output, state->key().hex().str() + "\n");
}

TEST_F(TranscodingServiceTest, WithoutProgressiveTopologiesThePatternsStayEmpty)
{
    // Audio-only variants rule the progressive stream out.
    InitRequest r = request(file, {"passthrough"}, {"128"}, {"64"});
    const Response response = manager->initLiveTranscoding(r, AutoPtr<MediaInfo>());
    ASSERT_TRUE(response.error.empty()) << response.error.str();
    // One fewer than the three topologies of a plain movie request.
    EXPECT_EQ(manager->getTopologies(response.sessionId).size(), 2u);
    EXPECT_TRUE(response.simpleURLPattern.empty());
    EXPECT_TRUE(response.simpleAlternativeURLPattern.empty());
    EXPECT_TRUE(response.simpleAC3URLPattern.empty());
    EXPECT_TRUE(response.simpleAC3AlternativeURLPattern.empty());
}

// Of a client's earlier sessions, a new one closes those that are neither named in keepSessionIds
// nor pinned with keepSessionOpen(). The empty client id is run too, and follows the same rule as
// a named one.
TEST_F(TranscodingServiceTest, ANewSessionClosesTheClientsEnabledSessionsNotKept)
{
    for (const std::string client : {"A", ""})
    {
        SCOPED_TRACE("client '" + client + "'");
        SetUp();
        // Each earlier set-up keeps the sessions before it.
        InitRequest r = movie(client);
        const std::string kept = open(r);
        // The list grows with each set-up; without that, opening the second session would already
        // close the first, and the third the second.
        r.keepSessionIds.pushBack(kept);
        const std::string closed = open(r);
        r.keepSessionIds.pushBack(closed);
        const std::string pinned = open(r);
        // The other id begins with this client's id, "AB" beside "A" and "B" beside the empty id,
        // so comparing by prefix instead of the whole id would wrongly close this session.
        const std::string other = open(movie(client + "B"));
        EXPECT_TRUE(manager->keepSessionOpen(pinned));

        // Now only the first session is named, which leaves one to be closed: the second is
        // unnamed, and the third is unnamed too but pinned.
        r.keepSessionIds.clear();
        r.keepSessionIds.pushBack(kept);
        LogCapture capture;
        const std::string fresh = open(r);

        EXPECT_TRUE(exists(kept));
        EXPECT_FALSE(exists(closed));
        EXPECT_TRUE(exists(pinned));
        EXPECT_TRUE(exists(other));
        EXPECT_TRUE(exists(fresh));
        EXPECT_EQ(publishedRecord(closed), nullptr);
        EXPECT_NE(publishedRecord(kept), nullptr);
        EXPECT_EQ(count(capture.texts("transcoding.manager"),
                        "Previous session for client '" + client + "' already existed - closing."),
                  1);
    }
}

// A request may arrive for a session that is gone, so each keyed call must give a harmless default
// without logging or making a transcoder. One real session stays open meanwhile, to show that it
// is not picked in place of the unknown id.
TEST_F(TranscodingServiceTest, UnknownSessionsGetTheDefaultAnswers)
{
    const std::string known = open(movie());
    LogCapture capture;
    const Vantrell::Foundation::String unknown = "session9-nobody";
    EXPECT_TRUE(manager->closeLiveTranscoding(unknown).empty());
    EXPECT_FALSE(manager->hasError(unknown));
    EXPECT_TRUE(manager->getEncryptionState(unknown).isNull());
    EXPECT_FALSE(manager->supportsEncryption(unknown, "mx0-pl0"));
    EXPECT_TRUE(manager->getTopologies(unknown).empty());
    EXPECT_TRUE(manager->getTopology(unknown, "mx0-pl0").isNull());
    EXPECT_TRUE(manager->getSegment(unknown, "mx0-pl0", 0, "").isNull());
    manager->segmentHasBeenSentToClient(unknown, AutoPtr<Segment>());
    // An unknown session gives the fallback of 10 seconds, whereas an unknown playlist in a known
    // session throws.
    EXPECT_EQ(manager->getSegmentLength(unknown, "mx0-pl0"), 10);
    EXPECT_TRUE(manager->getMediaInfo(unknown).isNull());
    EXPECT_TRUE(manager->getInitRequest(unknown).path.empty());
    EXPECT_EQ(manager->getClientVersion(unknown), 0.0);
    EXPECT_FALSE(manager->keepSessionOpen(unknown));
    EXPECT_FALSE(manager->sessionIsActive(unknown));
    manager->preventSleep(unknown);
    manager->prepareSegment(unknown, 12.0);
    // The offered object is not handed back: with no session to hold it, the answer is null.
    EXPECT_TRUE(manager->getTranscodingMetadata(unknown, "k", new RefCountedObject).isNull());
    EXPECT_TRUE(capture.texts("transcoding.manager").empty());
    EXPECT_TRUE(recorder.made().empty());
    EXPECT_TRUE(exists(known));
}

TEST_F(TranscodingServiceTest, KeyedOperationsAnswerForTheSession)
{
    InitRequest r = movie();
    r.clientVersion = 310.5;
    const std::string id = open(r);

    EXPECT_EQ(manager->getInitRequest(id).path, file);
    EXPECT_EQ(manager->getClientVersion(id), 310.5);
    EXPECT_FALSE(manager->getMediaInfo(id).isNull());
    const TranscodingService::TopologyList topologies = manager->getTopologies(id);
    ASSERT_EQ(topologies.size(), 3u);
    // Topologies keep a fixed order, with the key-frame one second, and a lookup by playlist name
    // returns the same object as the list.
    EXPECT_EQ(manager->getTopology(id, "iframe-mx0-pl0"), topologies[1]);
    EXPECT_TRUE(manager->getTopology(id, "mx7-pl0").isNull());

    // Only the main segmented playlist supports encryption; the key-frame and progressive ones do
    // not, and an unknown playlist counts as unsupported instead of failing.
    const std::vector<std::pair<std::string, bool>> encryption = {
        {"mx0-pl0", true}, {"iframe-mx0-pl0", false}, {"simple-mx0-pl0", false}, {"mx7-pl0", false}};
    for (const auto& c : encryption)
        EXPECT_EQ(manager->supportsEncryption(id, c.first), c.second) << c.first;

    AutoPtr<RefCountedObject> first(new RefCountedObject);
    EXPECT_EQ(manager->getTranscodingMetadata(id, "k", first), first);
    // The first object stored under a key stays: a later offer is ignored and the stored one
    // returned, so callers must use the result, not what they passed in.
    EXPECT_EQ(manager->getTranscodingMetadata(id, "k", new RefCountedObject), first);

    EXPECT_FALSE(manager->hasError(id));
    // Relies on the calls above having had a transcoder made, as opening a session does not make
    // one by itself. Its failure becomes the session's error, which closing then returns.
    recorder.made()[0].transcoder->fail("Pipeline stopped");
    EXPECT_TRUE(manager->hasError(id));
    EXPECT_EQ(manager->closeLiveTranscoding(id), "Pipeline stopped");
    EXPECT_FALSE(exists(id));
}

TEST_F(TranscodingServiceTest, SegmentLengthsAreWholeSecondsOfTheTopologyHoldingThePlaylist)
{
    const std::string fiveSeconds = open(movie());
    // Built without movie(), so it does not carry the client id set there; a second set-up for the
    // same client would close the first session, and both are needed here.
    const std::string threeSeconds = open(request(file, {"variable-med"}, {"128"}));
    EXPECT_EQ(manager->getSegmentLength(fiveSeconds, "mx0-pl0"), 5);
    EXPECT_EQ(manager->getSegmentLength(threeSeconds, "mx0-pl0"), 3);
    EXPECT_EQ(manager->getSegmentLength(fiveSeconds, "iframe-mx0-pl0"), 3);
    // The progressive stream is not cut into segments of a set length, so its answer is 0.
    EXPECT_EQ(manager->getSegmentLength(fiveSeconds, "simple-mx0-pl0"), 0);
    EXPECT_THROW(manager->getSegmentLength(fiveSeconds, "mx7-pl0"), Poco::NullPointerException);
}

// Two notions of active are kept apart. The published record turns active as soon as a segment is
// asked for, even from a playlist that does not exist, while sessionIsActive() stays false until a
// request reaches a real playlist.
TEST_F(TranscodingServiceTest, ThePublishedRecordTurnsActiveWithTheFirstSegmentRequest)
{
    const std::string id = open(movie());
    const Json::Value* record = publishedRecord(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ((*record)["path"].asString(), file);
    EXPECT_EQ((*record)["userName"].asString(), "ann");
    EXPECT_EQ((*record)["deviceName"].asString(), "Living Room");
    EXPECT_EQ((*record)["address"].asString(), "192.168.1.20");
    EXPECT_FALSE((*record)["active"].asBool());
    EXPECT_FALSE(manager->sessionIsActive(id));

    // A playlist no topology holds: no segment, no transcoder, but the receiver has come.
    EXPECT_TRUE(manager->getSegment(id, "mx7-pl0", 0, "AppleCoreMedia").isNull());
    // Looks the record up again, because the snapshot taken before still says inactive and its
    // pointer is no longer valid.
    EXPECT_TRUE((*publishedRecord(id))["active"].asBool());
    EXPECT_FALSE(manager->sessionIsActive(id));

    AutoPtr<Segment> segment = manager->getSegment(id, "mx0-pl0", 0, "AppleCoreMedia");
    ASSERT_FALSE(segment.isNull());
    EXPECT_EQ(segment->playlist, "mx0-pl0");
    EXPECT_EQ(segment->index, 0);
    EXPECT_TRUE(manager->sessionIsActive(id));
    ASSERT_EQ(recorder.made().size(), 1u);
    manager->segmentHasBeenSentToClient(id, segment);

    EXPECT_TRUE(manager->closeLiveTranscoding(id).empty());
    EXPECT_EQ(publishedRecord(id), nullptr);
}

// Closing a pinned session still returns its error, but the session stays open and published. Only
// closeAllSessions() ends it.
TEST_F(TranscodingServiceTest, APinnedSessionOutlivesItsCloseButNotCloseAll)
{
    const std::string id = open(movie());
    EXPECT_TRUE(manager->keepSessionOpen(id));
    // Asks for a segment so that there is a transcoder to fail.
    manager->getSegment(id, "mx0-pl0", 0, "");
    recorder.made()[0].transcoder->fail("Out of disk");

    LogCapture capture;
    EXPECT_EQ(manager->closeLiveTranscoding(id), "Out of disk");
    EXPECT_EQ(count(capture.texts("transcoding.manager"), "Session " + id + " had disabled closing"), 1);
    EXPECT_TRUE(exists(id));
    EXPECT_NE(publishedRecord(id), nullptr);

    const std::string other = open(movie("other"));
    EXPECT_EQ(manager->closeLiveTranscoding(other), "");
    EXPECT_EQ(count(capture.texts("transcoding.manager"), "Closing transcoding session " + other), 1);
    const std::string third = open(movie("third"));

    // Closing all sessions is expected to take at least 100 ms; only this lower bound is checked.
    // The steady clock is used because changes of the system time do not affect it.
    const auto start = std::chrono::steady_clock::now();
    manager->closeAllSessions();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_FALSE(exists(id));
    EXPECT_FALSE(exists(third));
    EXPECT_TRUE(published().empty());
}

// The list of segments to prepare names the segment holding the position and the one before it,
// for each playlist of the topology. The order is checked as well: by index first, then by
// playlist name.
TEST_F(TranscodingServiceTest, PreparingAskForThePositionsSegmentAndTheOneBefore)
{
    InitRequest r = request(file, {"variable-med"}, {"128", "64"});
    const AutoPtr<LiveTopology> topology = topologies(r, media(30.0))[0];
    ASSERT_EQ(topology->segmentDuration, 3.0);
    std::vector<std::string> names;
    for (const auto& description : topology->mainPlaylistDescriptions)
        names.push_back(description->playlist->playlistName().str());
    for (const auto& group : topology->groups)
        for (const auto& playlist : group->playlists)
            names.push_back(playlist->playlistName().str());
    // Sorting comes first because std::unique drops only neighbouring duplicates; it also gives
    // the name order that the expected list needs.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{"mx0-pl0", "mx1-pl0-alt", "mx2-pl0-alt"}));

    struct Case
    {
        double position;
        std::vector<int> indexes;
    };
    // With 3-second segments, 7.5 lies in segment 2, so 1 and 2 are wanted. A position exactly on
    // a boundary, 3.0, already belongs to the later segment. Segment 0 has none before it, and a
    // negative position counts as the start.
    for (const Case& c : std::vector<Case>{{0.0, {0}}, {2.9, {0}}, {3.0, {0, 1}}, {7.5, {1, 2}}, {-4.0, {0}}})
    {
        SCOPED_TRACE(c.position);
        std::vector<std::pair<int, std::string>> expected;
        for (int index : c.indexes)
            for (const std::string& name : names)
                expected.emplace_back(index, name);
        std::vector<std::pair<int, std::string>> got;
        for (const auto& wanted : TranscodingManagerImpl::segmentsToPrepare(*topology, c.position))
            got.emplace_back(wanted.first, wanted.second.str());
        EXPECT_EQ(got, expected);
    }

    // A passed-through video with 10-s picture groups: the positions go by its boundaries.
    AutoPtr<LiveTopology> copied = topologies(request(file), media(60.0))[0];
    std::vector<Poco::Int64> keyFrames;
    for (int second = 0; second < 60; second += 10)
        keyFrames.push_back(Poco::Int64(second) * 1000000000);
    // The cuts at 0, 10, up to 50 seconds make six segments, 0 to 5. Key frame times are in
    // nanoseconds, so each second is widened to 64 bits before multiplying; 10 seconds would
    // already overflow 32 bits.
    copied->cutAtKeyFrames(keyFrames, 0);
    // Position 25.0 lies in the segment from 20 to 30 seconds, index 2, so 1 and 2 are wanted.
    // Counting in fixed 5-second steps would give 5 instead. A position past the end, 75.0, is
    // held to the last segment.
    for (const Case& c : std::vector<Case>{{9.9, {0}}, {10.0, {0, 1}}, {25.0, {1, 2}}, {59.0, {4, 5}}, {75.0, {4, 5}}})
    {
        SCOPED_TRACE(c.position);
        std::vector<int> got;
        // Other playlists repeat the same indexes, so only one is followed here.
        for (const auto& wanted : TranscodingManagerImpl::segmentsToPrepare(*copied, c.position))
            if (wanted.second == "mx0-pl0")
                got.push_back(wanted.first);
        EXPECT_EQ(got, c.indexes);
    }
}

TEST(TranscodingManager, TheServiceAndTheManagerAreOneObject)
{
    // The cast to the base type makes both pointers refer to the same base part, so equal
    // addresses mean one shared object. The next check shows that its real type is the
    // implementation class.
    EXPECT_EQ(static_cast<TranscodingService*>(&TranscodingManager::instance()), &TranscodingService::instance());
    EXPECT_NE(dynamic_cast<TranscodingManagerImpl*>(&TranscodingService::instance()), nullptr);
}

// A SubRip file in windows-1251 beside the film, with a translator's credit before its first
// cue: detected, it gives the session a subtitle stream with the cues; named wrongly as UTF-8,
// the session plays without it.
TEST_F(TranscodingServiceTest, ExternalSubtitleFileLoadsInTheDetectedEncoding)
{
    // The cues are GStreamer buffers, so the library has to be initialised before any subtitle
    // file is loaded.
    PelloroTest::ensureGstInit();
    const std::vector<std::string> lines = {"Привет, как у тебя дела сегодня?", "Мы должны уйти отсюда до рассвета.",
                                            "Я не знаю, что он хотел сказать."};
    std::string text = "Перевод: Иван Петров\n\n";
    // Cue i runs for one second from second i + 1, so the first reads "00:00:01,000 -->
    // 00:00:02,000". The single digit after the "0" holds only while there are fewer than nine
    // lines.
    for (size_t i = 0; i < lines.size(); ++i)
        text += std::to_string(i + 1) + "\n00:00:0" + std::to_string(i + 1) + ",000 --> 00:00:0" +
                std::to_string(i + 2) + ",000\n" + lines[i] + "\n\n";
    const std::string subtitlePath = folder.file("movie.ru.srt");
    PelloroTest::writeEncoded(subtitlePath, text, "cp1251");

    for (const char* encoding : {"", "UTF-8"})
    {
        SCOPED_TRACE(std::string("encoding '") + encoding + "'");
        InitRequest r = movie();
        Vantrell::Halvern::Subtitles::SubtitleReference reference;
        reference.setType(Vantrell::Halvern::Subtitles::SubtitleReference::ExternalFile);
        reference.setMimeType("application/x-srt");
        reference.setPath(subtitlePath);
        r.subtitleReference = reference;
        r.subtitleEncoding = encoding;
        r.textSubtitlesAsWebVTT = true;

        LogCapture capture;
        const Response response = manager->initLiveTranscoding(r, AutoPtr<MediaInfo>());
        ASSERT_TRUE(response.error.empty()) << response.error.str();
        const TranscodingService::TopologyList topologies = manager->getTopologies(response.sessionId);
        ASSERT_FALSE(topologies.empty());
        std::vector<std::string> warnings;
        for (const PelloroTest::CapturedMessage& captured : capture.messages())
            if (captured.message.priority() == Vantrell::Halvern::Logging::Message::PRIORITY_WARNING)
                warnings.push_back(captured.message.text().str());
        size_t withSubtitles = 0;
        for (const AutoPtr<LiveTopology>& topology : topologies)
        {
            if (topology->type == LiveTopology::IFrame) // key frames only, never subtitles
                continue;
            ++withSubtitles;
            AutoPtr<Topology::SubtitleStream> subtitles =
                topology->findStream("external_subtitle").cast<Topology::SubtitleStream>();
            // True for the named encoding, false for the empty string that asks for detection.
            // With the wrong name the stream must be absent altogether, not present with garbled
            // or missing cues.
            if (*encoding)
            {
                EXPECT_FALSE(subtitles) << topology->name.str();
                continue;
            }
            ASSERT_TRUE(subtitles) << topology->name.str();
            std::vector<std::string> cues;
            for (GstBuffer* cue : subtitles->subtitleData->cues())
                cues.push_back(Vantrell::Halvern::Subtitles::attributedTextFromBuffer(cue).text().str());
            // Equality with the three lines also proves that the credit before the first cue was
            // not taken for a cue.
            EXPECT_EQ(cues, lines);
        }
        // Each topology that carries subtitles loads the file, and warns once when it cannot.
        EXPECT_EQ(warnings.size(), *encoding ? withSubtitles : 0u) << ::testing::PrintToString(warnings);
        // Only the start is compared, so the reason given in the brackets may vary.
        for (const std::string& warning : warnings)
            EXPECT_EQ(warning.rfind("Subtitle file " + subtitlePath + " could not be read (", 0), 0u) << warning;
    }
}
