// Keeping sizes in line: the size equalizer, size limits, the custom vertical layout, the
// scroll area's size hint and the tool button's size and inactive look.
#include "App/CustomVerticalLayout.h"
#include "App/ScrollArea.h"
#include "App/SizeEqualizer.h"
#include "App/ToolButton.h"

#include "QtPrinters.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>

using Vantrell::Pelloro::CustomVerticalLayout;
using Vantrell::Pelloro::MinMaxSize;
using Vantrell::Pelloro::ScrollArea;
using Vantrell::Pelloro::SizeEqualizer;
using Vantrell::Pelloro::ToolButton;

namespace {

// A widget with a given size hint.
class Sized : public QWidget
{
public:
    Sized(QSize hint, QWidget* parent = nullptr)
        : QWidget(parent)
        , _hint(hint)
    {
    }

    QSize sizeHint() const override { return _hint; }

private:
    QSize _hint;
};

struct EqualizerCase
{
    // Printed with a failed check, to tell which row of the table it came from.
    const char* what;
    SizeEqualizer::Property property;
    SizeEqualizer::Mode mode;
    QSize minimum; // of both widgets
    QSize maximum;
};

} // namespace

TEST(SizeEqualizer, EqualizesHintsByPropertyAndMode)
{
    const int M = QWIDGETSIZE_MAX;
    // The hints below are 20 by 18 and 24 by 16. Both looks at all four sides together: the
    // largest is 24, the smallest 16. Width compares 20 with 24, and Height 18 with 16. Minimum
    // sets a lower bound from the largest value, Maximum an upper bound from the smallest, and the
    // other bound keeps its default of 0 or M.
    const EqualizerCase cases[] = {
        {"squares of the largest side", SizeEqualizer::Both, SizeEqualizer::Minimum, QSize(24, 24), QSize(M, M)},
        {"widths down to the smallest", SizeEqualizer::Width, SizeEqualizer::Maximum, QSize(0, 0), QSize(20, M)},
        {"heights up to the largest", SizeEqualizer::Height, SizeEqualizer::Minimum, QSize(0, 18), QSize(M, M)},
        {"squares of the smallest side", SizeEqualizer::Both, SizeEqualizer::Maximum, QSize(0, 0), QSize(16, 16)},
    };
    for (const EqualizerCase& c : cases)
    {
        // A new parent and new widgets for each case, as limits left by one case would spoil the
        // next.
        QWidget parent;
        Sized* first = new Sized(QSize(20, 18), &parent);
        Sized* second = new Sized(QSize(24, 16), &parent);
        // The limits are checked straight after this line with no events handled in between, so
        // they have to be set during construction.
        new SizeEqualizer(&parent, first, second, c.property, c.mode);
        for (QWidget* w : {static_cast<QWidget*>(first), static_cast<QWidget*>(second)})
        {
            EXPECT_EQ(w->minimumSize(), c.minimum) << c.what;
            EXPECT_EQ(w->maximumSize(), c.maximum) << c.what;
        }
    }
}

