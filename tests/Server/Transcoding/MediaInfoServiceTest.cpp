// The media information service over a store in a temporary folder: lookups by key and by
// content hash, validation of stored entries, the answers for failed analyses, and subtitle
// references from a real Matroska file.
#include "AnalysisFixtures.h"
#include "MediaInfoTestSupport.h"
#include "Server/Core/JsonDeserializer.h"
#include "Server/Core/JsonSerializer.h"
#include "Server/Core/MediaInfoStore.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Subtitles/SubtitleReference.h"
#include "Server/Transcoding/MediaInfoService.h"
#include "Server/Transcoding/VideoOrientation.h"
#include "support/MediaFixtures.h"
#include "support/ChildProcess.h"
#include "support/GstTest.h"
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sstream>

using namespace MediaInfoTest;
using Vantrell::Foundation::FileInfo;
using Vantrell::Foundation::FileInfoProvider;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::MediaInfoCreator;
using Vantrell::Halvern::Model::MediaInfoService;
using Vantrell::Halvern::Model::JsonDeserializer;
using Vantrell::Halvern::Model::JsonSerializer;
using Vantrell::Halvern::Model::MediaInfoStore;
using Vantrell::Halvern::Transcoding::VideoOrientation;

namespace {

// Store keys in these tests are built from this result, so a file has to exist with its final
// content before the call. A test that removes its file takes the info first.
FileInfo fileInfo(const std::string& path)
{
    return FileInfoProvider::instance().fileInfoForPath(path, 0);
}

// The temporary stream closes at the end of the statement, so the content is on disk when the next
// call hashes the file or a child process opens it. An existing file is truncated. No error is
// reported for a missing parent folder, so callers create folders first.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Runs the service over a real store but with scripted analysers. Tests set a plan for a path in
// script before the request, then compare script->created() with what they expect to tell a stored
// answer from a new analysis.
class ServiceTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PelloroTest::ensureGstInit(); }

    ServiceTest()
        : store(new MediaInfoStore(dir.file("MediaInfo.db")))
    {
        // The limits are kept small because the "never answers" case has to run into them before
        // it gets its error text.
        MediaInfoCreator::Limits limits;
        limits.firstPass = 200;
        limits.grace = 50;
        limits.thumbnailPass = 200;
        // The service works on the same store object that the tests read and write directly, so an
        // entry stored by a test is visible to the service and the other way round.
        service.reset(new MediaInfoService(
            new MediaInfoCreator(dir.file("MediaBlacklist.db"), script->factory(), limits), *store));
        writeFile(dir.file("a.mkv"), "first file's bytes");
    }

    // The order of the members matters. The database paths come from dir, so it is built first,
    // and members are destroyed in reverse, so the service goes before the store it refers to and
    // the folder goes last.
    PelloroTest::TempDir dir;
    // Initialised here because the constructor body already asks it for the analyser factory. Each
    // test has its own script, so created() starts at zero.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    AutoPtr<MediaInfoStore> store;
    std::unique_ptr<MediaInfoService> service;
};

