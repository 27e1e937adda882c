// The application's proxy styles and generated style sheets: sizes, primitives, and every
// sheet equal to its golden text and read by Qt without complaint.
#include "App/SizeProxy.h"
#include "App/Style.h"

#include "Golden.h"
#include "QtWait.h"
#include "QtPrinters.h"
#include "StyleSheetComplaints.h"

#include "support/Command.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using PelloroTest::goldenText;
using PelloroTest::processUntil;
using PelloroTest::runCommand;
using Vantrell::Pelloro::SizeProxy;
using Vantrell::Pelloro::Style;
using Vantrell::Pelloro::StyleSheet;

namespace {

// Shows the widget and everything below it polished, so that Qt reads every sheet.
void polishAndShow(QWidget* window)
{
    // Showing a window polishes only what becomes visible. A page behind another tab, for
    // instance, would be left out, so each child is polished explicitly.
    window->ensurePolished();
    for (QWidget* child : window->findChildren<QWidget*>())
        child->ensurePolished();
    window->show();
    QApplication::processEvents();
}

// The members of the main window's form that the generators use.
struct Form
{
    // None of the pointers has a default, so each must be set before the form is handed to
    // styleMainWindowPost.
    QLabel* currentTime;
    QLabel* remainingTime;
    QTabWidget* logsTab;
    QWidget* seekBarContainer;
    QToolButton* addItems;
    QToolButton* deleteSelectedPlayQueueRows;
    QLabel* aboutLabel;
    QTableView* playQueue;
};

QImage drawCheckBox(QStyle* style, bool active)
{
    QCheckBox box("x");
    QStyleOptionButton option;
    // initFrom takes the state from the widget, whose activity depends on its window. That is why
    // the active flag is set or cleared explicitly below.
    option.initFrom(&box);
    // Three free rows above the box leave room for a drawing that is moved up by one pixel.
    option.rect = QRect(2, 3, 14, 14);
    option.state |= QStyle::State_On | QStyle::State_Enabled;
    if (active)
        option.state |= QStyle::State_Active;
    else
        option.state &= ~QStyle::State_Active;
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    // On a transparent ground each visible pixel comes from the style, so whole images can be
    // compared.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, &box);
    return image;
}

QImage shiftedUp(const QImage& image)
{
    QImage shifted(image.size(), image.format());
    // A new QImage has undefined contents. The fill also defines the bottom row, which nothing is
    // drawn on after the shift.
    shifted.fill(Qt::transparent);
    QPainter painter(&shifted);
    painter.drawImage(0, -1, image);
    return shifted;
}

// Gives the coordinates as two words separated by a space, the form xdotool mousemove takes as
// arguments.
std::string point(const QPoint& p)
{
    return std::to_string(p.x()) + " " + std::to_string(p.y());
}

// Holds back the first left release that reaches the box's open list, as a busy machine handles
// it late, and hands it on with its own time once the list's timer has long run out.
class LateRelease : public QObject
{
public:
    explicit LateRelease(QComboBox* box) : _box(box) {}

    // Becomes true once the delay is over, even if the receiver has been destroyed by then, so
    // that a waiting test doesn't hang on it.
    bool handedOn = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The release may arrive at the list's window or at its viewport, so both count. Once one
        // has been held, the rest pass through. That includes the copy sent later, which comes
        // through this same filter again and would otherwise be held forever.
        if (_held || event->type() != QEvent::MouseButtonRelease || !_box->view()->isVisible() ||
            (watched != _box->view()->window() && watched != _box->view()->viewport()))
            return false;
        _held = true;
        const QMouseEvent* mouse = static_cast<QMouseEvent*>(event);
        // Qt's event lives only until it has been delivered, so the delayed call needs a copy. The
        // shared pointer keeps that copy alive inside the lambda, however often the lambda itself
        // is copied.
        auto copy = std::make_shared<QMouseEvent>(mouse->type(), mouse->localPos(), mouse->windowPos(),
                                                  mouse->screenPos(), mouse->button(), mouse->buttons(),
                                                  mouse->modifiers());
        // The constructor used here takes no time, so the time of the original release is carried
        // over separately. Without it the copy would not look like the release of the opening
        // click.
        copy->setTimestamp(mouse->timestamp());
        // The list may be destroyed during the delay, and the QPointer then turns null.
        QPointer<QObject> receiver(watched);
        // With a double-click interval of 400 ms, for example, the release arrives after 800 ms.
        // Passing this as context drops the call if the filter is destroyed first.
        QTimer::singleShot(2 * QApplication::doubleClickInterval(), this, [this, receiver, copy]() {
            if (receiver)
                QApplication::sendEvent(receiver, copy.get());
            handedOn = true;
        });
        // True stops the original here, so the list gets the release only once, late.
        return true;
    }

private:
    QComboBox* _box;
    bool _held = false;
};

} // namespace

