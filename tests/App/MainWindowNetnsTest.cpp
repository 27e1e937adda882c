// The main window against receivers on the network, inside the private network namespaces of
// tests/support/mdns-netns.sh on a screen of its own: the devices menu searching as it opens,
// and the close question while the fake AirPlay receiver on the peer plays. The engine runs in
// this process, its server on 10.77.0.1:46634; the fakes listen on the peer, 10.77.0.2.
#include "App/DevicesMenu.h"
#include "App/MainWindow.h"
#include "App/QMainLoop.h"
#include "App/Style.h"
#include "Common/MainLoop.h"
#include "Common/PelloroBase/PelloroBase.h"
#include "MainWindowTestSupport.h"
#include "QtPrinters.h"
#include "ScreenText.h"

#include "Server/Core/PathManager.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Future.h"
#include "Server/Transcoding/TranscodingErrorBus.h"
#include "fakes/airplay/FakeAirPlayReceiver.h"
#include "support/Command.h"
#include "support/EngineResources.h"
#include "support/MdnsNetns.h"
#include "support/MediaFixtures.h"
#include "support/TreePaths.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTabWidget>
#include <QLabel>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Pelloro;
namespace Netns = PelloroTest::MdnsNetns;
using PelloroTest::FakeAirPlayReceiver;
using PelloroTest::scrubAnswer;
using PelloroTest::stateEvent;
using PelloroTest::processUntil;
using PelloroTest::ShownMainWindow;

namespace {

int programArgc = 1;
char programName[] = "main-window-netns";
char* programArgvStorage[] = {programName, nullptr};
char** programArgv = programArgvStorage;

const char* const SEARCHING = "Searching...          ";

// The engine, started once for the program with folders of its own, on the Qt main loop.
class Engine : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const std::string resources = PelloroTest::treePath("PELLORO_RESOURCES_DIR");
        PelloroTest::useEngineResources(resources);
        QDir::addSearchPath("images", QString::fromStdString(resources + "/images"));
        QApplication::setStyle(Style::defaultStyle());
        // Receiver passwords go to the file store beside the engine's data.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        MainLoop::set(new QMainLoop());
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
    }

    std::unique_ptr<PelloroBase> base;
    std::unique_ptr<Vantrell::Foundation::Future<int>> result;
};

[[maybe_unused]] ::testing::Environment* const engine = ::testing::AddGlobalTestEnvironment(new Engine);

// What the menu showed while it was open, and the entry to choose once the search ended.
struct MenuVisit
{
    QStringList headers;   // each distinct header text, in the order shown
    QStringList added;     // device entries in the order they showed up
    QStringList entries;   // every entry's text when the search had ended
    QStringList ticked;    // the ticked entries then
    QString choose;        // clicked once the search ended; empty: the menu is closed
    bool ended = false;
};

// Watches the pop-up menu from inside its own event loop.
class MenuWatcher : public QObject
{
public:
    explicit MenuWatcher(MenuVisit& visit) : _visit(visit)
    {
        connect(&_timer, &QTimer::timeout, this, [this]() { look(); });
        _timer.start(10);
    }

private:
    void look()
    {
        DevicesMenu* menu = qobject_cast<DevicesMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        const QList<QAction*> actions = menu->actions();
        if (actions.isEmpty())
            return;
        // Receivers in the order they first show up (several in one look: in menu order).
        for (QAction* action : actions)
        {
            if (action->isCheckable() && !_visit.added.contains(action->text()))
                _visit.added.append(action->text());
        }
        const QString header = actions.first()->text();
        if (_visit.headers.isEmpty() || _visit.headers.last() != header)
            _visit.headers.append(header);
        if (header == SEARCHING || _visit.ended)
            return;
        _visit.ended = true;
        for (QAction* action : actions)
        {
            _visit.entries.append(action->isSeparator() ? QString::fromLatin1("-") : action->text());
            if (action->isChecked())
                _visit.ticked.append(action->text());
        }
        for (QAction* action : actions)
        {
            if (!_visit.choose.isEmpty() && action->text() == _visit.choose)
            {
                QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
                return;
            }
        }
        menu->close();
    }

    MenuVisit& _visit;
    QTimer _timer;
};