TEST_F(ServiceTest, StoredEntryIsFoundByKeyAndACopyByContentHash)
{
    FileInfo file = fileInfo(dir.file("a.mkv"));
    // The second argument allows analysis and the third retries failed entries. With nothing
    // stored and analysis not allowed the answer is null, and no analyser may be made just to find
    // that out.
    EXPECT_FALSE(service->getMediaInfo(file, false, false));
    EXPECT_EQ(script->created(), 0);

    MediaInfo::Ptr first = service->getMediaInfo(file, true, false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->errors.empty());
    EXPECT_EQ(script->created(), 1);
    // With analysis not allowed, this answer can only come from the entry stored by the call
    // before it.
    MediaInfo::Ptr second = service->getMediaInfo(file, false, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(script->created(), 1);
    EXPECT_EQ(second->resourceHash, first->resourceHash);
    EXPECT_TRUE(second->hasProperty(MediaInfo::PROP_SNAPSHOT));

    // The same bytes elsewhere, under another name.
    ASSERT_EQ(PelloroTest::runCommand("mkdir -p " + PelloroTest::shellQuote(dir.file("moved")) + " && cp " +
                                      PelloroTest::shellQuote(dir.file("a.mkv")) + " " +
                                      PelloroTest::shellQuote(dir.file("moved/renamed.mkv")))
                  .exitCode,
              0);
    FileInfo copy = fileInfo(dir.file("moved/renamed.mkv"));
    MediaInfoStore::Key copyKey(copy);
    // The copy has a key of its own, and a lookup without permission to analyse does not find the
    // original's entry through the content.
    EXPECT_FALSE(service->getMediaInfo(copy, false, false));
    // Now the content hash is compared: the entry of a.mkv answers, the count stays at 1, and the
    // copy gets an entry under its own key, so that later lookups succeed by key.
    ASSERT_TRUE(service->getMediaInfo(copy, true, false));
    EXPECT_EQ(script->created(), 1);
    EXPECT_TRUE(store->hasMediaInfo(copyKey));
}

// Stored entries that must be analysed again, and those that stay.
TEST_F(ServiceTest, StaleStoredEntriesAreAnalysedAgain)
{
    // Each row describes an entry to store, then the two flags of the request, then the outcome.
    // Found but not analysed means that the stored entry was returned as it was. Not found means
    // that the entry was rejected and could not be replaced.
    struct Case
    {
        const char* name;
        const char* mimeType;
        bool profile, level;
        const char* missingCaps; // "" for none
        const char* error;
        double duration;
        bool allowAnalysis, retryFailed;
        bool expectFound, expectAnalysed;
    };
    // Neighbouring rows differ in one point, which isolates the rule. A missing level makes an
    // entry stale for video/x-h264 but not for video/mpeg. A missing decoder leads to a new
    // analysis only if the recorded caps can be decoded now; if they still cannot, the entry is
    // returned when analysis is allowed and withheld when it is not. Recorded errors stay until
    // retryFailed is set, and in the last row a duration of 0 is retried in the same way.
    const Case cases[] = {
        {"sound entry", "video/x-h264", true, true, "", "", 10, true, false, true, false},
        {"H.264 without level", "video/x-h264", true, false, "", "", 10, true, false, true, true},
        {"H.264 without level, no analysis", "video/x-h264", true, false, "", "", 10, false, false, false, false},
        {"other codec without level", "video/mpeg", true, false, "", "", 10, true, false, true, false},
        {"decoder now present", "video/x-h264", true, true, "audio/x-vorbis", "", 10, true, false, true, true},
        {"decoder still absent", "video/x-h264", true, true, "video/x-nonexistent", "", 10, true, false, true, false},
        {"missing decoder, no analysis", "video/x-h264", true, true, "video/x-nonexistent", "", 10, false, false, false, false},
        {"error kept", "video/x-h264", true, true, "", "Bad header.", 10, true, false, true, false},
        {"error retried", "video/x-h264", true, true, "", "Bad header.", 10, true, true, true, true},
        {"no duration retried", "video/x-h264", true, true, "", "", 0, true, true, true, true},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("stale" + std::to_string(index++) + ".mkv");
        // The path serves as content so that each file has its own hash. With equal bytes, a case
        // could be answered by the entry of an earlier one through the content lookup.
        writeFile(path, path);
        FileInfo file = fileInfo(path);
        MediaInfo::Ptr entry(new MediaInfo());
        entry->setProperty(MediaInfo::PROP_DURATION, Value(c.duration));
        MediaInfo::Stream::Ptr video(new MediaInfo::Stream(MediaInfo::Stream::Video, "video0"));
        video->setProperty(MediaInfo::PROP_MIME_TYPE, Value(c.mimeType));
        if (c.profile)
            video->setProperty(MediaInfo::PROP_H264_PROFILE, Value("high"));
        if (c.level)
            video->setProperty(MediaInfo::PROP_H264_LEVEL, Value("4.1"));
        entry->addStream(video);
        // An empty string stands for no missing decoder, so the test looks at the first character
        // only.
        if (*c.missingCaps)
        {
            // The mark goes on a separate audio stream, which leaves the video stream complete. A
            // new analysis in these rows is then due to the decoder and not to a missing profile
            // or level.
            MediaInfo::Stream::Ptr audio(new MediaInfo::Stream(MediaInfo::Stream::Audio, "audio0"));
            audio->setProperty(MediaInfo::PROP_MISSING_PLUGIN, Value(true));
            audio->setProperty(MediaInfo::PROP_CAPS, Value(c.missingCaps));
            entry->addStream(audio);
        }
        if (*c.error)
            entry->errors.insert(c.error);
        // Stored behind the service's back, under the key that the service will look up, so the
        // entry has exactly the gaps of the row.
        store->storeMediaInfo(MediaInfoStore::Key(file), entry);

        // The count runs on across the cases, so only the difference tells whether this request
        // made an analyser.
        int before = script->created();
        MediaInfo::Ptr info = service->getMediaInfo(file, c.allowAnalysis, c.retryFailed);
        EXPECT_EQ(bool(info), c.expectFound);
        EXPECT_EQ(script->created() - before, c.expectAnalysed ? 1 : 0);
    }
}

TEST_F(ServiceTest, FailedAnalysesAnswerWithAnErrorTextAndAreNotStored)
{
    struct Case
    {
        const char* name;
        bool never;
        const char* analyserError;
        const char* expectError;
    };
    // The first row never gets a result and ends at the time limit. The second has the analyser
    // itself fail, and the answer then carries a general text in place of the analyser's own
    // message.
    const Case cases[] = {
        {"never answers", true, "", "File analysis took too long."},
        {"analyser error", false, "Internal data stream error.", "Failed to parse file."},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("failed" + std::to_string(index++) + ".mkv");
        writeFile(path, path);
        // The plan is held by reference, so these settings reach the script. They have to be in
        // place before the request makes the analyser for this path.
        Plan& plan = script->plan(path);
        plan.never = c.never;
        plan.analyserError = c.analyserError;
        FileInfo file = fileInfo(path);
        MediaInfo::Ptr info = service->getMediaInfo(file, true, false);
        // A failed analysis still gives an object, with its error text inside. Null is kept for
        // requests without an answer, such as a cancelled one.
        ASSERT_TRUE(info);
        EXPECT_EQ(info->errors, Vantrell::Foundation::Set<String>({c.expectError}));
        // Without an entry, a later request is not answered with a failure that may have been
        // temporary.
        EXPECT_FALSE(store->hasMediaInfo(MediaInfoStore::Key(file)));
    }

    // A file with errors of its own is stored with them.
    std::string path = dir.file("broken.mkv");
    writeFile(path, path);
    // This error is part of the media information that the analyser delivers, unlike
    // analyserError, which ends the analysis. The analysis therefore counts as complete and its
    // result is stored.
    script->plan(path).infoError = "Could not determine file length.";
    MediaInfo::Ptr info = service->getMediaInfo(fileInfo(path), true, false);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->errors, Vantrell::Foundation::Set<String>({"Could not determine file length."}));
    EXPECT_TRUE(store->hasMediaInfo(MediaInfoStore::Key(fileInfo(path))));
}

