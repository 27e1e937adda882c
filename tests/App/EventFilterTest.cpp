// The application-wide event filter with real pointer input: xdotool moves the virtual
// screen's cursor and turns its wheel, so the events reach Qt the way a user's do.
#include "App/EventFilter.h"
#include "App/QMainLoop.h"
#include "Common/MainLoop.h"

#include "support/Command.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using PelloroTest::runCommand;
using Vantrell::Pelloro::EventFilter;

namespace {

const int ROWS = 60;
const int ROW_HEIGHT = 30;
// How long a busy machine may take to deliver what the pointer did.
const int WAIT_MS = 10000;

// The window manager has framed a shown window, and so placed it: the pointer can aim at it.
bool framed(QWidget* window)
{
    return QTest::qWaitFor([window] { return window->frameGeometry() != window->geometry(); }, WAIT_MS);
}

void moveCursorTo(const QPoint& global)
{
    runCommand("xdotool mousemove --sync " + std::to_string(global.x()) + " " + std::to_string(global.y()));
}

// One notch of the wheel away from the user (content moves up).
void turnWheelDown()
{
    runCommand("xdotool click 5");
}

class CountingWidget : public QWidget
{
public:
    int leaves = 0;

protected:
    void leaveEvent(QEvent*) override { ++leaves; }
};

// A window with a scroll area holding a combo box, a button and a column of labels.
class Window : public QWidget
{
public:
    Window()
    {
        setWindowTitle("event filter test");
        QVBoxLayout* layout = new QVBoxLayout(this);
        area = new QScrollArea(this);
        QWidget* content = new QWidget();
        QVBoxLayout* rows = new QVBoxLayout(content);
        rows->setSpacing(0);
        rows->setContentsMargins(0, 0, 0, 0);
        combo = new QComboBox(content);
        for (int i = 0; i < 10; ++i)
            combo->addItem(QString("item %1").arg(i));
        combo->setFixedHeight(ROW_HEIGHT);
        rows->addWidget(combo);
        button = new QPushButton("button", content);
        button->setFixedHeight(ROW_HEIGHT);
        rows->addWidget(button);
        for (int i = 0; i < ROWS; ++i)
        {
            QLabel* label = new QLabel(QString("row %1").arg(i), content);
            label->setFixedHeight(ROW_HEIGHT);
            label->setObjectName(QString("row%1").arg(i));
            rows->addWidget(label);
        }
        area->setWidget(content);
        area->setWidgetResizable(true);
        layout->addWidget(area);
        resize(300, 400);
        move(100, 100);
    }

    QComboBox* combo;
    QScrollArea* area;
    QPushButton* button;
};

class EventFilterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!PelloroTest::haveTool("xdotool"))
            GTEST_SKIP() << "xdotool is not installed";
        Vantrell::Pelloro::MainLoop::set(new Vantrell::Pelloro::QMainLoop());
        _window.reset(new Window());
        _window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(_window.get()));
        _window->activateWindow();
        ASSERT_TRUE(framed(_window.get()));
        ASSERT_TRUE(QTest::qWaitForWindowActive(_window.get(), WAIT_MS));
    }

    void TearDown() override
    {
        moveCursorTo(QPoint(1270, 790));
        qApp->removeEventFilter(&_filter);
        _window.reset();
        QTest::qWait(20);
        Vantrell::Pelloro::MainLoop::set(nullptr);
    }

    void install() { qApp->installEventFilter(&_filter); }

    int scrollValue() const { return _window->area->verticalScrollBar()->value(); }

    QPoint centreOf(QWidget* widget) const { return widget->mapToGlobal(widget->rect().center()); }

    EventFilter _filter;
    std::unique_ptr<Window> _window;
};

} // namespace