// Opens the receiver menu as the user does, by pressing the receiver button; returns when the
// menu has closed.
MenuVisit openDevicesMenu(ShownMainWindow& shown, const QString& choose)
{
    MenuVisit visit;
    visit.choose = choose;
    MenuWatcher watcher(visit);
    QAbstractButton* button = shown.child<QAbstractButton>("appleTV");
    // A press within a moment of the menu's last closing (in any window) does not open it: press
    // again until it opens.
    processUntil(
        [&]() {
            QTest::mousePress(button, Qt::LeftButton);
            QTest::mouseRelease(button, Qt::LeftButton);
            return !visit.headers.isEmpty();
        },
        10000);
    return visit;
}

std::string storedQueue()
{
    using Vantrell::Halvern::PathManager;
    QFile file(QString::fromStdString(
        PathManager::instance().getPath(PathManager::ApplicationSupportPath, PlayQueue::PREFERENCES_FILE, false).str()));
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

// Fake AirPlay receivers on the peer, announced under their names.
class Receivers
{
public:
    ~Receivers()
    {
        for (int handle : _published)
            Netns::unpublish(handle);
    }

    FakeAirPlayReceiver* add(const std::string& name, int port, const std::string& deviceId,
                             const std::vector<std::string>& options = std::vector<std::string>())
    {
        const char* harness = std::getenv("PELLORO_MDNS_NETNS");
        if (!harness)
            return nullptr;
        _fakes.emplace_back(new FakeAirPlayReceiver(Netns::peerAddress(), port, {harness, "peer"}, options));
        if (!_fakes.back()->ok())
            return nullptr;
        const int handle =
            Netns::publish(name, "_airplay._tcp", port, {"deviceid=" + deviceId, "model=AppleTV3,2"});
        if (handle <= 0)
            return nullptr;
        _published.push_back(handle);
        return _fakes.back().get();
    }

private:
    std::vector<std::unique_ptr<FakeAirPlayReceiver>> _fakes;
    std::vector<int> _published;
};

} // namespace