TEST_F(ServiceTest, CancelledAnalysisGivesNothing)
{
    FileInfo file = fileInfo(dir.file("a.mkv"));
    // The gate holds the analysis open, so the cancellation is certain to meet one that is still
    // running.
    script->plan(file.path.str()).gated = true;
    MediaInfo::Ptr info;
    // The request blocks until the analysis ends or is cancelled, so it needs a thread of its own
    // while the test thread cancels it.
    std::thread caller([&] { info = service->getMediaInfo(file, true, false); });
    // Waiting for the open ensures that there is an analysis to cancel. A cancellation sent
    // earlier could come before the request had begun.
    ASSERT_TRUE(waitFor([&] { return script->openCount(file.path.str()) == 1; }));
    service->cancelCreate(file.path);
    // The other thread writes info, so it may be read only after the join.
    caller.join();
    EXPECT_FALSE(info);
    EXPECT_FALSE(store->hasMediaInfo(MediaInfoStore::Key(file)));
    script->releaseAll();
}

TEST_F(ServiceTest, BlacklistedFileIsAnsweredWithoutAnalysisAndNotStoredUntilCleared)
{
    // Drops the fixture's service before the children use the blacklist file. The service built
    // after the loop then starts from what they left there.
    service.reset();
    const std::string path = dir.file("a.mkv");
    // Two processes in turn die in the middle of an analysis of the same file, so the blacklist
    // holds two starts without an end.
    for (int i = 0; i < 2; ++i)
    {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            AutoPtr<Vantrell::Halvern::Model::MediaInfoBlacklist> blacklist(
                new Vantrell::Halvern::Model::MediaInfoBlacklist(dir.file("MediaBlacklist.db")));
            blacklist->startAnalyze(path);
            // SIGKILL cannot be caught and runs no destructors, so the started analysis stays
            // recorded as it would after a crash. The _exit below only keeps the child from
            // running on into the parent's part of the test should the signal not be sent.
            kill(getpid(), SIGKILL);
            _exit(0);
        }
        int status = 0;
        // Waiting here means that the first child is dead before the second opens the same
        // database, and both are before the new service does.
        ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    service.reset(new MediaInfoService(
        new MediaInfoCreator(dir.file("MediaBlacklist.db"), script->factory(), MediaInfoCreator::Limits()), *store));
    FileInfo file = fileInfo(path);
    MediaInfo::Ptr info = service->getMediaInfo(file, true, false);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->errors, Vantrell::Foundation::Set<String>({"File has caused server crash."}));
    EXPECT_FALSE(store->hasMediaInfo(MediaInfoStore::Key(file)));
    // The refusal comes before the factory is called, so the file that is held to have caused the
    // crashes is not opened by an analyser again.
    EXPECT_EQ(script->created(), 0);

    // Since the refusal was not stored, clearing the list is enough: the same request now analyses
    // the file, and the count goes from 0 to 1.
    service->clearBlacklist();
    info = service->getMediaInfo(file, true, false);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->errors.empty());
    EXPECT_TRUE(store->hasMediaInfo(MediaInfoStore::Key(file)));
    EXPECT_EQ(script->created(), 1);
}

