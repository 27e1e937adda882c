/*
 * Keeps settings as a tree of dictionary, array and value items and moves it to and from a JSON
 * file that lacks the outer braces. reload() adds the braces, parses the text and builds the tree
 * with deserialize(); save() goes back through serializeItem(), strips the braces and passes the
 * text to writeFile(), which swaps the file in by a rename. Dotted paths walk nested dictionaries,
 * one key for each segment.
 */
#include "Server/Core/Preferences.h"

#include "Server/Core/JsonDeserializer.h"
#include "Server/Core/JsonSerializer.h"
#include "Server/Core/JsonWriter.h"
#include "Server/Foundation/FileUtil.h"

#include <Poco/Exception.h>

#include <json/reader.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::AutoPtr;
using Foundation::String;
using Foundation::Vector;

typedef Preferences::Item Item;
typedef Preferences::DictionaryItem DictionaryItem;
typedef Preferences::ArrayItem ArrayItem;
typedef Preferences::ValueItem ValueItem;

// --- DictionaryItem

AutoPtr<Item> DictionaryItem::get(const String& key) const
{
    return _items.get(key, AutoPtr<Item>());
}

AutoPtr<Item> DictionaryItem::get(const String& key, const AutoPtr<Item>& fallback) const
{
    return _items.get(key, fallback);
}

Model::Value DictionaryItem::getValue(const String& key, const Model::Value& fallback) const
{
    // The cast gives null for a missing key and also for a dictionary or array under it, so the
    // fallback covers both.
    AutoPtr<ValueItem> item = get(key).cast<ValueItem>();
    return item ? item->value() : fallback;
}

void DictionaryItem::setValue(const String& key, const Model::Value& value)
{
    // Replaces whatever stood under key, even a whole sub-dictionary.
    _items[key] = AutoPtr<Item>(new ValueItem(value));
}

void DictionaryItem::remove(const String& key)
{
    _items->erase(key);
}

Foundation::Set<String> DictionaryItem::keySet() const
{
    Foundation::Set<String> keys;
    for (const auto& entry : _items)
        keys.insert(entry.first);
    return keys;
}

AutoPtr<Item> DictionaryItem::itemForPath(const String& path) const
{
    Vector<String> keys = path.split('.');
    if (keys.empty())
        return AutoPtr<Item>();
    const DictionaryItem* current = this;
    // Stops one short of the end: for "a.b.c" it steps into a and b, and c is then looked up in b.
    // Only the steps on the way must be dictionaries; the last item may be of any type.
    for (size_t i = 0; i + 1 < keys.size(); ++i)
    {
        current = dynamic_cast<const DictionaryItem*>(current->get(keys[i]).get());
        if (!current)
            return AutoPtr<Item>();
    }
    return current->get(keys[keys.size() - 1]);
}

AutoPtr<Item> DictionaryItem::itemForPath(const String& path, const AutoPtr<Item>& insert)
{
    Vector<String> keys = path.split('.');
    // Raised even for a plain lookup with a null insert, where the const overload returns null.
    if (keys.empty())
        throw Poco::IllegalStateException("Preferences path has no segments.");

    // Raw pointers are safe here: every dictionary on the way is held by its parent.
    DictionaryItem* current = this;
    for (size_t i = 0; i + 1 < keys.size() && current; ++i)
    {
        ItemMap& items = current->_items;
        // Missing steps are filled in only when there is something to insert. An existing item of
        // another type is left alone and leads to the exception below. Since everything under a
        // newly made dictionary is new as well, a call that throws for this reason has added
        // nothing.
        if (insert && !items->count(keys[i]))
            items[keys[i]] = AutoPtr<Item>(new DictionaryItem);
        auto it = items->find(keys[i]);
        current = it != items.end() ? dynamic_cast<DictionaryItem*>(it->second.get()) : nullptr;
    }
    if (!current)
    {
        if (!insert)
            return AutoPtr<Item>();
        throw Poco::IllegalStateException("Preferences structure has items of unexpected type");
    }
    const String& last = keys[keys.size() - 1];
    // An item already present wins: insert is dropped and the existing one returned.
    if (insert && !current->_items->count(last))
        current->_items[last] = insert;
    return current->get(last);
}

