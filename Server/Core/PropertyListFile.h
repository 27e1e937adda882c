// A property-list file of the system's own (binary or XML), read whole into memory through
// libplist, with the one look-up the engine needs of it. Used for the shared preference file
// of Apple's media applications, never for documents from the network. A value owned by its
// user, on one thread.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Apple {

class PropertyListFile
{
public:
    // A file that is missing, unreadable or no property list gives an object that is not valid.
    explicit PropertyListFile(const Foundation::String& path);
    ~PropertyListFile();

    bool isValid() const;

    // The strings of the array under key in the root dictionary, in order. Empty when the
    // root is not a dictionary or the value is not an array; an entry that is not a string
    // is "" at its place, so positions still match.
    Foundation::Pick<Foundation::List<Foundation::String>> stringArrayForKey(const Foundation::String& key) const;

private:
    PropertyListFile(const PropertyListFile&) = delete;
    PropertyListFile& operator=(const PropertyListFile&) = delete;

    void* _root; // the libplist node tree, or null
};

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
