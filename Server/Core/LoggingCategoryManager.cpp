#include "Server/Core/LoggingCategoryManager.h"

#include "Server/Core/LoggingMessage.h"
#include "Server/Core/LoggingSink.h"

#include <Poco/Bugcheck.h>

namespace Vantrell {
namespace Halvern {
namespace Logging {

using Foundation::SpinLock;
using Foundation::String;

CategoryManager::CategoryManager() {}

CategoryManager::~CategoryManager()
{
    for (Sink* sink : _sinks)
        sink->release();
    for (auto& entry : _categories)
        delete entry.second;
}

CategoryManager& CategoryManager::instance()
{
    // Deliberately leaked: log statements may run while other static objects are destroyed.
    static CategoryManager* manager = new CategoryManager();
    return *manager;
}

namespace {

// Makes the process-wide manager before main runs, while the program is still single-threaded.
struct MakeManagerEarly
{
    MakeManagerEarly() { CategoryManager::instance(); }
} makeManagerEarly;

} // namespace

Category* CategoryManager::getCategory(const String& name)
{
    SpinLock::ScopedLock guard(_lock);
    return findOrMake(name);
}

Category* CategoryManager::findOrMake(const String& name)
{
    const String lowerName = name.toLowerCaseASCII();
    Category* existing = _categories.get(lowerName, nullptr);
    if (existing)
        return existing;

    // "a.b" has the parent "a"; a name whose only dots lead or trail it ("x.", ".x") has none.
    Category* parent = nullptr;
    const String::size_type dot = name.rfind('.');
    if (dot != String::npos && dot != 0 && dot != name.size() - 1)
        parent = findOrMake(name.substr(0, dot));

    Category* category = new Category(name, lowerName, parent, this);
    _categories[lowerName] = category;
    return category;
}

void CategoryManager::registerSink(Sink* sink)
{
    poco_check_ptr(sink);
    SpinLock::ScopedLock guard(_lock);
    if (sink->retain())
        _sinks.get().push_front(sink);
}

void CategoryManager::log(const Category& category, const Message& message) const
{
    for (Sink* sink : _sinks)
        sink->logMessage(category, message);
}

Foundation::Vector<String> CategoryManager::categoryNames() const
{
    Foundation::Vector<String> names;
    SpinLock::ScopedLock guard(_lock);
    names.get().reserve(_categories.size());
    for (const auto& entry : _categories)
        names.pushBack(entry.first);
    return names;
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
