#include "Server/Core/Item.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

Item::Item() {}

Item::~Item() {}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
