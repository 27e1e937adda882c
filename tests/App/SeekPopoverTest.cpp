// The seek preview's popover on the test's screen: where it places itself and its callout near
// the screen's edges, its fades, which the tests step by hand through the fade animations
// rather than waiting on their timing, and its time as the screen shows it over any frame.
#include "App/SeekPopover.h"
#include "QtWait.h"
#include "ScreenText.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using Vantrell::Pelloro::SeekPopover;

namespace {

// The popover of a 350 x 196 preview: the image with the panel's margin of 3, and the two
// 16-pixel callout strips.
const int WIDTH = 356;
const int HEIGHT = 202 + 32;
const int GAP = 14;

QRect screenArea()
{
    return QGuiApplication::primaryScreen()->geometry();
}

// The popover's newest fade towards that opacity, or null.
QPropertyAnimation* fadeTo(SeekPopover& popover, double opacity)
{
    QPropertyAnimation* found = nullptr;
    for (QPropertyAnimation* fade : popover.findChildren<QPropertyAnimation*>())
        if (fade->endValue().toDouble() == opacity)
            found = fade;
    return found;
}

void finish(QPropertyAnimation* fade)
{
    ASSERT_NE(nullptr, fade);
    fade->setCurrentTime(fade->duration());
}

QPixmap solidPixmap()
{
    QPixmap pixmap(350, 196);
    pixmap.fill(Qt::red);
    return pixmap;
}

struct Placement
{
    const char* name;
    // The point, from the screen's left edge and from its bottom edge (inclusive coordinates).
    int fromLeft;
    int fromBottom;
    // Expected: the popover's left edge from the screen's left edge, the callout's offset, and
    // whether it is below the point.
    int left;
    int callout;
    bool below;
};

void placeAndCheck(const Placement& row)
{
    const QRect area = screenArea();
    SeekPopover popover;
    popover.setImageSize(QSize(350, 196));
    ASSERT_EQ(QSize(WIDTH, HEIGHT), popover.size());
    ASSERT_EQ(32, popover.minCalloutOffset());
    ASSERT_EQ(WIDTH - 32, popover.maxCalloutOffset());

    const QPoint point(area.left() + row.fromLeft, area.bottom() - row.fromBottom);
    popover.showAtPosition(point, GAP);
    EXPECT_TRUE(popover.isVisible());
    EXPECT_EQ(area.left() + row.left, popover.x());
    EXPECT_EQ(row.callout, popover.calloutOffset());
    EXPECT_EQ(row.below ? point.y() + GAP : point.y() - GAP - HEIGHT, popover.y());
    EXPECT_EQ(row.below, popover.upCallout()->isVisibleTo(&popover));
    EXPECT_EQ(!row.below, popover.downCallout()->isVisibleTo(&popover));

    // Once laid out, the callout's tip is on the point and the panel lies between the strips.
    ASSERT_TRUE(PelloroTest::processUntil([&] { return popover.upCallout()->x() == row.callout - 12; }));
    QWidget* callout = row.below ? popover.upCallout() : popover.downCallout();
    EXPECT_EQ(point.x(), popover.x() + callout->x() + callout->width() / 2);
    EXPECT_EQ(QRect(0, 16, WIDTH, HEIGHT - 32), popover.body()->geometry());
    EXPECT_EQ(row.below ? 0 : HEIGHT - 16, callout->y());
    // The time sits in the right half, 14 pixels in from the panel's lower right corner.
    const QRect time = popover.timeLabel()->geometry();
    EXPECT_EQ(WIDTH / 2, time.left());
    EXPECT_EQ(2 * (WIDTH / 2) - 14 - 1, time.right());
    EXPECT_EQ(HEIGHT - 16 - 14 - 1, time.bottom());
}

} // namespace

TEST(SeekPopover, PlacesItselfOnTheScreenWithTheCalloutOnThePoint)
{
    ASSERT_EQ(QSize(1280, 800), screenArea().size());
    // The default offset is 32 / 2 + 324 / 2 = 178; the callout moves between 32 and 324.
    const Placement rows[] = {
        {"middle", 640, 400, 640 - 178, 178, true},
        {"near the left edge", 50, 400, 0, 50, true},
        {"closer to the left edge than the callout reaches", 10, 400, 10 - 32, 32, true},
        {"near the right edge", 1279 - 50, 400, 1279 - WIDTH, 1229 - (1279 - WIDTH), true},
        {"closer to the right edge than the callout reaches", 1279 - 5, 400, 1274 - (WIDTH - 32), WIDTH - 32, true},
        {"near the bottom", 640, 100, 640 - 178, 178, false},
        // Below while the hidden callout's strip alone hangs past the bottom.
        {"just fits below", 640, HEIGHT + GAP - 16 + 1, 640 - 178, 178, true},
        {"one pixel lower", 640, HEIGHT + GAP - 16, 640 - 178, 178, false},
    };
    for (const Placement& row : rows)
    {
        SCOPED_TRACE(row.name);
        placeAndCheck(row);
    }
}

