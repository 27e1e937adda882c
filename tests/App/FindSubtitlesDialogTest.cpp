// "Find Subtitles" against a fake subtitle service in Python: the listing, the download that
// ends as the item's subtitle, the logout on close, hostile answers that must not write outside
// the media folder, and the movie hash and payload decoding against Python's own recipes.
#include "App/FindSubtitlesDialog.h"
#include "Common/PlaybackSettings.h"
#include "Server/Core/InfoUtil.h"
#include "XMLRPCTestSupport.h"
#include "support/Command.h"
#include "support/EngineFolders.h"
#include "support/TempDir.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

using PelloroTest::FakeXMLRPCService;
using PelloroTest::InstalledMainLoop;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using Vantrell::Foundation::String;
using Vantrell::Pelloro::FindSubtitlesDialog;
using Vantrell::Pelloro::PlaybackSettings;
using Vantrell::Pelloro::PlayQueueItem;

namespace {

// Binary mode keeps byte order marks and carriage returns as they are on disk, which the
// comparisons below depend on. A file that cannot be opened gives an empty string, not an error,
// so callers check the size or content themselves.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bytes follow from the size alone: the same size gives the same file on every run, so a
// failing hash can be reproduced.
void writePattern(const std::string& path, size_t size)
{
    std::string data(size, '\0');
    std::uint32_t state = 0x12345678u + static_cast<std::uint32_t>(size);
    for (char& c : data)
    {
        state = state * 1103515245u + 12345u;
        // The cast keeps bits 23 to 30 of the state. The low bits of such a generator repeat after
        // a few steps (bit 0 merely alternates), which would make the hashed blocks too regular to
        // show a misplaced read.
        c = static_cast<char>(state >> 23);
    }
    // The temporary stream is closed at the end of this statement, so the data is on disk before
    // the caller hashes it.
    std::ofstream(path, std::ios::binary) << data;
}

// Every file below folder, as paths relative to it.
std::set<std::string> listing(const std::string& folder, const std::string& prefix = "")
{
    std::set<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
    {
        // A folder is entered under its own name as well as through its contents, so the set holds
        // both "movies" and "movies/Film.2010.mkv".
        names.insert(prefix + it.name());
        if (it->isDirectory())
            for (const std::string& name : listing(it->path(), prefix + it.name() + "/"))
                names.insert(name);
    }
    return names;
}

// Adds the file size and the little-endian 64-bit words of the first and last 64 KiB, modulo 2^64.
// Bytes after the last whole word of a block are ignored: of 100 bytes, 12 words count and 4 bytes
// do not. Below 65536 bytes there is no second block; from there up to 131071 bytes the blocks
// overlap and the shared part counts twice. The hash is printed in upper case without leading
// zeros, then the size.
const char* const HASH_RECIPE = R"(
import os, struct, sys
path = sys.argv[1]
size = os.path.getsize(path)
total = size
def add(data):
    global total
    for i in range(0, len(data) - len(data) % 8, 8):
        total = (total + struct.unpack('<Q', data[i:i + 8])[0]) & 0xFFFFFFFFFFFFFFFF
with open(path, 'rb') as f:
    add(f.read(65536))
    if size >= 65536:
        f.seek(size - 65536)
        add(f.read(65536))
print('%X %d' % (total, size))
)";