TEST(SizeEqualizer, FollowsAChangedHintAndIgnoresAnEmptyList)
{
    QWidget parent;
    QToolButton* narrow = new QToolButton(&parent);
    narrow->setText("+");
    QToolButton* wide = new QToolButton(&parent);
    wide->setText("-");
    new SizeEqualizer(&parent, QList<QWidget*>{narrow, wide}, SizeEqualizer::Width, SizeEqualizer::Minimum);
    // With no widgets there is no smallest side to compute. The parent must not be limited in
    // their place, so its maximum stays at the default.
    new SizeEqualizer(&parent, QList<QWidget*>(), SizeEqualizer::Both, SizeEqualizer::Maximum);
    EXPECT_EQ(parent.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

    // A longer text asks for a new layout: both buttons follow the wider one.
    wide->setText("a much longer text");
    // The request for a new layout is queued, so the limits can only be compared once the pending
    // events have been delivered.
    QApplication::processEvents();
    EXPECT_EQ(narrow->minimumWidth(), wide->sizeHint().width());
    EXPECT_EQ(wide->minimumWidth(), wide->sizeHint().width());
}

TEST(MinMaxSize, FixedSizeHoldsAfterTheLayoutAsksForMore)
{
    QWidget window;
    QVBoxLayout* layout = new QVBoxLayout(&window);
    QWidget* content = new QWidget(&window);
    content->setMinimumSize(300, 200);
    layout->addWidget(content);
    // The size is smaller than the content's minimum of 300 by 200. Left to itself, a layout
    // raises the minimum of a top-level window to what its content needs, so the two pull against
    // each other.
    MinMaxSize::fixedSize(&window, QSize(160, 90));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // A larger minimum makes the layout ask again while the window is on screen, and the fixed
    // size has to survive this second request too.
    content->setMinimumSize(400, 300);
    QApplication::processEvents();
    EXPECT_EQ(window.minimumSize(), QSize(160, 90));
    EXPECT_EQ(window.maximumSize(), QSize(160, 90));
    // The limits are the widget's own and can be read at once, but the real size also depends on
    // the window system, which may answer later. Hence the wait of up to five seconds.
    EXPECT_TRUE(QTest::qWaitFor([&]() { return window.size() == QSize(160, 90); }, 5000)) << window.width() << "x"
                                                                                          << window.height();
}

TEST(MinMaxSize, LimitsOnlyTheGivenSideAndBound)
{
    QWidget widget;
    // Only the 60 counts here, as the height is limited, and the 50 is ignored. In the next line
    // only the 70 counts and the 80 is ignored. Both limits act on one widget, and the second must
    // not clear the first.
    new MinMaxSize(&widget, QSize(50, 60), MinMaxSize::Height, MinMaxSize::Maximum);
    new MinMaxSize(&widget, QSize(70, 80), MinMaxSize::Width, MinMaxSize::Minimum);
    EXPECT_EQ(widget.minimumSize(), QSize(70, 0));
    EXPECT_EQ(widget.maximumSize(), QSize(QWIDGETSIZE_MAX, 60));
}

TEST(CustomVerticalLayout, ExpandingItemsTakeTheSpareHeightUpToTheirMaximum)
{
    QWidget parent;
    CustomVerticalLayout* layout = new CustomVerticalLayout(&parent, 0, 5);
    Sized* fixed = new Sized(QSize(50, 20), &parent);
    Sized* tall = new Sized(QSize(40, 30), &parent);
    Sized* taller = new Sized(QSize(40, 25), &parent);
    Sized* capped = new Sized(QSize(40, 30), &parent);
    // Without this cap the item would grow to 30 + 100 = 130 pixels.
    capped->setMaximumHeight(80);
    for (Sized* w : {tall, taller, capped})
        w->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    Sized* wide = new Sized(QSize(40, 10), &parent);
    wide->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding); // not only vertically
    for (QWidget* w : {static_cast<QWidget*>(fixed), static_cast<QWidget*>(tall), static_cast<QWidget*>(taller),
                       static_cast<QWidget*>(capped), static_cast<QWidget*>(wide)})
        layout->addWidget(w);

    // The five hints add up to 115 and the four gaps of 5 to 20, so 135 pixels are needed. The
    // width is that of the widest hint, 50, with nothing added for margins.
    const int needed = 20 + 30 + 25 + 30 + 10 + 4 * 5;
    EXPECT_EQ(layout->sizeHint(), QSize(50, needed));
    layout->setGeometry(QRect(10, 10, 60, needed + 100));

    // Each item that expands only vertically gets the whole spare 100 pixels.
    EXPECT_EQ(fixed->geometry(), QRect(10, 10, 60, 20));
    // Each top is the previous bottom plus the gap: 10 + 20 + 5 = 35, then 35 + 130 + 5 = 170,
    // then 170 + 125 + 5 = 300. The capped item stops at 80, so the last one starts at 300 + 80 +
    // 5 = 385. As the spare is not divided, the column ends at 395, while the given rectangle ends
    // at 245.
    EXPECT_EQ(tall->geometry(), QRect(10, 35, 60, 130));
    EXPECT_EQ(taller->geometry(), QRect(10, 170, 60, 125));
    EXPECT_EQ(capped->geometry(), QRect(10, 300, 60, 80));
    // It expands in width as well, so it gets none of the spare height and keeps the 10 of its
    // hint.
    EXPECT_EQ(wide->geometry(), QRect(10, 385, 60, 10));
}

