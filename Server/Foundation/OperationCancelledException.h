// The failure of work that was cancelled before it ran (a cleared executor queue, a cancelled
// or stopped run-loop entry). Stored in the work's Future; a plain value, usable on any thread.
#pragma once

#include <Poco/Exception.h>

namespace Vantrell {
namespace Foundation {

POCO_DECLARE_EXCEPTION(, OperationCancelledException, Poco::RuntimeException)

} // namespace Foundation
} // namespace Vantrell
