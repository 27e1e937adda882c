// Removes the one pair of double quotes the application puts around a path that holds a space.
// Stateless; callable from any thread.
#pragma once

#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

// The text without its first and last character when it has at least two and both are '"';
// otherwise the text unchanged. Nothing inside is unescaped.
std::string unescapePath(const std::string& text);

} // namespace External
} // namespace Halvern
} // namespace Vantrell