TEST_F(ServiceTest, UnreadableFileIsNotMatchedToEntriesWithoutContentHash)
{
    // An entry stored without a content hash, under another file's key.
    writeFile(dir.file("other.mkv"), "other");
    // resourceHash is left unset on purpose. The duration of 99 serves as a mark by which this
    // entry would be recognised in a wrong answer.
    MediaInfo::Ptr other(new MediaInfo());
    other->setProperty(MediaInfo::PROP_DURATION, Value(99.0));
    store->storeMediaInfo(MediaInfoStore::Key(fileInfo(dir.file("other.mkv"))), other);

    // The info has to be taken while the file exists. After the unlink its content can no longer
    // be hashed, and a missing hash must not count as equal to the missing hash of the entry
    // above.
    FileInfo gone = fileInfo(dir.file("a.mkv"));
    ASSERT_EQ(::unlink(dir.file("a.mkv").c_str()), 0);
    MediaInfo::Ptr info = service->getMediaInfo(gone, true, false);
    ASSERT_TRUE(info);
    EXPECT_NE(info->duration(), 99.0);
    // The scripted analyser does not need the file, so a count of 1 shows that the request went on
    // to an analysis instead of taking the other entry.
    EXPECT_EQ(script->created(), 1);
}

// The real analyser behind a store in a temporary folder, and films with one embedded SubRip
// track made by ffmpeg.
class ServiceSubtitleTest : public ::testing::Test
{
protected:
    // The store has to exist before the service that refers to it, which the declaration order of
    // the members ensures. The default limits leave real pipelines the time that the short ones of
    // ServiceTest would not.
    ServiceSubtitleTest()
        : store(new MediaInfoStore(dir.file("MediaInfo.db")))
        , service(new MediaInfoCreator(dir.file("MediaBlacklist.db"),
                                       [](const String& path) { return MediaAnalyzer::create(path, false, true, Image::BGRx); },
                                       MediaInfoCreator::Limits()),
                  *store)
    {
    }

    // A skip in SetUp also keeps the test body from running, so the bodies can rely on ffmpeg and
    // a started engine.
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "ThreadSanitizer cannot see the locks of GLib and libav that real pipelines take";
#endif
        if (!PelloroTest::haveTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg missing";
        AnalysisTest::ensureEngine();
    }

    // A one-second film at relative with a SubRip track titled title.
    std::string film(const std::string& relative, const std::string& title)
    {
        // This file stays beside the film, but its name does not begin with the film's name. The
        // tests count on it not being offered as an external subtitle.
        writeFile(dir.file("embedded.srt"), "1\n00:00:00,000 --> 00:00:00,900\nHello\n");
        const std::string media = dir.file(relative);
        // EXPECT is used because an ASSERT cannot return from a function with a result. The title
        // goes into the command line unquoted, so it must be a single plain word.
        EXPECT_EQ(PelloroTest::runCommand("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -i " +
                                          PelloroTest::shellQuote(dir.file("embedded.srt")) +
                                          " -map 0 -map 1 -c:v mpeg4 -c:s srt -metadata:s:s:0 title=" + title + " " +
                                          PelloroTest::shellQuote(media))
                      .exitCode,
                  0);
        return media;
    }

    PelloroTest::TempDir dir;
    AutoPtr<MediaInfoStore> store;
    MediaInfoService service;
};

// Turns the text kept in the stream's property back into a reference, so that tests can check its
// parts. A text that does not parse fails the test, but the object is still returned.
Vantrell::Halvern::Subtitles::SubtitleReference storedReference(const MediaInfo::Stream::Ptr& stream)
{
    Vantrell::Halvern::Subtitles::SubtitleReference parsed;
    EXPECT_TRUE(parsed.deserialize(stream->property(MediaInfo::PROP_SUBTITLE_REFERENCE, Value::emptyValue()).string()));
    return parsed;
}

