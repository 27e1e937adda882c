// The popups of the main window as a person sees them on the screen: with the pointer over each
// entry in turn, every entry's text stands out from its background at a WCAG 2 contrast of at
// least 4.5:1 (3:1 for entries that cannot be chosen). The settings panel's combo boxes for a
// file with two audio tracks and a subtitle track, and the play queue's context menu.
#include "App/SettingsCategoryContainer.h"
#include "App/SettingsFrame.h"
#include "MainWindowTestSupport.h"
#include "ScreenText.h"

#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <QComboBox>
#include <QFile>
#include <QScrollArea>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace Vantrell::Pelloro;
using PelloroTest::processUntil;
using PelloroTest::runCommand;
using PelloroTest::ShownMainWindow;

namespace {

std::string point(const QPoint& p)
{
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

QString entriesOf(QComboBox* box)
{
    QStringList texts;
    for (int row = 0; row < box->count(); ++row)
        texts << box->itemText(row);
    return texts.join(" | ");
}

// Two audio tracks, English and French, and an English subtitle track.
std::string twoTracksAndSubtitles()
{
    PelloroTest::TempDir dir;
    const std::string subtitles = dir.file("subtitles.srt");
    std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:01,500\nHello\n";
    return PelloroTest::mediaFixture(
        "two-audio-subtitled.mkv",
        "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2 "
        "-f lavfi -i sine=frequency=600:duration=2 -i " + subtitles +
            " -map 0 -map 1 -map 2 -map 3 -metadata:s:a:0 language=eng -metadata:s:a:1 language=fre "
            "-metadata:s:s:0 language=eng -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -c:s srt");
}

} // namespace

TEST(PopupLegibility, SettingsPanelComboBoxesReadInEveryState)
{
    ShownMainWindow shown;
    // Tall enough for the whole panel.
    shown.window->setGeometry(QRect(40, 10, 1000, 760));
    PlayQueue::Ptr queue = shown.window->playQueue();
    const PlayQueueItem::Ptr item = queue->newItem(twoTracksAndSubtitles());
    queue->insertItem(item, 0);
    ASSERT_TRUE(processUntil([&]() { return item->mediaInfo() || item->analysisFailed(); }, 60000));
    ASSERT_TRUE(item->mediaInfo());
    SettingsFrame* frame = shown.window->findChild<SettingsFrame*>();
    ASSERT_NE(frame, nullptr);
    frame->currentItemChanged(item);

    // Every section open, and the subtitle track chosen so that its settings can be changed.
    for (SettingsCategoryContainer* section : frame->findChildren<SettingsCategoryContainer*>())
    {
        if (section->content()->maximumHeight() == 0)
            section->headerClicked();
    }
    QComboBox* subtitleChoice = frame->findChildren<SettingsCategoryContainer*>().at(1)->headerComboBox();
    for (int row = 0; row < subtitleChoice->count(); ++row)
    {
        if (subtitleChoice->itemText(row).contains("English"))
            subtitleChoice->setCurrentIndex(row);
    }
    ASSERT_TRUE(processUntil([&]() {
        for (SettingsCategoryContainer* section : frame->findChildren<SettingsCategoryContainer*>())
        {
            if (section->content()->height() < section->content()->sizeHint().height())
                return false;
        }
        return true;
    }));

    QScrollArea* area = shown.child<QScrollArea>("settingsScrollArea");
    int read = 0;
    for (QComboBox* box : frame->findChildren<QComboBox*>())
    {
        if (!box->isVisible() || !box->isEnabled() || box->count() < 2)
            continue;
        area->ensureWidgetVisible(box);
        QApplication::processEvents();
        const QPoint centre = box->mapToGlobal(box->rect().center());
        runCommand("xdotool mousemove " + point(centre) + " click 1");
        ASSERT_TRUE(processUntil([&]() { return box->view()->isVisible(); }, 10000)) << entriesOf(box).toStdString();
        const std::vector<std::string> faults = PelloroTest::readComboBoxPopupUnderThePointer(box);
        EXPECT_TRUE(faults.empty()) << entriesOf(box).toStdString() << ":\n" << joined(faults);
        runCommand("xdotool key Escape");
        ASSERT_TRUE(processUntil([&]() { return !box->view()->isVisible(); }, 10000));
        ++read;
    }
    // Both audio tracks, the subtitle choice, and the subtitle and video settings.
    EXPECT_GE(read, 7);
}

TEST(PopupLegibility, PlayQueueContextMenuReadsOverARowAndOverEmptySpace)
{
    PelloroTest::TempDir dir;
    const std::string notes = dir.file("notes.txt");
    std::ofstream(notes) << "not a video\n";
    ShownMainWindow shown;
    PlayQueue::Ptr queue = shown.window->playQueue();
    const PlayQueueItem::Ptr item = queue->newItem(notes);
    queue->insertItem(item, 0);
    emit shown.table()->model()->layoutChanged();
    // Its analysis fails: nothing ever plays.
    ASSERT_TRUE(processUntil([&]() { return item->analysisFailed(); }, 60000));

    QWidget* viewport = shown.table()->viewport();
    struct Case
    {
        const char* where;
        QPoint point;
        int disabled; // entries that cannot be chosen there
    };
    const Case cases[] = {
        {"over the row", QPoint(40, shown.table()->rowViewportPosition(0) + 5), 0},
        {"below the rows", QPoint(40, shown.table()->rowViewportPosition(0) + shown.table()->rowHeight(0) + 30), 4},
    };
    for (const Case& c : cases)
    {
        // The menu runs a loop of its own: it is read from a timer inside that loop.
        bool read = false;
        int disabled = 0;
        std::vector<std::string> faults;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&]() {
            QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible() || read)
                return;
            read = true;
            watch.stop();
            for (const PelloroTest::PopupEntry& entry : PelloroTest::menuEntries(menu))
                disabled += entry.enabled ? 0 : 1;
            faults = PelloroTest::readMenuUnderThePointer(menu);
            menu->close();
        });
        watch.start(20);
        runCommand("xdotool mousemove " + point(viewport->mapToGlobal(c.point)) + " click 3");
        ASSERT_TRUE(processUntil([&]() { return read && !QApplication::activePopupWidget(); }, 30000)) << c.where;
        EXPECT_EQ(disabled, c.disabled) << c.where;
        EXPECT_TRUE(faults.empty()) << c.where << ":\n" << joined(faults);
    }
}
