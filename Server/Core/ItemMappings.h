// The names under which items are published for the direct item stream, by mapping id, with
// whether a client has asked for each yet. Owned by ItemMap and called from HTTP pool threads.
// Published local-only after every change.
#pragma once

#include "Server/Core/ClientEntryTable.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

class ItemMappings : public ClientEntryTable
{
public:
    typedef Entry Mapping;
    typedef EntryMap MappingMap;

    ItemMappings();
    ~ItemMappings() override;

    const Foundation::String& getClassName() const override { return _className; }
    static const Foundation::String& getClassNameStatic() { return _className; }

    // Inserts or replaces the mapping, then publishes.
    void addMapping(const Foundation::String& mappingId, const Mapping& mapping) { addEntry(mappingId, mapping); }
    // Erases the mapping if present; publishes in any case.
    void removeMapping(const Foundation::String& mappingId) { removeEntry(mappingId); }
    // The mappings whose flag is set.
    Foundation::Pick<MappingMap> activeMappings() const { return activeEntries(); }
    void mappingsChanged() { publish(); }

    static const Foundation::String _className;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
