#include "Server/Subtitles/AttributedText.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

Foundation::String AttributedText::text() const
{
    Foundation::String all;
    for (const Run& run : _runs)
        all += run.text;
    return all;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
