// Strevane: encodes H.264 out of process for the application. Reads protocol frames from
// standard input, encodes each stream with x264enc, writes the results to standard output.
// Always exits with 0; the end of standard input is its only stop signal.
#include "External/Common/Logging.h"
#include "External/Encoder/src/Server.h"
#include "External/Encoder/src/UnescapePath.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Path.h>

#include <gst/gst.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

using namespace Vantrell::Halvern::External;

namespace {

void logCritical(const std::string& text)
{
    Poco::Logger& bootstrap = Logging::getLogger("bootstrap");
    if (bootstrap.getChannel())
        bootstrap.critical(Poco::format("Caught Exception: %s", text));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fputs("Usage: Strevane <log file> <registry folder>\n"
                   "Encodes the H.264 streams sent as protocol frames on standard input and writes the results "
                   "to standard output.\n"
                   "Either path may be enclosed in one pair of double quotes.\n",
                   stderr);
        return 0;
    }
    // A closed standard output must show up as a failed write, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Ctrl-C in a terminal and a closed terminal reach the application's whole process group;
    // the application then ends in order and stops this program by closing its input.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);

    try
    {
        const std::string logPath = unescapePath(argv[1]);
        const std::string registryFolder = unescapePath(argv[2]);

        Poco::Path registry(registryFolder);
        registry.makeDirectory();
        registry.setFileName("GStreamerCache64.bin");
        ::setenv("GST_REGISTRY", registry.toString().c_str(), 1);

        try
        {
            const Poco::Path logFolder = Poco::Path(logPath).parent();
            if (!logFolder.toString().empty())
                Poco::File(logFolder).createDirectories();
            Logging::init(logPath);
            Poco::Logger::get("rpc").getChannel()->open();
        }
        catch (...)
        {
            std::fputs("Can't open log file. Please run this program under administrator privileges", stderr);
            return 0;
        }

        Server::logger().information("Initializing GStreamer");
        gst_init(&argc, &argv);
        Server::logger().information("Starting Server");
        startServer();
        Logging::getLogger("bootstrap").information("Server Stopped");
    }
    catch (const Poco::Exception& e)
    {
        logCritical(e.displayText());
    }
    catch (const std::exception& e)
    {
        logCritical(e.what());
    }
    return 0;
}
