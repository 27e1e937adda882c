// How Avahi's answers are put into the DNS-SD terms the discovery interface speaks: its error
// codes, answer flags, dotted names and TXT wire form. Shared by both discovery back ends.
#pragma once

#include "Server/Foundation/String.h"

#include <avahi-common/strlst.h>

#include <string>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {
namespace AvahiDnsSd {

// Answer flags.
const unsigned FLAG_MORE_COMING = 0x1;
const unsigned FLAG_ADD = 0x2;

// Error codes.
const int NO_ERROR = 0;
const int ERROR_UNKNOWN = -65537;
const int ERROR_NO_SUCH_NAME = -65538;
const int ERROR_NO_MEMORY = -65539;
const int ERROR_BAD_PARAM = -65540;
const int ERROR_NAME_CONFLICT = -65548;
const int ERROR_SERVICE_NOT_RUNNING = -65563;
const int ERROR_TIMEOUT = -65568;

// The time to live reported with an address; Avahi hands none out.
const unsigned ADDRESS_TTL = 120;

// The DNS-SD error code of an Avahi error (AVAHI_OK gives 0).
int errorFromAvahi(int avahiError);

// "local" -> "local.": DNS-SD reports names fully qualified.
Foundation::String withTrailingDot(const char* name);

// "_airplay._tcp." -> "_airplay._tcp", the form Avahi's checks expect.
std::string withoutTrailingDot(const std::string& name);

// The TXT record in DNS wire form: each string with its length byte, in record order.
Foundation::String txtWireForm(AvahiStringList* txt);

} // namespace AvahiDnsSd
} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
