// Where the main window's dialogs open, as the X server shows them and the window manager
// (openbox) knows them: each belongs to the main window and shows centred on it, sheets just
// below the transport bar; a sheet stays there when the window moves. Checked from inside each
// dialog's own loop, then answered.
#include "App/EncodingDialog.h"
#include "App/QtUtils.h"
#include "MainWindowTestSupport.h"
#include "ModalDriver.h"
#include "WindowPlacement.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace Vantrell::Pelloro;
using PelloroTest::ModalDriver;
using PelloroTest::placementOn;
using PelloroTest::processUntil;
using PelloroTest::ShownMainWindow;

namespace {

// Waits until the dialog shows where it belongs; what is still wrong after that, or empty.
std::string settledPlacement(QWidget* dialog, QWidget* window)
{
    std::string fault;
    processUntil([&]() { return (fault = placementOn(dialog->winId(), window->winId())).empty(); }, 10000);
    return fault;
}

} // namespace

TEST(MainWindowDialogs, OpenCentredOnTheWindowAndBelongToIt)
{
    // A stop without a receiver (the missing-codec report stops) opens the receiver menu.
    PelloroTest::PopupCloser closer;
    ShownMainWindow shown;
    MainWindow* window = shown.window.get();
    struct Case
    {
        const char* name;
        std::function<void()> open;
        QStringList dialogs; // the titles of the dialogs it opens, in order
    };
    const Case cases[] = {
        {"password", [&]() { window->onInvalidPassword(window->playQueue(), false); }, {"Password Required"}},
        {"error and its help",
         [&]() { window->onError(window->playQueue(), PlaybackControl::Error("The receiver refused the stream.")); },
         {"Error", "Dialog"}},
        {"open file", [&]() { window->addItemsClicked(); }, {"Open File"}},
        // Posted: it opens once the loop below runs.
        {"missing codec", [&]() { window->onMissingCodecReported("H.264"); }, {"Oops!"}},
        {"subtitle encoding",
         [&]() {
             EncodingDialog dialog(window);
             dialog.comboBox()->addItems({"UTF-8", "Windows-1252"});
             execDialog(&dialog);
         },
         {"Change Subtitle Encoding"}},
    };
    for (const Case& c : cases)
    {
        QStringList seen;
        std::string faults;
        ModalDriver<QDialog> driver([&](QDialog* dialog) {
            seen.append(dialog->windowTitle());
            const std::string fault = settledPlacement(dialog, window);
            if (!fault.empty())
                faults += dialog->windowTitle().toStdString() + ": " + fault + "\n";
            QMessageBox* box = qobject_cast<QMessageBox*>(dialog);
            if (box && box->button(QMessageBox::Help))
                box->button(QMessageBox::Help)->click();
            else
                dialog->reject();
        });
        c.open();
        EXPECT_TRUE(processUntil([&]() { return seen.size() >= c.dialogs.size() && !QApplication::activeModalWidget(); }))
            << c.name;
        EXPECT_EQ(seen, c.dialogs) << c.name;
        EXPECT_EQ(faults, "") << c.name;
    }
}

TEST(MainWindowDialogs, ASheetFollowsTheWindow)
{
    ShownMainWindow shown;
    MainWindow* window = shown.window.get();
    QWidget* bar = shown.child<QWidget>("seekBarContainer");
    // Centred by its frame (the window manager's title bar and borders), its top at the
    // transport bar's lower edge.
    const auto atSheetPlace = [&](QDialog* dialog) {
        return processUntil(
            [&]() {
                const QRect frame = dialog->frameGeometry();
                const QRect owner = window->geometry();
                return frame.topLeft() == QPoint(owner.x() + (owner.width() - frame.width()) / 2,
                                                 owner.y() + bar->mapTo(window, QPoint(0, bar->height())).y());
            },
            10000);
    };
    bool placed = false;
    bool followed = false;
    std::string fault;
    ModalDriver<QDialog> driver([&](QDialog* dialog) {
        placed = atSheetPlace(dialog);
        PelloroTest::runCommand("xdotool windowmove " + std::to_string(window->winId()) + " 60 40");
        processUntil([&]() { return window->geometry().topLeft() == QPoint(60, 40); }, 10000);
        followed = atSheetPlace(dialog);
        fault = settledPlacement(dialog, window);
        dialog->reject();
    });
    window->onInvalidPassword(window->playQueue(), false);
    EXPECT_EQ(driver.seen, 1);
    EXPECT_TRUE(placed);
    EXPECT_TRUE(followed);
    EXPECT_EQ(fault, "");
}