TEST_F(ServiceSubtitleTest, EmbeddedSubtitleInAnUnknownLanguageIsOfferedUnderItsTitle)
{
    FileInfo file = fileInfo(film("film.mkv", "Signs"));
    MediaInfo::Ptr info = service.getMediaInfo(file, true, false);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->errors.empty()) << info->toString();
    auto refs = info->streamsOfType(MediaInfo::Stream::SubtitleReference);
    ASSERT_EQ(refs.size(), 1u) << info->toString();
    MediaInfo::Stream::Ptr ref = refs[0];
    EXPECT_EQ(ref->name, "subref0");
    EXPECT_EQ(ref->property(MediaInfo::PROP_EXTERNAL, Value::emptyValue()), Value(false));
    // The track has a title but no language, so the title takes the place of the language name as
    // well as being the name.
    EXPECT_EQ(ref->property(MediaInfo::PROP_LANGUAGE_NAME, Value::emptyValue()).string(), "Signs");
    EXPECT_EQ(ref->property(MediaInfo::PROP_NAME, Value::emptyValue()).string(), "Signs");
    const Vantrell::Halvern::Subtitles::SubtitleReference parsed = storedReference(ref);
    EXPECT_EQ(parsed.type(), 1);
    EXPECT_FALSE(parsed.streamName().empty());

    // The stored entry carries no references; a second answer adds them again, once.
    MediaInfo::Ptr again = service.getMediaInfo(file, false, false);
    ASSERT_TRUE(again);
    // One reference and not two: if the references had been stored with the entry, adding them
    // again would double them.
    EXPECT_EQ(again->streamsOfType(MediaInfo::Stream::SubtitleReference).size(), 1u);
}

// Subtitle files beside the film and in its "Subs" folder come first, in the finder's order,
// then the embedded track; none of them is stored.
TEST_F(ServiceSubtitleTest, SubtitleFilesBesideTheFilmComeBeforeItsEmbeddedTrack)
{
    const std::string media = film("Film.mkv", "Commentary");
    // The part between the film's name and the ending gives the language: "en" leads to the code
    // "en" and the name "English" below. Subs/Film.ass has no such part, so it gets no code and
    // the name "Unknown".
    writeFile(dir.file("Film.en.srt"), "1\n00:00:00,000 --> 00:00:00,900\nHello\n");
    ASSERT_EQ(mkdir(dir.file("Subs").c_str(), 0755), 0);
    writeFile(dir.file("Subs/Film.ass"), "[Script Info]\n");

    // Both subtitle files are in place before the request, since the references are put together
    // when the service answers.
    FileInfo file = fileInfo(media);
    MediaInfo::Ptr info = service.getMediaInfo(file, true, false);
    ASSERT_TRUE(info);
    auto refs = info->streamsOfType(MediaInfo::Stream::SubtitleReference);
    ASSERT_EQ(refs.size(), 3u) << info->toString();
    auto text = [](const MediaInfo::Stream::Ptr& stream, const String& name) {
        return stream->property(name, Value::emptyValue()).string().str();
    };

    EXPECT_EQ(refs[0]->name, "subref0");
    EXPECT_EQ(text(refs[0], MediaInfo::PROP_LANGUAGE_CODE), "en");
    EXPECT_EQ(text(refs[0], MediaInfo::PROP_LANGUAGE_NAME), "English");
    EXPECT_EQ(refs[0]->property(MediaInfo::PROP_EXTERNAL, Value::emptyValue()), Value(true));
    EXPECT_EQ(text(refs[0], MediaInfo::PROP_MIME_TYPE), "application/x-srt");
    EXPECT_EQ(storedReference(refs[0]).path().str(), dir.file("Film.en.srt"));

    EXPECT_EQ(refs[1]->name, "subref1");
    EXPECT_FALSE(refs[1]->hasProperty(MediaInfo::PROP_LANGUAGE_CODE));
    EXPECT_EQ(text(refs[1], MediaInfo::PROP_LANGUAGE_NAME), "Unknown");
    EXPECT_EQ(refs[1]->property(MediaInfo::PROP_EXTERNAL, Value::emptyValue()), Value(true));
    EXPECT_EQ(text(refs[1], MediaInfo::PROP_MIME_TYPE), "application/x-ass");
    EXPECT_EQ(storedReference(refs[1]).path().str(), dir.file("Subs/Film.ass"));

    EXPECT_EQ(refs[2]->name, "subref2");
    EXPECT_EQ(refs[2]->property(MediaInfo::PROP_EXTERNAL, Value::emptyValue()), Value(false));
    EXPECT_EQ(text(refs[2], MediaInfo::PROP_NAME), "Commentary");
    EXPECT_EQ(storedReference(refs[2]).type(), 1);

    // Read from the store directly, because an answer from the service would have the references
    // added again.
    const MediaInfoStore::Record stored = store->loadMediaInfo(MediaInfoStore::Key(file));
    ASSERT_TRUE(stored.mediaInfo);
    EXPECT_TRUE(stored.mediaInfo->streamsOfType(MediaInfo::Stream::SubtitleReference).empty());
}

