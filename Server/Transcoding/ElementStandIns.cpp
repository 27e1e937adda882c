/*
 * Maps factory names to functions that build a substitute GStreamer element, and sets properties
 * on elements that may not have them. create copies the row's maker under the table's lock and
 * calls it after letting go; add and has go through the same table and lock. The typed setters
 * wrap their value in a GValue and hand it to setIfPresent, which asks hasProperty first.
 */
#include "Server/Transcoding/ElementStandIns.h"

#include <map>
#include <mutex>
#include <set>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

struct Table
{
    std::mutex mutex; // guards rows and warned
    std::map<Foundation::String, ElementStandIns::Maker> rows;
    std::set<Foundation::String> warned;
};

// The rows every process starts with. Own elements that exist on this platform have none.
Table& table()
{
    // Allocated once and never freed, so a call made while static objects are being destroyed
    // still finds a live mutex and map.
    static Table* instance = new Table();
    return *instance;
}

} // namespace

GstElement* ElementStandIns::create(const Foundation::String& factoryName)
{
    Maker maker = nullptr;
    bool firstUse = false;
    {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.mutex);
        auto row = t.rows.find(factoryName);
        if (row == t.rows.end())
            return nullptr;
        maker = row->second;
        // insert yields true just for a name not yet in the set, so of several threads asking for
        // one name a single one logs.
        firstUse = t.warned.insert(factoryName).second;
    }
    // Runs without the lock, so a maker may call back into this table and a slow one holds up no
    // other lookup.
    GstElement* element = maker ? maker() : nullptr;
    if (firstUse)
    {
        // The factory belongs to the element and comes without a reference, so there is nothing to
        // unref.
        GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
        TAVR_STATIC_WARNING("Element '%s' is not available; using '%s' in its place.", factoryName.c_str(),
                            factory ? GST_OBJECT_NAME(factory) : "nothing");
    }
    return element;
}

void ElementStandIns::add(const Foundation::String& factoryName, Maker maker)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    t.rows[factoryName] = maker;
    // Forgetting the name lets the new row be announced at its next use.
    t.warned.erase(factoryName);
}

bool ElementStandIns::has(const Foundation::String& factoryName)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    return t.rows.count(factoryName) != 0;
}

bool ElementStandIns::hasProperty(GstElement* element, const char* property)
{
    // A null element counts as having no property, so the setters return false for it.
    return element && g_object_class_find_property(G_OBJECT_GET_CLASS(element), property) != nullptr;
}

bool ElementStandIns::setIfPresent(GstElement* element, const char* property, const GValue* value)
{
    if (!hasProperty(element, property))
        return false;
    g_object_set_property(G_OBJECT(element), property, value);
    return true;
}

bool ElementStandIns::setBooleanIfPresent(GstElement* element, const char* property, bool value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_BOOLEAN);
    g_value_set_boolean(&v, value ? TRUE : FALSE);
    bool set = setIfPresent(element, property, &v);
    g_value_unset(&v);
    return set;
}

bool ElementStandIns::setUIntIfPresent(GstElement* element, const char* property, guint value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_UINT);
    g_value_set_uint(&v, value);
    bool set = setIfPresent(element, property, &v);
    // g_object_set_property has copied or converted the value by now; a guint can also set a gint
    // property, for example.
    g_value_unset(&v);
    return set;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
