#include "Methods.h"

#include "Structures_3_0.h"

namespace Vantrell {
namespace VLC {

// The one VLC this program builds for.
template class Methods<Structures_3_0>;

} // namespace VLC
} // namespace Vantrell
