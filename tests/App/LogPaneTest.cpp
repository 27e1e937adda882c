// The main window's log pane over the engine's memory logs: one tab per log, lines as they are
// logged on any thread, the formatting of each line, the messages left out, clearing, and the
// log archive handed to the file manager (a D-Bus mock of FileManager1).
#include "MainWindowTestSupport.h"
#include "QtPrinters.h"

#include "Server/Core/Logging.h"
#include "support/ChildProcess.h"
#include "support/Command.h"

#include <QAbstractButton>
#include <QDir>
#include <QFont>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <string>
#include <thread>

using PelloroTest::ChildProcess;
using PelloroTest::processUntil;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::ShownMainWindow;

namespace {

// Logs as an engine class does, in a category of its own.
class LogPaneSource
{
    TAVR_DECLARE_LOGGING("test.logPane")

public:
    // The text is passed as an argument to "%s", so a percent sign in it is not taken for a
    // format.
    void info(const std::string& text) { TAVR_INFO("%s", text.c_str()); }
    void warning(const std::string& text) { TAVR_WARNING("%s", text.c_str()); }
};

// Each test gets a window of its own, built before the test body runs. A test that must prepare
// something before the window exists cannot use this fixture.
class LogPane : public ::testing::Test
{
protected:
    QTabWidget* tabs() const { return _shown.child<QTabWidget>("logsTab"); }
    // Null if the tab holds another kind of widget; the first test checks this for both tabs.
    QPlainTextEdit* view(int tab) const { return qobject_cast<QPlainTextEdit*>(tabs()->widget(tab)); }
    QString text() const { return view(0)->toPlainText(); }

    ShownMainWindow _shown;
    LogPaneSource _source;
};

} // namespace

TEST_F(LogPane, OneCappedTabPerMemoryLogInProfileOrder)
{
    ASSERT_EQ(tabs()->count(), 2);
    EXPECT_EQ(tabs()->tabText(0), "Log");
    EXPECT_EQ(tabs()->tabText(1), "Transcoding");
    for (int tab = 0; tab < 2; ++tab)
    {
        ASSERT_NE(view(tab), nullptr);
        EXPECT_TRUE(view(tab)->isReadOnly());
        EXPECT_EQ(view(tab)->maximumBlockCount(), 1000);
    }
    // Ten messages more than the cap. They are logged on the main thread, so they are in the view
    // without the event loop running in between.
    for (int i = 0; i < 1010; ++i)
        _source.info("line " + std::to_string(i));
    EXPECT_EQ(view(0)->blockCount(), 1000);
    EXPECT_TRUE(text().endsWith("line 1009"));
    EXPECT_FALSE(text().contains("line 9\n"));
    // Untagged messages are not live transcoding ones.
    EXPECT_FALSE(view(1)->toPlainText().contains("line 1009"));
}

TEST_F(LogPane, LinesShowTimeTagAndTextWithWarningsBoldAndMarkupLiteral)
{
    _source.info("plain <&> text");
    _source.warning("a warning here");
    const QStringList lines = text().split('\n');
    ASSERT_GE(lines.size(), 2);
    // Counted from the end, because the pane may already hold lines logged before this test's two.
    const QString info = lines[lines.size() - 2];
    // exactMatch has to cover the whole line, so nothing may stand before the bullet or after the
    // text.
    EXPECT_TRUE(QRegExp(QString::fromUtf8("\u2022 \\d\\d:\\d\\d:\\d\\d 00 plain <&> text")).exactMatch(info))
        << info.toStdString();

    // find() returns a cursor at the end of the match, and charFormat() describes the character
    // before it, so the weight checked is that of the message's last letter.
    QTextCursor found = view(0)->document()->find(QString::fromLatin1("a warning here"));
    ASSERT_FALSE(found.isNull());
    EXPECT_GE(found.charFormat().fontWeight(), QFont::Bold);
    found = view(0)->document()->find(QString::fromLatin1("plain <&> text"));
    ASSERT_FALSE(found.isNull());
    EXPECT_LT(found.charFormat().fontWeight(), QFont::Bold);
}

TEST_F(LogPane, RoutineGStreamerTextsAreLeftOut)
{
    const char* const ignored[] = {"pad not activated yet",
                                   "failed to query peer uri",
                                   "unknown QuickTime node type mdta",
                                   "processing at or past EOS",
                                   "did not really configure latency of 0:00:00",
                                   "Did not get language code for stream 1"};
    for (const char* text : ignored)
        _source.info(text);
    // Begins with an ignored text but goes on, so a mere prefix must not hide it. The next one
    // differs from an ignored text only in its capital letter.
    _source.info("pad not activated yet, but this one shows");
    _source.info("Processing at or past EOS");
    _source.info("last of the batch");
    const QString shown = text();
    for (const char* line : ignored)
    {
        // Checked line by line at the end, after the space that precedes the message. Searching
        // the whole pane would hit the longer message above, which contains an ignored text.
        for (const QString& entry : shown.split('\n'))
            EXPECT_FALSE(entry.endsWith(QString::fromLatin1(" ") + line)) << line;
    }
    EXPECT_TRUE(shown.contains("pad not activated yet, but this one shows"));
    EXPECT_TRUE(shown.contains("Processing at or past EOS"));
    EXPECT_TRUE(shown.contains("last of the batch"));
}

