// The text of a GLib error for logs and reasons, for the Core classes that talk to desktop
// services over GLib (the keyring, logind).
#pragma once

#include "Server/Foundation/String.h"

#include <glib.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

// Takes the error's message and frees the error; "unknown error" for none.
inline Foundation::String takeGErrorMessage(GError* error)
{
    if (!error)
        return "unknown error";
    const Foundation::String message = error->message;
    g_error_free(error);
    return message;
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