// Nodes that are no regular file are refused before anything opens them: a named pipe without a
// writer would wait for ever, and with it every analysis behind it. Nothing is analysed or stored.
TEST(ServiceNodeTest, NamedPipeDirectoryAndDeviceAreRefusedAtOnce)
{
    PelloroTest::TempDir dir;
    // The pipe and the folder have the ending of a film, so a refusal cannot rest on the name; it
    // has to come from the kind of node.
    const std::string pipe = dir.file("pipe.mkv");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string folder = dir.file("folder.mkv");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Atomic, so that the count holds on whichever thread the factory is called. It has to be
    // still zero after all three requests.
    std::atomic<int> created{0};
    MediaInfoCreator::AnalyzerFactory factory = [&created](const String& path) {
        ++created;
        return MediaAnalyzer::create(path, false, true, Image::BGRx);
    };
    AutoPtr<MediaInfoStore> store(new MediaInfoStore(dir.file("MediaInfo.db")));
    MediaInfoService service(new MediaInfoCreator(dir.file("MediaBlacklist.db"), factory, MediaInfoCreator::Limits()), *store);
    struct Case
    {
        std::string path;
        std::string error;
    };
    // A directory has a message of its own, while the pipe and the device share one. Each message
    // quotes the full path. Reading /dev/zero would never reach an end, so it too must be refused
    // before it is opened.
    for (const Case& c : {Case{pipe, "\"" + pipe + "\" is not a regular file."},
                          Case{folder, "\"" + folder + "\" is a directory."},
                          Case{"/dev/zero", "\"/dev/zero\" is not a regular file."}})
    {
        SCOPED_TRACE(c.path);
        const FileInfo file = fileInfo(c.path);
        MediaInfo::Ptr info = service.getMediaInfo(file, true, false);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->errors, Vantrell::Foundation::Set<String>({String(c.error)}));
        EXPECT_FALSE(store->hasMediaInfo(MediaInfoStore::Key(file)));
    }
    EXPECT_EQ(0, created.load());
}

// The child half of the next test: one process's service analyses the file named in its
// environment into the store there and prints what it answered.
const char* const CHILD_FILE = "PELLORO_SERVICE_CHILD_FILE";
// Both variables are set by runChild in ServiceProcessTest. In an ordinary run they are absent and
// the child test skips itself.
const char* const CHILD_FOLDER = "PELLORO_SERVICE_CHILD_FOLDER";

TEST(ServiceChild, AnswersForTheFileItIsGiven)
{
    const char* media = ::getenv(CHILD_FILE);
    const char* folder = ::getenv(CHILD_FOLDER);
    if (!media || !folder)
        GTEST_SKIP() << "run as a child process by ServiceProcessTest";
    AnalysisTest::ensureEngine();
    // The engine's GLib main loop, which runs the analyser's bus watch.
    AnalysisTest::MainLoopThread loop;
    loop.start();
    AutoPtr<MediaInfoStore> store(new MediaInfoStore(std::string(folder) + "/MediaInfo.db"));
    std::atomic<int> analysers{0};
    MediaInfoCreator::AnalyzerFactory factory = [&analysers](const String& path) {
        ++analysers;
        return MediaAnalyzer::create(path, false, true, Image::BGRx);
    };
    MediaInfoService service(new MediaInfoCreator(std::string(folder) + "/MediaBlacklist.db", factory,
                                                  MediaInfoCreator::Limits()),
                             *store);
    MediaInfo::Ptr info = service.getMediaInfo(fileInfo(media), true, false);
    ASSERT_TRUE(info);
    // The parent compares this line word for word, so its wording and order must change together
    // with the expected strings there. The flush puts the line out at once.
    std::cout << "answer analysers=" << analysers << " missing=" << info->hasMissingPlugins()
              << " errors=" << info->errors.size() << std::endl;
}

