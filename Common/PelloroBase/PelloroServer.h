// The application's HTTP server: receivers fetch playlists, segments and streams from it. One
// process-wide instance, created on first use by instance() and held through AutoPtr; the
// engine host starts and stops it, requests are served on its own pool "PelloroServer".
#pragma once

#include "Server/Core/BaseServer.h"
#include "Server/Foundation/AutoPtr.h"

#include <Poco/ThreadPool.h>

namespace Vantrell {
namespace Pelloro {

class PelloroServer : public Halvern::Network::BaseServer
{
public:
    static constexpr int INITIAL_PORT = 46634;

    // tryPorts goes to the base together with address reuse; instance() passes 20.
    explicit PelloroServer(int tryPorts);
    // Stops the server before the pool it serves on goes.
    ~PelloroServer() override;

    // A new reference to the process-wide server, created on first use; NotFoundException
    // "Singleton has already been released!" after releaseInstance().
    static Foundation::AutoPtr<PelloroServer> instance();
    // Drops the process-wide reference; the server lives on while others hold it.
    static void releaseInstance();

    void onServerStarted() override;
    // Every live transcoding session ends with the server.
    void onServerStopped() override;
    Poco::ThreadPool& threadPool() override;
    int initialPort() override;

private:
    Poco::ThreadPool _threadPool;
};

} // namespace Pelloro
} // namespace Vantrell
