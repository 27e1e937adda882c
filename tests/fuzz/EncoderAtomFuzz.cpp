// One frame body of the encoder protocol, as the encoder program and the engine read it from
// their pipe: decoded into an atom, described, and framed again.
#include "FuzzSupport.h"
#include "External/Common/Atom.h"
#include "External/Common/Framing.h"

#include <Poco/Exception.h>

using namespace Vantrell::Halvern::External;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gst_init(nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    try
    {
        Atom::Ptr atom = atomFromFrameBody(data, size);
        if (atom)
        {
            atom->toString();
            frameAtom(*atom);
        }
    }
    catch (const Poco::Exception&)
    {
        // A field that runs past the body: the frame is dropped.
    }
    return 0;
}
