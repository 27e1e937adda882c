// The main window's chrome on X11: a frameless window whose transport bar takes the title bar's
// place. A left press on an inert part of the window, once the mouse moves, moves it through the
// window manager (_NET_WM_MOVERESIZE), or follows the mouse itself where no window manager offers
// that; the window's edges resize it; a double-click on the transport bar maximises or restores
// it. The window's dialogs open centred on it, its sheets just below the transport bar. Also the
// open dialog and the other helpers that differ by platform.
#include "App/QtUtils.h"

#include "App/ui_MainWindow.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace Vantrell {
namespace Pelloro {

namespace {

const char* const CONTEXT_NAME = "pelloroWindowContext";
// How far into the window its edges resize it.
const int RESIZE_BAND = 4;
// Resize events closer together than this come from a resize in progress.
const int LIVE_RESIZE_GAP_MS = 200;

} // namespace

// The chrome's state for one main window; a child of that window, so it goes with it.
class WindowContext : public QObject
{
    Q_OBJECT

public:
    WindowContext(QMainWindow* window, Ui_MainWindow* ui)
        : QObject(window)
        , window(window)
        , ui(ui)
    {
        setObjectName(QString::fromLatin1(CONTEXT_NAME));
        window->installEventFilter(this);
        attachToWindowHandle();
    }

    static WindowContext* of(const QWidget* widget)
    {
        if (!widget || !widget->window())
            return nullptr;
        return widget->window()->findChild<WindowContext*>(QString::fromLatin1(CONTEXT_NAME),
                                                          Qt::FindDirectChildrenOnly);
    }

    bool liveResize() const
    {
        if (systemResize)
            return true;
        return lastResize.isValid() && lastResize.elapsed() < LIVE_RESIZE_GAP_MS &&
               resizeGapMs < LIVE_RESIZE_GAP_MS;
    }

    void toggleMaximized()
    {
        if (window)
            window->setWindowState(window->windowState() ^ Qt::WindowMaximized);
    }

    QPointer<QMainWindow> window;
    Ui_MainWindow* ui;
    bool armed = false;         // a press that moves the window once the mouse moves
    Qt::Edges armedEdges;       // a press that resizes it once the mouse moves
    bool dragging = false;      // a move driven by the chrome itself is in progress
    QPoint dragStart;           // global position of that move's press
    QPoint windowStart;         // where the window's content was at that press
    bool fullScreen = false;
    bool systemResize = false;  // from the window manager's resize to the next release
    QElapsedTimer lastResize;   // since the last resize event
    qint64 resizeGapMs = LIVE_RESIZE_GAP_MS; // between the last two resize events

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The window is the parent. Events reach it while it is being destroyed, when it is no
        // longer a main window: it is compared as a plain object.
        if (watched == parent())
        {
            if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show)
                attachToWindowHandle();
            else if (event->type() == QEvent::Resize)
                noteResize();
            return false;
        }
        if (watched != _handle || window.isNull())
            return false;
        switch (event->type())
        {
        case QEvent::MouseButtonPress:
            return mousePress(static_cast<QMouseEvent*>(event));
        case QEvent::MouseMove:
            return mouseMove(static_cast<QMouseEvent*>(event));
        case QEvent::MouseButtonRelease:
            return mouseRelease(static_cast<QMouseEvent*>(event));
        default:
            return false;
        }
    }

private:
    void attachToWindowHandle()
    {
        QWindow* handle = window ? window->windowHandle() : nullptr;
        if (!handle || handle == _handle)
            return;
        if (_handle)
            _handle->removeEventFilter(this);
        _handle = handle;
        handle->installEventFilter(this);
        connect(handle, &QWindow::windowStateChanged, this,
                [this](Qt::WindowState state) { fullScreen = state == Qt::WindowFullScreen; });
    }

    void noteResize()
    {
        resizeGapMs = lastResize.isValid() ? lastResize.restart() : LIVE_RESIZE_GAP_MS;
        if (!lastResize.isValid())
            lastResize.start();
    }

    Qt::Edges edgesAt(const QPoint& position) const
    {
        Qt::Edges edges;
        if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
            return edges;
        if (position.x() < RESIZE_BAND)
            edges |= Qt::LeftEdge;
        if (position.x() >= window->width() - RESIZE_BAND)
            edges |= Qt::RightEdge;
        if (position.y() < RESIZE_BAND)
            edges |= Qt::TopEdge;
        if (position.y() >= window->height() - RESIZE_BAND)
            edges |= Qt::BottomEdge;
        return edges;
    }

    bool mousePress(QMouseEvent* event)
    {
        systemResize = false;
        armed = false;
        armedEdges = Qt::Edges();
        if (event->button() != Qt::LeftButton)
            return false;
        const QPoint position = event->pos();
        armedEdges = edgesAt(position);
        if (armedEdges)
            return false;
        QWidget* child = window->childAt(position);
        if (!child)
            return false;
        if (!shouldDragWindow(child, child->mapFrom(window, position)))
            return false;
        // The move starts with the first motion (so does a resize): a window manager that took
        // the pointer at the press would miss a quick release and keep moving the window;
        // clicks and double-clicks stay the window's.
        armed = true;
        dragStart = event->globalPos();
        windowStart = _handle->position();
        return false;
    }

    bool mouseMove(QMouseEvent* event)
    {
        if (event->buttons() == Qt::NoButton)
        {
            systemResize = false;
            armed = false;
            armedEdges = Qt::Edges();
        }
        if (armedEdges && (event->buttons() & Qt::LeftButton))
        {
            systemResize = _handle->startSystemResize(armedEdges);
            armedEdges = Qt::Edges();
            return systemResize;
        }
        if (armed && (event->buttons() & Qt::LeftButton))
        {
            armed = false;
            if (_handle->startSystemMove())
                return true;
            // No window manager that moves windows: follow the mouse until the release.
            dragging = true;
        }
        if (!dragging)
            return false;
        _handle->setPosition(windowStart + (event->globalPos() - dragStart));
        return true;
    }

    bool mouseRelease(QMouseEvent* event)
    {
        systemResize = false;
        armed = false;
        armedEdges = Qt::Edges();
        if (!dragging || event->button() != Qt::LeftButton)
            return false;
        dragging = false;
        return true;
    }

    QPointer<QWindow> _handle;
};

