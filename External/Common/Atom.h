// The messages of the encoder protocol. Every atom names one stream; data atoms carry one
// GStreamer buffer whose bytes cross in a shared-memory slot. Atoms are reference counted
// (Poco::AutoPtr) and handed between the pipe threads, the stream manager and the encoders.
#pragma once

#include "External/Common/SharedMemoryHandle.h"

#include <Poco/AutoPtr.h>
#include <Poco/RefCountedObject.h>

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

class Reader;
class Writer;

class Atom : public Poco::RefCountedObject
{
public:
    using Ptr = Poco::AutoPtr<Atom>;

    enum Type : std::uint32_t
    {
        Invalid = 0,
        InputData = 10,
        InputAccepted = 11,
        ForceKeyFrame = 12,
        OutputData = 20,
        OutputAccepted = 21,
        EndOfStream = 30,
        CloseStream = 40,
    };

    // "No id", "no running time".
    static constexpr std::uint64_t UNSET = ~std::uint64_t(0);

    Atom(Type type, const std::string& streamName);

    Type type() const { return _type; }
    const std::string& streamName() const { return _streamName; }
    bool isDataAtom() const { return _type == InputData || _type == OutputData; }

    // One line for logs.
    virtual std::string toString() const;
    virtual bool hasAtomId() const;
    virtual std::uint64_t atomId() const;
    // The type, then the atom's fields.
    virtual void write(Writer& writer) const;
    // The fields after the type.
    virtual void read(Reader& reader);

    // Reads the type and builds the atom of that type; no atom for an unknown type. Throws
    // Poco::DataFormatException when a field runs past the reader's end or names a bad slot.
    static Ptr readAtom(Reader& reader);

protected:
    ~Atom() override;

private:
    Type _type;
    std::string _streamName;
};

class AtomWithId : public Atom
{
public:
    AtomWithId(Type type, const std::string& streamName, std::uint64_t atomId = UNSET);

    std::string toString() const override;
    bool hasAtomId() const override { return true; }
    // Assigns the next process-wide id (the first is 1) on first request and keeps it.
    std::uint64_t atomId() const override;
    void write(Writer& writer) const override;
    void read(Reader& reader) override;

protected:
    // The id as stored, without assigning one.
    std::uint64_t storedId() const;

private:
    mutable std::uint64_t _atomId; // guarded by the process-wide id lock
};

class AtomWithIdCapsSegmentAndBuffer : public AtomWithId
{
public:
    // Takes over the caps and buffer references; copies the segment (a time segment when none).
    AtomWithIdCapsSegmentAndBuffer(Type type, const std::string& streamName, GstCaps* caps,
                                   const GstSegment* segment, GstBuffer* buffer);

    GstCaps* caps() const { return _caps; }
    const GstSegment& segment() const { return _segment; }
    // Once the atom has been serialised here the buffer keeps its metadata but no longer its
    // bytes: those are in the slot.
    GstBuffer* buffer() const { return _buffer; }
    // Hands the buffer reference to the caller; the atom keeps none.
    GstBuffer* takeBuffer();
    // The slot holding this atom's bytes once it has been serialised here; empty otherwise.
    const SharedMemoryHandle& sharedMemoryHandle() const { return _slot; }

protected:
    ~AtomWithIdCapsSegmentAndBuffer() override;

    // The first call copies the buffer into a new slot; later calls write the same slot.
    void writeCapsAndBuffer(Writer& writer) const;
    void readCapsAndBuffer(Reader& reader);

private:
    GstCaps* _caps;
    GstSegment _segment;
    mutable GstBuffer* _buffer;       // emptied by the first serialisation
    mutable SharedMemoryHandle _slot; // set by the first serialisation, on the framing thread
    mutable std::uint32_t _slotSize = 0;
};

class InputDataAtom : public AtomWithIdCapsSegmentAndBuffer
{
public:
    // Takes over the settings structure as well.
    InputDataAtom(const std::string& streamName, GstCaps* caps = nullptr, const GstSegment* segment = nullptr,
                  GstBuffer* buffer = nullptr, GstStructure* settings = nullptr);

    const GstStructure* settings() const { return _settings; }

    std::string toString() const override;
    void write(Writer& writer) const override;
    void read(Reader& reader) override;

protected:
    ~InputDataAtom() override;

private:
    GstStructure* _settings;
};

class OutputDataAtom : public AtomWithIdCapsSegmentAndBuffer
{
public:
    OutputDataAtom(const std::string& streamName, GstCaps* caps = nullptr, const GstSegment* segment = nullptr,
                   GstBuffer* buffer = nullptr);

    std::string toString() const override;
    void write(Writer& writer) const override;
    void read(Reader& reader) override;
};

class InputAcceptedAtom : public AtomWithId
{
public:
    explicit InputAcceptedAtom(const std::string& streamName, std::uint64_t atomId = UNSET);
    std::string toString() const override;
};

class OutputAcceptedAtom : public AtomWithId
{
public:
    explicit OutputAcceptedAtom(const std::string& streamName, std::uint64_t atomId = UNSET);
    std::string toString() const override;
};

class ForceKeyFrameAtom : public Atom
{
public:
    explicit ForceKeyFrameAtom(const std::string& streamName, std::uint64_t runningTime = UNSET);

    std::uint64_t runningTime() const { return _runningTime; }

    void write(Writer& writer) const override;
    void read(Reader& reader) override;

private:
    std::uint64_t _runningTime;
};

class EndOfStreamAtom : public Atom
{
public:
    explicit EndOfStreamAtom(const std::string& streamName);
    std::string toString() const override;
};

class CloseStreamAtom : public Atom
{
public:
    explicit CloseStreamAtom(const std::string& streamName);
    std::string toString() const override;
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
