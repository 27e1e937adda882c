// Turns SIGTERM, SIGINT and SIGHUP (a session's logout, `kill`, a service manager, Ctrl-C, a
// closed terminal) into an orderly end on the Qt main loop. The handler only notes the signal on
// a pipe; the loop hands it to the end action once. A second signal while the program ends ends
// it at once, by that signal's default action. One per process, made and used on the main thread
// while the application object lives.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace Vantrell {
namespace Pelloro {

class TerminationSignals : public QObject
{
public:
    typedef std::function<void(int signal)> EndAction;

    // Handles the signals from now on; what arrives is acted on once an end action is set.
    explicit TerminationSignals(QObject* parent = nullptr);
    // The signals' default actions again.
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Called on the main loop with the first signal, also one that came before it was set.
    void setEndAction(const EndAction& action);

private:
    void readSignals();

    QSocketNotifier* _notifier = nullptr;
    EndAction _action;
    int _noted = 0; // the signal read from the pipe, not yet handed on
    bool _acted = false;
};

} // namespace Pelloro
} // namespace Vantrell
