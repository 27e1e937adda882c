// The key-frame readers over a file's bytes in memory, the container told by the first bytes as
// for a file on disk: whatever the input, the times come back ascending, without duplicates and
// not negative, or not at all with a reason.
#include "FuzzSupport.h"
#include "Server/Transcoding/KeyFrameInput.h"
#include "Server/Transcoding/KeyFrameReader.h"

#include <cstdlib>

using Vantrell::Halvern::Model::KeyFrameIndex;
using Vantrell::Halvern::Model::KeyFrameInput;
using Vantrell::Halvern::Model::KeyFrameReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::MEDIA_LIMIT)
        return 0;
    KeyFrameInput input(data, size);
    const KeyFrameIndex index = KeyFrameReader::read(input);
    if (index.method == KeyFrameIndex::NONE ? !index.times.empty() || index.problem.empty() : index.times.empty())
        std::abort();
    for (std::size_t i = 0; i < index.times.size(); ++i)
        if (index.times[i] < 0 || (i > 0 && index.times[i] <= index.times[i - 1]))
            std::abort();
    return 0;
}