TEST(DevicesMenuNetns, WithNoReceiverSaysSoAndOffersTheHelp)
{
    ShownMainWindow shown;
    QDialog* help = nullptr;
    int helpWidth = 0;
    QTimer helpWatch;
    QObject::connect(&helpWatch, &QTimer::timeout, [&]() {
        if (QDialog* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
        {
            help = dialog;
            helpWidth = dialog->width();
            dialog->accept();
        }
    });
    helpWatch.start(10);
    const MenuVisit visit = openDevicesMenu(shown, QString::fromLatin1("What now?"));
    EXPECT_TRUE(processUntil([&]() { return help != nullptr; }, 10000));
    EXPECT_EQ(visit.headers, QStringList({SEARCHING, "No Devices Found"}));
    EXPECT_EQ(visit.entries, QStringList({"No Devices Found", "What now?"}));
    EXPECT_EQ(helpWidth, 380);
}

TEST(DevicesMenuNetns, ListsReceiversAsReportedTicksTheRememberedOneAndStoresTheChoice)
{
    Receivers receivers;
    ASSERT_NE(receivers.add("Den", 7000, "AA:BB:CC:00:00:49"), nullptr);
    ASSERT_NE(receivers.add("Attic", 7001, "AA:BB:CC:00:01:49"), nullptr);

    ShownMainWindow shown;
    PlayQueue::Ptr(shown.window->playQueue())->setLastDevice("Attic", Device::AIRPLAY);

    const MenuVisit visit = openDevicesMenu(shown, QString::fromLatin1("Den"));
    EXPECT_EQ(visit.headers, QStringList({SEARCHING, "Available Devices:"}));
    ASSERT_EQ(visit.added.size(), 2) << visit.added.join(",").toStdString();
    EXPECT_EQ(visit.entries, QStringList({"Available Devices:"}) + visit.added);
    EXPECT_EQ(visit.ticked, QStringList({"Attic"}));

    ASSERT_TRUE(processUntil([&]() { return static_cast<bool>(shown.window->playQueue()->device()); }, 10000));
    EXPECT_EQ(shown.window->playQueue()->device()->displayName(), "Den");
    EXPECT_NE(storedQueue().find("Den"), std::string::npos) << storedQueue();

    // The next opening starts afresh and ticks the new choice.
    const MenuVisit again = openDevicesMenu(shown, QString());
    EXPECT_EQ(again.headers.first(), SEARCHING);
    EXPECT_EQ(again.ticked, QStringList({"Den"}));
}

TEST(DevicesMenuNetns, EntriesReadUnderThePointerWithTwoReceivers)
{
    Receivers receivers;
    ASSERT_NE(receivers.add("Den", 7000, "AA:BB:CC:00:00:49"), nullptr);
    ASSERT_NE(receivers.add("Attic", 7001, "AA:BB:CC:00:01:49"), nullptr);
    ShownMainWindow shown;

    // Read from a timer inside the menu's own loop once both receivers are listed below the
    // header, which cannot be chosen.
    bool read = false;
    QStringList entries;
    std::vector<std::string> faults;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&]() {
        DevicesMenu* menu = qobject_cast<DevicesMenu*>(QApplication::activePopupWidget());
        if (!menu || read)
            return;
        QStringList receiversListed;
        for (QAction* action : menu->actions())
        {
            if (action->isCheckable())
                receiversListed << action->text();
        }
        if (menu->actions().first()->text() == SEARCHING || receiversListed.size() < 2)
            return;
        read = true;
        watch.stop();
        for (const PelloroTest::PopupEntry& entry : PelloroTest::menuEntries(menu))
            entries << entry.text + (entry.enabled ? "" : " (disabled)");
        faults = PelloroTest::readMenuUnderThePointer(menu);
        menu->close();
    });
    watch.start(20);
    QAbstractButton* button = shown.child<QAbstractButton>("appleTV");
    ASSERT_TRUE(processUntil(
        [&]() {
            if (read)
                return !QApplication::activePopupWidget();
            // A press within a moment of the menu's last closing does not open it.
            QTest::mousePress(button, Qt::LeftButton);
            QTest::mouseRelease(button, Qt::LeftButton);
            return false;
        },
        60000));
    EXPECT_EQ(entries.size(), 3) << entries.join(", ").toStdString();
    EXPECT_TRUE(entries.contains("Available Devices: (disabled)")) << entries.join(", ").toStdString();
    std::string lines;
    for (const std::string& fault : faults)
        lines += fault + "\n";
    EXPECT_TRUE(faults.empty()) << lines;
}

TEST(DevicesMenuNetns, OfAMaximisedWindowStaysOnTheScreenWhileReceiversAreListed)
{
    Receivers receivers;
    ASSERT_NE(receivers.add("Living Room Television by the Window", 7000, "AA:BB:CC:00:00:49"), nullptr);
    ASSERT_NE(receivers.add("Projector in the Upstairs Bedroom", 7001, "AA:BB:CC:00:01:49"), nullptr);
    ShownMainWindow shown;
    shown.window->showMaximized();
    const QRect screen = shown.window->screen()->geometry();
    ASSERT_TRUE(processUntil([&]() { return shown.window->frameGeometry().width() >= screen.width() - 2; }, 30000));

    // Where the menu lies each time it is looked at while open, as its entries come.
    std::vector<QRect> placed;
    bool listed = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&]() {
        DevicesMenu* menu = qobject_cast<DevicesMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible() || listed)
            return;
        placed.push_back(menu->geometry());
        int receiversListed = 0;
        for (QAction* action : menu->actions())
            receiversListed += action->isCheckable() ? 1 : 0;
        if (menu->actions().first()->text() == SEARCHING || receiversListed < 2)
            return;
        listed = true;
        menu->close();
    });
    watch.start(10);
    QAbstractButton* button = shown.child<QAbstractButton>("appleTV");
    ASSERT_TRUE(processUntil(
        [&]() {
            if (listed)
                return !QApplication::activePopupWidget();
            // A press within a moment of the menu's last closing does not open it.
            QTest::mousePress(button, Qt::LeftButton);
            QTest::mouseRelease(button, Qt::LeftButton);
            return false;
        },
        60000));
    ASSERT_FALSE(placed.empty());
    for (const QRect& menu : placed)
        EXPECT_TRUE(screen.contains(menu)) << menu.x() << "," << menu.y() << " " << menu.width() << "x"
                                           << menu.height() << " on a screen of " << screen.width() << "x"
                                           << screen.height();
    shown.window->showNormal();
}

