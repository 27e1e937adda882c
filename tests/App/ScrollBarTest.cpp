// The overlay scroll bar: fading in and out under the default style, holding back the release
// under the transient platform style, never painting with nothing to scroll, and surviving a
// change of style.
#include "App/ScrollBar.h"
#include "App/Style.h"

#include "QtWait.h"

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLabel>
#include <QPropertyAnimation>
#include <QProxyStyle>
#include <QScrollArea>
#include <QStyleFactory>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>

using PelloroTest::earliestCoarseTimeout;
using PelloroTest::processUntil;
using Vantrell::Pelloro::Style;
using Vantrell::Pelloro::StyleSheet;

namespace {

qreal opacityOf(const QWidget* bar)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(bar->graphicsEffect());
    return effect ? effect->opacity() : -1.0;
}

bool hidden(const QWidget* bar)
{
    return qFuzzyCompare(opacityOf(bar), 0.001) && bar->findChildren<QPropertyAnimation*>().isEmpty();
}

// Whether the widget, rendered on its own, shows anything but one colour.
bool paintsSomething(QWidget* widget)
{
    const QImage image = widget->grab().toImage();
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first)
                return true;
    return false;
}

// A scroll area with content to scroll and a fading scroll bar, the mouse far away from it.
struct FadingArea
{
    FadingArea()
    {
        area.setStyle(Style::defaultStyle());
        bar = new ScrollBar(&area);
        bar->setStyle(Style::defaultStyle());
        area.setVerticalScrollBar(bar);
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto* content = new QLabel("content");
        content->setMinimumHeight(2000);
        area.setWidget(content);
        area.resize(200, 200);
        area.move(50, 50);
        QCursor::setPos(1200, 750);
        area.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&area));
    }

    QScrollArea area;
    ScrollBar* bar;
};

} // namespace

TEST(ScrollBar, FadesInOnAScrollStepAndOutHalfASecondAfterIt)
{
    FadingArea f;
    // The first paint shows a new range: wait until that has faded away again.
    ASSERT_TRUE(processUntil([&]() { return hidden(f.bar); }));
    ASSERT_FALSE(f.area.testAttribute(Qt::WA_UnderMouse));

    QElapsedTimer clock;
    clock.start();
    f.bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    ASSERT_TRUE(processUntil([&]() { return opacityOf(f.bar) >= 1.0; }));
    const qint64 shown = clock.elapsed();
    ASSERT_TRUE(processUntil([&]() { return opacityOf(f.bar) < 1.0; }));
    const qint64 fading = clock.elapsed();
    ASSERT_TRUE(processUntil([&]() { return hidden(f.bar); }));
    const qint64 gone = clock.elapsed();

    // Lower bounds only, as the events can only come later on a busy machine; the hold before the
    // fade is a coarse timer.
    EXPECT_GE(shown, 140);
    EXPECT_GE(fading, earliestCoarseTimeout(500));
    EXPECT_GE(gone, earliestCoarseTimeout(500) + 285);
}

TEST(ScrollBar, HideHalfwayThroughTheFadeInContinuesFromThere)
{
    ScrollBar bar;
    bar.setStyle(Style::defaultStyle());
    ASSERT_TRUE(qFuzzyCompare(opacityOf(&bar), 0.001));
    bar.showAnimated();
    QList<QPropertyAnimation*> animations = bar.findChildren<QPropertyAnimation*>();
    ASSERT_EQ(animations.size(), 1);
    animations[0]->setCurrentTime(75);
    bar.hideAnimated();
    animations = bar.findChildren<QPropertyAnimation*>();
    ASSERT_EQ(animations.size(), 1);
    EXPECT_EQ(animations[0]->duration(), 300);
    EXPECT_EQ(animations[0]->currentTime(), 150);
    EXPECT_NEAR(opacityOf(&bar), 0.5, 0.01);
}

TEST(ScrollBar, NothingToScrollNeverPaints)
{
    ScrollBar idle(nullptr);
    ScrollBar busy(nullptr);
    for (ScrollBar* bar : {&idle, &busy})
    {
        bar->setStyle(Style::defaultStyle());
        bar->setOrientation(Qt::Vertical);
        bar->resize(12, 200);
    }
    idle.setRange(0, 0);
    busy.setRange(0, 100);
    for (ScrollBar* bar : {&idle, &busy})
    {
        bar->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(bar));
        bar->showAnimated();
    }
    ASSERT_TRUE(processUntil([&]() { return opacityOf(&idle) >= 1.0 && opacityOf(&busy) >= 1.0; }));
    EXPECT_FALSE(paintsSomething(&idle));
    EXPECT_TRUE(paintsSomething(&busy));
}