// Places the main window's dialogs (those whose parent lies in the window) as they open, in
// place of the window manager's or Qt's guess: a sheet centred just below the transport bar, and
// kept there while it is open, as the window moves, is resized or is first placed by the window
// manager; any other dialog centred on the window. A child of the window's chrome context; sees
// the application's events.
class DialogPlacer : public QObject
{
public:
    DialogPlacer(QObject* parent, QMainWindow* window, Ui_MainWindow* ui)
        : QObject(parent)
        , _window(window)
        , _ui(ui)
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (watched == _window)
        {
            if (type == QEvent::Move || type == QEvent::Resize)
                placeSheets();
            return false;
        }
        if (type == QEvent::Show)
        {
            if (QDialog* dialog = ownedDialog(watched))
                opened(dialog);
            return false;
        }
        OpenDialog* open = openDialog(watched);
        if (!open)
            return false;
        if (type == QEvent::Hide && watched == open->dialog)
        {
            _open.removeAll(*open);
            return false;
        }
        QDialog* dialog = dialogOf(*open);
        if (!dialog || !dialog->windowHandle())
            return false;
        if (type == QEvent::Resize && watched == dialog)
        {
            // Until its show has been handled a dialog may still size itself (a message box
            // does); later resizes are the user's, except for a sheet, which stays centred.
            if (isSheet(dialog) || watched == _showing)
                place(*open);
        }
        else if (type == QEvent::Move && watched == dialog && !open->framed &&
                 dialog->windowHandle()->framePosition() != open->placedAt)
        {
            // Before it has its frame, a move is the window manager's own placement.
            place(*open);
        }
        else if (dialog->windowHandle()->frameMargins() != open->placedWith)
        {
            // The window manager's frame, unknown at the first placement, is there once the
            // dialog is on the screen; no event of its own says so.
            place(*open);
        }
        return false;
    }

