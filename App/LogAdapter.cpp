/*
 * Gives each memory log that exists at construction a tab of its own and appends its messages
 * there as formatted lines. The adapter registers as a delegate of the logs; a notification is
 * passed to the user-interface thread, where showNewMessages fetches everything from the log's
 * nextIndex on, leaves out routine messages and appends the rest. The map from log to view and
 * index ties these steps together, and the destructor takes the registrations back.
 */
#include "App/LogAdapter.h"

#include "App/QMainLoop.h"
#include "App/QtUtils.h"
#include "App/ScrollBar.h"
#include "Server/Core/LogArchive.h"
#include "Server/Core/MemoryLog.h"
#include "Server/Core/PathManager.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/LocalDateTime.h>

#include <QMenu>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextDocument>

#include <cstring>

namespace Vantrell {
namespace Pelloro {

using Foundation::String;
using Halvern::Logging::MemoryLog;
using Halvern::Logging::Message;

namespace {

const char* const VIEW_STYLE_SHEET = "QPlainTextEdit { font-size: 11px; }";
const qreal DOCUMENT_MARGIN = 4.0;
// Where the hours begin in Poco's sortable format "%Y-%m-%d %H:%M:%S".
const std::string::size_type TIME_OF_DAY = 11;
const char* const NO_TIME = "                   ";

// Routine GStreamer messages that arrive through the logging bridge.
bool shouldIgnoreMessage(const String& text)
{
    // These must match whole, while the prefixes below cover messages that end in varying details.
    static const char* const equal[] = {"pad not activated yet", "failed to query peer uri", "processing at or past EOS"};
    static const char* const prefixes[] = {"unknown QuickTime node type", "did not really configure latency",
                                           "Did not get language code for"};
    const std::string& value = text.str();
    for (const char* candidate : equal)
    {
        if (value == candidate)
            return true;
    }
    for (const char* prefix : prefixes)
    {
        if (value.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    }
    return false;
}

QString timeText(const Message& message)
{
    try
    {
        const Poco::LocalDateTime local(Poco::DateTime(message.timestamp()));
        const std::string stamp = Poco::DateTimeFormatter::format(local, Poco::DateTimeFormat::SORTABLE_FORMAT);
        // Skips the ten characters of the date and the space after it, leaving a time such as
        // "14:05:09".
        return QString::fromStdString(stamp.substr(TIME_OF_DAY));
    }
    catch (const Poco::Exception&)
    {
        return QString::fromLatin1(NO_TIME);
    }
}

QString lineHtml(const Message& message)
{
    // Only the low byte of the id counts: 0x105 and 0x05 give the same tag.
    const QString tag =
        QString::fromStdString(String::numberHex(static_cast<unsigned int>(message.tag().id & 0xFF), 2).str());
    // Escaped before the markup is put round it, so that a message such as "a < b" shows as text
    // and cannot break the line's HTML.
    QString text = QString::fromUtf8(message.text().c_str()).toHtmlEscaped();
    if (message.priority() == Message::PRIORITY_ERROR || message.priority() == Message::PRIORITY_WARNING)
        text = "<b>" + text + "</b>";
    return "&#x2022; <small><code>" + timeText(message) + "</code></small> <small><code>" + tag +
           "</code></small> " + text;
}

class LogAdapterImpl : public LogAdapter, public MemoryLog::Delegate
{
public:
    struct LogState
    {
        int nextIndex;
        QPlainTextEdit* view; // a child of the tab widget
    };

    LogAdapterImpl(QObject* parent, QTabWidget* tabWidget)
        : LogAdapter(parent)
    {
        // removeTab takes a page out of the tabs without deleting it.
        while (tabWidget->count() > 0)
            tabWidget->removeTab(0);
        for (MemoryLog* log : MemoryLog::allMemoryLogs())
        {
            log->addDelegate(this);
            LogPlainTextEdit* view = new LogPlainTextEdit(tabWidget);
            view->setFrameShape(QFrame::NoFrame);
            view->setCenterOnScroll(false);
            view->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
            view->document()->setDocumentMargin(DOCUMENT_MARGIN);
            view->setReadOnly(true);
            view->setStyleSheet(QString::fromLatin1(VIEW_STYLE_SHEET));
            // The view keeps no more blocks than the log keeps messages; the oldest drop out
            // first.
            view->setMaximumBlockCount(log->maxMessageCount());
            view->setVerticalScrollBar(new ScrollBar(view));
            view->setContextMenuPolicy(Qt::CustomContextMenu);
            connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& point) {
                // Qt hands this menu to the caller, hence the delete below.
                QMenu* menu = view->createStandardContextMenu();
                showPopupMenu(view, menu, point);
                delete menu;
            });
            tabWidget->addTab(view, QString::fromStdString(log->name().str()));
            _logs[log] = LogState{0, view};
            // Fetches what the log held before the view existed. The map entry has to come first,
            // since showNewMessages does nothing for a log it cannot find.
            onNewMessages(*log);
        }
        connect(tabWidget, &QTabWidget::currentChanged, this, [tabWidget](int) {
            // With no tab left the current widget is null, the cast gives null and nothing
            // happens.
            if (LogPlainTextEdit* view = qobject_cast<LogPlainTextEdit*>(tabWidget->currentWidget()))
                view->updateScrollBars();
        });
    }

