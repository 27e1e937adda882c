#include "Server/MediaLibrary/Indexer.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

Indexer::~Indexer()
{
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