// A stored entry that records a missing decoder is analysed again by a later process in which
// the decoder is available; the process that lacked it stores the entry with the mark.
TEST(ServiceProcessTest, EntryWithAMissingDecoderIsAnalysedAgainOnceTheDecoderIsBack)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot see the locks of GLib and libav that real pipelines take";
#endif
    if (!PelloroTest::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    PelloroTest::TempDir dir;
    const std::string media = dir.file("clip.mkv");
    ASSERT_EQ(PelloroTest::runCommand("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4 " +
                                      PelloroTest::shellQuote(media))
                  .exitCode,
              0);
    // readlink writes no terminating zero. The cleared buffer and the size reduced by one leave a
    // zero after the path.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);

    // Starts this same test program again, limited to the child test, and returns its answer line.
    // A new process is needed because the rank of a decoder is taken from the environment when
    // GStreamer starts up.
    auto runChild = [&](const std::string& rank) {
        PelloroTest::ChildProcess child({self, "--gtest_filter=ServiceChild.AnswersForTheFileItIsGiven"},
                                        {rank, std::string(CHILD_FILE) + "=" + media,
                                         std::string(CHILD_FOLDER) + "=" + dir.path(),
                                         // The child runs its one test whatever the parent's run asks.
                                         "GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"});
        std::string line, answer;
        // Reads until no more lines come and keeps the one that begins with the seven characters
        // "answer ", since the test framework prints lines of its own. If the child skips or fails
        // early, the result stays empty and the comparison fails.
        while (child.readLine(line, 20000))
            if (line.compare(0, 7, "answer ") == 0)
                answer = line;
        EXPECT_EQ(child.stop(), 0);
        return answer;
    };
    // Opens the database anew on each call, after the child has ended, so the result is what that
    // process left on disk.
    auto stored = [&] {
        AutoPtr<MediaInfoStore> store(new MediaInfoStore(dir.file("MediaInfo.db")));
        return store->loadMediaInfo(MediaInfoStore::Key(fileInfo(media))).mediaInfo;
    };

    // The rank NONE keeps GStreamer from choosing this decoder for the clip's MPEG-4 video. The
    // analysis still completes: the missing decoder is a mark on the stream and not an error, so
    // the entry is stored.
    EXPECT_EQ(runChild("GST_PLUGIN_FEATURE_RANK=avdec_mpeg4:NONE"), "answer analysers=1 missing=1 errors=0");
    MediaInfo::Ptr first = stored();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->videoStream());
    EXPECT_EQ(first->videoStream()->property(MediaInfo::PROP_MISSING_PLUGIN, Value::emptyValue()), Value(true));
    // Without a decoder there is no picture to take a snapshot from.
    EXPECT_FALSE(first->hasProperty(MediaInfo::PROP_SNAPSHOT));

    // The name is passed without a value this time, so the rank of the first run is not given. One
    // analyser shows that the stored entry was not simply returned, and the new result replaces it
    // under the same key.
    EXPECT_EQ(runChild("GST_PLUGIN_FEATURE_RANK"), "answer analysers=1 missing=0 errors=0");
    MediaInfo::Ptr second = stored();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->hasMissingPlugins());
    EXPECT_TRUE(second->hasProperty(MediaInfo::PROP_SNAPSHOT));
}

// The turn of a phone video, as analysed, survives the cache and the JSON form; an entry cached
// before analyses recorded it still reads, as upright.
TEST(ServiceOrientationTest, TurnSurvivesTheStoreAndTheJsonForm)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot see the locks of GLib and libav that real pipelines take";
#endif
    AnalysisTest::ensureEngine();
    AnalysisTest::MainLoopThread loop;
    loop.start();
    PelloroTest::TempDir dir;
    AutoPtr<MediaInfoStore> store(new MediaInfoStore(dir.file("MediaInfo.db")));
    MediaInfoCreator::AnalyzerFactory factory = [](const String& path) {
        return MediaAnalyzer::create(path, false, true, Image::BGRx);
    };
    MediaInfoService service(new MediaInfoCreator(dir.file("MediaBlacklist.db"), factory, MediaInfoCreator::Limits()),
                             *store);
    for (const char* name : {"upright", "rotate-270", "flip-rotate-270"})
    {
        SCOPED_TRACE(name);
        const PelloroTest::TurnedForm& form = PelloroTest::turnedForm(name);
        // The expected turn comes from the description from which the film was made, so it does
        // not depend on the analyser.
        const VideoOrientation expected(form.rotation, form.mirrored);
        const FileInfo file = fileInfo(PelloroTest::turnedMov(form, "320x180", 1));
        const MediaInfo::Ptr analysed = service.getMediaInfo(file, true, false);
        ASSERT_TRUE(analysed && analysed->videoStream());
        EXPECT_EQ(VideoOrientation::ofStream(analysed->videoStream()), expected);

        // A second store on the same database file shows what was written there, not what the
        // first store object may hold in memory.
        AutoPtr<MediaInfoStore> reopened(new MediaInfoStore(dir.file("MediaInfo.db")));
        const MediaInfo::Ptr stored = reopened->loadMediaInfo(MediaInfoStore::Key(file)).mediaInfo;
        ASSERT_TRUE(stored && stored->videoStream());
        EXPECT_EQ(VideoOrientation::ofStream(stored->videoStream()), expected);

        Json::Value json;
        JsonSerializer().serializeMediaInfo(stored, json, nullptr);
        const MediaInfo::Ptr read = JsonDeserializer().deserializeMediaInfo(json, nullptr);
        ASSERT_TRUE(read && read->videoStream());
        EXPECT_EQ(VideoOrientation::ofStream(read->videoStream()), expected);
        // Compares all properties of the video stream, so the JSON form may neither lose nor
        // change one, even where the turn itself is right.
        EXPECT_EQ(read->videoStream()->properties(), stored->videoStream()->properties());
    }

    // An entry written before the turn was recorded: the same rows without it.
    const FileInfo file = fileInfo(PelloroTest::turnedMov(PelloroTest::turnedForm("rotate-270"), "320x180", 1));
    // Works on the database file directly and removes the two rows from every entry. The service's
    // store stays open meanwhile and has to see the change at the next lookup.
    EXPECT_EQ(PelloroTest::runCommand("sqlite3 " + PelloroTest::shellQuote(dir.file("MediaInfo.db")) +
                                      " \"delete from property where key in ('Rotation', 'Mirrored')\"")
                  .exitCode,
              0);
    // With analysis not allowed, an answer shows that an entry without the turn is not treated as
    // stale. The width of 320 shows that the rest of the entry is intact.
    const MediaInfo::Ptr older = service.getMediaInfo(file, false, false);
    ASSERT_TRUE(older && older->videoStream());
    EXPECT_FALSE(older->videoStream()->hasProperty(MediaInfo::PROP_ROTATION));
    EXPECT_EQ(older->videoStream()->property(MediaInfo::PROP_WIDTH, Value()), Value(320));
    EXPECT_TRUE(VideoOrientation::ofStream(older->videoStream()).upright());
}