namespace {

// Answers the close question with the button named answer, if it comes; returns whether it came
// and with which title and text.
struct CloseQuestion
{
    bool asked = false;
    QString title;
    QString text;
    QStringList buttons;
};

// Answers the close question with the button named answer while it lives, noting what it asked.
class CloseQuestionAnswerer
{
public:
    CloseQuestionAnswerer(const QString& answer, CloseQuestion& question)
    {
        QObject::connect(&_watch, &QTimer::timeout, [this, answer, &question]() {
            QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->windowTitle() != "Close Window?" || question.asked)
                return;
            question.asked = true;
            question.title = box->windowTitle();
            question.text = box->text();
            for (QAbstractButton* button : box->buttons())
            {
                question.buttons.append(button->text());
                if (button->text() == answer)
                    button->click();
            }
        });
        _watch.start(10);
    }

private:
    QTimer _watch;
};

bool closeWindowAnswering(MainWindow* window, const QString& answer, CloseQuestion& question)
{
    CloseQuestionAnswerer answerer(answer, question);
    return window->close();
}

// Clicks the window's own close button where the screen shows it, as a person does; true when
// the window closed.
bool clickCloseAnswering(ShownMainWindow& shown, const QString& answer, CloseQuestion& question)
{
    CloseQuestionAnswerer answerer(answer, question);
    QWidget* button = shown.child<QWidget>("close");
    const QPoint at = button->mapToGlobal(button->rect().center());
    // No --sync: it waits for a motion that never comes when the pointer is already there. The
    // server takes the move and the click in order.
    PelloroTest::runCommand("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                            " click 1");
    processUntil([&]() { return question.asked || !shown.window->isVisible(); }, 20000);
    processUntil([&]() { return !QApplication::activeModalWidget(); }, 20000);
    return !shown.window->isVisible();
}

} // namespace

