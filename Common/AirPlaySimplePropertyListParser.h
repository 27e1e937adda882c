// Reads one XML property list of an AirPlay receiver into a small tree of shared items and
// hands its root dictionary to the subclass, the record that knows the keys. Keeps
// dictionaries, arrays and the text of scalar values; everything else is dropped. An object
// is used by one thread at a time.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Poco {
namespace XML {
class Node;
}
} // namespace Poco

namespace Vantrell {
namespace AirPlay {

class SimplePropertyListParser
{
    TAVR_DECLARE_LOGGING("airplay.xml")

public:
    class PropertyListBaseItem : public Foundation::RefCountedObject
    {
    public:
        explicit PropertyListBaseItem(const Foundation::String& name) : name(name) {}
        ~PropertyListBaseItem() override {}

        Foundation::String name; // the key the item was stored under; empty without one
    };

    class PropertyListBaseContainerItem : public PropertyListBaseItem
    {
    public:
        explicit PropertyListBaseContainerItem(const Foundation::String& name) : PropertyListBaseItem(name) {}
        virtual void addSubItem(const Foundation::String& key, const Foundation::AutoPtr<PropertyListBaseItem>& item) = 0;
    };

    class PropertyListDictionaryItem : public PropertyListBaseContainerItem
    {
    public:
        explicit PropertyListDictionaryItem(const Foundation::String& name) : PropertyListBaseContainerItem(name) {}
        // A later item under the same key replaces the earlier one.
        void addSubItem(const Foundation::String& key, const Foundation::AutoPtr<PropertyListBaseItem>& item) override
        {
            items[key] = item;
        }

        // Ordered by the keys' bytes.
        Foundation::Map<Foundation::String, Foundation::AutoPtr<PropertyListBaseItem>> items;
    };

    class PropertyListArrayItem : public PropertyListBaseContainerItem
    {
    public:
        explicit PropertyListArrayItem(const Foundation::String& name) : PropertyListBaseContainerItem(name) {}
        // The key is ignored.
        void addSubItem(const Foundation::String&, const Foundation::AutoPtr<PropertyListBaseItem>& item) override
        {
            items->push_back(item);
        }

        Foundation::Vector<Foundation::AutoPtr<PropertyListBaseItem>> items;
    };

    class PropertyListValueItem : public PropertyListBaseItem
    {
    public:
        PropertyListValueItem(const Foundation::String& name, const Foundation::String& value)
            : PropertyListBaseItem(name), value(value)
        {
        }

        // The text of a string, integer or real element, or "true" / "false".
        Foundation::String value;
    };

    SimplePropertyListParser() = default;
    SimplePropertyListParser(const SimplePropertyListParser&) = default;
    SimplePropertyListParser& operator=(const SimplePropertyListParser&) = default;

    // Backslash escapes of the text are decoded first. The subclass's result, or false when
    // a key had no text or no value. Malformed XML raises the XML parser's exception.
    virtual bool parse(const Foundation::String& text);

    // The record's reading of the root dictionary.
    virtual bool parse(const Foundation::AutoPtr<PropertyListBaseContainerItem>& root) = 0;

    virtual ~SimplePropertyListParser() {}

protected:
    // Walks the children of node into container; false at the first malformed key.
    bool parsePropertyList(Foundation::AutoPtr<PropertyListBaseContainerItem> container,
                           Poco::XML::Node* node);

    // Whether the first dictionary after the latest plist element has been taken as the
    // root; kept across documents, cleared only by a plist element.
    bool rootDictionarySeen = false;

private:
    bool parseKey(Foundation::AutoPtr<PropertyListBaseContainerItem> container, Poco::XML::Node*& node);
};

} // namespace AirPlay
} // namespace Vantrell
