// The loader of items in shared folders: the list of extensions that count as video, and the
// identifiers of file items (a share id and a path below the share's folder). Static and free
// of state besides the extension list, so any thread may call it.
#pragma once

#include "Server/Core/ItemId.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class FileSystemLoader
{
public:
    // The lower-case video extensions, without dots. Filled once, never changed afterwards.
    static const Foundation::Vector<Foundation::String>& supportedVideoExtensions();

    // Whether the extension of name, taken as a path (the text after the last '.' of its last
    // component), lower-cased, is a video extension. A name without one is not a video.
    static bool isVideo(const Foundation::String& name);

    // The identifier of the item at relativePath ('/'-separated, no leading '/', "" for the
    // share's folder) in the share shareId, issued by this server. Checks neither.
    static ItemId createItemId(const Foundation::String& shareId, const Foundation::String& relativePath);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
