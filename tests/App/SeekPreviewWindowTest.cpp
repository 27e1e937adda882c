// The seek preview as the main window drives it, with the engine in the process: the current
// item reaches the preview, and moves over the slider show it at the slider's point, with a
// frame of the file, while the slider is enabled; leaving the slider hides it. No receiver is
// chosen, so the slider is enabled by the test.
#include "App/PlayQueueListModel.h"
#include "App/QtUtils.h"
#include "App/SeekPopover.h"
#include "App/SeekSnapshot.h"
#include "MainWindowTestSupport.h"
#include "support/MediaFixtures.h"

#include <QMouseEvent>
#include <QSlider>
#include <QUrl>

#include <gtest/gtest.h>

using PelloroTest::processUntil;
using Vantrell::Pelloro::SeekPopover;
using Vantrell::Pelloro::SeekSnapshot;

namespace {

void moveOver(QSlider* slider, int x)
{
    QMouseEvent move(QEvent::MouseMove, QPointF(x, 3), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(slider, &move);
}

} // namespace

TEST(SeekPreviewWindow, MovesOverTheEnabledSliderShowTheCurrentItemsPreviewAndALeaveHidesIt)
{
    PelloroTest::PopupCloser closer;
    PelloroTest::ShownMainWindow shown;
    SeekSnapshot* preview = shown.window->seekSnapshot();
    ASSERT_NE(nullptr, preview);
    SeekPopover* popover = preview->popover();
    QSlider* slider = shown.child<QSlider>("seekSlider");

    // Nothing current: no grabber, and the idle slider shows nothing either.
    EXPECT_FALSE(preview->grabber());
    moveOver(slider, slider->width() / 2);
    EXPECT_FALSE(popover->isVisible());

    // The first file dropped becomes current, and the preview follows it.
    auto* model = qobject_cast<Vantrell::Pelloro::PlayQueueListModel*>(shown.table()->model());
    ASSERT_NE(nullptr, model);
    const std::string video = PelloroTest::h264AacMp4();
    model->insertItems({QUrl::fromLocalFile(QString::fromStdString(video))}, false, 0);
    ASSERT_TRUE(processUntil([&] { return bool(preview->grabber()); }, 60000));
    ASSERT_TRUE(processUntil([&] { return preview->imageSize() == QSize(350, 196); }, 60000));

    // Disabled, the slider shows nothing.
    ASSERT_FALSE(slider->isEnabled());
    moveOver(slider, slider->width() / 2);
    EXPECT_FALSE(popover->isVisible());

    slider->setEnabled(true);
    slider->setRange(0, 10); // the video's length
    for (int x : {slider->width() / 3, -40, slider->width() + 40})
    {
        SCOPED_TRACE(x);
        // The point is clamped to the groove, at the slider's vertical middle.
        int start = 0;
        int end = 0;
        QPoint point(x, slider->height() / 2);
        const int seconds = Vantrell::Pelloro::sliderPointToPosition(slider, point, &start, &end);
        point.setX(qBound(start, x, end));
        moveOver(slider, x);
        EXPECT_TRUE(popover->isVisible());
        EXPECT_EQ(Vantrell::Pelloro::formatTime(seconds, -1), popover->timeLabel()->text());
        const QPoint global = slider->mapToGlobal(point);
        EXPECT_EQ(global.x(), popover->x() + popover->calloutOffset());
        EXPECT_TRUE(popover->y() == global.y() + 14 || popover->y() == global.y() - 14 - popover->height());
    }

    // The first time's frame comes into the popover.
    EXPECT_TRUE(processUntil([&] { return !popover->image()->pixmap(Qt::ReturnByValue).isNull(); }, 60000));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(slider, &leave);
    EXPECT_EQ(-1, preview->requestedTime());
    EXPECT_TRUE(processUntil([&] { return !popover->isVisible(); }));
}
