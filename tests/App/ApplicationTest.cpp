// The Application object: what it makes of the settings the previous run left (checked
// with Python's configparser), and the exceptions it keeps from ending the program.
#include "App/Application.h"
#include "App/QMainLoop.h"
#include "Common/MainLoop.h"
#include "ProgramTestSupport.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <QEvent>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using PelloroTest::ProgramHome;

namespace {

// Runs the application object through a start, a normal quit, handlers that throw and closures
// scheduled after it is gone. Each test makes its own ProgramHome, whose settings carry two flags,
// running and quit requested, from one run to the next. The recording error handler stands in for
// Poco's global one and notes each exception as text, while a small QObject throws on demand from
// its event handler. Handler and main loop are process-wide, so the tests that set them also put
// them back.
class RecordingErrorHandler : public Poco::ErrorHandler
{
public:
    void exception(const Poco::Exception& exc) override { seen.push_back("poco: " + exc.message()); }
    void exception(const std::exception& exc) override { seen.push_back(std::string("std: ") + exc.what()); }
    void exception() override { seen.push_back("other"); }

    std::vector<std::string> seen;
};

class Thrower : public QObject
{
public:
    int what = 0;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        // Only a User event gets this far. The value picks one throw for each overload of the
        // recording handler: 0 a Poco exception, 1 a standard one, anything else an int.
        if (what == 0)
            throw Poco::IOException("disk gone");
        if (what == 1)
            throw std::runtime_error("bad state");
        throw 42;
    }
};

} // namespace

TEST(Application, LastRunEndedCleanlyFollowsTheFlagsThePreviousRunLeft)
{
    struct Case
    {
        const char* name;
        bool settingsExist;
        bool running;
        bool quitRequested;
        bool expected;
    };
    // Only a run marked running with no quit requested counts as unclean. Missing settings and a
    // run never marked running both count as clean.
    const Case cases[] = {
        {"no settings", false, false, false, true},
        {"quit through the event loop", true, true, true, true},
        {"died while running", true, true, false, false},
        {"never marked running", true, false, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProgramHome home;
        if (c.settingsExist)
            home.writeSettingsFlags(c.running, c.quitRequested);
        auto application = home.makeApplication();
        EXPECT_EQ(application->lastRunEndedCleanly(), c.expected);
        // Written at once: a run that dies from here on is seen as unclean by the next one.
        EXPECT_EQ(home.settingsFlags(), "True False");
    }
}

TEST(Application, LeavingTheEventLoopRecordsTheQuit)
{
    ProgramHome home;
    auto application = home.makeApplication();
    // The zero timer fires only once exec() is processing events; a quit() called before exec()
    // would have no effect.
    QTimer::singleShot(0, application.get(), &QCoreApplication::quit);
    EXPECT_EQ(application->exec(), 0);
    EXPECT_EQ(home.settingsFlags(), "True True");
    // Qt allows one application object at a time, so the first must be destroyed before the second
    // starts on the same home.
    application.reset();

    application = home.makeApplication();
    EXPECT_TRUE(application->lastRunEndedCleanly());
}

TEST(Application, ExceptionsFromEventHandlersGoToTheErrorHandler)
{
    ProgramHome home;
    auto application = home.makeApplication();
    RecordingErrorHandler handler;
    // The handler lives on this test's stack, so the previous one has to be put back before the
    // test returns.
    Poco::ErrorHandler* previous = Poco::ErrorHandler::set(&handler);

    Thrower thrower;
    for (int what = 0; what < 3; ++what)
    {
        thrower.what = what;
        QEvent event(QEvent::User);
        EXPECT_FALSE(QCoreApplication::sendEvent(&thrower, &event));
    }

    // A posted closure that throws leaves the others alone.
    Vantrell::Pelloro::MainLoop::set(new Vantrell::Pelloro::QMainLoop());
    bool after = false;
    // Posted ahead of the closure that sets the flag, so the flag turning true shows that the
    // queue went on past the exception.
    Vantrell::Pelloro::MainLoop::perform([] { throw Poco::TimeoutException("late"); }, 0);
    Vantrell::Pelloro::MainLoop::perform([&after] { after = true; }, 0);
    EXPECT_TRUE(QTest::qWaitFor([&after] { return after; }, 10000));
    Vantrell::Pelloro::MainLoop::set(nullptr);

    Poco::ErrorHandler::set(previous);
    const std::vector<std::string> expected = {"poco: disk gone", "std: bad state", "other", "poco: late"};
    EXPECT_EQ(handler.seen, expected);
}

TEST(Application, ClosuresScheduledOnceTheApplicationIsGoneAreDropped)
{
    ProgramHome home;
    auto application = home.makeApplication();
    Vantrell::Pelloro::MainLoop::set(new Vantrell::Pelloro::QMainLoop());
    application.reset();

    bool ran = false;
    const std::uint64_t id = Vantrell::Pelloro::MainLoop::perform([&ran] { ran = true; }, -1);
    // The caller still gets a real id, although the closure will not run.
    EXPECT_NE(id, Vantrell::Pelloro::MainLoop::NO_ID);
    QObject owner;
    Vantrell::Pelloro::scheduleOnUIThread([&ran] { ran = true; }, 0);
    Vantrell::Pelloro::runOnUIThread(&owner, [&ran] { ran = true; }, -1);
    // A count of zero shows that the dropped closures left no runner object behind.
    EXPECT_EQ(Vantrell::Pelloro::RunnerObject::liveCount(), 0);
    EXPECT_FALSE(ran);
    Vantrell::Pelloro::MainLoop::set(nullptr);
}