TEST(Style, PushButtonsAreWiderAndTextOnesAtLeastEighty)
{
    // The buttons don't own their style, so it is created outside the loop and outlives them.
    std::unique_ptr<QStyle> base(QStyleFactory::create("fusion"));
    for (const char* text : {"", "OK", "A rather long button text"})
    {
        QPushButton ours(text);
        ours.setStyle(Style::defaultStyle());
        QPushButton stock(text);
        stock.setStyle(base.get());
        const QSize hint = ours.sizeHint();
        // The extra 4 pixels are expected for each text, the empty one included, while the height
        // stays that of the stock style.
        EXPECT_EQ(hint.width(), stock.sizeHint().width() + 4) << text;
        EXPECT_EQ(hint.height(), stock.sizeHint().height()) << text;
        // The lower bound of 80 is only required where there is text.
        if (*text)
        {
            EXPECT_GE(hint.width(), 80) << text;
        }
    }

}

TEST(Style, PlatformStyleDrawsAnInactiveCheckBoxOnePixelHigher)
{
    const QImage active = drawCheckBox(Style::platformStyle(), true);
    const QImage inactive = drawCheckBox(Style::platformStyle(), false);
    // If nothing were drawn, both images would be blank and a blank image shifted up is still
    // blank. The next check would then pass without having shown anything.
    ASSERT_NE(active, inactive);
    EXPECT_EQ(inactive, shiftedUp(active));

    // The default style makes no difference between the two states; the shift belongs to the
    // platform style alone.
    EXPECT_EQ(drawCheckBox(Style::defaultStyle(), false), drawCheckBox(Style::defaultStyle(), true));
}

TEST(Style, NoScrollAreaCornerIsPainted)
{
    std::unique_ptr<QStyle> base(QStyleFactory::create("fusion"));
    // The plain Fusion style is the counter-example, for which the corner has to come out painted.
    for (QStyle* style : {static_cast<QStyle*>(Style::defaultStyle()), static_cast<QStyle*>(Style::platformStyle()),
                          base.get()})
    {
        QScrollArea area;
        area.setStyle(style);
        QPalette palette = area.palette();
        // Magenta is easy to tell from what a style would paint. Where the corner is left alone,
        // this background shows through.
        palette.setColor(QPalette::Window, Qt::magenta);
        area.setPalette(palette);
        // Both bars are forced on, since the corner exists only where two bars meet.
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        QWidget* content = new QWidget();
        content->resize(1000, 1000);
        area.setWidget(content);
        area.resize(200, 150);
        polishAndShow(&area);

        // Without an alpha channel the pixels can be compared directly with the opaque qRgb value.
        const QImage image = area.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The scroll bars sit in containers of their own.
        const QScrollBar* vbar = area.verticalScrollBar();
        const QScrollBar* hbar = area.horizontalScrollBar();
        // As the bars are not direct children of the area, their own positions are relative to
        // something else. mapTo gives them in the coordinates of the grabbed image.
        const QRect vertical(vbar->mapTo(&area, QPoint(0, 0)), vbar->size());
        const QRect horizontal(hbar->mapTo(&area, QPoint(0, 0)), hbar->size());
        // The corner takes column and width from the vertical bar, row and height from the
        // horizontal one. Bars at x = 185 and y = 135, each 14 thick, would give a square of 14 at
        // (185, 135).
        const QRect corner(vertical.left(), horizontal.top(), vertical.width(), horizontal.height());
        // An empty corner would leave the loops without a single pixel, and untouched would stay
        // true.
        ASSERT_FALSE(corner.isEmpty());
        bool untouched = true;
        for (int y = corner.top(); y <= corner.bottom(); ++y)
            for (int x = corner.left(); x <= corner.right(); ++x)
                untouched = untouched && image.pixel(x, y) == qRgb(255, 0, 255);
        // The stock style paints an outlined panel there: the check can see a painted corner.
        EXPECT_EQ(untouched, style != base.get()) << style->metaObject()->className();
    }
}

