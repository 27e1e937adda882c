// The shell helpers: time texts, slider positions, which presses move the window, modal
// dialogs and sheets, revealing files in the file manager (a D-Bus mock of FileManager1, or a
// recording xdg-open) and the open dialog for files and folders.
#include "App/QtUtils.h"
#include "App/ui_MainWindow.h"

#include "QtPrinters.h"
#include "QtWait.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using PelloroTest::ChildProcess;
using PelloroTest::PrivateBus;
using PelloroTest::processUntil;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;
using namespace Vantrell::Pelloro;

namespace {

// Runs `action` on the modal dialog of type T, other than `except`, once it is open (polled
// from the dialog's own event loop); gives up after 15 seconds.
template <class T>
void whenModal(std::function<void(T*)> action, QWidget* except = nullptr)
{
    // Timer and clock live on the heap because this function returns before the dialog opens. It
    // has to be called ahead of the blocking call that opens the dialog.
    auto* poll = new QTimer;
    auto* started = new QElapsedTimer;
    started->start();
    QObject::connect(poll, &QTimer::timeout, [poll, started, action, except]() {
        T* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        // While a nested dialog is awaited, the outer one is still the active modal widget and
        // must not be taken for it.
        if (dialog == except)
            dialog = nullptr;
        if (!dialog && started->elapsed() < 15000)
            return;
        // Everything is taken down before the action runs, because the action may start an event
        // loop of its own by opening another dialog. A timer still running would fire again in
        // there and read the deleted clock.
        poll->stop();
        poll->deleteLater();
        delete started;
        // After the time limit the action is skipped without a message, so callers start their
        // result variables with values that fail their checks.
        if (dialog)
            action(dialog);
    });
    poll->start(20);
}

} // namespace

TEST(FormatTime, MinutesOrHoursByTheReference)
{
    struct Case
    {
        int time;
        int reference;
        const char* text;
    };
    // A reference of -1 lets the time itself decide: 3599 stays in minutes, 3600 gets hours, and
    // 3909 is 1 h, 5 min and 9 s. Otherwise the reference decides: 61 against 7200 shows hours,
    // while 4000 against 100 stays at 66 min 40 s. A negative time gives dashes in the same
    // layout.
    const Case cases[] = {
        {0, -1, "00:00"},          {59, -1, "00:59"},         {3599, -1, "59:59"},
        {3600, -1, "01:00:00"},    {61, 7200, "00:01:01"},    {4000, 100, "66:40"},
        {-5, -1, "--:--"},         {-5, 7200, "--:--:--"},    {3909, -1, "01:05:09"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatTime(c.time, c.reference), c.text) << c.time << " against " << c.reference;
}

TEST(SliderPointToPosition, EndsOfTheGrooveGiveMinimumAndMaximum)
{
    for (bool inverted : {false, true})
    {
        QSlider slider(Qt::Horizontal);
        slider.setRange(0, 1000);
        slider.setInvertedAppearance(inverted);
        slider.resize(300, 24);
        slider.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&slider));
        int grooveStart = -1;
        int grooveEnd = -1;
        const int middle = sliderPointToPosition(&slider, QPoint(150, 12), &grooveStart, &grooveEnd);
        EXPECT_GE(grooveStart, 0);
        EXPECT_GT(grooveEnd, grooveStart);
        EXPECT_LT(grooveEnd, 300);
        // Half of the 300 pixel width should give about half of the 0 to 1000 range. The tolerance
        // of 10 allows for the groove not filling the widget exactly.
        EXPECT_NEAR(middle, 500, 10) << "inverted " << inverted;
        // The ends reported by the first call are fed back in, so the test does not depend on the
        // style's margins. The two output pointers can be left out.
        const int left = sliderPointToPosition(&slider, QPoint(grooveStart, 12));
        const int right = sliderPointToPosition(&slider, QPoint(grooveEnd, 12));
        // An inverted slider has its maximum on the left, so the two ends swap.
        EXPECT_EQ(left, inverted ? 1000 : 0);
        EXPECT_EQ(right, inverted ? 0 : 1000);
    }
}

