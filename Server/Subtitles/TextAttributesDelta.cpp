/*
 * Compares two attribute sets field by field through the shared field table and sorts each
 * difference into added or removed; an attribute that is equal in both lands in neither.
 */
#include "Server/Subtitles/TextAttributesDelta.h"

#include "Server/Subtitles/TextAttributeFields.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

TextAttributesDelta::TextAttributesDelta(const TextAttributes& oldAttributes, const TextAttributes& newAttributes)
{
    for (const TextAttributeField& field : textAttributeFields)
    {
        const bool inOld = (oldAttributes.setMask & field.attribute) != 0;
        const bool inNew = (newAttributes.setMask & field.attribute) != 0;
        // A changed value goes to added alone, not to removed as well: size 10 to 12 gives added
        // 12 and nothing to close.
        if (inNew && (!inOld || !sameAttributeValue(oldAttributes, newAttributes, field)))
        {
            copyAttributeValue(added, newAttributes, field);
            added.setMask |= field.attribute;
        }
        else if (inOld && !inNew)
        {
            copyAttributeValue(removed, oldAttributes, field);
            removed.setMask |= field.attribute;
        }
    }
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
