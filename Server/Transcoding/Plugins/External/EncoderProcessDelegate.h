// How one run of the encoder program reports to its owner: every atom the program sends, and
// the run's end. Called on the run's reader and launcher threads, holding no lock of the run.
#pragma once

#include "External/Common/Atom.h"

namespace Vantrell {
namespace Halvern {
namespace External {

class EncoderProcessDelegate
{
public:
    // An atom read from the program.
    virtual void receiveAtom(const Atom::Ptr& atom) = 0;
    // The run has ended; `restart` when the end was abnormal and the program should run again.
    virtual void receiveQuit(bool restart) = 0;

protected:
    ~EncoderProcessDelegate() = default;
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
