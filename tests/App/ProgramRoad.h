// What the road tests share: the built Pelloro program started in an empty home, on the screen
// and inside the network namespaces of the harness, driven from outside with xdotool and wmctrl
// as a user would drive it. Where the program's widgets lie is learnt from a main window made
// in the test process at the program window's size. Used on the test's thread.
#pragma once

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace PelloroTest {

// Polls every 100 ms until the condition holds; false after seconds.
template <class Condition>
bool within(double seconds, Condition condition)
{
    const auto start = std::chrono::steady_clock::now();
    while (!condition())
    {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string fileText(const std::string& path);

// The visible window whose whole name matches the regular expression, or empty.
std::string windowNamed(const std::string& name);

// X, Y, WIDTH and HEIGHT of a window.
std::map<std::string, int> windowGeometry(const std::string& window);

// Clicks the left button at a point of the screen.
bool clickAt(int x, int y);

// Where the main window's widgets lie in a window of that size (maximised: with restore shown
// in place of maximise), and how tall its receiver menu is while it lists only its
// "Searching..." header. A window made here, never shown on the
// screen, on this screen with its fonts; it does not start the engine, and its files go to a
// home of its own.
struct WindowLayout
{
    std::map<QString, QRect> widgets; // by object name, in window coordinates
    int searchingMenuHeight = 0;

    QPoint centre(const QString& name) const { return widgets.at(name).center(); }
};

WindowLayout windowLayout(const QSize& size, const std::vector<QString>& widgetNames, bool maximised = false);

// The program's set-up as its main does it for the windows the test makes itself: its images,
// its style, its main-thread hand-off.
void setUpLikeTheProgram();

class ProgramRoad : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The program's GStreamer registry, scanned completely in this process's own way before the
    // start: a first scan inside the program, on a busy machine, may miss plug-ins.
    void prepareRegistry();
    // Writes the program's stored play queue ("PlayQueue.prefs") as a run before left it.
    void storePlayQueue(const std::string& text);

    void launch();
    std::string programOutput() const { return fileText(_output); }

    // Waits for the program's main window; empty when it did not come.
    std::string waitForMainWindow();

    // The program's visible windows besides the main one (its menus and dialogs).
    std::vector<std::string> otherWindows(const std::string& main) const;

    // Closes the main window, answers the question a close while playing asks with its default
    // button, and waits for the program to end: its exit code, or -1.
    int closeWhilePlaying();

    TempDir _home;
    std::string _binary;
    std::string _output;
    // Stopped with the test if it still runs; ended by a signal the test did not send, it fails
    // the test.
    std::unique_ptr<ChildProcess> _process;
    std::vector<int> _published;
};

} // namespace PelloroTest