TEST(CustomVerticalLayout, ItemAccessOutOfRangeGivesNull)
{
    CustomVerticalLayout layout(3);
    EXPECT_EQ(layout.spacing(), 3);
    layout.addItem(new QSpacerItem(1, 1));
    // Different sizes, so that the item taken out below can be told from the one that stays.
    layout.addItem(new QSpacerItem(2, 2));
    EXPECT_EQ(layout.itemAt(-1), nullptr);
    EXPECT_EQ(layout.itemAt(2), nullptr);
    // An index equal to the count is just past the end. Like -1 it must give null and remove
    // nothing, which the final count also confirms.
    EXPECT_EQ(layout.takeAt(layout.count()), nullptr);
    EXPECT_EQ(layout.takeAt(-1), nullptr);
    // takeAt gives the item to the caller, who has to delete it; the unique_ptr does that. The
    // other item stays with the layout.
    std::unique_ptr<QLayoutItem> taken(layout.takeAt(0));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->sizeHint(), QSize(1, 1));
    EXPECT_EQ(layout.count(), 1);
}

TEST(ScrollArea, SizeHintLeavesRoomForTheVerticalScrollBar)
{
    ScrollArea area;
    area.setWidget(new Sized(QSize(200, 150)));
    // Only the width grows, and the height stays the content's 150. The bar's width is asked from
    // the bar itself, since it depends on the style.
    EXPECT_EQ(area.sizeHint(), QSize(200 + area.verticalScrollBar()->sizeHint().width(), 150));
}

TEST(ToolButton, IconOnlyButtonIsThreeSmaller)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::red);
    for (bool withIcon : {true, false})
    {
        ToolButton ours;
        QToolButton stock;
        // The cast gives both list entries the same type, without which the loop could not deduce
        // one.
        for (QToolButton* b : {static_cast<QToolButton*>(&ours), &stock})
        {
            b->setToolButtonStyle(Qt::ToolButtonIconOnly);
            // The text is set in the icon-only style too, so the button without an icon still has
            // something to show. It has to keep the stock size.
            b->setText("x");
            if (withIcon)
                b->setIcon(QIcon(pixmap));
        }
        // With an icon, a stock hint of 24 by 23 would have to become 21 by 20; without one, both
        // hints are equal.
        const int shrink = withIcon ? 3 : 0;
        EXPECT_EQ(ours.sizeHint(), stock.sizeHint() - QSize(shrink, shrink)) << "with icon: " << withIcon;
    }
}

TEST(ToolButton, InactiveWindowDrawsItDisabled)
{
    // Never shown, so never the active window.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create("fusion"));
    QWidget window;
    // setStyle doesn't take ownership, so the style is declared before the window and outlives it.
    window.setStyle(fusion.get());
    // Disabled colours as the inactive ones: only the drawn state can tell the buttons apart.
    QPalette palette = window.palette();
    for (int role = 0; role < QPalette::NColorRoles; ++role)
    {
        const QPalette::ColorRole r = static_cast<QPalette::ColorRole>(role);
        palette.setBrush(QPalette::Disabled, r, palette.brush(QPalette::Inactive, r));
    }
    // Set before the buttons are created, so that they take the prepared palette over from their
    // parent.
    window.setPalette(palette);
    ToolButton* inactive = new ToolButton(&window);
    ToolButton* disabled = new ToolButton(&window);
    disabled->setEnabled(false);
    QToolButton* stock = new QToolButton(&window);
    for (QToolButton* b : {static_cast<QToolButton*>(inactive), static_cast<QToolButton*>(disabled), stock})
    {
        b->setText("Play");
        // There is no layout, so the size is given by hand. Equal text and size leave the drawn
        // state as the only possible difference between the images.
        b->resize(60, 24);
    }
    // The precondition of the whole comparison: in an active window the first button would have no
    // reason to look disabled.
    ASSERT_FALSE(inactive->isActiveWindow());
    // grab renders the widget into a pixmap, which also works for a widget that isn't on screen.
    const QImage drawnInactive = inactive->grab().toImage();
    EXPECT_EQ(drawnInactive, disabled->grab().toImage());
    // The stock button is drawn enabled: the comparison can tell the two apart.
    EXPECT_NE(stock->grab().toImage(), disabled->grab().toImage());
}
