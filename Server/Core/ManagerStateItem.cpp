/*
 * Turns state items into JSON and back, choosing the concrete type by name. toJson() writes the
 * class name beside what serialize() adds; both fromJson() forms look that name up in the class
 * factory, create the object and let deserialize() fill it. A class the factory does not know is
 * logged and gives an empty pointer.
 */
#include "Server/Core/ManagerStateItem.h"

#include <Poco/Exception.h>

#include <exception>

namespace Vantrell {
namespace Halvern {
namespace Model {

const Foundation::String ManagerStateItem::_className("ManagerStateItem");
ManagerStateItem::ClassFactory ManagerStateItem::_classFactory;

ManagerStateItem::~ManagerStateItem()
{
}

const Foundation::String& ManagerStateItem::getClassName() const
{
    return _className;
}

const Foundation::String& ManagerStateItem::getClassNameStatic()
{
    return _className;
}

Json::Value ManagerStateItem::toJson() const
{
    Json::Value json(Json::objectValue);
    json["class"] = getClassName().str();
    serialize(json);
    return json;
}

namespace {

ManagerStateItem::Ptr instantiate(const std::string& className)
{
    // Checked before creation, so an unknown name becomes an empty pointer that the callers can
    // report.
    if (!ManagerStateItem::_classFactory.isClass(className))
        return ManagerStateItem::Ptr();
    return ManagerStateItem::Ptr(ManagerStateItem::_classFactory.createInstance(className));
}

} // namespace

ManagerStateItem::Ptr ManagerStateItem::fromJson(const Json::Value& json)
{
    try
    {
        if (json.isNull() || !json.isMember("class"))
            return Ptr();
        const std::string className = json["class"].asString();
        Ptr item = instantiate(className);
        if (!item)
        {
            TAVR_STATIC_ERROR("Can't instantiate object of class %s", className.c_str());
            return Ptr();
        }
        item->deserialize(json);
        return item;
    }
    catch (const Poco::Exception& exc)
    {
        // displayText() carries the message detail that what() omits, hence a separate handler
        // ahead of the one for std::exception, the base class.
        TAVR_STATIC_WARNING("Error while parsing ManagerStateItem: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        TAVR_STATIC_WARNING("Error while parsing ManagerStateItem: %s", exc.what());
    }
    return Ptr();
}

// Here json is the enclosing object, and the item sits under its own class name. There is no
// handler, so what deserialize() throws reaches the caller.
ManagerStateItem::Ptr ManagerStateItem::fromJson(const Json::Value& json, const Foundation::String& className)
{
    if (!json.isObject() || !json.isMember(className.str()) || json[className.str()].isNull())
        return Ptr();
    Json::Value member = json[className.str()];
    if (member.isArray())
    {
        if (member.empty())
            return Ptr();
        // The last element is used: index 2 of three. The empty check above matters because size()
        // is unsigned and 0 - 1 would wrap.
        member = member[member.size() - 1];
    }
    if (!member.isObject() || member.get("class", "").asString() != className.str())
        return Ptr();
    Ptr item = instantiate(className.str());
    if (!item)
    {
        TAVR_STATIC_ERROR("Can't instantiate object of class %s", className.c_str());
        return Ptr();
    }
    item->deserialize(member);
    return item;
}

void ManagerStateItem::classRegistrationFailed(const Foundation::String& className)
{
    // Only logs; the caller carries on.
    TAVR_STATIC_ERROR("The name of registered class (%s) is incorrect, use raw class names without namespaces!!!",
                      className.c_str());
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