// One dialog over a fake service, with the engine's folders and the service endpoint pointed
// at the test's own.
class FindSubtitlesDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PelloroTest::useEngineFolders(data.path(), data.path());
        media = data.path() + "/movies";
        Poco::File(media).createDirectories();
        moviePath = media + "/Film.2010.mkv";
        // At 200003 bytes the two hashed blocks lie apart, and the last one starts at 134467,
        // which is not a multiple of 8.
        writePattern(moviePath, 200003);
        // A SubRip file in Windows-1251, as the service stores it.
        original = data.file("original.srt");
        const CommandResult made =
            runCommand("printf '1\\r\\n00:00:01,000 --> 00:00:02,500\\r\\nПривет, мир!\\r\\n\\r\\n"
                       "2\\r\\n00:00:03,000 --> 00:00:04,000\\r\\nЁлки — палки\\r\\n' | iconv -f UTF-8 -t CP1251 > " +
                       shellQuote(original) + " && echo ok");
        // "ok" is echoed only if iconv succeeded. A fatal failure in SetUp keeps the test body
        // from running, so no test works with a broken sample.
        ASSERT_EQ(made.output, "ok\n");
    }

    // SetUp can use this name above its declaration because member function bodies are compiled as
    // if they stood after the class.
    typedef PelloroTest::CommandResult CommandResult;

    void useService(const FakeXMLRPCService& service)
    {
        Vantrell::Halvern::Core::InfoUtil& info = Vantrell::Halvern::Core::InfoUtil::instance();
        info.setSubtitleServiceHost("127.0.0.1");
        info.setSubtitleServicePort(service.port());
        info.setSubtitleServiceWebHost("subtitles.example");
    }

    // The lookups go by object name. A widget renamed in the dialog makes findChild return null,
    // and the helpers that dereference it would crash instead of failing an expectation.
    static QTableView* table(FindSubtitlesDialog& dialog) { return dialog.findChild<QTableView*>("tableView"); }
    static QPushButton* download(FindSubtitlesDialog& dialog)
    {
        return dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
    }
    static QString label(FindSubtitlesDialog& dialog) { return dialog.findChild<QLabel*>("label")->text(); }

    // Runs the event loop until the search has been answered. The label reads the same when
    // nothing was found, so callers must look at the rows to tell the two apart.
    bool waitForListing(FindSubtitlesDialog& dialog)
    {
        return QTest::qWaitFor([&]() { return label(dialog) == "Found Subtitles"; }, 30000);
    }

    PelloroTest::TempDir data;
    // A subfolder of data, so that a file written one level too high still lands where
    // listing(data.path()) finds it.
    std::string media;
    std::string moviePath;
    std::string original;
};

} // namespace

TEST_F(FindSubtitlesDialogTest, ListsByLanguageDownloadsAsTheItemsSubtitleAndLogsOutOnClose)
{
    InstalledMainLoop loop;
    FakeXMLRPCService service({"subtitles", "normal", original});
    ASSERT_GT(service.port(), 0);
    useService(service);
    PlayQueueItem::Ptr item(new PlayQueueItem(moviePath));
    const std::string expectedHash = runCommand("/usr/bin/python3 -c " + shellQuote(HASH_RECIPE) + " " +
                                                shellQuote(moviePath)).output;
    {
        // The inner block destroys the dialog before LogOut is awaited, while the service and the
        // main loop, declared outside it, are still alive.
        FindSubtitlesDialog dialog(nullptr, item);
        dialog.show();
        std::string call;
        ASSERT_TRUE(service.nextLine("CALL LogIn ", call));
        EXPECT_EQ(call, "[\"\", \"\", \"en\", \"Pelloro 1.0.0-beta7\"]");
        ASSERT_TRUE(service.nextLine("CALL SearchSubtitles ", call));
        // The recipe prints "HASH SIZE" and a newline; only the part before the space goes into
        // the call.
        const std::string hash = expectedHash.substr(0, expectedHash.find(' '));
        // The size is sent as a string, and the session token has to accompany the search.
        EXPECT_EQ(call, "[\"tok-42\", [{\"moviebytesize\": \"200003\", \"moviehash\": \"" + hash +
                            "\", \"sublanguageid\": \"all\"}], {\"limit\": 500}]");

        ASSERT_TRUE(waitForListing(dialog));
        QAbstractItemModel* model = table(dialog)->model();
        ASSERT_EQ(model->rowCount(), 2); // the "vtt" rows are gone
        EXPECT_EQ(model->index(0, 0).data().toString(), "English");
        EXPECT_EQ(model->index(0, 1).data().toString(), "Film.2010.720p");
        EXPECT_EQ(model->index(1, 0).data().toString(), "Russian");
        EXPECT_TRUE(table(dialog)->alternatingRowColors());
        EXPECT_FALSE(download(dialog)->isEnabled());

        // A click in the second column selects the row and keeps the current cell in the first.
        table(dialog)->setCurrentIndex(model->index(0, 1));
        EXPECT_EQ(table(dialog)->currentIndex().column(), 0);
        EXPECT_TRUE(download(dialog)->isEnabled());
        download(dialog)->click();
        ASSERT_TRUE(service.nextLine("CALL DownloadSubtitles ", call));
        EXPECT_EQ(call, "[\"tok-42\", [\"1\"]]");
        // A dialog's result starts as Rejected, so this wait cannot succeed before the download
        // has been accepted.
        ASSERT_TRUE(QTest::qWaitFor([&]() { return dialog.result() == QDialog::Accepted; }, 30000));
    }
    std::string call;
    ASSERT_TRUE(service.nextLine("CALL LogOut ", call));
    EXPECT_EQ(call, "[\"tok-42\"]");

    // Only the last extension is replaced: "Film.2010.mkv" keeps ".2010" and gains the language
    // code and the format.
    const std::string saved = readFile(media + "/Film.2010.en.srt");
    // Must be fatal: substr(3) below throws if the file is shorter than three bytes.
    ASSERT_GT(saved.size(), 3u);
    EXPECT_EQ(saved.substr(0, 3), "\xEF\xBB\xBF");
    // A second mark would mean that one was put before text that already had it.
    EXPECT_NE(saved.substr(3, 3), "\xEF\xBB\xBF");
    // Compared byte for byte with iconv's result, so the CRLF line ends must survive the
    // conversion too.
    EXPECT_EQ(saved.substr(3), runCommand("iconv -f CP1251 -t UTF-8 " + shellQuote(original)).output);

    const auto& references = PlaybackSettings::instance().customSubtitleReferences();
    ASSERT_FALSE(references.empty());
    EXPECT_EQ(references[0].languageCode().str(), "en");
    EXPECT_EQ(references[0].path().str(), media + "/Film.2010.en.srt");
}

