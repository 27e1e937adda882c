// The registry of logging categories and of the sinks every message goes to. One instance
// lives for the whole process (instance()); tests may make their own. Categories and sinks
// are never removed. Look-ups may come from any thread; sinks are registered during start-up,
// before the threads that log are started, because dispatch walks the sink list unlocked.
#pragma once

#include "Server/Core/LoggingCategory.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class Message;
class Sink;

class CategoryManager
{
public:
    CategoryManager();
    // Releases every sink and deletes every category. Never runs for instance().
    ~CategoryManager();

    CategoryManager(const CategoryManager&) = delete;
    CategoryManager& operator=(const CategoryManager&) = delete;

    // The process-wide manager; created before main and never destroyed, so statements in
    // static constructors and destructors can still log.
    static CategoryManager& instance();

    // The category of name (case-insensitive), made together with every missing ancestor.
    // Never null.
    Category* getCategory(const Foundation::String& name);

    // Takes a reference on sink and puts it first in line. There is no removal.
    void registerSink(Sink* sink);

    // Passes the message to every sink, newest first, with category.
    void log(const Category& category, const Message& message) const;

    // The lower-case names of all categories made so far, in byte order.
    Foundation::Vector<Foundation::String> categoryNames() const;

private:
    Category* findOrMake(const Foundation::String& name);

    mutable Foundation::SpinLock _lock; // guards _sinks and _categories
    Foundation::List<Sink*> _sinks; // newest first; one reference held on each
    Foundation::Map<Foundation::String, Category*> _categories; // by lower-case name
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