TEST(Style, HintsAndCheckBoxLayoutItem)
{
    struct Case
    {
        QStyle::StyleHint hint;
        int defaultAnswer;
        int platformAnswer;
    };
    // Only the transient scroll bar hint separates the two styles: 0 for the default one, 1 for
    // the platform one.
    const Case cases[] = {
        {QStyle::SH_Slider_AbsoluteSetButtons, Qt::LeftButton, Qt::LeftButton},
        {QStyle::SH_ComboBox_UseNativePopup, 1, 1},
        {QStyle::SH_ScrollBar_Transient, 0, 1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Style::defaultStyle()->styleHint(c.hint), c.defaultAnswer) << c.hint;
        EXPECT_EQ(Style::platformStyle()->styleHint(c.hint), c.platformAnswer) << c.hint;
    }

    QCheckBox box("Check");
    QStyleOptionButton option;
    option.initFrom(&box);
    // The left edge is at 30, not at 0, so that the check can see it being moved to 0.
    option.rect = QRect(30, 5, 100, 20);
    std::unique_ptr<QStyle> base(QStyleFactory::create("fusion"));
    const QRect stock = base->subElementRect(QStyle::SE_CheckBoxLayoutItem, &option, &box);
    const QRect ours = Style::defaultStyle()->subElementRect(QStyle::SE_CheckBoxLayoutItem, &option, &box);
    // Only the left edge differs from the stock answer; top, width and height are taken over.
    EXPECT_EQ(ours, QRect(0, stock.top(), stock.width(), stock.height()));
}

