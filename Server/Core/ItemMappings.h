// The names under which items are published for the direct item stream, by mapping id, with
// whether a client has asked for each yet. Owned by ItemMap and called from HTTP pool threads.
// Published local-only after every change.
#pragma once

#include "Server/Core/ManagerStateItem.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ItemMappings : public Model::ManagerStateItem
{
public:
    struct Mapping
    {
        Foundation::String path;
        Foundation::String userName;
        Foundation::String deviceName;
        Foundation::String address;
        bool active = false;
    };
    typedef Foundation::Map<Foundation::String, Mapping> MappingMap;

    ItemMappings();
    ~ItemMappings() override;

    const Foundation::String& getClassName() const override { return _className; }
    static const Foundation::String& getClassNameStatic() { return _className; }

    // Inserts or replaces the mapping, then publishes.
    void addMapping(const Foundation::String& mappingId, const Mapping& mapping);
    // Publishes only when the mapping exists and its flag changed.
    void setActive(const Foundation::String& mappingId, bool active);
    // Erases the mapping if present; publishes in any case.
    void removeMapping(const Foundation::String& mappingId);
    // The mappings whose flag is set.
    Foundation::Pick<MappingMap> activeMappings() const;
    void mappingsChanged();

    void serialize(Json::Value& json) const override;
    void deserialize(const Json::Value& json) override;

    static const Foundation::String _className;

private:
    mutable Poco::FastMutex _mutex; // guards _mappings
    MappingMap _mappings;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