private:
    // The objects are held as plain QObjects: events reach them while they are being destroyed,
    // when they are no longer dialogs or main windows.
    struct OpenDialog
    {
        QPointer<QObject> dialog;
        QMargins placedWith; // the frame's margins at the last placement
        QPoint placedAt;     // where that placement put the frame
        bool framed;         // placed with the window manager's frame known

        bool operator==(const OpenDialog& other) const { return dialog == other.dialog; }
    };

    static QDialog* dialogOf(const OpenDialog& open) { return qobject_cast<QDialog*>(open.dialog.data()); }

    static bool isSheet(const QDialog* dialog) { return dialog->windowType() == Qt::Sheet; }

    QMainWindow* window() const { return qobject_cast<QMainWindow*>(_window.data()); }

    QDialog* ownedDialog(QObject* object) const
    {
        QWidget* window = this->window();
        QDialog* dialog = object->isWidgetType() ? qobject_cast<QDialog*>(object) : nullptr;
        if (!window || !dialog || !dialog->isWindow() || !dialog->parentWidget() ||
            dialog->parentWidget()->window() != window)
            return nullptr;
        return dialog;
    }

    // The open dialog that is, or whose native window is, the object.
    OpenDialog* openDialog(QObject* object)
    {
        for (OpenDialog& open : _open)
        {
            if (open.dialog == object)
                return &open;
            const QDialog* dialog = dialogOf(open);
            if (dialog && dialog->windowHandle() == object)
                return &open;
        }
        return nullptr;
    }

    void opened(QDialog* dialog)
    {
        _open.erase(std::remove_if(_open.begin(), _open.end(), [](const OpenDialog& open) { return !open.dialog; }),
                    _open.end());
        OpenDialog* open = openDialog(dialog);
        if (!open)
        {
            _open.append(OpenDialog{dialog, QMargins(), QPoint(), false});
            open = &_open.last();
        }
        _showing = dialog;
        QTimer::singleShot(0, this, [this]() { _showing = nullptr; });
        place(*open);
    }

    void placeSheets()
    {
        for (OpenDialog& open : _open)
        {
            const QDialog* dialog = dialogOf(open);
            if (dialog && isSheet(dialog))
                place(open);
        }
    }

    void place(OpenDialog& open)
    {
        QDialog* dialog = dialogOf(open);
        QMainWindow* window = this->window();
        if (!dialog || !dialog->windowHandle() || !window || !_ui)
            return;
        open.placedWith = dialog->windowHandle()->frameMargins();
        open.framed = !open.placedWith.isNull();
        const QSize size = dialog->size().grownBy(open.placedWith);
        const QRect frame = window->frameGeometry();
        const int x = frame.x() + (frame.width() - size.width()) / 2;
        int y;
        if (isSheet(dialog))
        {
            const QWidget* bar = _ui->seekBarContainer;
            y = frame.y() + bar->mapTo(window, QPoint(0, bar->height())).y();
        }
        else
        {
            y = frame.y() + (frame.height() - size.height()) / 2;
        }
        // Its title bar never above the window's top.
        open.placedAt = QPoint(x, std::max(y, frame.y()));
        // The native window's own frame margins, which the widget's copy may not have yet.
        dialog->windowHandle()->setFramePosition(open.placedAt);
    }

    QPointer<QObject> _window;
    Ui_MainWindow* _ui;
    QList<OpenDialog> _open;
    QPointer<QObject> _showing; // the dialog whose show is being handled
};

// Sees the events sent to the transport bar itself and reports its double-clicks; the bar
// still receives them.
class SeekBarEventFilter : public QObject
{
    Q_OBJECT

public:
    explicit SeekBarEventFilter(QObject* parent)
        : QObject(parent)
    {
    }

signals:
    void onDoubleClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonDblClick)
            emit onDoubleClick();
        return QObject::eventFilter(watched, event);
    }
};

namespace {

// The open dialog for files and folders together: Qt's own dialog takes either, but not both
// at once.
class FileAndFolderDialog : public QFileDialog
{
public:
    FileAndFolderDialog(QWidget* parent, const QString& title)
        : QFileDialog(parent, title)
    {
        setOption(QFileDialog::DontUseNativeDialog, true);
        setFileMode(QFileDialog::ExistingFiles);
        setAcceptMode(QFileDialog::AcceptOpen);
    }

    const QList<QUrl>& chosen() const { return _chosen; }

    void accept() override
    {
        // The view's selected entries, folders among them, or else the typed path.
        const QStringList paths = selectedFiles();
        if (paths.isEmpty())
            return;
        QList<QUrl> urls;
        for (const QString& path : paths)
        {
            const QFileInfo info(path);
            if (!info.exists())
            {
                // Qt's own handling says what is missing.
                QFileDialog::accept();
                return;
            }
            const QString resolved = info.canonicalFilePath();
            urls.append(QUrl::fromLocalFile(resolved.isEmpty() ? info.absoluteFilePath() : resolved));
        }
        _chosen = urls;
        QDialog::accept();
    }

private:
    QList<QUrl> _chosen;
};

} // namespace

void setupMainWindowUI(QMainWindow* window, Ui_MainWindow* ui)
{
    ui->setupUi(window);
    window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint);
    WindowContext* context = new WindowContext(window, ui);
    new DialogPlacer(context, window, ui);
    SeekBarEventFilter* filter = new SeekBarEventFilter(ui->seekBarContainer);
    ui->seekBarContainer->installEventFilter(filter);
    QObject::connect(filter, &SeekBarEventFilter::onDoubleClick, context, &WindowContext::toggleMaximized,
                     Qt::DirectConnection);
}

void showPopupMenu(QWidget* widget, QMenu* menu, const QPoint& position)
{
    menu->exec(widget->mapToGlobal(position));
}

bool inLiveResize(QWidget* widget)
{
    const WindowContext* context = WindowContext::of(widget);
    return context && context->liveResize();
}

QUrl fixURL(const QUrl& url)
{
    return url;
}

QList<QUrl> selectFiles(QWidget* parent, const QString& title, QString& folder)
{
    FileAndFolderDialog dialog(parent, title);
    if (!folder.isEmpty())
        dialog.setDirectoryUrl(QUrl(folder));
    if (dialog.exec() != QDialog::Accepted)
        return QList<QUrl>();
    folder = dialog.directoryUrl().toString(QUrl::FullyEncoded);
    return dialog.chosen();
}

} // namespace Pelloro
} // namespace Vantrell

#include "QtUtils_linux.moc"
