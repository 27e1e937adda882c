/*
 * Helpers that lean on Qt's styles, widget tree and event loop. Revealing a file is an
 * asynchronous session-bus call; a missing bus or an error reply ends in opening the containing
 * folder instead. The press test climbs from a widget towards its ancestors, two functions calling
 * each other until one can answer. The dialog helper keeps a flag that spans nested event loops.
 */
#include "App/QtUtils.h"

#include <QAbstractScrollArea>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDialog>
#include <QFileInfo>
#include <QGraphicsView>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTableView>

#include <cstring>

namespace Vantrell {
namespace Pelloro {

namespace {

const char* const FILE_MANAGER_SERVICE = "org.freedesktop.FileManager1";
const char* const FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";
const char* const FILE_MANAGER_INTERFACE = "org.freedesktop.FileManager1";
const char* const OPEN_PROGRAM = "xdg-open";

// The bit that tells Qt::Sheet from Qt::Window.
const Qt::WindowFlags SHEET_BIT = Qt::WindowFlags(0x4);

// Opens the folder that holds the path with the desktop's default program. The folder is one
// argument of its own: no shell sees it.
void openContainingFolder(const QString& path)
{
    QProcess::startDetached(QString::fromLatin1(OPEN_PROGRAM), QStringList() << QFileInfo(path).absolutePath());
}

bool dragsOnClassName(const QWidget* widget)
{
    // An exact match on the name: a subclass that declares Q_OBJECT fails it, whereas
    // inherits("QWidget") would accept every widget, buttons included.
    const char* name = widget->metaObject()->className();
    return std::strcmp(name, "QWidget") == 0 || std::strcmp(name, "QFrame") == 0 ||
           std::strcmp(name, "QTabWidget") == 0;
}

// The playback settings panel: its frames are inert backgrounds.
bool isSettingsPanel(const QWidget* widget)
{
    return widget->inherits("Vantrell::Pelloro::SettingsFrame") ||
           widget->inherits("Vantrell::Pelloro::SettingsCategoryContent");
}

// Hands the decision to the parent, with the point moved into the parent's coordinates. Each round
// climbs at least one level, so the recursion ends, at the latest with false where no parent is
// left.
bool dragsThroughParent(QWidget* widget, const QPoint& point)
{
    QWidget* parent = widget->parentWidget();
    if (!parent)
        return false;
    return shouldDragWindow(parent, widget->mapToParent(point));
}

} // namespace

void showInGraphicalShell(QWidget* /*parent*/, const QString& path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
    {
        openContainingFolder(absolute);
        return;
    }
    // The path travels as a percent-encoded URI in the message's data, never as script text.
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(FILE_MANAGER_SERVICE),
                                                       QString::fromLatin1(FILE_MANAGER_PATH),
                                                       QString::fromLatin1(FILE_MANAGER_INTERFACE),
                                                       QStringLiteral("ShowItems"));
    const QString uri = QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded);
    call << QStringList(uri) << QString();
    // The watcher has no parent, so the handler must delete it, and only later, because it is
    // still emitting its signal. The path is captured by value: this function has returned when
    // the reply comes.
    QDBusPendingCallWatcher* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [absolute](QDBusPendingCallWatcher* finished) {
        QDBusPendingReply<> reply = *finished;
        if (reply.isError())
            openContainingFolder(absolute);
        finished->deleteLater();
    });
}

bool mainWindowNativeEvent(QMainWindow* /*window*/, const QByteArray& /*eventType*/, void* /*message*/,
                           long* /*result*/)
{
    return false;
}

QString formatTime(int time, int reference)
{
    // The reference picks the layout, the time only fills it: 75 against 3700 gives "00:01:15", 75
    // alone "01:15". The short form does not wrap minutes: 3725 against 100 gives "62:05".
    if (reference < 0)
        reference = time;
    if (reference >= 3600)
    {
        if (time < 0)
            return QStringLiteral("--:--:--");
        return QString::asprintf("%02d:%02d:%02d", time / 3600, (time % 3600) / 60, time % 60);
    }
    if (time < 0)
        return QStringLiteral("--:--");
    return QString::asprintf("%02d:%02d", time / 60, time % 60);
}

