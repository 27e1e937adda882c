/*
 * Stores a category's names and links, and forwards each message to the manager together with the
 * category itself.
 */
#include "Server/Core/LoggingCategory.h"

#include "Server/Core/LoggingCategoryManager.h"

namespace Vantrell {
namespace Halvern {
namespace Logging {

Category::Category(const Foundation::String& name, const Foundation::String& lowerName, Category* parent,
                   CategoryManager* manager)
    : _name(name)
    , _lowerName(lowerName)
    , _parent(parent)
    , _manager(manager)
{
}

void Category::log(const Message& message) const
{
    // The parent takes no part: one call reaches the manager however deep the name is.
    _manager->log(*this, message);
}

} // namespace Logging
} // namespace Halvern
} // namespace Vantrell