TEST(StyleSheet, GeneratedSheetsEqualTheirGoldenTextsAndQtReadsThem)
{
    // Created before the first sheet is set, so that complaints raised while the generators run
    // are caught as well.
    PelloroTest::StyleSheetComplaints complaints;

    QMainWindow window;
    QWidget* central = new QWidget(&window);
    window.setCentralWidget(central);
    QVBoxLayout* layout = new QVBoxLayout(central);
    Form form;
    form.currentTime = new QLabel("00:00", central);
    form.remainingTime = new QLabel("--:--", central);
    form.logsTab = new QTabWidget(central);
    form.logsTab->addTab(new QLabel("log"), "Log");
    form.logsTab->addTab(new QLabel("more"), "More");
    form.seekBarContainer = new QWidget(central);
    form.seekBarContainer->setObjectName("seekBarContainer");
    new QToolButton(form.seekBarContainer);
    form.addItems = new QToolButton(central);
    form.deleteSelectedPlayQueueRows = new QToolButton(central);
    form.aboutLabel = new QLabel("About", central);
    // A family and size unlike the expected ones, so that the font check at the end shows that
    // they were replaced.
    form.aboutLabel->setFont(QFont("Monospace", 20));
    form.playQueue = new QTableView(central);
    // Direct children only: the tool button in the seek bar container and the labels in the tabs
    // must stay with their own parents.
    for (QWidget* w : central->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        layout->addWidget(w);

    // The first step gets just the window, the second also the form. The form is complete by now,
    // and the sheets are read only after both have run.
    StyleSheet::styleMainWindowPre(&window);
    StyleSheet::styleMainWindowPost(&window, &form);

    QDialog dialog;
    new QScrollArea(&dialog);
    StyleSheet::styleDialog(&dialog);

    QWidget content;
    new QVBoxLayout(&content);
    content.layout()->addWidget(new QComboBox(&content));
    content.layout()->addWidget(new QToolButton(&content));
    StyleSheet::styleSettingsCategoryContent(&content);

    struct Case
    {
        const char* golden;
        QString sheet;
    };
    // The sheets are copied here, after the generators for the window, the dialog and the settings
    // content have finished.
    std::vector<Case> cases = {
        {"main-window.qss", window.styleSheet()},
        {"logs-tab.qss", form.logsTab->styleSheet()},
        {"seek-bar-container.qss", form.seekBarContainer->styleSheet()},
        {"dialog.qss", dialog.styleSheet()},
        {"settings-content.qss", content.styleSheet()},
    };

    struct HeaderCase
    {
        bool hovered;
        bool pressed;
        const char* golden;
        const char* comboGolden;
    };
    // Pressed counts only together with hovered: pressed alone gives the idle sheet. The combo box
    // is told only about hovering, so the last two rows share its sheet.
    const HeaderCase headerCases[] = {
        {false, false, "settings-header-idle.qss", "settings-header-combo.qss"},
        {false, true, "settings-header-idle.qss", "settings-header-combo.qss"},
        {true, false, "settings-header-hovered.qss", "settings-header-combo-hovered.qss"},
        {true, true, "settings-header-pressed.qss", "settings-header-combo-hovered.qss"},
    };
    // Keeps the header frames alive to the end of the test, and the combo boxes with them as their
    // children.
    std::vector<std::unique_ptr<QFrame>> headers;
    for (const HeaderCase& c : headerCases)
    {
        headers.emplace_back(new QFrame());
        QFrame* header = headers.back().get();
        // The object name goes into the selector of the generated sheet, so it has to be set
        // before the styling call.
        header->setObjectName("audioHeader");
        QComboBox* combo = new QComboBox(header);
        combo->addItem("English");
        StyleSheet::styleSettingsCategoryHeader(header, c.hovered, c.pressed);
        StyleSheet::styleSettingsCategoryHeaderComboBox(combo, c.hovered);
        cases.push_back({c.golden, header->styleSheet()});
        cases.push_back({c.comboGolden, combo->styleSheet()});
        polishAndShow(header);
    }

    for (const Case& c : cases)
    {
        const QString expected = goldenText(c.golden);
        // An empty golden text would match a generator that returned nothing, so it ends the test.
        ASSERT_FALSE(expected.isEmpty()) << c.golden;
        EXPECT_EQ(c.sheet.toStdString(), expected.toStdString()) << c.golden;
    }

    polishAndShow(&window);
    polishAndShow(&dialog);
    polishAndShow(&content);
    // Asked only after the headers, the window, the dialog and the content have been polished and
    // shown, because Qt may not read a sheet before then.
    EXPECT_EQ(complaints.take(), std::vector<std::string>());

    // Fonts: default family in points, whatever the form gave; on tool buttons the main
    // window's sheet has the last word, in pixels.
    const QString family = QFont().family();
    struct FontCase
    {
        QWidget* widget;
        int points;
        int pixels;
    };
    // In each row one unit is -1, QFont's answer for the unit that isn't in use. The about label
    // has to end up at 11 points in the default family, although it was given Monospace at 20.
    const FontCase fonts[] = {{form.currentTime, 12, -1},
                              {form.remainingTime, 12, -1},
                              {form.logsTab, 12, -1},
                              {form.addItems, -1, 11},
                              {form.deleteSelectedPlayQueueRows, -1, 11},
                              {form.aboutLabel, 11, -1},
                              {form.playQueue, 12, -1}};
    for (const FontCase& f : fonts)
    {
        EXPECT_EQ(f.widget->font().pointSize(), f.points) << f.widget->metaObject()->className();
        EXPECT_EQ(f.widget->font().pixelSize(), f.pixels) << f.widget->metaObject()->className();
        EXPECT_EQ(f.widget->font().family(), family) << f.widget->metaObject()->className();
    }
}

TEST(StyleSheet, RememberedHeadersGoThroughTheSizeProxy)
{
    QWidget window;
    QFrame* header = new QFrame(&window);
    header->setObjectName("audioHeader");
    // The sync has to come before the styling, as only a remembered header takes the way through
    // the proxy.
    SizeProxy::sync(&window, true);
    StyleSheet::styleSettingsCategoryHeader(header, true, false);
    // The layout with line breaks and a tab is how the style-sheet model prints, which shows that
    // the sheet has been rewritten on its way to the header.
    EXPECT_EQ(header->styleSheet(), "QFrame#audioHeader {\n\tbackground-color: rgba(0,0,0,10);\n}\n");
}

// A combo box's list opens with its current entry under the pointer. The release of the click
// that opened it is no choice, however late it is handled; a later click, or a press dragged
// onto an entry, still chooses.
TEST(Style, ComboBoxListOpenedByAClickStaysOpenUntilAnEntryIsChosen)
{
    QWidget window;
    QComboBox* box = new QComboBox(&window);
    box->addItems({"One", "Two", "Three"});
    box->setCurrentIndex(1);
    box->setStyle(Style::platformStyle());
    // The open list is a window of its own, apart from the box, so it is given the style
    // separately.
    box->view()->window()->setStyle(Style::platformStyle());
    window.setGeometry(200, 200, 300, 120);
    box->setGeometry(40, 40, 160, box->sizeHint().height());
    polishAndShow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::vector<int> chosen;
    // The signal is also overloaded for the entry's text in Qt 5, so the variant with the row is
    // picked by name.
    QObject::connect(box, QOverload<int>::of(&QComboBox::activated), [&](int row) { chosen.push_back(row); });
    QAbstractItemView* view = box->view();
    // Computed anew at each call and in screen coordinates, as xdotool needs them. The list has to
    // be open at that moment, or the position means nothing.
    const auto entryCentre = [&](int row) {
        return view->viewport()->mapToGlobal(view->visualRect(view->model()->index(row, 0)).center());
    };

    // A plain click whose release is handled late.
    LateRelease late(box);
    // Installed on the application, so the filter sees the release before the list does, whichever
    // of its widgets receives it.
    qApp->installEventFilter(&late);
    // A real click through the window system, so that press, opening and release take the same
    // path as with a user's mouse.
    runCommand("xdotool mousemove " + point(box->mapToGlobal(box->rect().center())) + " click 1");
    ASSERT_TRUE(processUntil([&]() { return late.handedOn; }, 20000));
    // Taken off again, so that the clicks that follow reach the list directly.
    qApp->removeEventFilter(&late);
    EXPECT_TRUE(view->isVisible());
    // The message is only evaluated when the check fails, and then there is a first element to
    // read.
    EXPECT_TRUE(chosen.empty()) << chosen.front();

    // A click on another entry of the open list chooses it.
    if (view->isVisible())
    {
        runCommand("xdotool mousemove " + point(entryCentre(2)) + " click 1");
        EXPECT_TRUE(processUntil([&]() { return !view->isVisible(); }, 10000));
        // One entry exactly: the click must neither be reported twice nor bring along a choice
        // from the opening click.
        EXPECT_EQ(chosen, std::vector<int>{2});
        EXPECT_EQ(box->currentIndex(), 2);
    }
    // The drag has to start from a closed list, since a press on the box while the list is open
    // would not open it.
    ASSERT_TRUE(processUntil([&]() { return !view->isVisible(); }, 10000));

    // A press dragged from the box onto an entry chooses it on release.
    chosen.clear();
    runCommand("xdotool mousemove " + point(box->mapToGlobal(box->rect().center())) + " mousedown 1");
    // The button stays down. The pointer may only move on once the list is open, because the
    // entry's position is taken from it.
    ASSERT_TRUE(processUntil([&]() { return view->isVisible(); }, 10000));
    runCommand("xdotool mousemove " + point(entryCentre(0)));
    // The current row was 2, so row 0 shows that the list has handled the movement. Releasing
    // before that could choose a different entry or none.
    EXPECT_TRUE(processUntil([&]() { return view->currentIndex().row() == 0; }, 10000));
    runCommand("xdotool mouseup 1");
    EXPECT_TRUE(processUntil([&]() { return !view->isVisible(); }, 10000));
    EXPECT_EQ(chosen, std::vector<int>{0});
    EXPECT_EQ(box->currentIndex(), 0);
}
