/*
 * Supplies the class name and passes the strings "sessions" and "sessionId" to ClientEntryTable,
 * whose inherited methods do the table's work.
 */
#include "Server/Core/LiveTranscodingSessions.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

const Foundation::String LiveTranscodingSessions::_className("LiveTranscodingSessions");

LiveTranscodingSessions::LiveTranscodingSessions()
    : ClientEntryTable("sessions", "sessionId")
{
}

LiveTranscodingSessions::~LiveTranscodingSessions()
{
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
