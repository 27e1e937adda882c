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
#include <QFontMetrics>
#include <QPainter>
#include <QHash>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <utility>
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

// Scrolls the box into view and opens its list with a click, as a person does; true once the
// list shows.
bool clickOpen(QScrollArea* area, QComboBox* box)
{
    area->ensureWidgetVisible(box);
    QApplication::processEvents();
    const QPoint centre = box->mapToGlobal(box->rect().center());
    runCommand("xdotool mousemove " + point(centre) + " click 1");
    return processUntil([&]() { return box->view()->isVisible(); }, 10000);
}

// Two audio tracks and a subtitle track in the languages given (the subtitle's that of the
// first audio track).
std::string twoTracksAndSubtitles(const std::string& name, const std::string& first, const std::string& second,
                                  const std::string& cue)
{
    PelloroTest::TempDir dir;
    const std::string subtitles = dir.file("subtitles.srt");
    std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:01,500\n" << cue << "\n";
    return PelloroTest::mediaFixture(
        name, "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2 "
              "-f lavfi -i sine=frequency=600:duration=2 -i " + subtitles +
                  " -map 0 -map 1 -map 2 -map 3 -metadata:s:a:0 language=" + first + " -metadata:s:a:1 language=" +
                  second + " -metadata:s:s:0 language=" + first +
                  " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -c:s srt");
}

// English and French audio, English subtitles.
std::string twoTracksAndSubtitles()
{
    return twoTracksAndSubtitles("two-audio-subtitled.mkv", "eng", "fre", "Hello");
}

// Languages with long names: Norwegian Bokmal and Church Slavic.
std::string longLanguageNames()
{
    return twoTracksAndSubtitles("long-language-names.mkv", "nob", "chu", "Hei");
}

// The settings panel of the main window for that file, tall enough for the whole panel, with
// every section open and the subtitle track of that language chosen so that its settings can be
// changed.
void openEverySettingsSection(ShownMainWindow& shown, SettingsFrame*& frame,
                              const std::string& file = twoTracksAndSubtitles(), const char* subtitles = "English")
{
    shown.window->setGeometry(QRect(40, 10, 1000, 760));
    PlayQueue::Ptr queue = shown.window->playQueue();
    const PlayQueueItem::Ptr item = queue->newItem(file);
    queue->insertItem(item, 0);
    ASSERT_TRUE(processUntil([&]() { return item->mediaInfo() || item->analysisFailed(); }, 60000));
    ASSERT_TRUE(item->mediaInfo());
    frame = shown.window->findChild<SettingsFrame*>();
    ASSERT_NE(frame, nullptr);
    frame->currentItemChanged(item);

    for (SettingsCategoryContainer* section : frame->findChildren<SettingsCategoryContainer*>())
    {
        if (section->content()->maximumHeight() == 0)
            section->headerClicked();
    }
    QComboBox* subtitleChoice = frame->findChildren<SettingsCategoryContainer*>().at(1)->headerComboBox();
    for (int row = 0; row < subtitleChoice->count(); ++row)
    {
        if (subtitleChoice->itemText(row).contains(subtitles))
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
}

} // namespace

TEST(PopupLegibility, SettingsPanelComboBoxesReadInEveryState)
{
    ShownMainWindow shown;
    SettingsFrame* frame = nullptr;
    ASSERT_NO_FATAL_FAILURE(openEverySettingsSection(shown, frame));

    QScrollArea* area = shown.child<QScrollArea>("settingsScrollArea");
    int read = 0;
    for (QComboBox* box : frame->findChildren<QComboBox*>())
    {
        if (!box->isVisible() || !box->isEnabled() || box->count() < 2)
            continue;
        ASSERT_TRUE(clickOpen(area, box)) << entriesOf(box).toStdString();
        const std::vector<std::string> faults = PelloroTest::readComboBoxPopupUnderThePointer(box);
        EXPECT_TRUE(faults.empty()) << entriesOf(box).toStdString() << ":\n" << joined(faults);
        runCommand("xdotool key Escape");
        ASSERT_TRUE(processUntil([&]() { return !box->view()->isVisible(); }, 10000));
        ++read;
    }
    // Both audio tracks, the subtitle choice, and the subtitle and video settings.
    EXPECT_GE(read, 7);
}