namespace {

// The time since the application last delivered a mouse move, the moment a transient bar
// restarts its hold. QTest moves the pointer through the X server, so a move arrives when the
// server and the event loop get to it, not when mouseMove returns.
class LastMoveClock : public QObject
{
public:
    LastMoveClock()
    {
        _clock.start();
        qApp->installEventFilter(this);
    }

    qint64 elapsed() const { return _clock.elapsed(); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseMove)
            _clock.restart();
        return false;
    }

private:
    QElapsedTimer _clock;
};

} // namespace

TEST(ScrollBar, TransientReleaseWaitsForTheMouseToRest)
{
    ScrollBar bar;
    bar.setStyle(Style::platformStyle());
    ASSERT_TRUE(bar.isTransient());
    bar.setOrientation(Qt::Vertical);
    bar.setRange(0, 100);
    bar.resize(16, 300);
    bar.move(100, 100);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));

    QTest::mousePress(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(8, 10));
    ASSERT_TRUE(bar.isSliderDown());
    QTest::mouseRelease(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(8, 10));
    EXPECT_TRUE(bar.isSliderDown());
    // The mouse keeps moving for a while: the release stays held while the last move is recent
    // (a busy machine may deliver the moves too far apart to say more).
    LastMoveClock lastMove;
    qint64 restedFor = -1;
    QObject::connect(&bar, &QAbstractSlider::sliderReleased, [&]() { restedFor = lastMove.elapsed(); });
    for (int i = 0; i < 5; ++i)
    {
        QTest::mouseMove(&bar, QPoint(8, 20 + i * 10));
        QTest::qWait(60);
        if (lastMove.elapsed() < 250)
        {
            EXPECT_TRUE(bar.isSliderDown()) << "move " << i;
        }
    }
    ASSERT_TRUE(processUntil([&]() { return !bar.isSliderDown(); }));
    EXPECT_GE(restedFor, 280);
}

namespace {

// The application style, transient or not at the test's word.
class SwitchingStyle : public QProxyStyle
{
public:
    SwitchingStyle()
        : QProxyStyle(QStyleFactory::create("fusion"))
    {
    }

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_ScrollBar_Transient)
            return transient;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }

    bool transient = true;
};

} // namespace

TEST(ScrollBar, StyleSwitchesEitherWayKeepTheBarWorking)
{
    auto* style = new SwitchingStyle;
    QApplication::setStyle(style); // the application owns it
    ScrollBar bar;
    bar.setRange(0, 100);
    bar.resize(12, 200);
    // Made under the transient style: no fading parts until the style stops being transient.
    EXPECT_EQ(bar.graphicsEffect(), nullptr);

    // Shown only once fading: a bar that Qt's transient style has painted is faded out and hidden
    // by that style itself some 650 ms later, whatever the style says by then.
    style->transient = false;
    ASSERT_FALSE(bar.isTransient());
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    bar.setValue(50);
    bar.repaint();
    ASSERT_TRUE(processUntil([&]() { return opacityOf(&bar) >= 1.0; }));
    bar.hideAnimated();
    ASSERT_TRUE(processUntil([&]() { return hidden(&bar); }));

    // Back to transient: the style shows the bar, not a fading effect left at its lowest.
    style->transient = true;
    bar.setValue(10);
    bar.repaint();
    EXPECT_FALSE(bar.graphicsEffect()->isEnabled());
    EXPECT_TRUE(paintsSomething(&bar));
}

TEST(ScrollBar, TheApplicationSheetsSelectItByItsClassName)
{
    QDialog dialog;
    StyleSheet::styleDialog(&dialog);
    auto* bar = new ScrollBar(&dialog);
    bar->setOrientation(Qt::Vertical);
    bar->setRange(0, 100);
    dialog.ensurePolished();
    bar->ensurePolished();
    EXPECT_EQ(bar->sizeHint().width(), 12);
}