// Calls the creator directly, without service or store, and then checks the snapshot with outside
// tools: its format, its width, its hash and the colour at its centre.
TEST(CreatorSnapshotTest, LongFileSnapshotShowsTheFrameAt180Seconds)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot see the locks of GLib and libav that real pipelines take";
#endif
    if (!PelloroTest::haveTool("ffmpeg") || !PelloroTest::haveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg missing";
    AnalysisTest::ensureEngine();
    PelloroTest::TempDir dir;
    // Blue for 400 s, red only from 175 to 185 s.
    std::string media = dir.file("long.mkv");
    // At 2 frames a second, -g 4 puts a key frame at least every 2 seconds. A seek to 180 s that
    // lands on the key frame before it is then still at 178 s or later, well inside the red part
    // that starts at 175 s.
    ASSERT_EQ(PelloroTest::runCommand("ffmpeg -v error -f lavfi -i \"color=c=blue:s=160x120:r=2:d=400,"
                                      "drawbox=c=red:t=fill:enable='between(t,175,185)'\" -c:v mpeg4 -g 4 " +
                                      PelloroTest::shellQuote(media))
                  .exitCode,
              0);
    MediaInfoCreator::AnalyzerFactory factory = [](const String& path) {
        return MediaAnalyzer::create(path, false, true, Image::BGRx);
    };
    MediaInfoCreator creator(dir.file("MediaBlacklist.db"), factory, MediaInfoCreator::Limits());
    bool cancelled = false, timedOut = false;
    MediaInfo::Ptr info = creator.createMediaInfo(media, cancelled, timedOut);
    ASSERT_TRUE(info);
    const Value& snapshot = info->property(MediaInfo::PROP_SNAPSHOT, Value::emptyValue());
    ASSERT_EQ(snapshot.type(), Value::eTypeBuffer);
    EXPECT_EQ(snapshot.mimeType(), "image/jpeg");
    std::string jpeg = dir.file("snapshot.jpg");
    // The stream is a temporary, so the file is closed and complete before ffprobe reads it.
    std::ofstream(jpeg, std::ios::binary)
        .write(reinterpret_cast<const char*>(snapshot.buffer().data()->data()), snapshot.buffer().size());

    std::string probe = PelloroTest::runCommand("ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 " +
                                                PelloroTest::shellQuote(jpeg))
                            .output;
    // ffprobe prints codec and width on one line, for example "mjpeg,160". The first six
    // characters are the codec with its comma, and the number after them must not exceed 1920.
    EXPECT_EQ(probe.substr(0, 6), "mjpeg,");
    EXPECT_LE(std::stoi(probe.substr(6)), 1920);
    std::string sum = PelloroTest::runCommand("sha1sum " + PelloroTest::shellQuote(jpeg)).output;
    // sha1sum prints 40 hexadecimal digits and then the file name, so only the digits are compared
    // with the stored hash.
    EXPECT_EQ(info->property(MediaInfo::PROP_SNAPSHOT_HASH, Value::emptyValue()).string(), sum.substr(0, 40));
    // The centre pixel, as ffmpeg decodes it: red.
    std::string rgb = PelloroTest::runCommand("ffmpeg -v error -i " + PelloroTest::shellQuote(jpeg) +
                                              " -vf crop=2:2 -f rawvideo -pix_fmt rgb24 - | od -An -tu1 -N3")
                          .output;
    // od prints the first three bytes as decimal numbers without an offset, which are red, green
    // and blue of one pixel from the centre crop.
    std::istringstream values(rgb);
    int r = 0, g = 0, b = 0;
    values >> r >> g >> b;
    // The bounds leave room for what the video and JPEG encodings change in the colour. A frame
    // from the blue part would fail both the red and the blue check.
    EXPECT_GT(r, 200) << rgb;
    EXPECT_LT(g, 60) << rgb;
    EXPECT_LT(b, 60) << rgb;
}

} // namespace
