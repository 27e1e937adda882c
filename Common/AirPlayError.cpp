/*
 * Fills an Error from a parsed property list and writes it to the debug log. parse() walks the
 * top-level dictionary once, copying values with known keys into the public fields that dump()
 * later prints. Neither method takes a lock, so a record must not be read while another thread is
 * parsing into it.
 */
#include "Common/AirPlayError.h"

namespace Vantrell {
namespace AirPlay {

using Foundation::AutoPtr;
using Foundation::String;

bool Error::parse(const AutoPtr<PropertyListBaseContainerItem>& root)
{
    AutoPtr<PropertyListDictionaryItem> dictionary = root.cast<PropertyListDictionaryItem>();
    if (!dictionary)
    {
        TAVR_ERROR("parsing failed, top level dictionary wasn't found!");
        return false;
    }
    // Fields whose key is absent keep their earlier value, so a reused record can mix two errors;
    // parse into a fresh one.
    for (const auto& entry : dictionary->items)
    {
        const String& key = entry.first;
        // The value's type is tested before its key: a "code" entry holding an array is only
        // logged, and code stays unchanged. Nested dictionaries are not searched for known keys
        // either.
        if (AutoPtr<PropertyListValueItem> item = entry.second.cast<PropertyListValueItem>())
        {
            const String& value = item->value;
            if (key == "NSLocalizedDescription")
                localizedDescription = value;
            else if (key == "NSLocalizedFailureReason")
                localizedFailureReason = value;
            else if (key == "NSLocalizedRecoverySuggestion")
                localizedRecoverySuggestion = value;
            else if (key == "code")
                code = value.toInt(0);
            else if (key == "domain")
                domain = value;
            else if (key == "sessionID")
                sessionId = value.toInt(0);
            else if (key == "uuid")
                uuid = value;
            else
                TAVR_DEBUG("Unknown key %s: %s", key.c_str(), value.c_str());
        }
        else if (AutoPtr<PropertyListArrayItem> array = entry.second.cast<PropertyListArrayItem>())
        {
            TAVR_DEBUG("Unknown array: %s (%d items)", array->name.c_str(), static_cast<int>(array->items.size()));
        }
        else if (AutoPtr<PropertyListDictionaryItem> child = entry.second.cast<PropertyListDictionaryItem>())
        {
            TAVR_DEBUG("Unknown dictionary: %s (%d items)", child->name.c_str(), static_cast<int>(child->items.size()));
        }
    }
    // True says only that the root was a dictionary; an empty one also succeeds and changes no
    // field.
    return true;
}

void Error::dump() const
{
    TAVR_DEBUG("Error message:");
    TAVR_DEBUG("Localized description        : %s", localizedDescription.c_str());
    TAVR_DEBUG("Localized failure reason     : %s", localizedFailureReason.c_str());
    TAVR_DEBUG("Localized recovery suggestion: %s", localizedRecoverySuggestion.c_str());
    TAVR_DEBUG("Error code                   : %d", code);
    TAVR_DEBUG("Error domain                 : %s", domain.c_str());
    TAVR_DEBUG("Session ID                   : %d", sessionId);
    TAVR_DEBUG("UUID                         : %s", uuid.c_str());
}

} // namespace AirPlay
} // namespace Vantrell
