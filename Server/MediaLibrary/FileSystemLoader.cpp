#include "Server/MediaLibrary/FileSystemLoader.h"

#include "Server/Core/Value.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

const Foundation::String LOADER_ID("FileSystemLoader");
const Foundation::String RELATIVE_PATH("RelativePath");
const Foundation::String SHARE_ID("Share");

Foundation::Vector<Foundation::String> makeVideoExtensions()
{
    return Foundation::Vector<Foundation::String>{
        "avi", "mkv", "mp4", "m4v", "mov", "ts", "mts", "m2ts", "m2t", "mpg", "mpeg", "wmv", "asf",
        "vob", "rm", "rmvb", "flv", "f4v", "wtv", "dvr-ms", "3gp", "3gpp", "divx", "webm", "ogg", "ogm"};
}

// The text after the last '.' of the last '/'-separated component; empty when there is none.
Foundation::String extensionOf(const Foundation::String& path)
{
    const std::string& text = path.str();
    const std::string::size_type slash = text.rfind('/');
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string::size_type dot = text.rfind('.');
    if (dot == std::string::npos || dot < nameStart)
        return Foundation::String();
    return Foundation::String(text.substr(dot + 1));
}

} // namespace

const Foundation::Vector<Foundation::String>& FileSystemLoader::supportedVideoExtensions()
{
    // Built once under the compiler's initialisation guard, so first callers may race.
    static const Foundation::Vector<Foundation::String> extensions = makeVideoExtensions();
    return extensions;
}

bool FileSystemLoader::isVideo(const Foundation::String& name)
{
    const Foundation::String extension = extensionOf(name);
    return !extension.empty() && supportedVideoExtensions().contains(extension.toLowerCase());
}

ItemId FileSystemLoader::createItemId(const Foundation::String& shareId, const Foundation::String& relativePath)
{
    ItemId itemId(LOADER_ID);
    itemId.setProperty(RELATIVE_PATH, Value(relativePath));
    itemId.setProperty(SHARE_ID, Value(shareId));
    return itemId;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
