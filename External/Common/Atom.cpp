/*
 * Turns the messages exchanged with the external encoder into bytes and back. A write puts down
 * the type, the stream name and then what the subclass adds; readAtom takes the type, makes an
 * empty atom of that class and lets its read fetch the rest in the same order, so the two must
 * change together. Buffer contents are sent through shared memory: the slot belongs to the writing
 * atom and is released when that is destroyed, so the atom has to live until the other side has
 * copied the data.
 */
#include "External/Common/Atom.h"

#include "External/Common/Reader.h"
#include "External/Common/SharedMemoryManager.h"
#include "External/Common/Writer.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Mutex.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace External {

namespace {

// Ids are unique within this process; each side matches acceptances against its own.
Poco::FastMutex idMutex;
std::uint64_t lastId = 0;

// Tells the reader whether a shared memory handle or the bytes themselves follow the size. Writing
// here uses only the shared kind; reading takes both.
constexpr std::uint8_t STORAGE_SHARED = 'S';
constexpr std::uint8_t STORAGE_INLINE = 'I';

} // namespace

// ---- Atom

Atom::Atom(Type type, const std::string& streamName) : _type(type), _streamName(streamName)
{
}

Atom::~Atom() = default;

std::string Atom::toString() const
{
    return "Invalid Atom";
}

bool Atom::hasAtomId() const
{
    return false;
}

std::uint64_t Atom::atomId() const
{
    return UNSET;
}

void Atom::write(Writer& writer) const
{
    writer.writeUInt32(_type);
    writer.writeString(_streamName);
}

// The type is not read here, as readAtom has already taken it to choose the class.
void Atom::read(Reader& reader)
{
    _streamName = reader.readString();
}

Atom::Ptr Atom::readAtom(Reader& reader)
{
    const std::uint32_t type = reader.readUInt32();
    Ptr atom;
    switch (type)
    {
    case InputData: atom = new InputDataAtom(std::string()); break;
    case InputAccepted: atom = new InputAcceptedAtom(std::string()); break;
    case ForceKeyFrame: atom = new ForceKeyFrameAtom(std::string()); break;
    case OutputData: atom = new OutputDataAtom(std::string()); break;
    case OutputAccepted: atom = new OutputAcceptedAtom(std::string()); break;
    case EndOfStream: atom = new EndOfStreamAtom(std::string()); break;
    case CloseStream: atom = new CloseStreamAtom(std::string()); break;
    // An unknown type gives an empty pointer and leaves the rest of the message unread, so the
    // caller must check.
    default: return Ptr();
    }
    atom->read(reader);
    return atom;
}

// ---- AtomWithId

AtomWithId::AtomWithId(Type type, const std::string& streamName, std::uint64_t atomId)
    : Atom(type, streamName), _atomId(atomId)
{
}

std::string AtomWithId::toString() const
{
    return "Invalid Atom";
}

std::uint64_t AtomWithId::atomId() const
{
    // Test and assignment share one lock, so two threads asking at once get the same id. Later
    // calls, and so repeated writes, repeat it.
    Poco::FastMutex::ScopedLock lock(idMutex);
    if (_atomId == UNSET)
        _atomId = ++lastId;
    return _atomId;
}

// For logging: gives UNSET before the first write or atomId call instead of using up a number.
std::uint64_t AtomWithId::storedId() const
{
    Poco::FastMutex::ScopedLock lock(idMutex);
    return _atomId;
}

void AtomWithId::write(Writer& writer) const
{
    Atom::write(writer);
    writer.writeUInt64(atomId());
}

void AtomWithId::read(Reader& reader)
{
    Atom::read(reader);
    // Read before locking, so the mutex is not held while the reader works or throws. The sender's
    // id is kept; the counter does not move.
    const std::uint64_t id = reader.readUInt64();
    Poco::FastMutex::ScopedLock lock(idMutex);
    _atomId = id;
}

// ---- AtomWithIdCapsSegmentAndBuffer

AtomWithIdCapsSegmentAndBuffer::AtomWithIdCapsSegmentAndBuffer(Type type, const std::string& streamName,
                                                               GstCaps* caps, const GstSegment* segment,
                                                               GstBuffer* buffer)
    : AtomWithId(type, streamName), _caps(caps), _buffer(buffer)
{
    // The segment is copied, but caps and buffer are kept as passed without a new reference, and
    // the destructor releases them: the caller hands over one reference to each. Without a segment
    // an empty time segment is set up, so there is one to write.
    if (segment)
        gst_segment_copy_into(segment, &_segment);
    else
        gst_segment_init(&_segment, GST_FORMAT_TIME);
}

