// The end of life every pipeline owner (analyser, snapshot, transcoders) shares: on a worker of
// the default AsyncExecutor, take the owner's GLib sources (its bus watch) off the default main
// context, let a running GLib main loop finish whatever dispatch may still reach the owner, and
// only then destroy it. Works also when no thread runs that loop any more (shut-down).
#pragma once

#include <functional>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class DeferredDeletion
{
public:
    // Never runs destroy on the calling thread.
    static void schedule(void* sourceUserData, std::function<void()> destroy);

    // Removes every source of the default main context whose user data is sourceUserData. The
    // removal runs where no dispatch can free such a source meanwhile: on the thread that runs
    // the context, or on the calling one when none does. Returns once it is done.
    static void removeSources(void* sourceUserData);

    // Returns once the default main context has dispatched a zero-delay timeout, or as soon as
    // no thread runs that context (then there is nothing to wait for).
    static void waitForMainLoopPass();
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
