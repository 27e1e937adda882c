/*
 * Strips one enclosing pair of double quotes from a path; a lone quote character is left as it is.
 */
#include "External/Encoder/src/UnescapePath.h"

namespace Vantrell {
namespace Halvern {
namespace External {

std::string unescapePath(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