int sliderPointToPosition(QSlider* slider, const QPoint& point, int* grooveStart, int* grooveEnd)
{
    // Filled as QSlider fills it for painting.
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.subControls = QStyle::SC_None;
    option.activeSubControls = QStyle::SC_None;
    option.orientation = slider->orientation();
    option.maximum = slider->maximum();
    option.minimum = slider->minimum();
    option.tickPosition = slider->tickPosition();
    option.tickInterval = slider->tickInterval();
    const bool horizontal = slider->orientation() == Qt::Horizontal;
    // A vertical slider normally has its minimum at the bottom while y grows downwards, hence the
    // negation. For a horizontal one, inversion and a right-to-left layout cancel each other out.
    option.upsideDown = horizontal ? (slider->invertedAppearance() != (slider->layoutDirection() == Qt::RightToLeft))
                                   : !slider->invertedAppearance();
    // Right-to-left is already counted in upsideDown; giving it here too would mirror the slider
    // twice.
    option.direction = Qt::LeftToRight;
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.singleStep = slider->singleStep();
    option.pageStep = slider->pageStep();
    if (horizontal)
        option.state |= QStyle::State_Horizontal;

    QStyle* style = slider->style();
    const QRect handle = style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    const QRect groove = style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);

    int handleLength;
    int position;
    int start;
    int end;
    if (horizontal)
    {
        handleLength = handle.right() - handle.left() + 1;
        position = point.x() - (handle.center().x() - handle.left());
        start = groove.x();
        end = groove.right();
    }
    else
    {
        handleLength = handle.bottom() - handle.top() + 1;
        position = point.y() - (handle.center().y() - handle.top());
        start = groove.y();
        end = groove.bottom();
    }
    if (grooveStart)
        *grooveStart = start;
    if (grooveEnd)
        *grooveEnd = end;
    // Centres the handle on the point. With a groove of 0 to 199, an 11-pixel handle and values 0
    // to 100, a click at 100 gives position 95 in a span of 189, hence 50. Positions beyond either
    // end give that end's value.
    return QStyle::sliderValueFromPosition(slider->minimum(), slider->maximum(), position - start,
                                           (end - handleLength + 1) - start, option.upsideDown);
}

bool shouldDragWindow(QWidget* widget, const QPoint& point)
{
    if (!widget)
        return false;
    // A press on a scroll area's content lands on its viewport, so the area is judged instead. The
    // point stays in viewport coordinates, which rowAt below expects.
    if (qobject_cast<QAbstractScrollArea*>(widget->parentWidget()))
        widget = widget->parentWidget();
    if (qobject_cast<QLabel*>(widget) || qobject_cast<QScrollArea*>(widget) ||
        widget->testAttribute(Qt::WA_TransparentForMouseEvents) || !widget->isEnabled())
        return dragsThroughParent(widget, point);
    if (dragsOnClassName(widget))
        return true;
    if (QTableView* table = qobject_cast<QTableView*>(widget))
        return table->rowAt(point.y()) == -1;
    if (isSettingsPanel(widget) || qobject_cast<QGraphicsView*>(widget))
        return true;
    QScrollBar* scrollBar = qobject_cast<QScrollBar*>(widget);
    if (scrollBar && scrollBar->maximum() == 0)
        return dragsThroughParent(widget, point);
    return false;
}

int execDialog(QDialog* dialog)
{
    // exec runs its own event loop, so another call can arrive before the first returns. Only the
    // outermost call sets and clears the flag; a nested one leaves it set for the dialog still
    // open.
    static bool modalDialogActive = false;
    if (modalDialogActive)
    {
        // Qt::Sheet, 5, becomes Qt::Window, 1; Qt::Dialog, 3, is unchanged. This comes before exec
        // because setWindowFlags hides a visible widget.
        dialog->setWindowFlags(dialog->windowFlags() & ~SHEET_BIT);
        return dialog->exec();
    }
    modalDialogActive = true;
    const int result = dialog->exec();
    modalDialogActive = false;
    return result;
}

} // namespace Pelloro
} // namespace Vantrell
