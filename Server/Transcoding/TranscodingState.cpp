#include "Server/Transcoding/TranscodingState.h"

#include "Server/Foundation/AsyncExecutor.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

TranscodingState::TranscodingState(const Logging::Tag& tag, const Foundation::AutoPtr<Transcoder>& transcoder,
                                   double segmentDuration)
    : _tag(tag)
    , _transcoder(transcoder)
    , _segmentDuration(segmentDuration)
    , _mutex(_transcoder->mutex())
{
    becomeTranscoderDelegate();
}

TranscodingState::~TranscodingState()
{
}

bool TranscodingState::error()
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    return _failed;
}

Foundation::String TranscodingState::errorMessage()
{
    // The bus thread appends to the text under the same lock.
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    return _errorText;
}

void TranscodingState::becomeTranscoderDelegate()
{
    Foundation::WeakPtr<Transcoder::Delegate> self(static_cast<Transcoder::Delegate*>(this));
    _transcoder->setDelegate(self);
}

void TranscodingState::deleteInstance()
{
    TAVR_LOG("Requested instance delete - scheduling destroy");
    // The releasing thread may be a streaming thread inside the pipeline, or hold locks the
    // destructor's shut-down needs; the future is not kept.
    try
    {
        Foundation::AsyncExecutor::defaultExecutor().run([this] { deleteThis(); });
    }
    catch (const Poco::Exception& exception)
    {
        TAVR_ERROR("Cannot schedule destroy (%s), destroying now", exception.displayText().c_str());
        deleteThis();
    }
}

void TranscodingState::deleteThis()
{
    delete this;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
