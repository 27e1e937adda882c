// The size proxy: sheets rewritten in whole pixels through the style-sheet model, style-change
// events held back while a window is applied, fonts, icon sizes and spacers.
#include "App/SizeProxy.h"

#include "Golden.h"
#include "QtPrinters.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using PelloroTest::goldenText;
using Vantrell::Pelloro::SizeProxy;

namespace {

// Counts the style-change events it gets and runs a check at each.
class Watched : public QWidget
{
public:
    explicit Watched(QWidget* parent = nullptr)
        : QWidget(parent)
    {
    }

    int styleChanges = 0;
    std::function<void()> onStyleChange;

protected:
    // The count goes up and the check runs before QWidget handles the event, so the check sees the
    // widgets as they are when the event arrives.
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange)
        {
            ++styleChanges;
            // An empty std::function throws when called, and style changes also arrive before a
            // check is set and after it is taken away.
            if (onStyleChange)
                onStyleChange();
        }
        return QWidget::event(event);
    }
};

} // namespace

TEST(SizeProxy, DpiScaleGivesValuesBack)
{
    // QWIDGETSIZE_MAX is Qt's value for "no maximum", so it has to come back unchanged like the
    // ordinary, negative and zero values.
    for (int value : {7, -3, 0, QWIDGETSIZE_MAX})
        EXPECT_EQ(SizeProxy::dpiScale(nullptr, value), value);
    EXPECT_EQ(SizeProxy::dpiScale(nullptr, 2.5), 2.5);
    EXPECT_EQ(SizeProxy::dpiScale(nullptr, QSize(16, QWIDGETSIZE_MAX)), QSize(16, QWIDGETSIZE_MAX));
    EXPECT_EQ(SizeProxy::dpiScale(nullptr, QMargins(1, 2, 3, 4)), QMargins(1, 2, 3, 4));
}

TEST(SizeProxy, ApplyRewritesSheetsInWholePixels)
{
    QWidget window;
    window.setStyleSheet("margin: 2.7px");
    QVBoxLayout* layout = new QVBoxLayout(&window);
    QLabel* fractional = new QLabel("fractional", &window);
    fractional->setStyleSheet("QLabel { margin: 2.7px; padding: -1.5px 50%; color: #ff0000; font-size: 11pt }");
    QLabel* whole = new QLabel("whole", &window);
    whole->setStyleSheet("QLabel#whole{border:1px solid red}");
    QLabel* plain = new QLabel("plain", &window);
    QLabel* setLater = new QLabel("set later", &window);
    for (QWidget* w : {static_cast<QWidget*>(fractional), static_cast<QWidget*>(whole), static_cast<QWidget*>(plain),
                       static_cast<QWidget*>(setLater)})
        layout->addWidget(w);

    // Syncing through one label remembers the whole window: the sheets of the window itself and of
    // the other labels are handled by the apply below, though only this label is passed.
    SizeProxy::sync(fractional, true);
    // Given after the window was remembered: the remembered (empty) sheet wins.
    setLater->setStyleSheet("QLabel { color: blue; }");
    SizeProxy::apply(&window);

    // Fractions are cut off, not rounded: 2.7px becomes 2px. A bare declaration without a selector
    // stays bare and is printed on a line of its own.
    EXPECT_EQ(window.styleSheet(), "margin: 2px;\n");
    EXPECT_EQ(fractional->styleSheet(), goldenText("sizeproxy-fractional.qss"));
    EXPECT_EQ(whole->styleSheet(), goldenText("sizeproxy-whole.qss"));
    EXPECT_TRUE(plain->styleSheet().isEmpty());
    EXPECT_TRUE(setLater->styleSheet().isEmpty());
}

