// The busy indicator: the ring it draws, its fade in and out, and the one cached picture two
// indicators of the same colours share.
#include "App/BusyIndicator.h"

#include <QImage>
#include <QPixmap>
#include <QPixmapCache>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using Vantrell::Pelloro::BusyIndicator;

namespace {

// Steps the indicator's animation by hand and checks opacity, timer state, painted pixels and the
// shared pixmap cache. Calling the animate slot by name over a direct connection finishes each
// step before the call returns, so most tests need no real time and get exact opacities. Tests
// that depend on the size first show the widget at 40 by 30. Pixels are read from a grab on a
// white background, where anything clearly not white counts as ring.
void tick(BusyIndicator& indicator, int times = 1)
{
    for (int i = 0; i < times; ++i)
        QMetaObject::invokeMethod(&indicator, "animate", Qt::DirectConnection);
}

bool timerRunning(BusyIndicator& indicator)
{
    QTimer* timer = indicator.findChild<QTimer*>();
    // No timer child at all counts as not running.
    return timer && timer->isActive();
}

// Painted on opaque white, so the ring shows wherever it covers a pixel.
QImage grabOnWhite(BusyIndicator& indicator)
{
    QPalette palette = indicator.palette();
    palette.setColor(QPalette::Window, Qt::white);
    indicator.setPalette(palette);
    indicator.setAutoFillBackground(true);
    return indicator.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool differs(QRgb a, QRgb b)
{
    // Applied to each channel separately, so 255 against 247 still counts as the same colour while
    // 255 against 246 does not.
    const int tolerance = 8;
    return std::abs(qRed(a) - qRed(b)) > tolerance || std::abs(qGreen(a) - qGreen(b)) > tolerance ||
           std::abs(qBlue(a) - qBlue(b)) > tolerance;
}

// A resize reaches a hidden widget only when it is shown.
void showAt40x30(BusyIndicator& indicator)
{
    // Changing the window flags hides a widget, so this has to come before show().
    indicator.setWindowFlags(Qt::FramelessWindowHint);
    indicator.setFixedSize(40, 30);
    indicator.show();
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&indicator));
}

} // namespace

TEST(BusyIndicator, DrawsARingAboutTheCentre)
{
    BusyIndicator indicator;
    indicator.resize(40, 30);
    showAt40x30(indicator);
    // Half the shorter side, 30, gives 15, and the default inner radius is 0.7 of that, 10.5.
    EXPECT_DOUBLE_EQ(indicator.actualOuterRadius(), 15);
    EXPECT_DOUBLE_EQ(indicator.actualInnerRadius(), 10.5);
    indicator.startAnimating();
    tick(indicator, 10);
    // The pixel checks need a fully opaque ring, so a failed fade-in stops the test here.
    ASSERT_DOUBLE_EQ(indicator.opacity(), 1);

    const QImage image = grabOnWhite(indicator);
    ASSERT_EQ(image.size(), QSize(40, 30));
    const QRgb white = qRgb(255, 255, 255);
    int inRing = 0;
    for (int y = 0; y < image.height(); ++y)
    {
        for (int x = 0; x < image.width(); ++x)
        {
            // Distance from the pixel's centre to the widget's centre at (20, 15). Pixel (32, 15)
            // is about 12.5 away and must be painted; pixel (20, 15) is about 0.7 away and must
            // stay white.
            const double d = std::hypot(x + 0.5 - 20, y + 0.5 - 15);
            const bool painted = differs(image.pixel(x, y), white);
            // About a pixel of slack on each edge for anti-aliasing and the smoothed turn.
            if (d > 11.5 && d < 14)
            {
                EXPECT_TRUE(painted) << x << "," << y;
                ++inRing;
            }
            else if (d < 9 || d > 16.5)
            {
                EXPECT_FALSE(painted) << x << "," << y;
            }
        }
    }
    // Keeps the loop from passing without testing anything: the band between 11.5 and 14 covers
    // about 200 pixels.
    EXPECT_GT(inRing, 100);
}

