/*
 * Supplies the list name "mappings" and the key name "mappingId" to ClientEntryTable, which does
 * the work.
 */
#include "Server/Core/ItemMappings.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

const Foundation::String ItemMappings::_className("ItemMappings");

ItemMappings::ItemMappings()
    : ClientEntryTable("mappings", "mappingId")
{
}

ItemMappings::~ItemMappings()
{
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
