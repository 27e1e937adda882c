// The base of the structured values of the published state: each item writes itself into a
// JSON object and reads itself back, and is published under its class name. Items are owned
// by the services they describe; the class registry lets a reader rebuild an item from JSON.
// The registry may be used from any thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/DynamicFactory.h>

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class ManagerStateItem : public Foundation::RefCountedObject
{
    TAVR_DECLARE_LOGGING("core.managerStateItem")

public:
    typedef Foundation::AutoPtr<ManagerStateItem> Ptr;
    typedef Poco::DynamicFactory<ManagerStateItem> ClassFactory;

    ~ManagerStateItem() override;

    // The raw class name, without namespaces: the key the item is published under.
    virtual const Foundation::String& getClassName() const;
    static const Foundation::String& getClassNameStatic();

    virtual void serialize(Json::Value& json) const = 0;
    virtual void deserialize(const Json::Value& json) = 0;

    // An object with "class" (the class name) and the members serialize writes.
    Json::Value toJson() const;

    // A new item of the class named by "class", filled from json; none for null, for an
    // object without "class", for an unregistered class or when reading fails (logged).
    static Ptr fromJson(const Json::Value& json);

    // A new item filled from the member named className of json (its last element when it
    // is an array); none when the member is missing or its "class" differs. Failures of
    // deserialize reach the caller.
    static Ptr fromJson(const Json::Value& json, const Foundation::String& className);

    // Registers C under its raw class name; a name with a namespace part is refused.
    template <class C>
    static void registerClass()
    {
        const Foundation::String& name = C::getClassNameStatic();
        if (name.str().find(':') != std::string::npos)
        {
            classRegistrationFailed(name);
            return;
        }
        if (!_classFactory.isClass(name.str()))
            _classFactory.registerClass<C>(name.str());
    }

    static void classRegistrationFailed(const Foundation::String& className);

    static const Foundation::String _className;
    static ClassFactory _classFactory;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