TEST(SizeProxy, StyleChangesAreHeldBackUntilEverythingIsApplied)
{
    Watched window;
    QVBoxLayout* layout = new QVBoxLayout(&window);
    Watched* first = new Watched(&window);
    first->setStyleSheet("QWidget { margin: 1.5px; }");
    // This one has no sheet of its own. It is still expected to hear of exactly one change, like
    // the widgets whose sheets are rewritten.
    Watched* inner = new Watched(first);
    Watched* last = new Watched(&window);
    last->setStyleSheet("QWidget { padding: 3.9px; }");
    layout->addWidget(first);
    layout->addWidget(last);
    // The window is remembered, shown and its events handled before counting starts, so that the
    // style changes of setting the sheets and of the first polish don't mix with those of the
    // apply.
    SizeProxy::sync(&window, true);
    window.show();
    QApplication::processEvents();

    const std::vector<Watched*> widgets{&window, first, inner, last};
    for (Watched* w : widgets)
    {
        w->styleChanges = 0;
        // By the time any widget hears of a change, the last sheet is already rewritten.
        w->onStyleChange = [last]() { EXPECT_EQ(last->styleSheet(), "QWidget {\n\tpadding: 3px;\n}\n"); };
    }
    // The call names a grandchild, yet the sheet of last, which is outside its branch of the tree,
    // must be rewritten as well: the apply works on the whole window.
    SizeProxy::apply(inner);
    // Checked before any event loop runs, so the held-back events have to be delivered by the time
    // apply returns. The second round, after processEvents, shows that no further one was queued.
    for (Watched* w : widgets)
        EXPECT_EQ(w->styleChanges, 1);
    QApplication::processEvents();
    for (Watched* w : widgets)
    {
        EXPECT_EQ(w->styleChanges, 1);
        // The check holds a plain pointer to last, which is destroyed together with the window, so
        // it is taken out before the widgets go down.
        w->onStyleChange = nullptr;
    }
}

TEST(SizeProxy, SetFontSizeTakesPixelsOnlyForRememberedWidgets)
{
    QWidget window;
    QLabel* remembered = new QLabel("remembered", &window);
    SizeProxy::sync(&window, true);
    // Created after the sync, so the proxy has no state for it although its window is remembered.
    QLabel* later = new QLabel("later", &window);

    SizeProxy::setFontSize(remembered, 13);
    SizeProxy::setFontSize(later, 13);

    // A QFont holds its size either in pixels or in points and answers -1 for the other unit. So
    // each pair of checks shows which unit the 13 was taken as.
    EXPECT_EQ(remembered->font().pixelSize(), 13);
    EXPECT_EQ(remembered->font().pointSize(), -1);
    EXPECT_EQ(later->font().pointSize(), 13);
    EXPECT_EQ(later->font().pixelSize(), -1);
}

TEST(SizeProxy, SettersActDirectlyOrThroughTheRememberedState)
{
    QWidget window;
    QToolButton* remembered = new QToolButton(&window);
    remembered->setStyleSheet("QToolButton { padding: 1.5px; }");
    SizeProxy::sync(&window, true);
    QToolButton* later = new QToolButton(&window);
    later->setStyleSheet("QToolButton { padding: 1.5px; }");

    // Re-applying the remembered state also rewrites the remembered sheet.
    SizeProxy::setIconSize(remembered, QSize(10, 12));
    SizeProxy::setIconSize(later, QSize(10, 12));
    EXPECT_EQ(remembered->iconSize(), QSize(10, 12));
    // The 1.5px was cut to 1px by a call that only concerned the icon size. The other button,
    // without a remembered state, keeps its sheet letter for letter.
    EXPECT_EQ(remembered->styleSheet(), "QToolButton {\n\tpadding: 1px;\n}\n");
    EXPECT_EQ(later->iconSize(), QSize(10, 12));
    EXPECT_EQ(later->styleSheet(), "QToolButton { padding: 1.5px; }");

    // For a remembered widget the new sheet replaces the remembered one and is rewritten at once,
    // 4.2px becoming 4px. For the other it is passed on as it is.
    SizeProxy::setStyleSheet(remembered, "QToolButton { margin: 4.2px; }");
    SizeProxy::setStyleSheet(later, "QToolButton { margin: 4.2px; }");
    EXPECT_EQ(remembered->styleSheet(), "QToolButton {\n\tmargin: 4px;\n}\n");
    EXPECT_EQ(later->styleSheet(), "QToolButton { margin: 4.2px; }");

    // A later apply keeps what the setters remembered.
    remembered->setIconSize(QSize(30, 30));
    SizeProxy::apply(&window);
    // The 30 by 30 was set on the button directly, past the proxy, so the apply puts back the 10
    // by 12 that went through setIconSize.
    EXPECT_EQ(remembered->iconSize(), QSize(10, 12));
    EXPECT_EQ(remembered->styleSheet(), "QToolButton {\n\tmargin: 4px;\n}\n");
}

