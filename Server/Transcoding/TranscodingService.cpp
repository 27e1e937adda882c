#include "Server/Transcoding/TranscodingService.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

const Foundation::String TranscodingService::InitRequest::PROFILE_PASSTHROUGH = "passthrough";
const Foundation::String TranscodingService::InitRequest::PROFILE_CELLULAR = "32";

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