TEST_F(FindSubtitlesDialogTest, NothingFoundShowsTheHintRowsAndDownloadsNothing)
{
    InstalledMainLoop loop;
    FakeXMLRPCService service({"subtitles", "nothing", original});
    useService(service);
    PlayQueueItem::Ptr item(new PlayQueueItem(moviePath));
    FindSubtitlesDialog dialog(nullptr, item);
    dialog.show();
    ASSERT_TRUE(waitForListing(dialog));
    QAbstractItemModel* model = table(dialog)->model();
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->index(1, 0).data().toString(), "None, sorry.");
    EXPECT_EQ(model->index(2, 0).data().toString(),
              "You can click on the subtitles.example logo and try searching by file name.");
    EXPECT_FALSE(table(dialog)->alternatingRowColors());
    // The hints are ordinary model rows, so the flags alone keep them from being picked as
    // subtitles.
    for (int row = 0; row < 3; ++row)
        EXPECT_FALSE(model->flags(model->index(row, 0)) & Qt::ItemIsSelectable);
    table(dialog)->selectRow(1);
    EXPECT_FALSE(download(dialog)->isEnabled());
    // Calling accept() directly bypasses the disabled button; the dialog must still stay open and
    // write nothing.
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(listing(media), std::set<std::string>{"Film.2010.mkv"});
}