TEST_F(LogPane, WorkerThreadLinesShowOnceTheMainThreadRunsAndClearEmptiesForGood)
{
    std::thread worker([this]() { _source.info("from the worker"); });
    worker.join();
    // Widgets may be touched only on the GUI thread, so the worker's line waits for the event
    // loop, which has not run since the join.
    EXPECT_FALSE(text().contains("from the worker"));
    EXPECT_TRUE(processUntil([this]() { return text().contains("from the worker"); }, 10000));

    _source.info("on the main thread");
    // No events are processed before this check: a line logged on the main thread shows at once.
    EXPECT_TRUE(text().contains("on the main thread"));

    _shown.child<QAbstractButton>("clearLogs")->click();
    EXPECT_TRUE(view(0)->toPlainText().isEmpty());
    EXPECT_TRUE(view(1)->toPlainText().isEmpty());
    _source.info("after the clear");
    EXPECT_TRUE(processUntil([this]() { return text().contains("after the clear"); }, 10000));
    // Checked after events have run, so a cleared line that was merely redrawn later would be
    // noticed.
    EXPECT_FALSE(text().contains("on the main thread"));
    EXPECT_FALSE(text().contains("from the worker"));
    tabs()->setCurrentIndex(1);
    tabs()->setCurrentIndex(0);
}

// Not a LogPane test, because that fixture would open the window, and with it Qt's bus connection,
// before the private bus exists.
TEST(LogPaneArchive, CreateArchiveWritesAZipAndShowsItInTheFileManager)
{
    const char* const fileManager = "org.freedesktop.FileManager1";
    if (!PelloroTest::haveTool("dbus-daemon") || !PelloroTest::haveTool("gdbus") ||
        !PelloroTest::toolFound(runCommand("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null").exitCode == 0,
                                "python3-dbusmock"))
        GTEST_SKIP() << "dbus-daemon, gdbus and python3-dbusmock are needed";
    // The session bus of the test's own, before Qt first connects to one (the window does).
    PelloroTest::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address()));
    // dbusmock takes the bus name, the object path and the interface, in that order. The child
    // gets the bus address through its own environment list.
    ChildProcess mock({"/usr/bin/python3", "-m", "dbusmock", fileManager, "/org/freedesktop/FileManager1", fileManager},
                      {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    const auto call = [&](const std::string& method, const std::string& arguments) {
        return runCommand("gdbus call --address " + shellQuote(bus.address()) + " --dest " + fileManager +
                          " --object-path /org/freedesktop/FileManager1 --method " + method + " " + arguments +
                          " 2>/dev/null");
    };
    // Also serves as the readiness check: the call fails until the mock has claimed its name, and
    // is repeated until it succeeds. "ass" is ShowItems' signature, an array of strings and one
    // string.
    ASSERT_TRUE(processUntil(
        [&]() {
            return call("org.freedesktop.DBus.Mock.AddMethod", std::string(fileManager) + " ShowItems ass '' ''")
                       .exitCode == 0;
        },
        30000));

    ShownMainWindow shown;
    // The archive goes to the Desktop, which a fresh home does not have yet.
    QDir().mkpath(QDir::homePath() + "/Desktop");
    LogPaneSource().info("worth archiving");
    shown.child<QAbstractButton>("createArchiveFromLogs")->click();

    const QDir desktop(QDir::homePath() + "/Desktop");
    const QStringList zips = desktop.entryList(QStringList() << "*.zip", QDir::Files);
    // Fatal, because zips.first() needs an entry.
    ASSERT_EQ(zips.size(), 1) << desktop.path().toStdString();
    const std::string zip = desktop.filePath(zips.first()).toStdString();
    // zipfile -t reads every member and checks its checksum, so a truncated archive fails here.
    EXPECT_EQ(runCommand("/usr/bin/python3 -m zipfile -t " + shellQuote(zip) + " 2>&1").exitCode, 0);

    // pathlib does the percent-encoding independently of Qt. The empty end leaves out the newline,
    // which would spoil the search below.
    const std::string uri =
        runCommand("/usr/bin/python3 -c 'import pathlib,sys; print(pathlib.Path(sys.argv[1]).as_uri(), end=\"\")' " +
                   shellQuote(zip))
            .output;
    std::string calls;
    // The mock is asked repeatedly, since the call may reach it only after the click has returned.
    EXPECT_TRUE(processUntil([&]() {
        calls = call("org.freedesktop.DBus.Mock.GetCalls", "").output;
        return calls.find("ShowItems") != std::string::npos;
    })) << calls;
    // With the quotes included, the whole array element has to match, not just the start of a
    // longer URI.
    EXPECT_NE(calls.find("'" + uri + "'"), std::string::npos) << calls << "\nexpected " << uri;
    // Removed so that another run in the same home finds exactly one archive again.
    QFile::remove(QString::fromStdString(zip));
}
