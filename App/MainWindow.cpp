#include "App/MainWindow.h"

#include "Common/PelloroBase/PelloroServer.h"

#include <Poco/Exception.h>

#include <QLabel>
#include <QTimer>

namespace Vantrell {
namespace Pelloro {

namespace {

const char* const WINDOW_TITLE = "Pelloro";
const int SERVER_POLL_MS = 100;
const int WINDOW_WIDTH = 640;
const int WINDOW_HEIGHT = 360;

} // namespace

MainWindow::MainWindow(bool engineStarted, QWidget* parent)
    : QMainWindow(parent)
    , _status(new QLabel(this))
    , _serverPoll(new QTimer(this))
{
    setWindowTitle(QString::fromLatin1(WINDOW_TITLE));
    _status->setAlignment(Qt::AlignCenter);
    _status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setCentralWidget(_status);
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);

    if (!engineStarted)
    {
        _status->setText(tr("Engine did not start in time"));
        return;
    }
    // The server binds on its own thread after the engine has started.
    _status->setText(tr("Engine started, server starting"));
    connect(_serverPoll, &QTimer::timeout, this, [this]() {
        if (showServerAddress())
            _serverPoll->stop();
    });
    if (!showServerAddress())
        _serverPoll->start(SERVER_POLL_MS);
}

MainWindow::~MainWindow() {}

QString MainWindow::statusText() const
{
    return _status->text();
}

bool MainWindow::showServerAddress()
{
    try
    {
        Foundation::AutoPtr<PelloroServer> server = PelloroServer::instance();
        if (server->getPort() <= 0)
            return false;
        _status->setText(tr("Engine started, serving on http://%1")
                             .arg(QString::fromStdString(server->boundAddress().toString())));
        return true;
    }
    catch (const Poco::Exception&)
    {
        // Released: the engine has stopped.
        return true;
    }
}

} // namespace Pelloro
} // namespace Vantrell