namespace {

// The first and last column of the area that show anything but its most common colour: the
// extent of the text drawn there on a plain background; -1 for both when there is none.
std::pair<int, int> inkColumns(const QImage& image, const QRect& area)
{
    const QRect inside = area.intersected(image.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
    {
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    }
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
    {
        if (it.value() > most)
        {
            most = it.value();
            background = it.key();
        }
    }
    int first = -1;
    int last = -1;
    for (int x = inside.left(); x <= inside.right(); ++x)
    {
        for (int y = inside.top(); y <= inside.bottom(); ++y)
        {
            if ((image.pixel(x, y) | 0xff000000u) != background)
            {
                first = first < 0 ? x : first;
                last = x;
                break;
            }
        }
    }
    return std::make_pair(first, last);
}

// How wide the text's glyphs are, drawn whole in that font.
int inkWidth(const QString& text, const QFont& font)
{
    const QFontMetrics metrics(font);
    QImage image(metrics.horizontalAdvance(text) + 20, metrics.height() + 10, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(10, 5 + metrics.ascent(), text);
    painter.end();
    const std::pair<int, int> ink = inkColumns(image, image.rect());
    return ink.first < 0 ? 0 : ink.second - ink.first + 1;
}

} // namespace

TEST(PopupLegibility, SettingsPanelComboBoxPopupsDrawEveryEntryWholeOnTheScreen)
{
    ShownMainWindow shown;
    SettingsFrame* frame = nullptr;
    ASSERT_NO_FATAL_FAILURE(openEverySettingsSection(shown, frame, longLanguageNames(), "Norwegian"));
    QScrollArea* area = shown.child<QScrollArea>("settingsScrollArea");

    int read = 0;
    QStringList seen;
    for (QComboBox* box : frame->findChildren<QComboBox*>())
    {
        if (!box->isVisible() || !box->isEnabled() || box->count() < 2)
            continue;
        ASSERT_TRUE(clickOpen(area, box)) << entriesOf(box).toStdString();
        QAbstractItemView* view = box->view();
        // Drawn as the screen shows it: again until two grabs agree.
        const QRect popup = view->window()->frameGeometry();
        QImage shown;
        processUntil(
            [&]() {
                const QImage again = PelloroTest::grabScreen(popup);
                const bool settled = again == shown;
                shown = again;
                return settled;
            },
            5000);
        const QRect screen = view->window()->screen()->geometry();
        EXPECT_TRUE(screen.contains(popup)) << entriesOf(box).toStdString();
        for (int row = 0; row < box->count(); ++row)
        {
            const QString text = box->itemText(row);
            const QModelIndex index = view->model()->index(row, box->modelColumn());
            // The part of the entry the popup shows; separators and entries scrolled out of view
            // are left out.
            const QRect entry = view->visualRect(index).intersected(view->viewport()->rect());
            if (text.isEmpty() || entry.height() != view->visualRect(index).height())
                continue;
            seen << text;
            const QRect onScreen(view->viewport()->mapToGlobal(entry.topLeft()) - popup.topLeft(), entry.size());
            const std::pair<int, int> ink = inkColumns(shown, onScreen.adjusted(1, 1, -1, -1));
            const int drawn = ink.first < 0 ? 0 : ink.second - ink.first + 1;
            // A text cut in the middle ("Load ...ernal") is narrower than the whole one.
            EXPECT_GE(drawn, inkWidth(text, box->font()) - 2)
                << "\"" << text.toStdString() << "\" in a popup of " << popup.width() << " pixels";
            EXPECT_LE(popup.left() + onScreen.left() + (ink.second - ink.first), screen.right());
        }
        runCommand("xdotool key Escape");
        ASSERT_TRUE(processUntil([&]() { return !view->isVisible(); }, 10000));
        ++read;
    }
    EXPECT_GE(read, 7);
    // The subtitle choice's actions and the long language names were among them.
    for (const char* expected : {"Load External", "Search Online", "Norwegian Bokmal", "Church Slavic"})
        EXPECT_TRUE(seen.join("|").contains(expected)) << seen.join(" | ").toStdString();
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
