// The live streaming service under the name its callers in the engine use; adds nothing but
// instance(), the same process-wide TranscodingManagerImpl as TranscodingService::instance().
#pragma once

#include "Server/Transcoding/TranscodingService.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingManager : public TranscodingService
{
public:
    static TranscodingManager& instance();

protected:
    ~TranscodingManager() override;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