TEST(SeekPopover, FadesInAndOutAndAReturnWithinTheHideDelayKeepsItShown)
{
    ASSERT_EQ(QSize(1280, 800), screenArea().size());
    SeekPopover popover;
    popover.setImageSize(QSize(350, 196));
    const QPoint point(640, 300);

    // A first showing fades in from transparent.
    popover.showAtPosition(point, GAP);
    ASSERT_TRUE(popover.isVisible());
    QPropertyAnimation* fadeIn = fadeTo(popover, 1.0);
    ASSERT_NE(nullptr, fadeIn);
    EXPECT_EQ(QAbstractAnimation::Running, fadeIn->state());
    EXPECT_LT(popover.windowOpacity(), 0.5);
    finish(fadeIn);
    EXPECT_DOUBLE_EQ(1.0, popover.windowOpacity());
    popover.setImage(solidPixmap());

    // Leaving and coming back within 50 ms: no fade, still shown.
    popover.hide();
    popover.showAtPosition(point + QPoint(5, 0), GAP);
    QTest::qWait(200); // well past the hide delay: nothing may happen meanwhile
    EXPECT_TRUE(popover.isVisible());
    EXPECT_EQ(nullptr, fadeTo(popover, 0.0));
    EXPECT_DOUBLE_EQ(1.0, popover.windowOpacity());

    // A hide fades out after the delay; showing again halfway fades in from the opacity
    // reached, for the rest of the 300 ms.
    popover.hide();
    EXPECT_TRUE(popover.isVisible());
    ASSERT_TRUE(PelloroTest::processUntil([&] { return fadeTo(popover, 0.0) != nullptr; }));
    QPropertyAnimation* fadeOut = fadeTo(popover, 0.0);
    fadeOut->pause();
    fadeOut->setCurrentTime(120);
    EXPECT_NEAR(0.6, popover.windowOpacity(), 0.01);
    popover.showAtPosition(point, GAP);
    EXPECT_EQ(nullptr, fadeTo(popover, 0.0));
    fadeIn = fadeTo(popover, 1.0);
    ASSERT_NE(nullptr, fadeIn);
    EXPECT_NEAR(180, fadeIn->currentTime(), 20);
    EXPECT_NEAR(0.6, popover.windowOpacity(), 0.1);
    EXPECT_TRUE(popover.isVisible());

    // A second hide while fading out does not start over.
    finish(fadeIn);
    popover.hideAnimated();
    fadeOut = fadeTo(popover, 0.0);
    ASSERT_NE(nullptr, fadeOut);
    fadeOut->pause();
    fadeOut->setCurrentTime(100);
    popover.hideAnimated();
    EXPECT_EQ(fadeOut, fadeTo(popover, 0.0));
    EXPECT_EQ(100, fadeOut->currentTime());

    // At the end of the fade-out the popover is hidden and its image gone: the next showing
    // has only the time until a new frame comes.
    finish(fadeOut);
    EXPECT_FALSE(popover.isVisible());
    EXPECT_TRUE(popover.image()->pixmap(Qt::ReturnByValue).isNull());
    popover.showAtPosition(point, GAP);
    EXPECT_TRUE(popover.isVisible());
    EXPECT_TRUE(popover.image()->pixmap(Qt::ReturnByValue).isNull());
}

TEST(SeekPopover, TimeReadsOverBrightDarkAndBusyFrames)
{
    // A frame of fine black and white stripes has no single colour the time could rely on.
    QPixmap stripes(350, 196);
    {
        QPainter painter(&stripes);
        for (int x = 0; x < stripes.width(); ++x)
            painter.fillRect(x, 0, 1, stripes.height(), x % 2 == 0 ? Qt::white : Qt::black);
    }
    struct Frame
    {
        const char* name;
        QPixmap pixmap;
    };
    QPixmap white(350, 196);
    white.fill(Qt::white);
    QPixmap black(350, 196);
    black.fill(Qt::black);
    QPixmap yellow(350, 196);
    yellow.fill(QColor(255, 230, 80));
    const Frame frames[] = {{"white", white}, {"black", black}, {"yellow", yellow}, {"stripes", stripes}};
    for (const Frame& frame : frames)
    {
        SeekPopover popover;
        popover.setImageSize(QSize(350, 196));
        popover.setImage(frame.pixmap);
        popover.setTimeText("01:23:45");
        popover.showAtPosition(QPoint(640, 200), GAP);
        finish(fadeTo(popover, 1.0));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&popover));
        // The text's own box: the label keeps it to its right edge.
        QLabel* label = popover.timeLabel();
        ASSERT_TRUE(PelloroTest::processUntil([&] { return label->width() > 0 && popover.timePlate()->isVisible(); }));
        const QRect text(label->mapToGlobal(QPoint(label->width() - label->sizeHint().width(), 0)),
                         label->sizeHint());
        // The server draws what a repaint sends before it answers the grab that follows it.
        QImage shown;
        PelloroTest::processUntil([&] {
            popover.repaint();
            const QImage again = PelloroTest::grabScreen(text);
            const bool same = again == shown;
            shown = again;
            return same;
        });
        const PelloroTest::TextReading reading = PelloroTest::readText(shown, shown.rect());
        EXPECT_GE(reading.ratio, PelloroTest::LEGIBLE_RATIO) << frame.name << ": " << reading.describe();
    }
}