AutoPtr<DictionaryItem> DictionaryItem::dictionaryForPath(const String& path, bool create)
{
    // A null insert turns the call into a plain lookup. If an item of another type already stands
    // at path, the cast below gives null even with create.
    AutoPtr<Item> insert(create ? new DictionaryItem : nullptr);
    return itemForPath(path, insert).cast<DictionaryItem>();
}

AutoPtr<ArrayItem> DictionaryItem::arrayForPath(const String& path, bool create)
{
    AutoPtr<Item> insert(create ? new ArrayItem : nullptr);
    return itemForPath(path, insert).cast<ArrayItem>();
}

// --- ArrayItem

void ArrayItem::appendValue(const Model::Value& value)
{
    _items.pushBack(AutoPtr<Item>(new ValueItem(value)));
}

// --- Conversions

Json::Value serializeItem(const AutoPtr<Item>& item)
{
    // Starts as JSON null and stays so for a null item, which none of the casts below accept.
    Json::Value json;
    if (AutoPtr<DictionaryItem> dictionary = item.cast<DictionaryItem>())
    {
        json = Json::Value(Json::objectValue);
        for (const auto& entry : dictionary->items())
            json[entry.first.str()] = serializeItem(entry.second);
    }
    else if (AutoPtr<ArrayItem> array = item.cast<ArrayItem>())
    {
        json = Json::Value(Json::arrayValue);
        for (const AutoPtr<Item>& element : array->items())
            json.append(serializeItem(element));
    }
    else if (AutoPtr<ValueItem> value = item.cast<ValueItem>())
        Model::JsonSerializer().serializeValue(value->value(), json, nullptr);
    return json;
}

AutoPtr<Item> deserialize(const Json::Value& json)
{
    switch (json.type())
    {
    case Json::nullValue:
        // The key or array position is kept with a null item, which serializeItem() writes back as
        // null, so array indexes do not shift.
        return AutoPtr<Item>();
    case Json::objectValue:
    {
        // An object with this member is an encoded value, not a dictionary, so the test has to
        // come before the members are read as settings.
        if (json.isMember(Model::JsonSerializer::TYPE_PROPERTY))
            return AutoPtr<Item>(new ValueItem(Model::JsonDeserializer().deserializeValue(json, nullptr)));
        AutoPtr<DictionaryItem> dictionary(new DictionaryItem);
        for (Json::Value::const_iterator it = json.begin(); it != json.end(); ++it)
            dictionary->items()[it.name()] = deserialize(*it);
        return dictionary;
    }
    case Json::arrayValue:
    {
        AutoPtr<ArrayItem> array(new ArrayItem);
        for (const Json::Value& element : json)
            array->items().pushBack(deserialize(element));
        return array;
    }
    default:
        return AutoPtr<Item>(new ValueItem(Model::JsonDeserializer().deserializeValue(json, nullptr)));
    }
}

// --- Preferences

Preferences::Preferences(const String& path)
    : _root(new DictionaryItem)
    , _path(path)
{
    reload();
}

bool Preferences::reload()
{
    const String text = String::fromFile(_path, String::ENCODING_UTF8);
    // The result false means only that there was no text; a damaged file also leaves an empty tree
    // but returns true.
    if (text.empty())
    {
        _root = new DictionaryItem;
        return false;
    }

    // A damaged file reads as empty as a whole: keeping the readable part of a tree whose
    // values are half lost would invite saving that half back.
    AutoPtr<DictionaryItem> root;
    try
    {
        Json::Reader reader;
        Json::Value json;
        // Puts back the braces that save() leaves off. The line feed before the closing one keeps
        // a "//" comment on the file's last line from swallowing it.
        if (reader.parse("{\n" + text.str() + "\n}", json, false) && json.isObject())
            root = deserialize(json).cast<DictionaryItem>();
        else
            TAVR_WARNING("Preference file %s is not valid JSON; starting with empty settings", _path.c_str());
    }
    catch (const Poco::Exception& e)
    {
        TAVR_WARNING("Preference file %s holds a damaged value (%s); starting with empty settings", _path.c_str(),
                     e.displayText().c_str());
    }
    catch (const std::exception& e)
    {
        TAVR_WARNING("Preference file %s holds a damaged value (%s); starting with empty settings", _path.c_str(),
                     e.what());
    }
    // A root that is one tagged value ("__type__" at the top) is no dictionary either.
    _root = root ? root : AutoPtr<DictionaryItem>(new DictionaryItem);
    return true;
}