TEST_F(FindSubtitlesDialogTest, HostileLanguageOrFormatWritesNothingOutsideTheFolder)
{
    struct Case
    {
        const char* scenario;
        std::set<std::string> mediaFolder; // afterwards
    };
    // With the hostile language the code between the dots ends up empty, giving "Film.2010." + ""
    // + ".srt". With the hostile format no file is written at all.
    const Case cases[] = {
        {"hostile-language", {"Film.2010.mkv", "Film.2010..srt"}},
        {"hostile-format", {"Film.2010.mkv"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.scenario);
        InstalledMainLoop loop;
        FakeXMLRPCService service({"subtitles", c.scenario, original});
        useService(service);
        // Taken before the dialog exists, so that whatever the download adds can be told from what
        // SetUp made.
        const std::set<std::string> before = listing(data.path());
        PlayQueueItem::Ptr item(new PlayQueueItem(moviePath));
        {
            FindSubtitlesDialog dialog(nullptr, item);
            dialog.show();
            ASSERT_TRUE(waitForListing(dialog));
            table(dialog)->selectRow(0);
            dialog.accept();
            std::string call;
            ASSERT_TRUE(service.nextLine("CALL DownloadSubtitles ", call));
            // The answer has been handled once the dialog is no longer busy.
            ASSERT_TRUE(QTest::qWaitFor([&]() { return download(dialog)->isEnabled() || !dialog.isVisible(); }, 30000));
        }
        EXPECT_EQ(listing(media), c.mediaFolder);
        // What remains after taking away the expected media files and the earlier snapshot is what
        // this scenario wrote elsewhere.
        std::set<std::string> outside = listing(data.path());
        for (const std::string& name : c.mediaFolder)
            outside.erase("movies/" + name);
        for (const std::string& name : before)
            outside.erase(name);
        // Only the engine's own preference files may have come.
        for (const std::string& name : outside)
            EXPECT_EQ(name.find(".prefs"), name.size() - 6) << name;
        // Both scenarios share one media folder, so the first one's file has to go or the second
        // would find it and fail.
        Poco::File leftOver(media + "/Film.2010..srt");
        if (leftOver.exists())
            leftOver.remove(false);
    }
}

TEST_F(FindSubtitlesDialogTest, RefusedLoginIsShownAndNothingIsSearched)
{
    InstalledMainLoop loop;
    FakeXMLRPCService service({"subtitles", "refused", original});
    useService(service);
    // Message boxes run nested event loops: a timer inside them reads and closes each one.
    QStringList shown;
    QTimer closer;
    // The lambda refers to shown, which is declared before the timer and therefore outlives it.
    QObject::connect(&closer, &QTimer::timeout, [&shown]() {
        if (QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        {
            shown << box->windowTitle() + ": " + box->text();
            // Ends the box's nested event loop; without this the dialog's call would never return
            // and the test would hang.
            box->done(QMessageBox::Ok);
        }
    });
    closer.start(20);
    PlayQueueItem::Ptr item(new PlayQueueItem(moviePath));
    {
        FindSubtitlesDialog dialog(nullptr, item);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitFor([&]() { return !shown.isEmpty(); }, 30000));
        EXPECT_EQ(shown.first(), "Error: Call to subtitles.example failed with error:\n\n401 Unauthorized");
        // The label has not moved on from its initial text, since no listing ever arrived.
        EXPECT_EQ(label(dialog), "Searching...");
        EXPECT_FALSE(download(dialog)->isEnabled());
    }
    // Without a token nothing is searched.
    std::string call;
    // Absence can only be shown by letting the wait run out, hence a limit far shorter than the
    // other waits.
    EXPECT_FALSE(service.nextLine("CALL SearchSubtitles ", call, 500));
}

TEST(FindSubtitlesDialogHash, MatchesPythonsRecipeForEverySizeClass)
{
    PelloroTest::TempDir dir;
    // 0 hashes to 0; 100 has an incomplete last word; at 65536 the same block counts twice; at
    // 65543 the second block starts at byte 7, out of step with the first; at 131072 the blocks
    // just meet; at 1000003 they lie apart.
    for (size_t size : {size_t(0), size_t(100), size_t(65536), size_t(65543), size_t(131072), size_t(1000003)})
    {
        SCOPED_TRACE(size);
        const std::string path = dir.file("movie-" + std::to_string(size));
        writePattern(path, size);
        String hash;
        String length;
        ASSERT_TRUE(FindSubtitlesDialog::movieHash(path, hash, length));
        const std::string expected =
            runCommand("/usr/bin/python3 -c " + shellQuote(HASH_RECIPE) + " " + shellQuote(path)).output;
        EXPECT_EQ(hash.str() + " " + length.str() + "\n", expected);
    }
    String hash;
    String length;
    EXPECT_FALSE(FindSubtitlesDialog::movieHash(dir.file("missing"), hash, length));
}

TEST(FindSubtitlesDialogPayload, InflatesAtMost16MiBAndKeepsWhatCameBeforeAFault)
{
    // The Python passed in must set data; the result is its gzip stream in base64.
    const auto payload = [](const std::string& python) {
        std::string text = runCommand("/usr/bin/python3 -c " +
                                      shellQuote("import base64, gzip, sys\n" + python + "\n"
                                                 "sys.stdout.write(base64.b64encode(gzip.compress(data)).decode())"))
                               .output;
        return String(text);
    };
    EXPECT_EQ(FindSubtitlesDialog::decodePayload(payload("data = b'hello subtitle'")), "hello subtitle");
    // 40 MiB of zeros pack into a small payload, so the limit has to apply to the inflated size.
    // The output is cut at the limit, not rejected.
    EXPECT_EQ(FindSubtitlesDialog::decodePayload(payload("data = bytes(40 * 1024 * 1024)")).size(),
              FindSubtitlesDialog::MAX_SUBTITLE_SIZE);

    // Each line has 12 bytes, 240000 in all, which is the bound checked below.
    const String whole = payload("data = b''.join(b'line %06d\\n' % i for i in range(20000))");
    // Half the text followed by characters outside the base64 alphabet: the lines inflated up to
    // there are kept.
    const std::string cut = FindSubtitlesDialog::decodePayload(whole.substr(0, whole.size() / 2) + "!!!!");
    EXPECT_FALSE(cut.empty());
    EXPECT_LT(cut.size(), 20000u * 12);
    EXPECT_EQ(cut.compare(0, 12, "line 000000\n"), 0);
    EXPECT_TRUE(FindSubtitlesDialog::decodePayload("not base64 at all").empty());
}

// The folder and the extension are dropped. Left unencoded, "#" would start a fragment, "?" a
// query and "%" an escape, and the name would be cut short or misread.
TEST(FindSubtitlesDialogWebSearch, PercentEncodesTheBaseName)
{
    EXPECT_EQ(FindSubtitlesDialog::webSearchURL("subtitles.example", "/films/My Film #1?%.mkv").toEncoded().toStdString(),
              "http://subtitles.example/en/search2/sublanguageid-all/moviename-My%20Film%20%231%3F%25");
}