    ~LogAdapterImpl() override
    {
        for (auto& entry : _logs)
            entry.first->removeDelegate(this);
        _logs->clear();
    }

    void onNewMessages(MemoryLog& log) override
    {
        // Hands over the pointer, not the messages. One fetch takes all that are waiting, so a
        // later notification may find nothing new.
        MemoryLog* source = &log;
        runOnUIThread(this, [this, source]() { showNewMessages(source); }, -1);
    }

    void clear() override
    {
        // nextIndex stays as it is, so cleared messages do not come back with the next
        // notification.
        for (auto& entry : _logs)
            entry.second.view->clear();
    }

    void reveal() override
    {
        const String folder = Halvern::PathManager::instance().getPath(Halvern::PathManager::LogsPath, false);
        showInGraphicalShell(qobject_cast<QWidget*>(parent()), QString::fromStdString(folder.str()));
    }

    void createArchive() override
    {
        const String archive = Halvern::Logging::LogArchive::createLogArchive();
        // Empty when it failed; the archive logged why.
        if (archive.empty())
            return;
        showInGraphicalShell(qobject_cast<QWidget*>(parent()), QString::fromStdString(archive.str()));
    }

private:
    void showNewMessages(MemoryLog* log)
    {
        auto found = _logs->find(log);
        if (found == _logs.end())
            return;
        LogState& state = found->second;
        for (const MemoryLog::MessageItem& item : log->getMessages(state.nextIndex))
        {
            if (shouldIgnoreMessage(item.message.text()))
                continue;
            // After serial 41 the next fetch starts at 42. An ignored message does not move the
            // index, so it is fetched and skipped again until a later one is shown.
            state.nextIndex = item.serial + 1;
            state.view->appendHtml(lineHtml(item.message));
        }
    }

    Foundation::Map<MemoryLog*, LogState> _logs;
};

} // namespace

LogAdapter::LogAdapter(QObject* parent)
    : QObject(parent)
{
}

LogAdapter::~LogAdapter() {}

LogAdapter* LogAdapter::create(QObject* parent, QTabWidget* tabWidget)
{
    return new LogAdapterImpl(parent, tabWidget);
}

LogPlainTextEdit::LogPlainTextEdit(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setViewportMargins(0, 2, 0, 2);
}

void LogPlainTextEdit::updateScrollBars()
{
    // The two sizes are equal, so no change of size is reported; the base handler is run just to
    // recompute the scroll bars.
    QResizeEvent event(QSize(0, 0), QSize(0, 0));
    QPlainTextEdit::resizeEvent(&event);
}

} // namespace Pelloro
} // namespace Vantrell
