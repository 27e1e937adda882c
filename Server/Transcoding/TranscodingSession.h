// One live session: the init request it was made for, the file's media information, its live
// topologies and, per topology, the transcoding state (and through it the transcoder) made the
// first time one of the topology's playlists is asked for. Made by the session set-up, owned by
// the manager's session map and held briefly by request threads; any thread may call it. Its
// death shuts its states down and gives back its hold on the machine's sleep.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/Transcoder.h"
#include "Server/Transcoding/TranscodingOptions.h"
#include "Server/Transcoding/TranscodingService.h"
#include "Server/Transcoding/TranscodingState.h"

#include <Poco/Mutex.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingSession : public Foundation::RefCountedObject
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.session")

public:
    typedef TranscodingService::InitRequest InitRequest;
    typedef TranscodingService::TopologyList TopologyList;
    typedef Foundation::Map<Foundation::String, Foundation::AutoPtr<Foundation::RefCountedObject>> MetadataMap;

    // Makes the transcoder of one topology: (tag, client id, topology, media file path,
    // options, I-frame mode). I-frame mode refuses hardware decoders and passes key frames only.
    typedef std::function<Foundation::AutoPtr<Transcoder>(const Logging::Tag&, const Foundation::String&,
                                                          const Foundation::AutoPtr<LiveTopology>&,
                                                          const Foundation::String&, const TranscodingOptions&, bool)>
        TranscoderFactory;

    // The live GStreamer transcoder.
    static TranscoderFactory defaultTranscoderFactory();

    // What the session's pipelines add to the file's times (nanoseconds): a file whose pictures
    // start later than a tenth of a second (initial time, seconds) is moved to start there.
    static Poco::Int64 startOffset(double initialTime);

    // One topology and its state. The state is set once, under the session's mutex, and
    // published so that readers without that mutex see none or a complete one.
    class StateEntry
    {
    public:
        explicit StateEntry(const Foundation::AutoPtr<LiveTopology>& entryTopology) : topology(entryTopology) {}
        ~StateEntry();

        // Empty until first use.
        Foundation::AutoPtr<TranscodingState> state() const;
        bool hasState() const { return _state.load(std::memory_order_acquire) != nullptr; }

        const Foundation::AutoPtr<LiveTopology> topology;

    private:
        friend class TranscodingSession;
        StateEntry(const StateEntry&) = delete;
        StateEntry& operator=(const StateEntry&) = delete;

        // Holds one reference, given back in the destructor.
        std::atomic<TranscodingState*> _state{nullptr};
    };

    // One entry per topology, in the given order; an encryption state when encrypted.
    TranscodingSession(const Logging::Tag& tag, const Foundation::String& sessionId, const InitRequest& request,
                       const TopologyList& topologies, const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo,
                       bool encrypted, const TranscoderFactory& transcoderFactory = defaultTranscoderFactory());

    Logging::Tag tavr_getLoggingTag() const { return tag; }

    TopologyList getTopologies() const;
    // The first topology holding a playlist of that name; empty when none does.
    Foundation::AutoPtr<LiveTopology> getTopologyForPlaylist(const Foundation::String& playlistName) const;
    // The state of the first topology holding the playlist, made when needed; empty when no
    // topology holds it. Raises what making the transcoder or state raises.
    Foundation::AutoPtr<TranscodingState> getStateForPlaylist(const Foundation::String& playlistName);
    Foundation::AutoPtr<TranscodingState> getStateForEntry(StateEntry& entry);

    // Whether any existing state failed, and the first non-empty message of them.
    bool error() const;
    Foundation::String errorMessage() const;
    // Whether the playlist's state (made when needed) encrypts; false for an unknown playlist.
    bool supportsEncryption(const Foundation::String& playlistName);
    // Whether some state exists already (a receiver has asked for a segment).
    bool hasAnyState() const;
    // The first call keeps the machine awake until the session dies; later calls do nothing.
    void preventSleep();

    // The object stored under the key; the default is stored first when the key is new. No
    // lock of its own: the manager calls it under its mutex.
    Foundation::AutoPtr<Foundation::RefCountedObject>
    getMetadata(const Foundation::String& key, const Foundation::AutoPtr<Foundation::RefCountedObject>& defaultValue);

    // Closing is enabled until disableClosing (for good).
    bool closingEnabled() const;
    void disableClosing();

    // The options the topology's transcoder is made with.
    TranscodingOptions transcodingOptions() const;

    const std::vector<std::unique_ptr<StateEntry>>& stateEntries() const { return _stateEntries; }

    const Logging::Tag tag;
    const InitRequest request;
    const Foundation::AutoPtr<Model::MediaInfo> mediaInfo;
    const Foundation::String sessionId;
    // Empty when the session is not encrypted.
    const Foundation::AutoPtr<EncryptionState> encryptionState;

protected:
    ~TranscodingSession() override;

private:
    TranscodingSession(const TranscodingSession&) = delete;
    TranscodingSession& operator=(const TranscodingSession&) = delete;

    StateEntry* entryForPlaylist(const Foundation::String& playlistName) const;

    const TranscoderFactory _transcoderFactory;
    bool _closingEnabled;   // guarded by _mutex
    bool _sleepPrevented;   // guarded by _mutex
    mutable Poco::Mutex _mutex; // guards the two flags above and the making of states
    const std::vector<std::unique_ptr<StateEntry>> _stateEntries; // fixed at construction
    MetadataMap _metadata;  // guarded by the manager's mutex
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
