// Why an XML-RPC call failed, as handed to its error callback: an HTTP status, a fault or a
// malformed answer, or a failure to reach the server at all. A plain value.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Pelloro {
namespace XMLRPC {

struct Error
{
    enum Kind
    {
        KIND_HTTP = 0,     // code: the HTTP status; message: its reason phrase
        KIND_XMLRPC = 1,   // code: the fault code, or -1 for a malformed answer
        KIND_TRANSPORT = 2 // code 0; message: why the exchange broke off
    };

    Error(Kind kind_, int code_, const Foundation::String& message_)
        : kind(kind_)
        , code(code_)
        , message(message_)
    {
    }

    Kind kind;
    int code;
    Foundation::String message;
};

} // namespace XMLRPC
} // namespace Pelloro
} // namespace Vantrell
