// One preference file held in memory as a tree of dictionaries, arrays and values, written
// back when its owner calls save(). Owned by whoever creates it; not synchronised: each
// owner serialises the use of its instance with its own lock.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

class Preferences
{
    TAVR_DECLARE_LOGGING("core.preferences")

public:
    // The base of the tree's items; the kind is found with AutoPtr::cast.
    class Item : public Foundation::RefCountedObject
    {
    protected:
        ~Item() override {}
    };

    class ArrayItem;

    // Named children ordered by key, byte-wise; a child may be an empty pointer (null in the
    // file).
    class DictionaryItem : public Item
    {
    public:
        typedef Foundation::Map<Foundation::String, Foundation::AutoPtr<Item>> ItemMap;

        // The child under key; empty when the key is absent.
        Foundation::AutoPtr<Item> get(const Foundation::String& key) const;

        // The child under key when the key is present (even an empty child), else fallback.
        Foundation::AutoPtr<Item> get(const Foundation::String& key, const Foundation::AutoPtr<Item>& fallback) const;

        // A copy of the value under key when that child is a value item, else fallback.
        Model::Value getValue(const Foundation::String& key, const Model::Value& fallback) const;

        // Puts a new value item under key, replacing whatever child was there.
        void setValue(const Foundation::String& key, const Model::Value& value);

        // Nothing happens when key is absent.
        void remove(const Foundation::String& key);

        Foundation::Set<Foundation::String> keySet() const;

        // Follows a path of keys joined by "."; empty when a key is missing, a child on the way
        // is not a dictionary, or the path is empty.
        Foundation::AutoPtr<Item> itemForPath(const Foundation::String& path) const;

        // The same walk, creating missing dictionaries on the way and putting insert under
        // the last key when that is absent, unless insert is empty. An existing child is
        // returned unchanged, whatever its kind. Raises Poco::IllegalStateException for an
        // empty path, and, when inserting, for a child on the way that is not a dictionary.
        Foundation::AutoPtr<Item> itemForPath(const Foundation::String& path, const Foundation::AutoPtr<Item>& insert);

        // The dictionary (array) at path, created when create is set and the path is free;
        // empty when absent or of another kind. Raises as itemForPath does.
        Foundation::AutoPtr<DictionaryItem> dictionaryForPath(const Foundation::String& path, bool create);
        Foundation::AutoPtr<ArrayItem> arrayForPath(const Foundation::String& path, bool create);

        // The children, for iteration and for putting items of any kind.
        ItemMap& items() { return _items; }
        const ItemMap& items() const { return _items; }

    protected:
        ~DictionaryItem() override {}

    private:
        ItemMap _items;
    };

    // Ordered children of any kind, empty pointers included.
    class ArrayItem : public Item
    {
    public:
        typedef Foundation::Vector<Foundation::AutoPtr<Item>> ItemVector;

        // Appends a new value item holding a copy of value.
        void appendValue(const Model::Value& value);

        size_t size() const { return _items.size(); }
        Foundation::AutoPtr<Item> at(size_t index) const { return _items.get().at(index); }

        ItemVector& items() { return _items; }
        const ItemVector& items() const { return _items; }

    protected:
        ~ArrayItem() override {}

    private:
        ItemVector _items;
    };

    class ValueItem : public Item
    {
    public:
        explicit ValueItem(const Model::Value& value) : _value(value) {}

        const Model::Value& value() const { return _value; }
        Model::Value& value() { return _value; }

    protected:
        ~ValueItem() override {}

    private:
        Model::Value _value;
    };

    // Reads the file at once (see reload()).
    explicit Preferences(const Foundation::String& path);

    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // Replaces the tree by the file's content. False when the file is missing, unreadable or
    // empty; true otherwise, also when the content was damaged and the tree is empty for it.
    bool reload();

    // Writes the whole tree through a temporary file beside the target that replaces it only
    // once completely on disk, so a crash leaves the old or the new file, never a torn one.
    // False, with the file on disk unchanged, when it cannot be written.
    bool save();

    // The top of the tree; changes reach the file with the next save().
    Foundation::AutoPtr<DictionaryItem> rootDictionary() const { return _root; }

    const Foundation::String& path() const { return _path; }

private:
    bool writeFile(const Foundation::String& text);

    Foundation::AutoPtr<DictionaryItem> _root;
    Foundation::String _path;
};

// The JSON of an item: objects for dictionaries, arrays, the value's JSON form for values
// (bytes inline), null for an empty pointer.
Json::Value serializeItem(const Foundation::AutoPtr<Preferences::Item>& item);

// The item of a JSON value: a tagged object ("__type__") or a plain value becomes a value
// item, other objects dictionaries, arrays arrays, null an empty pointer. Raises what the
// value reader raises for damaged values.
Foundation::AutoPtr<Preferences::Item> deserialize(const Json::Value& json);

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
