// The folders of PathManager on Linux: the executable through /proc/self/exe, resources in
// the "Resources" folder beside it, the data, log and desktop folders as the XDG base
// directory and user-dirs conventions place them. Environment and home are read at every
// call.
#pragma once

#include "Server/Core/PathManager.h"

namespace Vantrell {
namespace Halvern {

class PathManagerLinux : public PathManager
{
public:
    PathManagerLinux();
    ~PathManagerLinux() override;

protected:
    Foundation::String getPathInternal(PathType type) override;
};

} // namespace Halvern
} // namespace Vantrell
