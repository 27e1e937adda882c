/*
 * Reads a property-list file whole, has libplist turn it into a node tree, and looks up string
 * arrays in its root dictionary. The object owns the tree until its destructor frees it; a failed
 * load leaves a null root, which the look-up answers with an empty list.
 */
#include "Server/Core/PropertyListFile.h"

#include <plist/plist.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Apple {

using Foundation::List;
using Foundation::Pick;
using Foundation::String;

PropertyListFile::PropertyListFile(const String& path)
    : _root(nullptr)
{
    std::ifstream file(path.str(), std::ios::binary);
    if (!file)
        return;
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // libplist takes a 32-bit length: without the limit, a size of 4294967297 bytes would be cast
    // to 1.
    if (file.bad() || bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    _root = root;
}

PropertyListFile::~PropertyListFile()
{
    if (_root)
        plist_free(static_cast<plist_t>(_root));
}

bool PropertyListFile::isValid() const
{
    return _root != nullptr;
}

Pick<List<String>> PropertyListFile::stringArrayForKey(const String& key) const
{
    List<String> result;
    plist_t root = static_cast<plist_t>(_root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return Pick<List<String>>(result);
    // The nodes fetched here belong to the tree and must not be freed one by one.
    plist_t array = plist_dict_get_item(root, key.c_str());
    if (!array || plist_get_node_type(array) != PLIST_ARRAY)
        return Pick<List<String>>(result);
    const uint32_t count = plist_array_get_size(array);
    for (uint32_t i = 0; i < count; ++i)
    {
        plist_t item = plist_array_get_item(array, i);
        uint64_t length = 0;
        // The pointer leads into the node, so the text is copied below, by length rather than up
        // to a zero byte.
        const char* text = item && plist_get_node_type(item) == PLIST_STRING ? plist_get_string_ptr(item, &length)
                                                                               : nullptr;
        result->push_back(text ? String(std::string(text, static_cast<size_t>(length))) : String());
    }
    return Pick<List<String>>(result);
}

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
