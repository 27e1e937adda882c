// Help for tests of the XML-RPC client and the subtitle search: the fake peers of
// tests/fakes/xmlrpc_service.py run beside the test, and the main loop the client answers on.
#pragma once

#include "App/QMainLoop.h"
#include "App/XMLRPCManagerImpl.h"
#include "Common/MainLoop.h"
#include "support/ChildProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace PelloroTest {

// One fake peer on 127.0.0.1; stopped by its process id with the object.
class FakeXMLRPCService
{
public:
    explicit FakeXMLRPCService(const std::vector<std::string>& args)
        : _process(command(args))
    {
        std::string line;
        if (_process.readLine(line, 30000) && line.compare(0, 5, "PORT ") == 0)
            _port = std::atoi(line.c_str() + 5);
    }

    int port() const { return _port; }

    // The next line the peer printed that begins with prefix, without it; false after timeoutMs.
    bool nextLine(const std::string& prefix, std::string& rest, int timeoutMs = 15000)
    {
        // Events keep flowing meanwhile: the client's answers, and the calls they lead to,
        // come through the main loop.
        QDeadlineTimer deadline(timeoutMs);
        std::string line;
        while (!deadline.hasExpired())
        {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!_process.readLine(line, 10))
                continue;
            if (line.compare(0, prefix.size(), prefix) == 0)
            {
                rest = line.substr(prefix.size());
                return true;
            }
        }
        return false;
    }

private:
    static std::vector<std::string> command(const std::vector<std::string>& args)
    {
        const char* source = std::getenv("PELLORO_SOURCE_DIR");
        std::vector<std::string> argv{"/usr/bin/python3", std::string(source ? source : ".") + "/tests/fakes/xmlrpc_service.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    ChildProcess _process;
    int _port = -1;
};

inline Vantrell::Pelloro::XMLRPC::ManagerImpl& managerImpl()
{
    return static_cast<Vantrell::Pelloro::XMLRPC::ManagerImpl&>(Vantrell::Pelloro::XMLRPC::Manager::instance());
}

// Installs a QMainLoop for one test; on the way out waits until every call has completed, so
// no worker outlives the loop it answers on.
class InstalledMainLoop
{
public:
    InstalledMainLoop() { Vantrell::Pelloro::MainLoop::set(new Vantrell::Pelloro::QMainLoop()); }
    ~InstalledMainLoop()
    {
        if (!QTest::qWaitFor([]() { return managerImpl().liveCount() == 0; }, 60000))
            ADD_FAILURE() << managerImpl().liveCount() << " XML-RPC calls never completed";
        Vantrell::Pelloro::MainLoop::set(nullptr);
    }
};

} // namespace PelloroTest
