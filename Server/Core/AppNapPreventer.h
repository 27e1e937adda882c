// Keeps the system from throttling the program while an object lives. This platform does not
// throttle programs in the background, so there is nothing to ask for; the live objects are
// only counted. Each object is used on the thread that made it; the count on any.
#pragma once

namespace Vantrell {
namespace Halvern {

class AppNapPreventerPrivate;

class AppNapPreventer
{
public:
    AppNapPreventer();
    ~AppNapPreventer();

    AppNapPreventer(const AppNapPreventer&) = delete;
    AppNapPreventer& operator=(const AppNapPreventer&) = delete;

    // The preventers alive now.
    static int activeCount();

private:
    AppNapPreventerPrivate* _private; // the system's activity; none on this platform
};

} // namespace Halvern
} // namespace Vantrell
