#include "Server/Core/TCPServer.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Timespan.h>

#include <exception>

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

const Poco::Timespan POLL_PERIOD(250000);
const int LISTEN_BACKLOG = 64;

Poco::Net::ServerSocket listeningSocket(Poco::UInt16 portNumber)
{
    Poco::Net::ServerSocket socket;
    socket.bind(portNumber);
    socket.listen(LISTEN_BACKLOG);
    return socket;
}

} // namespace

TCPServer::TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr pFactory,
                     const Foundation::Callback<void>& errorCallback, Poco::UInt16 portNumber,
                     Poco::Net::TCPServerParams::Ptr pParams)
    : _socket(listeningSocket(portNumber))
    , _errorCallback(errorCallback)
    , _pDispatcher(nullptr)
    , _acceptThread(threadName(_socket))
    , _stopped(true)
{
    init(pFactory, Poco::ThreadPool::defaultPool(), pParams);
}

TCPServer::TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr pFactory,
                     const Foundation::Callback<void>& errorCallback, const Poco::Net::ServerSocket& socket,
                     Poco::Net::TCPServerParams::Ptr pParams)
    : _socket(socket)
    , _errorCallback(errorCallback)
    , _pDispatcher(nullptr)
    , _acceptThread(threadName(_socket))
    , _stopped(true)
{
    init(pFactory, Poco::ThreadPool::defaultPool(), pParams);
}

TCPServer::TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr pFactory,
                     const Foundation::Callback<void>& errorCallback, Poco::ThreadPool& threadPool,
                     const Poco::Net::ServerSocket& socket, Poco::Net::TCPServerParams::Ptr pParams)
    : _socket(socket)
    , _errorCallback(errorCallback)
    , _pDispatcher(nullptr)
    , _acceptThread(threadName(_socket))
    , _stopped(true)
{
    init(pFactory, threadPool, pParams);
}

void TCPServer::init(Poco::Net::TCPServerConnectionFactory::Ptr pFactory, Poco::ThreadPool& threadPool,
                     Poco::Net::TCPServerParams::Ptr pParams)
{
    _pDispatcher = new Poco::Net::TCPServerDispatcher(pFactory, threadPool, pParams);
}

TCPServer::~TCPServer()
{
    try
    {
        stop();
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Stopping the TCP server failed: %s", exc.displayText().c_str());
    }
    catch (...)
    {
        TAVR_ERROR("Stopping the TCP server failed");
    }
    _pDispatcher->release();
}

void TCPServer::start()
{
    if (!_stopped)
        Poco::Bugcheck::assertion("_stopped", "Server/Core/TCPServer", __LINE__);
    _stopped = false;
    _acceptThread.start(*this);
}

void TCPServer::stop()
{
    if (_stopped)
        return;
    _stopped = true;
    _acceptThread.join();
    _pDispatcher->stop();
}

void TCPServer::run()
{
    while (!_stopped)
    {
        bool readable = false;
        try
        {
            readable = _socket.poll(POLL_PERIOD, Poco::Net::Socket::SELECT_READ);
        }
        catch (const Poco::Exception& exc)
        {
            TAVR_ERROR("Exception caught in TCPServer while polling the socket: %s", exc.displayText().c_str());
            break;
        }
        catch (const std::exception& exc)
        {
            TAVR_ERROR("std::exception caught in TCPServer while polling the socket: %s", exc.what());
            break;
        }
        catch (...)
        {
            TAVR_ERROR("unknown exception caught in TCPServer while polling the socket!");
            break;
        }
        if (!readable)
            continue;

        try
        {
            Poco::Net::StreamSocket connection = _socket.acceptConnection();
            connection.setNoDelay(true);
            _pDispatcher->enqueue(connection);
        }
        catch (const Poco::Exception& exc)
        {
            TAVR_ERROR("Exception caught in TCPServer: %s", exc.displayText().c_str());
            break;
        }
        catch (const std::exception& exc)
        {
            TAVR_ERROR("std::exception caught in TCPServer: %s", exc.what());
            break;
        }
        catch (...)
        {
            TAVR_ERROR("unknown exception caught in TCPServer");
            break;
        }
    }
    reportError();
}

void TCPServer::reportError()
{
    // A loop ended by stop() has nothing to report.
    if (_stopped || _errorCallback.isEmpty())
        return;
    TAVR_WARNING("Reporting server error");
    _errorCallback();
}

const Poco::Net::TCPServerParams& TCPServer::params() const
{
    return _pDispatcher->params();
}

int TCPServer::currentThreads() const
{
    return _pDispatcher->currentThreads();
}

int TCPServer::totalConnections() const
{
    return _pDispatcher->totalConnections();
}

int TCPServer::currentConnections() const
{
    return _pDispatcher->currentConnections();
}

int TCPServer::maxConcurrentConnections() const
{
    return _pDispatcher->maxConcurrentConnections();
}

int TCPServer::queuedConnections() const
{
    return _pDispatcher->queuedConnections();
}

int TCPServer::refusedConnections() const
{
    return _pDispatcher->refusedConnections();
}

std::string TCPServer::threadName(const Poco::Net::ServerSocket& socket)
{
    return "TCPServer: " + socket.address().toString();
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
