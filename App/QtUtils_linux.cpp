// The main window's chrome on X11: a frameless window whose transport bar takes the title bar's
// place. A left press on an inert part of the window, once the mouse moves, moves it through the
// window manager (_NET_WM_MOVERESIZE), or follows the mouse itself where no window manager offers
// that; the window's edges resize it; a double-click on the transport bar maximises or restores
// it. Also the open dialog and the other helpers that differ by platform.
#include "App/QtUtils.h"

#include "App/ui_MainWindow.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QWindow>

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
        if (watched == window)
        {
            if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show)
                attachToWindowHandle();
            else if (event->type() == QEvent::Resize)
                noteResize();
            return false;
        }
        if (watched != _handle || !window)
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
    explicit FileAndFolderDialog(const QString& title)
        : QFileDialog(nullptr, title)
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

bool positionSheet(QDialog* dialog)
{
    QWidget* parent = dialog->parentWidget();
    const WindowContext* context = WindowContext::of(parent);
    if (!context || !context->window || !context->ui)
        return false;
    QMainWindow* window = context->window;
    const QWidget* bar = context->ui->seekBarContainer;
    const QSize size = dialog->testAttribute(Qt::WA_Resized) ? dialog->size() : dialog->sizeHint();
    const int top = bar->mapTo(window, QPoint(0, bar->height())).y();
    const QRect frame = window->geometry();
    dialog->move(frame.x() + (frame.width() - size.width()) / 2, frame.y() + top);
    return true;
}

QUrl fixURL(const QUrl& url)
{
    return url;
}

QList<QUrl> selectFiles(const QString& title, QString& folder)
{
    FileAndFolderDialog dialog(title);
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
