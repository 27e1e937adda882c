// The controller of the main window's log pane: one tab per in-memory log of the engine, each a
// read-only view of the log's messages as they arrive, and the pane's buttons to clear the
// views, reveal the log folder and make a log archive. Made by create() for the main window,
// which owns it; user-interface thread only, but the logs may tell it of new messages from any
// thread.
#pragma once

#include <QObject>
#include <QPlainTextEdit>

class QTabWidget;

namespace Vantrell {
namespace Pelloro {

class LogAdapter : public QObject
{
    Q_OBJECT

public:
    virtual ~LogAdapter();

    // Replaces the tabs of tabWidget by one view per memory log; parent owns the adapter. Every
    // memory log must outlive it.
    static LogAdapter* create(QObject* parent, QTabWidget* tabWidget);

public slots:
    // Empties every view; cleared messages never come back.
    virtual void clear() = 0;
    // Shows the Logs folder in the file manager.
    virtual void reveal() = 0;
    // Writes a zip archive of the logs to the Desktop and shows it in the file manager.
    virtual void createArchive() = 0;

protected:
    explicit LogAdapter(QObject* parent);
};

// The text view of one log tab.
class LogPlainTextEdit : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit LogPlainTextEdit(QWidget* parent);

    // Recomputes the scroll bars: lines that arrived while the view was hidden left them stale.
    void updateScrollBars();
};

} // namespace Pelloro
} // namespace Vantrell
