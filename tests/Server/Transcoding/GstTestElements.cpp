/*
 * Makes GStreamer element types at run time that carry a chosen klass and process no data.
 * registerFakeElement derives a type from GstElement and hands the klass over as class data; GLib
 * then runs fakeClassInit for the class and fakeInit for each instance. A map under a mutex
 * remembers the names already registered.
 */
#include "GstTestElements.h"

#include <map>
#include <mutex>

namespace PelloroTest {

namespace {

struct FakeClassData
{
    std::string klass;
};

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src_%s", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

void fakeClassInit(gpointer klass, gpointer data)
{
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    const FakeClassData* classData = static_cast<const FakeClassData*>(data);
    gst_element_class_set_static_metadata(elementClass, "Fake element", classData->klass.c_str(),
                                          "Does nothing; stands in for a real one in tests", "Pelloro tests");
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
}

void fakeInit(GTypeInstance* instance, gpointer klass)
{
    GstElement* element = GST_ELEMENT(instance);
    // An instance starts with its sink pad only; a "src_%s" pad exists once a test adds one from
    // the template.
    GstPad* sink = gst_pad_new_from_template(gst_element_class_get_pad_template(GST_ELEMENT_CLASS(klass), "sink"),
                                             "sink");
    gst_element_add_pad(element, sink);
}

} // namespace

void registerFakeElement(const char* factoryName, const char* klass)
{
    static std::mutex mutex;
    static std::map<std::string, GType> registered;
    std::lock_guard<std::mutex> lock(mutex);
    // A repeated name keeps the klass of its first registration, whatever klass is passed now.
    if (registered.count(factoryName))
        return;

    GTypeQuery query;
    // The new type adds no fields, so it takes the sizes of GstElement; GLib refuses a type
    // smaller than its parent.
    g_type_query(GST_TYPE_ELEMENT, &query);
    GTypeInfo info = {};
    info.class_size = guint16(query.class_size);
    info.class_init = fakeClassInit;
    info.class_data = new FakeClassData{klass}; // lives as long as the type: the whole process
    info.instance_size = guint16(query.instance_size);
    info.instance_init = fakeInit;
    const std::string typeName = std::string("PelloroFake_") + factoryName;
    GType type = g_type_register_static(GST_TYPE_ELEMENT, typeName.c_str(), &info, GTypeFlags(0));
    gst_element_register(nullptr, factoryName, GST_RANK_NONE, type);
    registered[factoryName] = type;
}

} // namespace PelloroTest