TEST(SizeProxy, ApplyRestoresMarginsSpacingAndSpacers)
{
    QWidget window;
    QVBoxLayout* outer = new QVBoxLayout(&window);
    // Four different margins, so that a mix-up of sides would show.
    outer->setContentsMargins(3, 4, 5, 6);
    outer->setSpacing(7);
    QHBoxLayout* row = new QHBoxLayout();
    // The spacer sits in a nested layout, so it is only restored if the proxy also goes down into
    // layouts inside layouts.
    outer->addLayout(row);
    row->addWidget(new QLabel("left", &window));
    QSpacerItem* spacer = new QSpacerItem(20, 40, QSizePolicy::Expanding, QSizePolicy::Minimum);
    row->addItem(spacer);
    row->addWidget(new QLabel("right", &window));
    SizeProxy::sync(&window, true);

    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // changeSize sets size and policies together. Both are altered here so that the checks below
    // can show that only the size is put back.
    spacer->changeSize(5, 5, QSizePolicy::Fixed, QSizePolicy::Expanding);
    SizeProxy::apply(&window);

    EXPECT_EQ(outer->contentsMargins(), QMargins(3, 4, 5, 6));
    EXPECT_EQ(outer->spacing(), 7);
    // An assertion, because itemAt(1) would be null in a shorter row and the next line calls
    // through it. The spacer has to be the same object, still between the two labels.
    ASSERT_EQ(row->count(), 3);
    EXPECT_EQ(row->itemAt(1)->spacerItem(), spacer);
    EXPECT_EQ(spacer->sizeHint(), QSize(20, 40));
    // The policies of the moment stay.
    EXPECT_EQ(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
}

TEST(SizeProxy, MainWindowLayoutKeepsItsOwnItems)
{
    QMainWindow window;
    QLabel* central = new QLabel("central", &window);
    window.setCentralWidget(central);
    // The margins are read from the window, not written as numbers, since they can differ with the
    // style.
    const QMargins margins = window.layout()->contentsMargins();
    SizeProxy::sync(&window, true);
    // Three pixels more on each side give the apply something to undo. The layout belongs to
    // QMainWindow, which also keeps the central widget in it, so that widget must still be in
    // place afterwards.
    window.layout()->setContentsMargins(margins + QMargins(3, 3, 3, 3));
    SizeProxy::apply(&window);
    EXPECT_EQ(window.layout()->contentsMargins(), margins);
    EXPECT_EQ(window.centralWidget(), central);
}

TEST(SizeProxy, DestroyedWidgetsAndWindowsAreForgotten)
{
    QWidget* window = new QWidget();
    QLabel* label = new QLabel("gone", window);
    label->setStyleSheet("QLabel { margin: 1.5px; }");
    new QVBoxLayout(window);
    SizeProxy::sync(window, true);
    // The label and the layout vanish between sync and apply. The apply must pass over both
    // without touching the freed objects; getting through the call is the check.
    delete label;
    delete window->layout();
    SizeProxy::apply(window);
    delete window;

    // A new window at the same address starts without remembered states.
    QWidget next;
    QLabel* fresh = new QLabel("fresh", &next);
    SizeProxy::setFontSize(fresh, 13);
    // Points are the sign that the window is not remembered. With a state left over from the
    // deleted window the 13 would be taken as pixels, as for the remembered label in the font
    // test.
    EXPECT_EQ(fresh->font().pointSize(), 13);
}
