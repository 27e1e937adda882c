"""The encoder protocol, byte by byte, for test scripts (Python standard library only).

Frames are a little-endian u32 length that counts its own four bytes, then the atom: a u32 type,
the stream name as a string (u64 length, the bytes, one zero byte) and the type's fields. Data
atoms carry their buffer in a slot of a named shared-memory region in /dev/shm.
"""
import mmap
import os
import struct

INPUT_DATA, INPUT_ACCEPTED, FORCE_KEY_FRAME = 10, 11, 12
OUTPUT_DATA, OUTPUT_ACCEPTED = 20, 21
END_OF_STREAM, CLOSE_STREAM = 30, 40
NONE = 0xFFFFFFFFFFFFFFFF


def u8(v):
    return struct.pack("<B", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def string(text):
    if isinstance(text, str):
        text = text.encode()
    return u64(len(text)) + text + b"\0"


def segment(flags=0, rate="1", applied_rate="1", fmt=3, base=0, offset=0, start=0, stop=NONE, time=0,
            position=0, duration=NONE):
    """A GstSegment in GStreamer's structure text form; format 3 is time."""
    text = ("segment, flags=(int)%d, rate=(double)%s, applied_rate=(double)%s, format=(int)%d, "
            "base=(guint64)%d, offset=(guint64)%d, start=(guint64)%d, stop=(guint64)%d, time=(guint64)%d, "
            "position=(guint64)%d, duration=(guint64)%d;" % (flags, rate, applied_rate, fmt, base, offset, start,
                                                             stop, time, position, duration))
    return string(text)


def metadata(flags=0, pts=NONE, dts=NONE, duration=NONE, offset=NONE, offset_end=NONE):
    return b"".join(u64(v) for v in (flags, pts, dts, duration, offset, offset_end))


def handle(name, region_size, offset):
    if isinstance(name, str):
        name = name.encode()
    return u8(len(name)) + name + u32(region_size) + u32(offset)


def caps_and_buffer(caps, seg, meta, size, slot):
    return string(caps) + seg + meta + b"S" + u32(size) + slot


def frame(body):
    return u32(len(body) + 4) + body


def input_data(stream, atom_id, settings, caps, seg, meta, size, slot):
    return u32(INPUT_DATA) + string(stream) + u64(atom_id) + string(settings) + caps_and_buffer(
        caps, seg, meta, size, slot)


def acceptance(kind, stream, atom_id):
    return u32(kind) + string(stream) + u64(atom_id)


def force_key_frame(stream, running_time):
    return u32(FORCE_KEY_FRAME) + string(stream) + u64(running_time)


def named(kind, stream):
    return u32(kind) + string(stream)


class Cursor:
    """Reads the fields of one frame body."""

    def __init__(self, body):
        self.body = body
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.body):
            raise ValueError("field runs past the frame body")
        data = self.body[self.at:self.at + n]
        self.at += n
        return data

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def string(self):
        n = self.u64()
        return self.take(n + 1).split(b"\0", 1)[0].decode()

    def handle(self):
        name = self.take(self.u8()).decode()
        size = self.u32()
        offset = self.u32()
        return name, size, offset


class PeerRegions:
    """Maps the peer's regions read-only, once each."""

    def __init__(self):
        self.maps = {}

    def read(self, name, offset, size):
        if name not in self.maps:
            fd = os.open("/dev/shm/" + name, os.O_RDONLY)
            try:
                self.maps[name] = mmap.mmap(fd, 0, prot=mmap.PROT_READ)
            finally:
                os.close(fd)
        return self.maps[name][offset:offset + size]

    def close(self):
        for m in self.maps.values():
            m.close()
        self.maps = {}


def parse(body, regions):
    """Decodes one frame body into a dict; data atoms get their bytes copied out of the region."""
    c = Cursor(body)
    atom = {"type": c.u32()}
    atom["stream"] = c.string()
    kind = atom["type"]
    if kind in (INPUT_DATA, OUTPUT_DATA, INPUT_ACCEPTED, OUTPUT_ACCEPTED):
        atom["id"] = c.u64()
    if kind == FORCE_KEY_FRAME:
        atom["running_time"] = c.u64()
    if kind == INPUT_DATA:
        atom["settings"] = c.string()
    if kind in (INPUT_DATA, OUTPUT_DATA):
        atom["caps"] = c.string()
        atom["segment"] = c.string()
        flags, pts, dts, duration, offset, offset_end = (c.u64() for _ in range(6))
        atom.update(flags=flags, pts=pts, dts=dts, duration=duration, offset=offset, offset_end=offset_end)
        storage = c.u8()
        size = c.u32()
        if storage == ord("S"):
            name, region_size, slot = c.handle()
            atom["data"] = regions.read(name, slot, size)
        else:
            atom["data"] = c.take(size)
    return atom


class OwnRegion:
    """One region of the test's own in /dev/shm, cut into equal slots."""

    def __init__(self, slot_size, slots):
        self.slot_size = (slot_size + 63) // 64 * 64
        self.size = self.slot_size * slots
        self.name = os.urandom(14).hex()
        fd = os.open("/dev/shm/" + self.name, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
        try:
            os.ftruncate(fd, self.size)
            self.map = mmap.mmap(fd, self.size)
        finally:
            os.close(fd)
        self.free = list(range(slots))

    def put(self, data):
        """Copies data into a free slot; returns its offset, or None when all are taken."""
        if not self.free or len(data) > self.slot_size:
            return None
        offset = self.free.pop(0) * self.slot_size
        self.map[offset:offset + len(data)] = data
        return offset

    def release(self, offset):
        self.free.append(offset // self.slot_size)

    def close(self):
        self.map.close()
        try:
            os.unlink("/dev/shm/" + self.name)
        except FileNotFoundError:
            pass