AtomWithIdCapsSegmentAndBuffer::~AtomWithIdCapsSegmentAndBuffer()
{
    if (_caps)
        gst_caps_unref(_caps);
    if (_buffer)
        gst_buffer_unref(_buffer);
    // Set only by writing; an atom that was read has copied its data and releases nothing.
    if (!_slot.isEmpty())
    {
        try
        {
            SharedMemoryManager::instance().releaseBuffer(_slot);
        }
        catch (...)
        {
            // A destructor must not throw; the slot stays allocated until the region goes.
        }
    }
}

// The caller now owns the reference, and a second call gives null. After a write of non-empty
// contents this buffer has only metadata left.
GstBuffer* AtomWithIdCapsSegmentAndBuffer::takeBuffer()
{
    GstBuffer* buffer = _buffer;
    _buffer = nullptr;
    return buffer;
}

void AtomWithIdCapsSegmentAndBuffer::writeCapsAndBuffer(Writer& writer) const
{
    writer.writeCaps(_caps);
    writer.writeSegment(_segment);
    writer.writeBufferMetadata(_buffer);
    writer.writeUInt8(STORAGE_SHARED);

    // On a repeated write the slot still holds the contents and the buffer no longer does, so size
    // and handle are sent as remembered.
    if (_slot.isEmpty())
    {
        const std::size_t size = _buffer ? gst_buffer_get_size(_buffer) : 0;
        // The size travels in 32 bits, so 4294967295 bytes is the limit. Checked before a slot is
        // taken, so there is none to give back.
        if (size > std::numeric_limits<std::uint32_t>::max())
            throw Poco::RangeException("Buffer too large for the encoder protocol");
        SharedMemoryManager& manager = SharedMemoryManager::instance();
        SharedMemoryHandle slot = manager.allocateBuffer(size);
        if (size)
        {
            GstMapInfo map;
            if (!gst_buffer_map(_buffer, &map, GST_MAP_READ))
            {
                // Not yet stored in _slot, so the destructor would not release it.
                manager.releaseBuffer(slot);
                throw Poco::IOException("Cannot map buffer for reading");
            }
            std::memcpy(manager.getData(slot), map.data, size);
            gst_buffer_unmap(_buffer, &map);
            // A raw picture waiting for its acceptance would otherwise stay in memory twice;
            // letting go of it returns it to its pool upstream.
            GstBuffer* metadata = gst_buffer_new();
            GST_MINI_OBJECT_FLAGS(metadata) = GST_MINI_OBJECT_FLAGS(_buffer);
            GST_BUFFER_PTS(metadata) = GST_BUFFER_PTS(_buffer);
            GST_BUFFER_DTS(metadata) = GST_BUFFER_DTS(_buffer);
            GST_BUFFER_DURATION(metadata) = GST_BUFFER_DURATION(_buffer);
            GST_BUFFER_OFFSET(metadata) = GST_BUFFER_OFFSET(_buffer);
            GST_BUFFER_OFFSET_END(metadata) = GST_BUFFER_OFFSET_END(_buffer);
            gst_buffer_unref(_buffer);
            _buffer = metadata;
        }
        // Stored only once the copy has succeeded: after a failure above, _slot is still empty and
        // a new write starts afresh.
        _slot = slot;
        _slotSize = static_cast<std::uint32_t>(size);
    }
    writer.writeUInt32(_slotSize);
    writer.writeSharedMemoryHandle(_slot);
}

void AtomWithIdCapsSegmentAndBuffer::readCapsAndBuffer(Reader& reader)
{
    if (_caps)
        gst_caps_unref(_caps);
    _caps = reader.readCaps();
    reader.readSegment(_segment);
    const BufferMetadata metadata = reader.readBufferMetaData();
    const std::uint8_t storage = reader.readUInt8();
    const std::uint32_t size = reader.readUInt32();

    GstBuffer* buffer = nullptr;
    if (storage == STORAGE_SHARED)
    {
        const SharedMemoryHandle handle = reader.readSharedMemoryHandle();
        // Copied into a buffer of our own and the handle is not kept, so the sender may release
        // the slot after this.
        const char* data = SharedMemoryManager::instance().getReadOnlyData(handle, size);
        buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        if (size)
            gst_buffer_fill(buffer, 0, data, size);
    }
    else if (storage == STORAGE_INLINE)
    {
        // Collected piece by piece so that a size beyond the frame's end fails before a buffer
        // of that size is allocated.
        std::vector<char> bytes;
        char chunk[65536];
        for (std::size_t left = size; left;)
        {
            // 150000 bytes arrive as 65536, 65536 and 18928; the vector grows only by what was
            // really read.
            const std::size_t piece = std::min(left, sizeof(chunk));
            reader.readData(chunk, piece);
            bytes.insert(bytes.end(), chunk, chunk + piece);
            left -= piece;
        }
        buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        if (size)
            gst_buffer_fill(buffer, 0, bytes.data(), size);
    }
    else
    {
        // How the contents are laid out is unknown, so they cannot be skipped. The atom's old
        // buffer is still in place, as it is replaced only at the end.
        throw Poco::DataFormatException("Unknown buffer storage kind", static_cast<int>(storage));
    }

    // The mask keeps the low 32 bits: 0x100000010 would become 0x10.
    GST_MINI_OBJECT_FLAGS(buffer) = static_cast<guint>(metadata.flags & 0xffffffffu);
    GST_BUFFER_PTS(buffer) = metadata.pts;
    GST_BUFFER_DTS(buffer) = metadata.dts;
    GST_BUFFER_DURATION(buffer) = metadata.duration;
    GST_BUFFER_OFFSET(buffer) = metadata.offset;
    // The offset end does not cross: the buffer keeps "none".

    if (_buffer)
        gst_buffer_unref(_buffer);
    _buffer = buffer;
}

