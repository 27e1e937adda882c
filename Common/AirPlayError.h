// An error an AirPlay receiver reported in an event, or one the client makes itself.
// A value record: filled by one thread, then copied freely.
#pragma once

#include "Common/AirPlaySimplePropertyListParser.h"

#include <cstdint>

namespace Vantrell {
namespace AirPlay {

class Error : public SimplePropertyListParser
{
    TAVR_DECLARE_LOGGING("airplay.common")

public:
    // Codes the client makes: a refused device verification or an unexpected HTTP status,
    // and a missing or refused receiver password.
    static constexpr int32_t PLAYBACK_ERROR_CODE = -65536;
    static constexpr int32_t PASSWORD_REQUIRED_ERROR_CODE = 268431360;

    Error() = default;
    Error(const Foundation::String& description, const Foundation::String& failureReason,
          const Foundation::String& recoverySuggestion, int32_t code)
        : localizedDescription(description)
        , localizedFailureReason(failureReason)
        , localizedRecoverySuggestion(recoverySuggestion)
        , code(code)
    {
    }

    using SimplePropertyListParser::parse;
    bool parse(const Foundation::AutoPtr<PropertyListBaseContainerItem>& root) override;

    // Writes the record to the log at debug priority.
    void dump() const;

    Foundation::String localizedDescription;        // "NSLocalizedDescription"
    Foundation::String localizedFailureReason;      // "NSLocalizedFailureReason"
    Foundation::String localizedRecoverySuggestion; // "NSLocalizedRecoverySuggestion"
    int32_t code = 0;                               // "code"
    Foundation::String domain;                      // "domain"
    int32_t sessionId = 0;                          // "sessionID"
    Foundation::String uuid;                        // "uuid"
};

} // namespace AirPlay
} // namespace Vantrell