TEST(ShouldDragWindow, InertBackgroundsDragControlsDoNot)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* container = new QWidget;
    // A child of the container and not of the layout, so the press on it has to be judged through
    // its plain parent.
    auto* label = new QLabel("label", container);
    auto* button = new QPushButton("button");
    auto* disabled = new QPushButton("disabled");
    disabled->setEnabled(false);
    auto* table = new QTableView;
    QStandardItemModel model(2, 1);
    table->setModel(&model);
    auto* idleBar = new QScrollBar(Qt::Vertical);
    // An empty range leaves nothing to scroll, so this bar counts as background, unlike the next
    // one with its range of 0 to 10.
    idleBar->setRange(0, 0);
    auto* busyBar = new QScrollBar(Qt::Vertical);
    busyBar->setRange(0, 10);
    auto* splitter = new QSplitter;
    auto* area = new QScrollArea;
    for (QWidget* w : {container, static_cast<QWidget*>(button), static_cast<QWidget*>(disabled),
                       static_cast<QWidget*>(table), static_cast<QWidget*>(idleBar),
                       static_cast<QWidget*>(busyBar), static_cast<QWidget*>(splitter), static_cast<QWidget*>(area)})
        layout->addWidget(w);
    window.resize(300, 700);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int rowHeight = table->rowHeight(0);
    // The table has two rows, and one case presses 3 pixels below them. Without this much empty
    // space the point would lie outside the viewport and prove nothing.
    ASSERT_LT(rowHeight * 2 + 5, table->viewport()->height());

    struct Case
    {
        const char* what;
        QWidget* widget;
        QPoint point;
        bool drags;
    };
    // Points are in the coordinates of the widget beside them, which for the table and the scroll
    // area is the viewport, the widget that receives their mouse presses.
    const Case cases[] = {
        {"nothing", nullptr, QPoint(), false},
        {"a label in a plain container", label, QPoint(2, 2), true},
        {"a plain container", container, QPoint(2, 2), true},
        {"a push button", button, QPoint(2, 2), false},
        {"a disabled button in a plain window", disabled, QPoint(2, 2), true},
        {"a table's row", table->viewport(), QPoint(5, rowHeight / 2), false},
        {"below a table's last row", table->viewport(), QPoint(5, rowHeight * 2 + 3), true},
        {"a scroll bar with nothing to scroll", idleBar, QPoint(2, 2), true},
        {"a scroll bar that scrolls", busyBar, QPoint(2, 2), false},
        {"a splitter", splitter, QPoint(2, 2), false},
        {"a scroll area's viewport", area->viewport(), QPoint(2, 2), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shouldDragWindow(c.widget, c.point), c.drags) << c.what;
}

