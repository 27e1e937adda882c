// Reading text off the screen as a person sees it: the pixels the X server shows in an area
// (a popup's entry), and how its text stands out from its background as a WCAG 2 contrast ratio;
// and popups read entry by entry with the pointer moved over each in turn by xdotool.
// Header-only; on Qt's main thread.
#pragma once

#include "QtWait.h"
#include "support/Command.h"

#include <QAbstractItemView>
#include <QAction>
#include <QColor>
#include <QComboBox>
#include <QMenu>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace PelloroTest {

// WCAG 2 relative luminance of an sRGB colour.
inline double relativeLuminance(const QColor& colour)
{
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.red()) + 0.7152 * linear(colour.green()) + 0.0722 * linear(colour.blue());
}

inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What the screen shows in that area, in global coordinates.
inline QImage grabScreen(const QRect& area)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

struct TextReading
{
    QColor background; // the area's most common colour
    QColor text;       // the glyphs' colour
    int glyphPixels = 0;
    double ratio = 1.0; // 1 when no text could be read

    std::string describe() const
    {
        return "text " + text.name().toStdString() + " on " + background.name().toStdString() + " (" +
               std::to_string(glyphPixels) + " glyph pixels): " + std::to_string(ratio) + ":1";
    }
};

// Reads the text drawn in an area of a single background. Glyph pixels are those that stand
// apart from the background at all; smoothing only blends a glyph's colour towards the
// background, so the glyph colour is the one that stands out most among those seen at least
// three times (a stray pixel is not text). Text too faint to tell apart leaves the ratio at 1.
inline TextReading readText(const QImage& image, const QRect& area)
{
    const QRect inside = area.intersected(image.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
    {
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    }
    TextReading reading;
    int most = 0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
    {
        if (it.value() > most)
        {
            most = it.value();
            reading.background = QColor(it.key());
        }
    }
    const double GLYPH_CONTRAST = 1.2;
    const int MINIMUM_GLYPH_PIXELS = 8;
    double best = 1.0;
    for (auto it = counts.constBegin(); it != counts.constEnd(); ++it)
    {
        const double ratio = contrastRatio(QColor(it.key()), reading.background);
        if (ratio < GLYPH_CONTRAST)
            continue;
        reading.glyphPixels += it.value();
        if (it.value() >= 3 && ratio > best)
        {
            best = ratio;
            reading.text = QColor(it.key());
        }
    }
    if (reading.glyphPixels >= MINIMUM_GLYPH_PIXELS)
        reading.ratio = best;
    return reading;
}

// WCAG 2 levels: normal text, and the text of entries that cannot be chosen.
const double LEGIBLE_RATIO = 4.5;
const double LEGIBLE_DISABLED_RATIO = 3.0;

// One entry of an open popup: its text, its area on the screen and whether it can be chosen.
struct PopupEntry
{
    QString text;
    QRect area;
    bool enabled = true;
};

// Moves the pointer over each entry in turn; once `hovered` says the popup shows that entry as
// the one under the pointer and the popup has painted that, reads every entry off the screen.
// Returns one line for each entry read below its level (4.5:1, 3:1 for disabled ones), naming
// the entry under the pointer; an empty list when all were legible every time.
inline std::vector<std::string> readPopupUnderThePointer(QWidget* popup, const std::vector<PopupEntry>& entries,
                                                         const std::function<bool(int)>& hovered)
{
    std::vector<std::string> faults;
    QRect whole;
    for (const PopupEntry& entry : entries)
        whole |= entry.area;
    const auto moveTo = [](const QPoint& point) {
        // No --sync: it waits for a motion that never comes when the pointer is already there.
        runCommand("xdotool mousemove " + std::to_string(point.x()) + " " + std::to_string(point.y()));
    };
    // A menu that opened under the pointer takes no entry until the pointer has moved a little
    // way: the last entry first.
    if (!entries.empty())
        moveTo(entries.back().area.center());
    for (size_t under = 0; under < entries.size(); ++under)
    {
        // A popup may let a single motion pass unseen: the pointer moves on by a pixel until the
        // entry shows as hovered.
        bool selected = !entries[under].enabled;
        moveTo(entries[under].area.center());
        for (int attempt = 0; attempt < 10 && !selected; ++attempt)
        {
            selected = processUntil([&]() { return hovered(static_cast<int>(under)); }, 1000);
            if (!selected)
                moveTo(entries[under].area.center() + QPoint(attempt % 2 == 0 ? 1 : 0, 0));
        }
        if (!selected)
        {
            faults.push_back("the pointer over \"" + entries[under].text.toStdString() + "\" did not select it");
            continue;
        }
        // Inside the entries' edges, where a highlight draws its outline.
        const auto readingOf = [&](const QImage& shown, const PopupEntry& entry) {
            return readText(shown, entry.area.translated(-whole.topLeft()).adjusted(2, 2, -2, -2));
        };
        // The server draws what a repaint sends before it answers the grab that follows it. On a
        // busy machine a popup may still be mapping: again until every entry shows text and two
        // grabs agree, or for at most five seconds.
        QImage shown;
        processUntil(
            [&]() {
                popup->repaint();
                const QImage again = grabScreen(whole);
                bool settled = again == shown;
                shown = again;
                for (const PopupEntry& entry : entries)
                    settled = settled && readingOf(shown, entry).glyphPixels > 0;
                return settled;
            },
            5000);
        for (const PopupEntry& entry : entries)
        {
            const TextReading reading = readingOf(shown, entry);
            const double level = entry.enabled ? LEGIBLE_RATIO : LEGIBLE_DISABLED_RATIO;
            if (reading.ratio < level)
                faults.push_back("\"" + entry.text.toStdString() + "\"" + (entry.enabled ? "" : " (disabled)") +
                                 " with the pointer over \"" + entries[under].text.toStdString() +
                                 "\": " + reading.describe());
        }
    }
    return faults;
}

// The open menu's entries, separators left out.
inline std::vector<PopupEntry> menuEntries(QMenu* menu)
{
    std::vector<PopupEntry> entries;
    for (QAction* action : menu->actions())
    {
        if (action->isSeparator() || !action->isVisible())
            continue;
        const QRect area = menu->actionGeometry(action);
        entries.push_back({action->text(), QRect(menu->mapToGlobal(area.topLeft()), area.size()),
                           action->isEnabled()});
    }
    return entries;
}

inline std::vector<std::string> readMenuUnderThePointer(QMenu* menu)
{
    const std::vector<PopupEntry> entries = menuEntries(menu);
    return readPopupUnderThePointer(menu, entries, [&](int index) {
        QAction* active = menu->activeAction();
        return active && active->text() == entries[index].text;
    });
}

// The entries the open combo box's popup shows.
inline std::vector<std::string> readComboBoxPopupUnderThePointer(QComboBox* box)
{
    QAbstractItemView* view = box->view();
    std::vector<PopupEntry> entries;
    for (int row = 0; row < box->count(); ++row)
    {
        const QModelIndex index = view->model()->index(row, box->modelColumn());
        const QRect viewport = view->viewport()->rect();
        const QRect area = view->visualRect(index).intersected(viewport);
        // Separators have no text; entries scrolled out of view are left out.
        if (box->itemText(row).isEmpty() || area.height() != view->visualRect(index).height())
            continue;
        entries.push_back({box->itemText(row), QRect(view->viewport()->mapToGlobal(area.topLeft()), area.size()),
                           (view->model()->flags(index) & Qt::ItemIsEnabled) != 0});
    }
    return readPopupUnderThePointer(view->window(), entries, [&](int index) {
        return view->currentIndex().data().toString() == entries[index].text;
    });
}

} // namespace PelloroTest
