/*
 * Builds the chain from the "rpc" logger through the line formatter to a rotating file, and hands
 * out loggers below that name.
 */
#include "External/Common/Logging.h"

#include "External/Common/Formatter.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>

namespace Vantrell {
namespace Halvern {
namespace External {

void Logging::init(const std::string& path)
{
    Poco::AutoPtr<Poco::FileChannel> file = new Poco::FileChannel;
    file->setProperty(Poco::FileChannel::PROP_PATH, path);
    file->setProperty(Poco::FileChannel::PROP_ROTATION, "10 M");
    file->setProperty(Poco::FileChannel::PROP_ARCHIVE, "number");
    file->setProperty(Poco::FileChannel::PROP_COMPRESS, "true");
    file->setProperty(Poco::FileChannel::PROP_PURGECOUNT, "3");

    // The formatting channel and the logger hold their own references, so the channels outlive
    // these local pointers.
    Poco::AutoPtr<Poco::FormattingChannel> channel = new Poco::FormattingChannel(new Formatter, file);
    // The static form also reaches "rpc." loggers made before this call.
    Poco::Logger::get("rpc");
    // Only existing loggers are reached by name, hence the get above; later ones inherit the
    // channel from "rpc".
    Poco::Logger::setChannel("rpc", channel);
}

Poco::Logger& Logging::getLogger(const std::string& name)
{
    return Poco::Logger::get("rpc." + name);
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
