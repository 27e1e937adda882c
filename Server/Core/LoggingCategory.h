// A named logging category ("core.logArchive"): a node of the category tree that hands each
// message to the sinks of its manager. Made and owned by a CategoryManager; never changes once
// made, so it is read from any thread without a lock.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

class CategoryManager;
class Message;

class Category
{
public:
    Category(const Category&) = delete;
    Category& operator=(const Category&) = delete;

    // The name as first asked for, letter case kept; this is the form log lines show.
    const Foundation::String& name() const { return _name; }
    // The ASCII lower-case name: the key for look-ups and thresholds.
    const Foundation::String& lowerName() const { return _lowerName; }
    // The category of the name up to its last '.'; null for a top-level name.
    Category* parent() const { return _parent; }
    CategoryManager* manager() const { return _manager; }

    // Passes the message to every sink of the manager, newest sink first.
    void log(const Message& message) const;

private:
    friend class CategoryManager;

    Category(const Foundation::String& name, const Foundation::String& lowerName, Category* parent,
             CategoryManager* manager);
    ~Category() {}

    const Foundation::String _name;
    const Foundation::String _lowerName;
    Category* const _parent;
    CategoryManager* const _manager;
};

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
