/*
 * Checks that Network::ErrorHandler turns exceptions into single error messages in the log. One
 * table of throwing functions and expected texts feeds both tests. The first calls the handler's
 * overloads directly; the second installs it as Poco's process-wide handler and lets the
 * exceptions escape from a thread.
 */
#include "Server/Core/ErrorHandler.h"
#include "support/LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Vantrell::Halvern;
using PelloroTest::CapturedMessage;
using PelloroTest::LogCapture;

namespace {

// Makes the handler the process-wide one for one test and puts the previous one back.
class InstalledHandler
{
public:
    // _handler is declared before _previous, so it is fully constructed when set() receives its
    // address and returns the handler it replaces.
    InstalledHandler() : _previous(Poco::ErrorHandler::set(&_handler)) {}
    // Runs before _handler is destroyed, so Poco is never left with a pointer to a dead object.
    ~InstalledHandler() { Poco::ErrorHandler::set(_previous); }

private:
    Network::ErrorHandler _handler;
    Poco::ErrorHandler* _previous;
};

class ThrowingRunnable : public Poco::Runnable
{
public:
    explicit ThrowingRunnable(std::function<void()> body) : _body(body) {}
    void run() override { _body(); }

private:
    std::function<void()> _body;
};

struct Case
{
    // The label for SCOPED_TRACE, which names the failing case in the test output.
    const char* what;
    std::function<void()> thrower;
    const char* logged;
};

const std::vector<Case>& cases()
{
    // Poco's text joins the exception's name and its message, hence "Not found: cert.pem", while a
    // standard exception gives only what(). The int has no text to show.
    static const std::vector<Case> all = {
        {"Poco exception", [] { throw Poco::NotFoundException("cert.pem"); }, "Exception caught: Not found: cert.pem"},
        {"standard exception", [] { throw std::runtime_error("disk full"); }, "Exception caught: disk full"},
        {"any other value", [] { throw 42; }, "Unknown exception caught"},
    };
    return all;
}

} // namespace

TEST(ErrorHandler, LogsWhatItIsHandedAsOneError)
{
    for (const Case& c : cases())
    {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        Network::ErrorHandler handler;
        try
        {
            c.thrower();
        }
        catch (const Poco::Exception& exc)
        {
            // Poco::Exception derives from std::exception, so it must be caught first or its own
            // overload would not be reached.
            handler.exception(exc);
        }
        catch (const std::exception& exc)
        {
            handler.exception(exc);
        }
        catch (...)
        {
            handler.exception();
        }

        const std::vector<CapturedMessage> messages = capture.messages("core.errorhandler");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].message.text(), c.logged);
        EXPECT_EQ(messages[0].message.priority(), Logging::Message::PRIORITY_ERROR);
        // The message carries the address of the handler that logged it.
        EXPECT_EQ(messages[0].message.object(), &handler);
    }
}

TEST(ErrorHandler, LogsExceptionsThatEscapeAThread)
{
    InstalledHandler installed;
    for (const Case& c : cases())
    {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        ThrowingRunnable runnable(c.thrower);
        Poco::Thread thread;
        thread.start(runnable);
        // The message is logged on the thread, so it is complete only after the join. The runnable
        // also has to outlive the thread.
        thread.join();

        EXPECT_EQ(capture.texts("core.errorhandler"), std::vector<std::string>{c.logged});
    }
}
