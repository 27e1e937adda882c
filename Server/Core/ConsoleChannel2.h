// The Poco channel of console profiles: each message's text and a line feed, written to the
// process's standard error in one formatted call, so concurrent messages never interleave.
// Shared, reference counted (Poco's channel counting); used from every thread that logs.
#pragma once

#include <Poco/Channel.h>

namespace Vantrell {
namespace Halvern {
namespace Logging {

class ConsoleChannel2 : public Poco::Channel
{
public:
    ConsoleChannel2();

    void log(const Poco::Message& message) override;

protected:
    ~ConsoleChannel2() override;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