TEST(ExecDialog, NestedDialogOpensAsAWindowAndTheNextAsASheetAgain)
{
    QMainWindow window;
    Ui_MainWindow ui;
    setupMainWindowUI(&window, &ui);
    window.move(200, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Centred on the window by its frame (the window manager's title bar and borders), its top at
    // the transport bar's lower edge; the frame is known once the dialog is on the screen.
    auto atSheetPosition = [&](QDialog* dialog) {
        // The lower edge of the bar in window coordinates; the window's own position on the screen
        // is added below.
        const int top = ui.seekBarContainer->mapTo(&window, QPoint(0, ui.seekBarContainer->height())).y();
        return processUntil([&]() {
            // Worked out anew at each poll, because the frame's width can still change after the
            // dialog appears. With a window 800 wide at x 200 and a frame 300 wide, the expected x
            // is 200 + 250 = 450.
            const QPoint expected(window.geometry().x() + (window.width() - dialog->frameGeometry().width()) / 2,
                                  window.geometry().y() + top);
            return dialog->frameGeometry().topLeft() == expected;
        }, 5000);
    };

    QDialog outer(&window, Qt::Sheet);
    outer.resize(300, 120);
    QDialog inner(&outer, Qt::Sheet);
    inner.resize(200, 80);
    // Neither of the window types expected below, so the test fails if the nested dialog is never
    // seen.
    Qt::WindowType innerType = Qt::Widget;
    bool outerPlaced = false;
    // Registered before execDialog, which does not return until the dialog is closed.
    whenModal<QDialog>([&](QDialog* open) {
        outerPlaced = atSheetPosition(open);
        // The outer dialog is passed as the exception, since it remains the active modal widget
        // until the inner one opens.
        whenModal<QDialog>([&](QDialog* nested) {
            innerType = nested->windowType();
            nested->reject();
            // Queued, so that the outer dialog is not closed from inside the nested one's handler.
            QTimer::singleShot(0, open, &QDialog::reject);
        }, open);
        execDialog(&inner);
    });
    execDialog(&outer);
    EXPECT_EQ(innerType, Qt::Window);
    EXPECT_TRUE(outerPlaced);

    // Opened after both others have closed: the nested case must leave nothing behind that turns a
    // later sheet into a plain window.
    QDialog next(&window, Qt::Sheet);
    next.resize(260, 100);
    Qt::WindowType nextType = Qt::Widget;
    bool nextPlaced = false;
    whenModal<QDialog>([&](QDialog* open) {
        nextType = open->windowType();
        nextPlaced = atSheetPosition(open);
        open->accept();
    });
    EXPECT_EQ(execDialog(&next), QDialog::Accepted);
    EXPECT_EQ(nextType, Qt::Sheet);
    EXPECT_TRUE(nextPlaced);
}

namespace {

const char* const FILE_MANAGER = "org.freedesktop.FileManager1";

// A session bus of the test's own, set before Qt first connects to one.
class SessionBus
{
public:
    // The bus member is constructed before this body runs, so its address is already known. The
    // variable is not put back afterwards.
    SessionBus() { qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(_bus.address())); }

    bool ok() const { return _bus.ok(); }
    const std::string& address() const { return _bus.address(); }

    // Method and arguments go into the shell command as they are, so a caller must quote them
    // itself. Error output is discarded; the exit code tells whether the call worked.
    PelloroTest::CommandResult call(const std::string& method, const std::string& arguments = std::string())
    {
        return runCommand("gdbus call --address " + shellQuote(_bus.address()) + " --dest " + FILE_MANAGER +
                          " --object-path /org/freedesktop/FileManager1 --method " + method + " " + arguments +
                          " 2>/dev/null");
    }

private:
    PrivateBus _bus;
};

bool haveDBusMock()
{
    return PelloroTest::haveTool("dbus-daemon") && PelloroTest::haveTool("gdbus") &&
           PelloroTest::toolFound(runCommand("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null").exitCode == 0,
                                  "python3-dbusmock");
}

} // namespace

TEST(ShowInGraphicalShell, AsksFileManager1WithThePercentEncodedUri)
{
    if (!haveDBusMock())
        GTEST_SKIP() << "dbus-daemon, gdbus and python3-dbusmock are needed";
    SessionBus bus;
    ASSERT_TRUE(bus.ok());
    // The first FILE_MANAGER is the bus name to claim and the second the interface. The
    // environment entry puts the mock on the test's own bus.
    ChildProcess mock({"/usr/bin/python3", "-m", "dbusmock", FILE_MANAGER, "/org/freedesktop/FileManager1", FILE_MANAGER},
                      {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    // The mock needs time to start and claim its name, so the call is repeated until it succeeds.
    // Success also registers ShowItems, taking an array of strings and one string and returning
    // nothing.
    ASSERT_TRUE(processUntil(
        [&]() {
            return bus.call("org.freedesktop.DBus.Mock.AddMethod",
                            std::string(FILE_MANAGER) + " ShowItems ass '' ''")
                       .exitCode == 0;
        },
        30000));

    TempDir dir;
    // Space, quote and backslash all have to be percent-encoded in a URI.
    const std::string path = dir.file("a \"b\\c.mkv");
    QFile(QString::fromStdString(path)).open(QIODevice::WriteOnly);
    // Python builds the expected URI, so the encoding is checked against an independent
    // implementation.
    const std::string uri =
        runCommand("/usr/bin/python3 -c 'import pathlib,sys; print(pathlib.Path(sys.argv[1]).as_uri())' " +
                   shellQuote(path))
            .output;
    ASSERT_FALSE(uri.empty());
    // Drops the newline that print adds and quotes the text as gdbus shows strings.
    const std::string expected = "'" + uri.substr(0, uri.size() - 1) + "'";

    showInGraphicalShell(nullptr, QString::fromStdString(path));
    std::string calls;
    EXPECT_TRUE(processUntil([&]() {
        calls = bus.call("org.freedesktop.DBus.Mock.GetCalls").output;
        return calls.find("ShowItems") != std::string::npos;
    })) << calls;
    // The logged arguments: an array with just this URI, then an empty string.
    EXPECT_NE(calls.find("[<[" + expected + "]>, <''>]"), std::string::npos) << calls << "\nexpected " << expected;
    // The first and the last match are the same, so the method was called exactly once.
    EXPECT_EQ(calls.find("ShowItems"), calls.rfind("ShowItems")) << calls;
}

TEST(ShowInGraphicalShell, WithoutTheServiceOpensTheFolderAsOneArgument)
{
    if (!PelloroTest::haveTool("dbus-daemon"))
        GTEST_SKIP() << "dbus-daemon is needed";
    SessionBus bus;
    ASSERT_TRUE(bus.ok());
    TempDir dir;
    // If a shell saw this name unquoted, it would split it at the space, remove the quotes and
    // expand $HOME; each would change the recorded argument.
    const QString folder = QString::fromStdString(dir.file("my \"media\" $HOME"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + "/film.mkv";
    QFile(file).open(QIODevice::WriteOnly);

    // An xdg-open that writes each argument on a line of its own.
    const std::string bin = dir.file("bin");
    QDir().mkpath(QString::fromStdString(bin));
    const std::string record = dir.file("record");
    const std::string script = bin + "/xdg-open";
    {
        QFile out(QString::fromStdString(script));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The script writes to a side file and renames it when done, so the test never reads a
        // half-written record.
        out.write(("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + shellQuote(record + ".part") +
                   "\nmv " + shellQuote(record + ".part") + " " + shellQuote(record) + "\n")
                      .c_str());
        out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    // The test's folder comes first in PATH, so this script is found before an installed xdg-open.
    // PATH is restored only once the record exists.
    qputenv("PATH", QByteArray::fromStdString(bin) + ":" + path);

    showInGraphicalShell(nullptr, file);
    QFile recorded(QString::fromStdString(record));
    EXPECT_TRUE(processUntil([&]() { return recorded.exists(); }));
    qputenv("PATH", path);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    // A single line means a single argument: the folder, not the file in it, with its name
    // unchanged.
    EXPECT_EQ(QString::fromUtf8(recorded.readAll()), folder + "\n");
}

namespace {

struct SelectFilesFixture : ::testing::Test
{
    void SetUp() override
    {
        root = QString::fromStdString(dir.path());
        QDir().mkpath(root + "/start");
        QDir().mkpath(root + "/media/season");
        QFile(root + "/media/film.mkv").open(QIODevice::WriteOnly);
        QFile::link(root + "/media/film.mkv", root + "/media/link.mkv");
        // selectFiles reads this URL text as its starting folder and writes the new one back, so
        // tests compare it before and after.
        folder = QUrl::fromLocalFile(root + "/start").toString();
    }

    // Waits until the dialog lists the folder's entries, then selects the named ones.
    static bool select(QFileDialog* dialog, const QStringList& names)
    {
        QAbstractItemView* view = nullptr;
        // The dialog contains several item views. The one wanted is visible and shows the file
        // system model, which rules out views on other models.
        for (QAbstractItemView* candidate : dialog->findChildren<QAbstractItemView*>())
            if (qobject_cast<QFileSystemModel*>(candidate->model()) && candidate->isVisible())
                view = candidate;
        if (!view)
            return false;
        auto* model = static_cast<QFileSystemModel*>(view->model());
        // The model reads folders in the background, so an entry has no valid index until it has
        // been loaded.
        if (!processUntil([&]() {
                for (const QString& name : names)
                    if (!model->index(dialog->directory().absoluteFilePath(name)).isValid())
                        return false;
                return true;
            }))
            return false;
        // Each entry is added to the selection, so several can be selected together; the Rows flag
        // covers all columns in a detailed view.
        for (const QString& name : names)
            view->selectionModel()->select(model->index(dialog->directory().absoluteFilePath(name)),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        return true;
    }

    // A failed ASSERT here leaves only this function. The dialog then stays open and the test
    // keeps waiting in selectFiles.
    static void clickOpen(QFileDialog* dialog)
    {
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        QPushButton* open = buttons->button(QDialogButtonBox::Open);
        ASSERT_NE(open, nullptr);
        QTest::mouseClick(open, Qt::LeftButton);
    }

    TempDir dir;
    QString root;
    QString folder;
};

} // namespace

TEST_F(SelectFilesFixture, FileAndFolderComeBackAndTheFolderUpdates)
{
    bool selected = false;
    whenModal<QFileDialog>([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->directory().absolutePath(), root + "/start");
        // Moves away from the starting folder, so the check on the updated folder below cannot
        // pass by accident.
        dialog->setDirectory(root + "/media");
        selected = select(dialog, {"film.mkv", "season"});
        clickOpen(dialog);
    });
    const QList<QUrl> urls = selectFiles(nullptr, "Add Files", folder);
    EXPECT_TRUE(selected);
    ASSERT_EQ(urls.size(), 2);
    EXPECT_EQ(urls[0], QUrl::fromLocalFile(root + "/media/film.mkv"));
    EXPECT_EQ(urls[1], QUrl::fromLocalFile(root + "/media/season"));
    EXPECT_EQ(folder, QUrl::fromLocalFile(root + "/media").toString());
}

TEST_F(SelectFilesFixture, CancelReturnsNothingAndKeepsTheFolder)
{
    const QString before = folder;
    whenModal<QFileDialog>([&](QFileDialog* dialog) {
        dialog->setDirectory(root + "/media");
        select(dialog, {"film.mkv"});
        // Rejected with a different folder open and a file selected, so both would show if
        // cancelling let anything through.
        dialog->reject();
    });
    EXPECT_TRUE(selectFiles(nullptr, "Add Files", folder).isEmpty());
    EXPECT_EQ(folder, before);
}

TEST_F(SelectFilesFixture, TypedPathIsAcceptedWithItsLinkResolved)
{
    whenModal<QFileDialog>([&](QFileDialog* dialog) {
        // The object name Qt gives the file name field of its own, non-native dialog.
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        // An absolute path, so it is accepted although the dialog still shows the start folder and
        // nothing is selected.
        edit->setText(root + "/media/link.mkv");
        clickOpen(dialog);
    });
    const QList<QUrl> urls = selectFiles(nullptr, "Add Files", folder);
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(urls[0], QUrl::fromLocalFile(root + "/media/film.mkv"));
}