TEST_F(EventFilterTest, WheelOverAComboBoxOrAButtonLeavesItAndScrollsWhatHoldsIt)
{
    struct Case
    {
        const char* name;
        bool filtered;
        bool comboChanges;
        bool scrollsOverCombo;
    };
    // Without the filter the combo box takes the wheel: the input does reach it.
    const Case cases[] = {{"without the filter", false, true, false}, {"with the filter", true, false, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.filtered)
            install();
        _window->area->verticalScrollBar()->setValue(0);
        _window->combo->setCurrentIndex(4);
        QTest::qWait(50);

        moveCursorTo(centreOf(_window->combo));
        turnWheelDown();
        // What must change is waited for; what must not is checked after a quiet window.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return (!c.comboChanges || _window->combo->currentIndex() != 4) &&
                       (!c.scrollsOverCombo || scrollValue() > 0);
            },
            WAIT_MS));
        QTest::qWait(300);
        EXPECT_EQ(_window->combo->currentIndex() != 4, c.comboChanges) << _window->combo->currentIndex();
        EXPECT_EQ(scrollValue() > 0, c.scrollsOverCombo) << scrollValue();

        _window->area->verticalScrollBar()->setValue(0);
        QTest::qWait(50);
        moveCursorTo(centreOf(_window->button));
        turnWheelDown();
        EXPECT_TRUE(QTest::qWaitFor([this] { return scrollValue() > 0; }, WAIT_MS)) << scrollValue();
        EXPECT_FALSE(_window->button->isDown());
    }
}

TEST_F(EventFilterTest, WheelOverAListScrollsAndTheRowUnderTheCursorIsHovered)
{
    install();
    QLabel* firstRow = _window->findChild<QLabel*>("row3");
    ASSERT_NE(firstRow, nullptr);
    const QPoint cursor = centreOf(firstRow);
    moveCursorTo(cursor);
    ASSERT_TRUE(QTest::qWaitFor([firstRow] { return firstRow->underMouse(); }, WAIT_MS));

    turnWheelDown();
    ASSERT_TRUE(QTest::qWaitFor([this] { return scrollValue() > 0; }, WAIT_MS));
    QWidget* under = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            under = QApplication::widgetAt(cursor);
            return under && under != firstRow && under->testAttribute(Qt::WA_UnderMouse);
        },
        WAIT_MS))
        << (under ? under->objectName().toStdString() : "nothing") << " under the cursor";
}

TEST_F(EventFilterTest, LeaveIsSwallowedWhileTheCursorIsStillInside)
{
    install();
    CountingWidget* widget = new CountingWidget();
    widget->resize(120, 120);
    widget->move(600, 300);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    ASSERT_TRUE(framed(widget));
    QTimer* poll = _filter.findChild<QTimer*>();
    ASSERT_NE(poll, nullptr);

    moveCursorTo(centreOf(widget));
    ASSERT_TRUE(QTest::qWaitFor([&] { return poll->isActive(); }, WAIT_MS)) << "no enter reached the filter";
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
    EXPECT_EQ(widget->leaves, 0);

    moveCursorTo(QPoint(20, 780));
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->leaves >= 1 && !poll->isActive(); }, WAIT_MS));
    delete widget;
}

// A widget Qt never told that the mouse left (it scrolled away under a still cursor) gets its
// leave from the poll, but not while a popup is open.
TEST_F(EventFilterTest, PollSendsAMissedLeaveOnceNoPopupIsOpen)
{
    install();
    moveCursorTo(QPoint(20, 780));
    CountingWidget* widget = new CountingWidget();
    widget->resize(120, 120);
    widget->move(600, 300);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
    QTimer* poll = _filter.findChild<QTimer*>();
    ASSERT_NE(poll, nullptr);

    QMenu popup;
    popup.addAction("entry");
    popup.popup(QPoint(900, 100));
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, WAIT_MS));
    _filter.addHoveredWidget(widget);
    QTest::qWait(300);
    EXPECT_EQ(widget->leaves, 0);
    EXPECT_TRUE(poll->isActive());

    popup.close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return widget->leaves == 1 && !poll->isActive(); }, WAIT_MS));
    QTest::qWait(200);
    EXPECT_EQ(widget->leaves, 1);
    delete widget;
}

TEST_F(EventFilterTest, DeletedHoveredWidgetIsDroppedAndThePollStops)
{
    QTimer* poll = _filter.findChild<QTimer*>();
    ASSERT_NE(poll, nullptr);
    QWidget* first = new QWidget();
    QWidget* second = new QWidget();
    _filter.addHoveredWidget(first);
    _filter.addHoveredWidget(first);
    _filter.addHoveredWidget(second);
    EXPECT_TRUE(poll->isActive());
    EXPECT_EQ(poll->interval(), 50);

    delete first;
    EXPECT_TRUE(poll->isActive());
    delete second;
    EXPECT_FALSE(poll->isActive());
    _filter.checkHoveredWidgets(); // must not reach the deleted widgets
}