TEST(BusyIndicator, FadesInAndOutByTicks)
{
    struct Case
    {
        const char* what;
        int ticksBeforeStop;
        bool stop;
        int ticksAfterStop;
        double opacity;
        bool running;
    };
    // One tick changes the opacity by 0.1, held between 0 and 1. A stop leaves the timer running
    // until the fade reaches 0, so five ticks after full give 0.5 and a live timer, and ten give 0
    // and a stopped one.
    const Case cases[] = {
        {"fades in over ten ticks", 10, false, 0, 1.0, true},
        {"stays at full", 15, false, 0, 1.0, true},
        {"stopped after one tick", 1, true, 1, 0.0, false},
        {"stopped before the first tick", 0, true, 1, 0.0, false},
        {"fades out from full", 10, true, 5, 0.5, true},
        {"gone ten ticks after full", 10, true, 10, 0.0, false},
    };
    for (const Case& c : cases)
    {
        BusyIndicator indicator;
        EXPECT_FALSE(timerRunning(indicator));
        indicator.startAnimating();
        EXPECT_TRUE(indicator.isAnimating());
        EXPECT_TRUE(timerRunning(indicator));
        tick(indicator, c.ticksBeforeStop);
        if (c.stop)
        {
            indicator.stopAnimating();
            EXPECT_FALSE(indicator.isAnimating());
            tick(indicator, c.ticksAfterStop);
        }
        // This compares doubles exactly: a plain running sum of ten 0.1 steps gives
        // 0.9999999999999999 and would fail.
        EXPECT_EQ(indicator.opacity(), c.opacity) << c.what;
        EXPECT_EQ(timerRunning(indicator), c.running) << c.what;
    }
}

TEST(BusyIndicator, StartingDuringAFadeOutReversesIt)
{
    BusyIndicator indicator;
    indicator.startAnimating();
    tick(indicator, 10);
    indicator.stopAnimating();
    tick(indicator, 3);
    indicator.startAnimating();
    tick(indicator, 1);
    // Full opacity less three ticks is 0.7, and one tick up makes 0.8. A fade that restarted from
    // zero would give 0.1.
    EXPECT_EQ(indicator.opacity(), 0.8);
}

TEST(BusyIndicator, RealTicksFadeInWithinTheirTime)
{
    BusyIndicator indicator;
    showAt40x30(indicator);
    indicator.startAnimating();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return indicator.opacity() >= 1; }, 10000));
    indicator.stopAnimating();
    // The timer stops only when the fade-out is done, so the opacity can be checked straight after
    // this wait.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return !timerRunning(indicator); }, 10000));
    EXPECT_EQ(indicator.opacity(), 0);
}

TEST(BusyIndicator, SameColoursShareOneCachedRing)
{
    // The cache is shared by the whole process; a ring left by an earlier test could otherwise
    // satisfy the lookups below.
    QPixmapCache::clear();
    BusyIndicator first;
    BusyIndicator second;
    // Alpha is not part of the key.
    second.setBackgroundColor(QColor(60, 60, 60, 200));
    BusyIndicator other;
    other.setForegroundColor(QColor(255, 0, 0));
    for (BusyIndicator* indicator : {&first, &second, &other})
    {
        showAt40x30(*indicator);
        indicator->startAnimating();
        tick(*indicator, 10);
    }

    // Background, foreground, outer radius and inner radius: 60 is 3c and 200 is c8 in
    // hexadecimal. Changing the colours, the radii or their format changes the key.
    const QString key = "#3c3c3c-#c8c8c8-15-10.5";
    QPixmap cached;
    first.grab();
    ASSERT_TRUE(QPixmapCache::find(key, &cached));
    const qint64 firstPicture = cached.cacheKey();
    EXPECT_EQ(cached.size(), QSize(30, 30));
    second.grab();
    ASSERT_TRUE(QPixmapCache::find(key, &cached));
    // Finding the key again is not enough, since a redrawn ring would be stored under it too; an
    // equal cacheKey shows that the picture was not replaced.
    EXPECT_EQ(cached.cacheKey(), firstPicture);
    other.grab();
    EXPECT_TRUE(QPixmapCache::find("#3c3c3c-#ff0000-15-10.5", &cached));
}

TEST(BusyIndicator, SettersChangeTheRadiiOnlyWhenDifferent)
{
    BusyIndicator indicator;
    showAt40x30(indicator);
    // Set and read back by property name, which also checks that the radii are declared as Qt
    // properties. Half of 15 is 7.5, and 0.8 of 15 is 12.
    indicator.setProperty("innerRadius", 0.5);
    indicator.setOuterRadius(0.8);
    EXPECT_DOUBLE_EQ(indicator.property("actualInnerRadius").toDouble(), 7.5);
    EXPECT_DOUBLE_EQ(indicator.actualOuterRadius(), 12);
    // The difference is about nine representable steps at 0.5, while EXPECT_DOUBLE_EQ allows four,
    // so the check fails if the setter stores the new value.
    indicator.setInnerRadius(0.5 + 1e-15);
    EXPECT_DOUBLE_EQ(indicator.innerRadius(), 0.5);
}
