#include "Server/Subtitles/SubtitleData.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

SubtitleData::SubtitleData(const Foundation::String& mimeType, GstBuffer* header, TimestampUnit timestampUnit)
    : _mimeType(mimeType)
    , _header(header)
    , _timestampUnit(timestampUnit)
{
}

SubtitleData::~SubtitleData()
{
    if (_header)
        gst_buffer_unref(_header);
    for (GstBuffer* cue : _cues)
    {
        if (cue)
            gst_buffer_unref(cue);
    }
    _cues->clear();
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