TEST(MainWindowNetns, ClosingDuringPlaybackAsksAndCloseDisconnectsTheReceiver)
{
    Receivers receivers;
    // Den reads what it is sent: the queue's check for requests of media data holds however long
    // the questions below take.
    FakeAirPlayReceiver* den = receivers.add("Den", 7000, "AA:BB:CC:00:00:49", {"--player"});
    ASSERT_NE(den, nullptr);
    const std::string movie = PelloroTest::mediaFixture(
        "movie-60.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=60 -f lavfi -i sine=duration=60 "
                        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac");

    ShownMainWindow shown;
    openDevicesMenu(shown, QString::fromLatin1("Den"));
    PlayQueue::Ptr queue = shown.window->playQueue();
    ASSERT_TRUE(processUntil([&]() { return static_cast<bool>(queue->device()); }, 10000));

    const PlayQueueItem::Ptr item = queue->newItem(movie);
    queue->insertItem(item, 0);
    ASSERT_TRUE(processUntil([&]() { return item->mediaInfo() || item->analysisFailed(); }, 60000));
    ASSERT_TRUE(item->mediaInfo());
    queue->setCurrentItem(item, false);
    ASSERT_TRUE(processUntil([&]() { return den->waitFor(FakeAirPlayReceiver::request("POST", "/reverse"), 1, 0); },
                             60000));
    ASSERT_TRUE(processUntil([&]() { return static_cast<bool>(queue->playbackSource()); }, 60000));

    struct Case
    {
        const char* state;
        PlaybackState expected;
        bool asks;
    };
    // Playing and paused ask; "No" keeps the window and the playback.
    const Case cases[] = {{"playing", PLAYBACK_STATE_PLAYING, true}, {"paused", PLAYBACK_STATE_PAUSED, true}};
    for (const Case& c : cases)
    {
        ASSERT_TRUE(den->command(stateEvent(c.state, 5, 60)));
        ASSERT_TRUE(processUntil([&]() { return queue->control()->playbackState() == c.expected; }, 10000))
            << c.state;
        // The window manager's close and the window's own close button alike.
        CloseQuestion question;
        EXPECT_FALSE(closeWindowAnswering(shown.window.get(), QString::fromLatin1("No"), question)) << c.state;
        CloseQuestion clicked;
        EXPECT_FALSE(clickCloseAnswering(shown, QString::fromLatin1("No"), clicked)) << c.state;
        EXPECT_TRUE(clicked.asked) << c.state;
        EXPECT_TRUE(question.asked) << c.state;
        EXPECT_EQ(question.text, "Closing window will stop playback. Are you sure?");
        EXPECT_EQ(question.buttons, QStringList({"Close", "No"}));
        EXPECT_TRUE(shown.window->isVisible());
        EXPECT_TRUE(queue->playbackSource());
        EXPECT_TRUE(queue->isConnected());
    }

    ASSERT_TRUE(den->command(stateEvent("playing", 6, 60)));
    ASSERT_TRUE(processUntil([&]() { return queue->control()->playbackState() == PLAYBACK_STATE_PLAYING; }, 10000));
    CloseQuestion question;
    EXPECT_TRUE(clickCloseAnswering(shown, QString::fromLatin1("Close"), question));
    EXPECT_TRUE(question.asked);
    EXPECT_FALSE(shown.window->isVisible());
    EXPECT_FALSE(queue->isConnected());
    EXPECT_TRUE(den->waitForReverseClosed(20000));
}

TEST(MainWindowNetns, ClosingWhileStoppedDoesNotAsk)
{
    ShownMainWindow shown;
    CloseQuestion question;
    EXPECT_TRUE(closeWindowAnswering(shown.window.get(), QString::fromLatin1("No"), question));
    EXPECT_FALSE(question.asked);
    EXPECT_FALSE(shown.window->isVisible());
}

namespace {

const char* const MOVIE_ARGS = "-f lavfi -i testsrc=size=160x120:rate=25:duration=60 -f lavfi -i sine=duration=60 "
                               "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 50 -c:a aac";

// The window with "Den" chosen and a 60 s movie as the only, selected row; the receiver plays
// what it is sent (its --player reads the stream, as a receiver does, so the queue's check for
// requests of media data is satisfied).
class PlayingWindow
{
public:
    bool start(Receivers& receivers)
    {
        den = receivers.add("Den", 7000, "AA:BB:CC:00:00:49", {"--player"});
        if (!den)
            return false;
        openDevicesMenu(shown, QString::fromLatin1("Den"));
        queue = shown.window->playQueue();
        if (!processUntil([&]() { return static_cast<bool>(queue->device()); }, 10000))
            return false;
        const PlayQueueItem::Ptr item = queue->newItem(PelloroTest::mediaFixture("movie-60.mp4", MOVIE_ARGS));
        queue->insertItem(item, 0);
        emit shown.table()->model()->layoutChanged();
        if (!processUntil([&]() { return item->mediaInfo() || item->analysisFailed(); }, 60000) || !item->mediaInfo())
            return false;
        shown.window->selectPlayQueueRows({0});
        return true;
    }

    template <class T>
    T* child(const char* name) const
    {
        return shown.child<T>(name);
    }

    ShownMainWindow shown;
    PlayQueue::Ptr queue;
    FakeAirPlayReceiver* den = nullptr;
};

// Waits for count matching reports while the window's loop runs on: the commands reach the
// receiver through it.
bool receives(FakeAirPlayReceiver* fake, const FakeAirPlayReceiver::Match& match, size_t count, int timeoutMs)
{
    return processUntil([&]() { return fake->waitFor(match, count, 0); }, timeoutMs);
}

QPoint sliderHandleCenter(QSlider* slider)
{
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.subControls = QStyle::SC_None;
    option.activeSubControls = QStyle::SC_None;
    option.orientation = slider->orientation();
    option.maximum = slider->maximum();
    option.minimum = slider->minimum();
    option.tickPosition = slider->tickPosition();
    option.tickInterval = slider->tickInterval();
    option.upsideDown = slider->invertedAppearance() != (option.direction == Qt::RightToLeft);
    option.direction = Qt::LeftToRight;
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.singleStep = slider->singleStep();
    option.pageStep = slider->pageStep();
    option.state |= QStyle::State_Horizontal;
    return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).center();
}

void sendMouse(QWidget* widget, QEvent::Type type, const QPoint& point, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    QMouseEvent event(type, point, widget->mapToGlobal(point), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

std::vector<std::string> requestPaths(FakeAirPlayReceiver* fake, const std::string& prefix)
{
    std::vector<std::string> paths;
    for (const Json::Value& report : fake->reports(FakeAirPlayReceiver::requestPath(prefix)))
        paths.push_back(report["path"].asString());
    return paths;
}

} // namespace

TEST(MainWindowNetns, TransportBarPlaysPausesResumesSeeksAndStops)
{
    Receivers receivers;
    PlayingWindow playing;
    ASSERT_TRUE(playing.start(receivers));
    FakeAirPlayReceiver* den = playing.den;
    PlayQueue::Ptr queue = playing.queue;
    QAbstractButton* play = playing.child<QAbstractButton>("play");
    QAbstractButton* pause = playing.child<QAbstractButton>("pause");
    QAbstractButton* stop = playing.child<QAbstractButton>("stop");
    QAbstractButton* skip = playing.child<QAbstractButton>("skip");
    QSlider* slider = playing.child<QSlider>("seekSlider");
    QLabel* currentTime = playing.child<QLabel>("currentTime");
    QLabel* remainingTime = playing.child<QLabel>("remainingTime");

    // The selected row plays.
    ASSERT_TRUE(play->isEnabled());
    play->click();
    ASSERT_TRUE(receives(den, FakeAirPlayReceiver::request("POST", "/play"), 1, 60000));
    ASSERT_TRUE(processUntil([&]() { return static_cast<bool>(queue->playbackSource()); }, 60000));
    // The receiver reads what it was sent.
    ASSERT_TRUE(receives(den, FakeAirPlayReceiver::event("player"), 1, 60000));
    const Json::Value player = den->reports(FakeAirPlayReceiver::event("player")).front();
    EXPECT_EQ(player["ffprobe_exit"].asInt(), 0) << player.toStyledString();

    ASSERT_TRUE(den->command(scrubAnswer(5, 60)));
    ASSERT_TRUE(den->command(stateEvent("playing", 5, 60)));
    ASSERT_TRUE(processUntil([&]() { return !pause->isHidden() && play->isHidden(); }, 10000));
    EXPECT_TRUE(pause->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_TRUE(skip->isEnabled()); // even with one item
    ASSERT_TRUE(processUntil([&]() { return slider->isEnabled() && slider->maximum() == 60; }, 10000));
    EXPECT_TRUE(processUntil([&]() { return currentTime->text() == "00:05"; }, 10000))
        << currentTime->text().toStdString();
    EXPECT_EQ(remainingTime->text(), "01:00");

    // Pause shows play at once; play resumes; so does Space.
    ASSERT_TRUE(den->sync());
    const size_t pauses = requestPaths(den, "/rate?value=0").size();
    const size_t resumes = requestPaths(den, "/rate?value=1").size();
    pause->click();
    EXPECT_FALSE(play->isHidden());
    EXPECT_TRUE(pause->isHidden());
    ASSERT_TRUE(receives(den, FakeAirPlayReceiver::requestPath("/rate?value=0"), pauses + 1, 20000));
    ASSERT_TRUE(den->command(stateEvent("paused", 5, 60)));
    ASSERT_TRUE(processUntil([&]() { return queue->control()->playbackState() == PLAYBACK_STATE_PAUSED; }, 10000));
    EXPECT_FALSE(play->isHidden());
    EXPECT_TRUE(play->isEnabled());
    // At once: the receiver's next report of its state may show play again until it plays.
    play->click();
    EXPECT_TRUE(play->isHidden());
    EXPECT_FALSE(pause->isHidden());
    ASSERT_TRUE(receives(den, FakeAirPlayReceiver::requestPath("/rate?value=1"), resumes + 1, 20000));
    ASSERT_TRUE(den->command(stateEvent("paused", 5, 60)));
    ASSERT_TRUE(processUntil([&]() { return queue->control()->playbackState() == PLAYBACK_STATE_PAUSED; }, 10000));
    QTest::keyClick(playing.shown.table(), Qt::Key_Space);
    ASSERT_TRUE(receives(den, FakeAirPlayReceiver::requestPath("/rate?value=1"), resumes + 2, 20000));
    ASSERT_TRUE(den->command(stateEvent("playing", 5, 60)));
    ASSERT_TRUE(processUntil([&]() { return queue->control()->playbackState() == PLAYBACK_STATE_PLAYING; }, 10000));
    ASSERT_TRUE(processUntil([&]() { return slider->isEnabled() && slider->value() == 5; }, 10000));

    // A drag moves only the label; the seek goes once, at the release, in whole seconds.
    const QPoint handle = sliderHandleCenter(slider);
    const QPoint target(handle.x() + slider->width() / 3, handle.y());
    sendMouse(slider, QEvent::MouseButtonPress, handle, Qt::LeftButton, Qt::LeftButton);
    for (int x = handle.x() + 5; x <= target.x(); x += 5)
        sendMouse(slider, QEvent::MouseMove, QPoint(x, handle.y()), Qt::NoButton, Qt::LeftButton);
    const int dragged = slider->value();
    EXPECT_GT(dragged, 5);
    EXPECT_EQ(currentTime->text(), QString::asprintf("%02d:%02d", dragged / 60, dragged % 60));
    // A position report meanwhile changes nothing: once it has arrived, the slider stays put.
    ASSERT_TRUE(den->command(stateEvent("playing", 6, 60)));
    ASSERT_TRUE(processUntil([&]() { return queue->control()->playbackPosition().first == 6; }, 10000));
    QTest::qWait(300);
    EXPECT_EQ(slider->value(), dragged);
    ASSERT_TRUE(den->sync());
    EXPECT_TRUE(requestPaths(den, "/scrub?").empty());
    sendMouse(slider, QEvent::MouseButtonRelease, target, Qt::LeftButton, Qt::NoButton);
    ASSERT_TRUE(receives(den, FakeAirPlayReceiver::requestPath("/scrub?position="), 1, 20000))
        << ::testing::PrintToString(requestPaths(den, "/"));
    const std::vector<std::string> scrubs = requestPaths(den, "/scrub?");
    ASSERT_EQ(scrubs.size(), 1u);
    const double position = std::stod(scrubs.front().substr(std::string("/scrub?position=").size()));
    EXPECT_EQ(position, static_cast<double>(dragged)) << scrubs.front();

    // Stop: the slider goes idle and both labels show dashes.
    stop->click();
    ASSERT_TRUE(receives(den, FakeAirPlayReceiver::request("POST", "/stop"), 1, 20000));
    EXPECT_FALSE(slider->isEnabled());
    EXPECT_EQ(slider->value(), 0);
    EXPECT_EQ(currentTime->text(), "--:--");
    EXPECT_EQ(remainingTime->text(), "--:--");
    EXPECT_FALSE(pause->isEnabled());
    EXPECT_FALSE(play->isHidden());
}

TEST(MainWindowNetns, TranscodingErrorStopsThePlaybackAndOpensTheTranscodingLog)
{
    Receivers receivers;
    PlayingWindow playing;
    ASSERT_TRUE(playing.start(receivers));
    playing.child<QAbstractButton>("play")->click();
    ASSERT_TRUE(receives(playing.den, FakeAirPlayReceiver::request("POST", "/play"), 1, 60000));
    ASSERT_TRUE(processUntil([&]() { return static_cast<bool>(playing.queue->playbackSource()); }, 60000));
    // Until the receiver's reverse channel is up a stop closes at once and tells it nothing.
    ASSERT_TRUE(processUntil([&]() { return playing.queue->isConnected(); }, 60000));
    QWidget* logs = playing.child<QWidget>("logsContainer");
    QTabWidget* tabs = playing.child<QTabWidget>("logsTab");
    ASSERT_FALSE(logs->isVisible());

    std::thread([]() {
        Vantrell::Halvern::Transcoding::TranscodingErrorBus::instance()->postTranscodingError(
            "Internal data stream error.");
    }).join();
    EXPECT_TRUE(receives(playing.den, FakeAirPlayReceiver::request("POST", "/stop"), 1, 20000));
    EXPECT_FALSE(playing.queue->playbackSource());
    EXPECT_TRUE(processUntil([&]() { return logs->isVisible(); }, 10000));
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_EQ(tabs->tabText(1), "Transcoding");
    EXPECT_FALSE(QApplication::activeModalWidget());
}
