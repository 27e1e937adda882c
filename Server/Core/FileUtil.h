// File-name helpers of the engine: sort keys that order titles and file names the way a
// person expects. Stateless; callable from any thread.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Core {

class FileUtil
{
public:
    // A key whose byte-wise order ignores case and runs of white space, puts 9 before 10 (digit
    // runs padded to six digits) and, with dropArticles, ignores a leading "the", "a" or "an"
    // followed by a space or a full stop.
    static Foundation::String sortify(const Foundation::String& text, bool dropArticles);
};

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
