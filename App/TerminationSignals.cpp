#include "App/TerminationSignals.h"

#include <Poco/Exception.h>

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Vantrell {
namespace Pelloro {

namespace {

const int HANDLED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read on the main loop. The handler may run on any thread.
int pipeEnds[2] = {-1, -1};
volatile sig_atomic_t ending = 0;

void noteSignal(int signal)
{
    if (ending)
    {
        // Asked again while ending: the signal's own action, at once. It is blocked while its
        // handler runs and lands as soon as the handler returns.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    ending = 1;
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t written = ::write(pipeEnds[1], &byte, 1);
    (void)written;
    errno = savedErrno;
}

void setHandler(int signal, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    // One handler at a time: a second signal waits until the first has been noted.
    sigemptyset(&action.sa_mask);
    for (int each : HANDLED_SIGNALS)
        sigaddset(&action.sa_mask, each);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    if (pipeEnds[0] >= 0)
        throw Poco::IllegalStateException("The termination signals are handled already");
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Poco::SystemException("No pipe for the termination signals", std::strerror(errno));
    ending = 0;
    _notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    _notifier->setEnabled(false);
    connect(_notifier, &QSocketNotifier::activated, this, [this]() { readSignals(); });
    for (int signal : HANDLED_SIGNALS)
        setHandler(signal, noteSignal);
}

TerminationSignals::~TerminationSignals()
{
    for (int signal : HANDLED_SIGNALS)
        setHandler(signal, SIG_DFL);
    delete _notifier;
    _notifier = nullptr;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void TerminationSignals::setEndAction(const EndAction& action)
{
    _action = action;
    _notifier->setEnabled(true);
}

void TerminationSignals::readSignals()
{
    unsigned char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1)
    {
        if (_noted == 0)
            _noted = byte;
    }
    if (_noted == 0 || _acted || !_action)
        return;
    _acted = true;
    _action(_noted);
}

} // namespace Pelloro
} // namespace Vantrell
