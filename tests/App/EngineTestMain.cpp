// The main of GUI test programs that need the engine host in the process, as the program has
// it: a home of their own, the built resources, one QApplication with the program's style and the
// Qt main loop, and the engine started before the first test and stopped after the last.
#include "App/QMainLoop.h"
#include "App/Style.h"
#include "Common/MainLoop.h"
#include "Common/PelloroBase/PelloroBase.h"
#include "ProgramTestSupport.h"

#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/Future.h"
#include "support/EngineResources.h"
#include "support/TreePaths.h"

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    using namespace Vantrell::Pelloro;

    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does, to register them) needs no engine.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // The engine runs GLib's default context on its own thread: Qt keeps off it.
    qputenv("QT_NO_GLIB", "1");
    // GStreamer's registry stays where the other tests keep it: a fresh home would scan every
    // plug-in again.
    if (qEnvironmentVariableIsEmpty("GST_REGISTRY"))
    {
        const QByteArray cache = qEnvironmentVariableIsEmpty("XDG_CACHE_HOME") ? qgetenv("HOME") + "/.cache"
                                                                                : qgetenv("XDG_CACHE_HOME");
        qputenv("GST_REGISTRY", cache + "/gstreamer-1.0/registry.x86_64.bin");
    }
    PelloroTest::ProgramHome home;
    const std::string resources = PelloroTest::treePath("PELLORO_RESOURCES_DIR");
    PelloroTest::useEngineResources(resources);
    QDir::addSearchPath("images", QString::fromStdString(resources + "/images"));

    QApplication application(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setStyle(Style::defaultStyle());
    MainLoop::set(new QMainLoop());
    std::unique_ptr<PelloroBase> base(new PelloroBase(argc, argv));
    PelloroBase* engine = base.get();
    Vantrell::Foundation::Future<int> started =
        Vantrell::Foundation::AsyncExecutor::defaultExecutor().run([engine]() { return engine->start(); });
    // The first start in a fresh home scans every GStreamer plug-in, minutes on a busy machine.
    // Returning while the engine thread still starts would end the process under it (loading
    // plug-ins while the libraries are finalised), so the wait ends only when the engine runs
    // or its start has returned; ctest's time limit bounds it.
    for (int seconds = 1; !base->waitForStart(1000); ++seconds)
    {
        if (started.available())
        {
            std::fprintf(stderr, "The engine did not start.\n");
            return 1;
        }
        if (seconds % 60 == 0)
            std::fprintf(stderr, "The engine is still starting after %d s.\n", seconds);
    }

    const int result = RUN_ALL_TESTS();

    base->stop();
    started.wait(60000);
    base.reset();
    return result;
}