// ---- InputDataAtom

InputDataAtom::InputDataAtom(const std::string& streamName, GstCaps* caps, const GstSegment* segment,
                             GstBuffer* buffer, GstStructure* settings)
    : AtomWithIdCapsSegmentAndBuffer(InputData, streamName, caps, segment, buffer), _settings(settings)
{
}

InputDataAtom::~InputDataAtom()
{
    // The constructor only stores the pointer, so the settings passed in belong to the atom.
    if (_settings)
        gst_structure_free(_settings);
}

std::string InputDataAtom::toString() const
{
    return Poco::format("InputDataAtom (stream: %s, atomId: %?u)", streamName(), storedId());
}

void InputDataAtom::write(Writer& writer) const
{
    AtomWithId::write(writer);
    writer.writeStructure(_settings);
    writeCapsAndBuffer(writer);
}

void InputDataAtom::read(Reader& reader)
{
    AtomWithId::read(reader);
    if (_settings)
        gst_structure_free(_settings);
    _settings = reader.readStructure();
    readCapsAndBuffer(reader);
}

// ---- OutputDataAtom

OutputDataAtom::OutputDataAtom(const std::string& streamName, GstCaps* caps, const GstSegment* segment,
                               GstBuffer* buffer)
    : AtomWithIdCapsSegmentAndBuffer(OutputData, streamName, caps, segment, buffer)
{
}

std::string OutputDataAtom::toString() const
{
    return Poco::format("OutputDataAtom (stream: %s, atomId: %?u)", streamName(), storedId());
}

void OutputDataAtom::write(Writer& writer) const
{
    AtomWithId::write(writer);
    writeCapsAndBuffer(writer);
}

void OutputDataAtom::read(Reader& reader)
{
    AtomWithId::read(reader);
    readCapsAndBuffer(reader);
}

// ---- Acceptances

InputAcceptedAtom::InputAcceptedAtom(const std::string& streamName, std::uint64_t atomId)
    : AtomWithId(InputAccepted, streamName, atomId)
{
}

std::string InputAcceptedAtom::toString() const
{
    return Poco::format("InputAcceptedAtom (stream: %s, atomId: %?u)", streamName(), storedId());
}

OutputAcceptedAtom::OutputAcceptedAtom(const std::string& streamName, std::uint64_t atomId)
    : AtomWithId(OutputAccepted, streamName, atomId)
{
}

std::string OutputAcceptedAtom::toString() const
{
    return Poco::format("OutputAcceptedAtom (stream: %s, atomId: %?u)", streamName(), storedId());
}

// ---- Atoms without id

ForceKeyFrameAtom::ForceKeyFrameAtom(const std::string& streamName, std::uint64_t runningTime)
    : Atom(ForceKeyFrame, streamName), _runningTime(runningTime)
{
}

void ForceKeyFrameAtom::write(Writer& writer) const
{
    // The time follows the name directly, as this kind has no id.
    Atom::write(writer);
    writer.writeUInt64(_runningTime);
}

void ForceKeyFrameAtom::read(Reader& reader)
{
    Atom::read(reader);
    _runningTime = reader.readUInt64();
}

EndOfStreamAtom::EndOfStreamAtom(const std::string& streamName) : Atom(EndOfStream, streamName)
{
}

std::string EndOfStreamAtom::toString() const
{
    return Poco::format("EndOfStreamAtom (stream: %s)", streamName());
}

// Same layout as EndOfStreamAtom, type and stream name; only the type value tells them apart.
CloseStreamAtom::CloseStreamAtom(const std::string& streamName) : Atom(CloseStream, streamName)
{
}

std::string CloseStreamAtom::toString() const
{
    return Poco::format("CloseStreamAtom (stream: %s)", streamName());
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