bool Preferences::save()
{
    // The styled text without its outer braces and with the top level's indentation taken
    // away: the file is a plain list of "name" : value lines.
    const String styled = Core::JsonWriter::styled(serializeItem(_root));
    Vector<String> lines = styled.split('\n');
    String text;
    // Skips the first and last line. Of the rest, three characters of indentation go: a line of
    // three blanks and "a" : 1 becomes "a" : 1. The closing brace of a nested dictionary, three
    // blanks and "}", has just the four characters needed to be kept, while a lone "}" is dropped.
    for (size_t i = 1; i + 1 < lines.size(); ++i)
    {
        if (lines[i].size() >= 4)
        {
            text += lines[i].substr(3);
            text += '\n';
        }
    }
    return writeFile(text);
}

namespace {

bool writeAll(int descriptor, const char* data, size_t size)
{
    while (size > 0)
    {
        // write() may take less than it was given: if 4096 of 10000 bytes go out, the loop carries
        // on with the other 5904. An interruption by a signal is simply tried again.
        ssize_t written = ::write(descriptor, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Makes a finished rename survive a power cut; a failure here loses nothing already written.
void syncFolder(const String& folder)
{
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0)
    {
        ::fsync(descriptor);
        ::close(descriptor);
    }
}

std::atomic<unsigned> temporaryCounter{0};

} // namespace

bool Preferences::writeFile(const String& text)
{
    // A link to the file stays a link: the file it points at is replaced.
    String target = _path;
    // realpath() fails when the file does not exist yet, and _path itself is then the target. Its
    // result comes from malloc(), hence the free().
    if (char* resolved = ::realpath(_path.c_str(), nullptr))
    {
        target = resolved;
        std::free(resolved);
    }
    const size_t slash = target.str().rfind('/');
    // "prefs" gives ".", "/prefs" gives "/" and "/a/prefs" gives "/a". The folder is needed for
    // syncFolder() after the rename.
    const String folder = slash == std::string::npos ? String(".") : (slash == 0 ? String("/") : target.substr(0, slash));

    // A name of this process and call, so two savers never write into one temporary file.
    const String temporary = target + "." + String::number(static_cast<long>(::getpid())) + "." +
                             String::number(temporaryCounter.fetch_add(1)) + ".tmp";
    // The temporary file lies beside the target because rename() cannot cross file systems. O_EXCL
    // makes the call fail if the name is already taken, so a file left by someone else is not
    // overwritten.
    int descriptor =
        Foundation::FileUtil::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0)
    {
        TAVR_WARNING("Cannot write preference file %s: %s", _path.c_str(), std::strerror(errno));
        return false;
    }

    struct stat existing;
    if (::stat(target.c_str(), &existing) == 0)
        ::fchmod(descriptor, existing.st_mode & 07777); // keep the mode the file had

    int error = 0;
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name on an incomplete file. Until the rename succeeds the old file stays untouched.
    if (!writeAll(descriptor, text.data(), text.size()) || ::fsync(descriptor) != 0)
        error = errno;
    // Closed even after a failed write, so the descriptor does not leak, but the earlier error is
    // the one kept for the report.
    if (::close(descriptor) != 0 && !error)
        error = errno;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    // The message uses the saved error, since unlink() may change errno.
    if (error)
    {
        ::unlink(temporary.c_str());
        TAVR_WARNING("Cannot write preference file %s: %s", _path.c_str(), std::strerror(error));
        return false;
    }
    syncFolder(folder);
    return true;
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
