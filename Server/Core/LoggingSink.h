// Where log messages go: every registered sink receives every message of every category and
// decides itself what to keep. Shared, reference counted; held by the CategoryManager for the
// life of the process. Called on every thread that logs.
#pragma once

#include "Server/Foundation/RefCountedObject.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class Category;
class Message;

class Sink : public virtual Foundation::RefCountedObject
{
public:
    // The message's argument list lives only as long as this call: a sink that keeps the
    // message must copy it (the copy carries the formatted text). A sink that drops a message
    // should not ask for its text, so the message is never formatted.
    virtual void logMessage(const Category& category, const Message& message) = 0;

protected:
    virtual ~Sink() {}
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
