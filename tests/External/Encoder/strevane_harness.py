#!/usr/bin/env python3
"""Drives a real Strevane over its standard input and output, as the application would.

Usage: strevane_harness.py SCENARIO STREVANE WORKDIR

Speaks the encoder protocol with the standard library only (struct, subprocess, mmap over
/dev/shm), checks the encoded output with ffprobe and ffmpeg, and exits 0 when the scenario holds.
Every wait is bounded.
"""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import encoder_protocol as p  # noqa: E402

FRAME_NS = 33333333
WINDOW = 6
TIMEOUT = 180


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def i420(width, height, index, seed=0):
    """A diagonal gradient moving four pixels a frame: smooth, easy to encode, never a scene cut."""
    base = bytes(k & 255 for k in range(width + height + 1024))
    shift = (4 * index + seed) % 256
    y = b"".join(base[row + shift:row + shift + width] for row in range(height))
    chroma = bytes([128 + (seed % 32)]) * ((width // 2) * (height // 2))
    return y + chroma + bytes([128]) * len(chroma)


def caps(width, height):
    return ("video/x-raw, format=(string)I420, width=(int)%d, height=(int)%d, framerate=(fraction)30/1, "
            "pixel-aspect-ratio=(fraction)1/1" % (width, height))


SESSIONS = []


class Strevane:
    def __init__(self, exe, workdir, slot_size=1280 * 720 * 3 // 2, slots=16, read_output=True):
        SESSIONS.append(self)
        self.workdir = workdir
        self.log = os.path.join(workdir, "logs", "strevane.log")
        self.proc = subprocess.Popen([exe, self.log, os.path.join(workdir, "cache")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.region = p.OwnRegion(slot_size, slots)
        self.peer = p.PeerRegions()
        self.cond = threading.Condition()
        self.next_id = 1
        self.in_flight = {}       # input id -> (stream, slot offset)
        self.events = {}          # stream -> list of ("out", atom) / ("eos", None), in arrival order
        self.unaccepted = []      # output atoms held back while auto_accept is off
        self.auto_accept = True
        self.closed_output = False
        self.write_lock = threading.Lock()
        self.reader = None
        if read_output:
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()

    # --- sending

    def send(self, body):
        with self.write_lock:
            self.proc.stdin.write(p.frame(body))
            self.proc.stdin.flush()

    def send_raw(self, data):
        with self.write_lock:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def input(self, stream, data, index, frame_caps, settings="", wait=True):
        """Sends one raw frame, holding back while six of the stream's frames are unaccepted."""
        with self.cond:
            ok = self.cond.wait_for(
                lambda: sum(1 for s, _ in self.in_flight.values() if s == stream) < WINDOW or not wait,
                TIMEOUT)
            check(ok, "input window of %s never opened" % stream)
            offset = None
            deadline = time.time() + TIMEOUT
            while offset is None:
                offset = self.region.put(data)
                if offset is None:
                    check(self.cond.wait(max(0, deadline - time.time())) or time.time() < deadline,
                          "no free slot in our region")
            atom_id = self.next_id
            self.next_id += 1
            self.in_flight[atom_id] = (stream, offset)
        body = p.input_data(stream, atom_id, settings, frame_caps, p.segment(),
                            p.metadata(0, index * FRAME_NS, index * FRAME_NS, FRAME_NS, index, index + 1),
                            len(data), p.handle(self.region.name, self.region.size, offset))
        self.send(body)
        return atom_id

    def end_of_stream(self, stream):
        self.send(p.named(p.END_OF_STREAM, stream))

    def close_stream(self, stream):
        self.send(p.named(p.CLOSE_STREAM, stream))
        with self.cond:
            for atom_id, (s, offset) in list(self.in_flight.items()):
                if s == stream:
                    del self.in_flight[atom_id]
                    self.region.release(offset)
            self.cond.notify_all()

    def accept(self, atom):
        self.send(p.acceptance(p.OUTPUT_ACCEPTED, atom["stream"], atom["id"]))

    # --- receiving

    def _read(self):
        out = self.proc.stdout
        while True:
            head = out.read(4)
            if len(head) < 4:
                break
            length = int.from_bytes(head, "little")
            body = out.read(length - 4)
            if len(body) < length - 4:
                break
            atom = p.parse(body, self.peer)
            with self.cond:
                if atom["type"] == p.INPUT_ACCEPTED:
                    entry = self.in_flight.pop(atom["id"], None)
                    if entry:
                        self.region.release(entry[1])
                elif atom["type"] == p.OUTPUT_DATA:
                    self.events.setdefault(atom["stream"], []).append(("out", atom))
                    if self.auto_accept:
                        self.accept(atom)
                    else:
                        self.unaccepted.append(atom)
                elif atom["type"] == p.END_OF_STREAM:
                    self.events.setdefault(atom["stream"], []).append(("eos", None))
                self.cond.notify_all()
        with self.cond:
            self.closed_output = True
            self.cond.notify_all()

    def outputs(self, stream):
        with self.cond:
            return [a for kind, a in self.events.get(stream, []) if kind == "out"]

    def wait_for(self, predicate, message, timeout=TIMEOUT):
        """Waits for a predicate of what was received (checked at every arrival)."""
        with self.cond:
            check(self.cond.wait_for(predicate, timeout), message)

    def poll(self, predicate, message, timeout=TIMEOUT):
        """Waits for a predicate of outside state, such as the log, checking it every 100 ms."""
        deadline = time.time() + timeout
        while not predicate():
            check(time.time() < deadline, message)
            time.sleep(0.1)

    def wait_eos(self, stream):
        self.wait_for(lambda: any(kind == "eos" for kind, _ in self.events.get(stream, [])),
                      "no EndOfStream came back for " + stream)

    def finish(self):
        """Closes standard input and expects a clean exit with 0."""
        self.proc.stdin.close()
        try:
            code = self.proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("Strevane did not stop after the end of its input")
        if self.reader:
            self.reader.join(TIMEOUT)
        self.cleanup()
        check(code == 0, "exit code %d" % code)

    def cleanup(self):
        """Stops a program still running and removes our region, however the scenario ended."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.peer.close()
        self.region.close()

    def log_text(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()


def write_stream(path, atoms):
    with open(path, "wb") as f:
        for atom in atoms:
            f.write(atom["data"])


def probe(path, entries, extra=()):
    result = subprocess.run(["ffprobe", "-v", "error", *extra, "-select_streams", "v:0", "-show_entries", entries,
                             "-of", "csv=p=0", path], capture_output=True, text=True, timeout=TIMEOUT)
    check(result.returncode == 0, "ffprobe failed: " + result.stderr)
    return [line.strip().rstrip(",") for line in result.stdout.splitlines() if line.strip()]


def decodes_cleanly(path):
    result = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True, text=True,
                            timeout=TIMEOUT)
    check(result.returncode == 0 and result.stdout == "" and result.stderr == "",
          "ffmpeg reported: " + result.stderr)


def encode(s, stream, count, settings, size=(1280, 720), start=0, seed=0):
    for i in range(start, start + count):
        s.input(stream, i420(size[0], size[1], i, seed), i, caps(*size), settings)


BYTE_STREAM = "settings, stream-format=(string)byte-stream, key-int-max=(uint)30;"


# --- scenarios


def scenario_usage(exe, workdir):
    for args in ([], ["only-one-argument"]):
        result = subprocess.run([exe, *args], cwd=workdir, capture_output=True, text=True, timeout=TIMEOUT)
        check(result.returncode == 0, "exit code %d" % result.returncode)
        check(len(result.stderr.splitlines()) == 3, "usage is not three lines: %r" % result.stderr)
        check(result.stdout == "", "usage wrote to standard output")
    check(os.listdir(workdir) == [], "files were made: %s" % os.listdir(workdir))


def scenario_empty_input(exe, workdir):
    log = os.path.join(workdir, "strevane.log")
    result = subprocess.run([exe, log, os.path.join(workdir, "cache")], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=TIMEOUT)
    check(result.returncode == 0, "exit code %d" % result.returncode)
    text = open(log).read()
    for line in ("Starting Server Read Thread.", "Stopping Server Read Thread.", "Server Stopped"):
        check(line in text, "log lacks %r:\n%s" % (line, text))


def scenario_quoted_paths(exe, workdir):
    log_dir = os.path.join(workdir, "Log Folder")
    cache_dir = os.path.join(workdir, "Application Support", "Cache", "Strevane")
    result = subprocess.run([exe, '"%s/strevane.log"' % log_dir, '"%s"' % cache_dir], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=TIMEOUT)
    check(result.returncode == 0, "exit code %d" % result.returncode)
    check(os.path.isfile(os.path.join(log_dir, "strevane.log")), "no log in the unquoted folder")
    check(os.path.isfile(os.path.join(cache_dir, "GStreamerCache64.bin")), "no registry cache in the unquoted folder")
    check(not any('"' in name for name in os.listdir(workdir)), "a quote became part of a path")


def scenario_byte_stream(exe, workdir):
    s = Strevane(exe, workdir)
    encode(s, "video", 90, BYTE_STREAM)
    s.end_of_stream("video")
    s.wait_eos("video")
    time.sleep(0.5)
    with s.cond:
        events = list(s.events["video"])
    check(sum(1 for kind, _ in events if kind == "eos") == 1, "more than one EndOfStream")
    check(events[-1][0] == "eos", "output after the EndOfStream")
    outputs = s.outputs("video")
    check("stream-format=(string)byte-stream" in outputs[0]["caps"], "caps: " + outputs[0]["caps"])
    path = os.path.join(workdir, "video.h264")
    write_stream(path, outputs)
    check(probe(path, "stream=codec_name,nb_read_frames", ["-count_frames"]) == ["h264,90"],
          "ffprobe: %s" % probe(path, "stream=codec_name,nb_read_frames", ["-count_frames"]))
    decodes_cleanly(path)
    s.finish()


def scenario_terminal_signals(exe, workdir):
    # What a terminal sends the application's process group: the encode goes on to its end.
    s = Strevane(exe, workdir)
    encode(s, "video", 10, BYTE_STREAM, size=(320, 240))
    s.proc.send_signal(signal.SIGINT)
    s.proc.send_signal(signal.SIGHUP)
    encode(s, "video", 10, BYTE_STREAM, size=(320, 240), start=10)
    s.end_of_stream("video")
    s.wait_eos("video")
    check(s.proc.poll() is None, "ended by a terminal's signal")
    path = os.path.join(workdir, "video.h264")
    write_stream(path, s.outputs("video"))
    check(probe(path, "stream=nb_read_frames", ["-count_frames"]) == ["20"],
          "ffprobe: %s" % probe(path, "stream=nb_read_frames", ["-count_frames"]))
    s.finish()


def scenario_avc(exe, workdir):
    s = Strevane(exe, workdir)
    encode(s, "video", 10, "settings, key-int-max=(uint)30;", size=(320, 240))
    s.end_of_stream("video")
    s.wait_eos("video")
    first = s.outputs("video")[0]["caps"]
    check("stream-format=(string)avc" in first and "codec_data=" in first, "caps: " + first)
    s.finish()


def scenario_window(exe, workdir):
    s = Strevane(exe, workdir)
    s.auto_accept = False
    sender = threading.Thread(target=encode, args=(s, "video", 90, BYTE_STREAM), daemon=True)
    sender.start()
    s.wait_for(lambda: len(s.outputs("video")) >= 6, "six outputs never came")
    time.sleep(2)
    check(len(s.outputs("video")) == 6, "%d outputs without acceptance" % len(s.outputs("video")))
    with s.cond:
        first = s.unaccepted.pop(0)
    s.accept(first)
    s.wait_for(lambda: len(s.outputs("video")) >= 7, "no output after one acceptance")
    time.sleep(2)
    check(len(s.outputs("video")) == 7, "%d outputs after one acceptance" % len(s.outputs("video")))
    with s.cond:
        s.auto_accept = True
        held, s.unaccepted = s.unaccepted, []
    for atom in held:
        s.accept(atom)
    sender.join(TIMEOUT)
    s.end_of_stream("video")
    s.wait_eos("video")
    s.finish()


def scenario_force_key_frame(exe, workdir):
    s = Strevane(exe, workdir)
    settings = "settings, stream-format=(string)byte-stream, key-int-max=(uint)300;"
    encode(s, "video", 40, settings, size=(640, 360))
    s.send(p.force_key_frame("video", 40 * FRAME_NS))
    encode(s, "video", 50, settings, size=(640, 360), start=40)
    s.end_of_stream("video")
    s.wait_eos("video")
    path = os.path.join(workdir, "video.h264")
    write_stream(path, s.outputs("video"))
    flags = probe(path, "frame=key_frame")
    check(len(flags) == 90, "%d frames" % len(flags))
    keys = [i for i, flag in enumerate(flags) if flag == "1"]
    check(keys == [0, 40], "key frames at %s" % keys)
    s.finish()


def scenario_interleaved(exe, workdir):
    s = Strevane(exe, workdir)
    for i in range(30):
        s.input("a", i420(640, 360, i, 0), i, caps(640, 360), BYTE_STREAM)
        s.input("b", i420(320, 240, i, 9), i, caps(320, 240), BYTE_STREAM)
    s.end_of_stream("a")
    s.end_of_stream("b")
    s.wait_eos("a")
    s.wait_eos("b")
    for stream, width in (("a", 640), ("b", 320)):
        path = os.path.join(workdir, stream + ".h264")
        write_stream(path, s.outputs(stream))
        check(probe(path, "stream=width,nb_read_frames", ["-count_frames"]) == ["%d,30" % width],
              "stream %s: %s" % (stream, probe(path, "stream=width,nb_read_frames", ["-count_frames"])))
        decodes_cleanly(path)
    s.finish()


def scenario_reopen(exe, workdir):
    s = Strevane(exe, workdir)
    encode(s, "video", 15, BYTE_STREAM, size=(320, 240))
    s.end_of_stream("video")
    s.wait_eos("video")
    first = s.outputs("video")
    s.close_stream("video")
    s.poll(lambda: "Encoder received NULL atom" in s.log_text(), "the first encoder did not end")
    with s.cond:
        s.events["video"] = []
    encode(s, "video", 15, BYTE_STREAM, size=(320, 240), start=0, seed=50)
    s.end_of_stream("video")
    s.wait_eos("video")
    second = s.outputs("video")
    for name, batch in (("first", first), ("second", second)):
        path = os.path.join(workdir, name + ".h264")
        write_stream(path, batch)
        check(probe(path, "stream=nb_read_frames", ["-count_frames"]) == ["15"], name + " stream")
        decodes_cleanly(path)
    s.finish()
    check(s.log_text().count("Encoder received NULL atom. Shutting down.") == 2, "two encoders should have run")


def scenario_caps_change(exe, workdir):
    s = Strevane(exe, workdir)
    encode(s, "video", 20, BYTE_STREAM, size=(640, 360))
    encode(s, "video", 20, BYTE_STREAM, size=(320, 240), start=20)
    s.end_of_stream("video")
    s.wait_eos("video")
    path = os.path.join(workdir, "video.h264")
    write_stream(path, s.outputs("video"))
    widths = probe(path, "frame=width")
    check(len(widths) == 40, "%d frames" % len(widths))
    check(widths[:20] == ["640"] * 20 and widths[20:] == ["320"] * 20, "widths %s" % widths)
    decodes_cleanly(path)
    s.finish()


def scenario_short_length(exe, workdir):
    s = Strevane(exe, workdir)
    s.send_raw(p.u32(2))
    try:
        code = s.proc.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        s.proc.kill()
        raise Failure("a length of 2 did not end serving")
    check(code == 0, "exit code %d" % code)
    s.finish()


def scenario_cut_body(exe, workdir):
    s = Strevane(exe, workdir)
    s.send_raw(p.u32(1004) + b"0123456789")
    s.finish()
    check("Server Stopped" in s.log_text(), "no clean stop")


def scenario_bad_frames_are_dropped(exe, workdir):
    s = Strevane(exe, workdir)
    s.send(p.u32(99) + p.string("video"))                      # unknown type
    s.send(p.u32(p.INPUT_DATA) + p.string("video") + p.u64(1))  # fields cut off by the frame's end
    s.send(p.u32(p.INPUT_DATA) + p.u64(1 << 62) + b"abc")       # a string far longer than its frame
    bad_slot = p.input_data("video", 5, "", caps(320, 240), p.segment(), p.metadata(), 100,
                            p.handle(s.region.name, s.region.size, s.region.size - 10))
    s.send(bad_slot)                                              # a slot past the region's end
    s.send_raw(p.u32(4 + 10485760) + bytes(10485760))            # longer than any frame of ours
    encode(s, "video", 10, BYTE_STREAM, size=(320, 240))
    s.end_of_stream("video")
    s.wait_eos("video")
    path = os.path.join(workdir, "video.h264")
    write_stream(path, s.outputs("video"))
    check(probe(path, "stream=nb_read_frames", ["-count_frames"]) == ["10"], "the good stream did not encode")
    s.finish()
    text = s.log_text()
    check(text.count("Dropped a malformed frame") == 3, "malformed frames logged: " + text)
    check("Dropped a frame of an unknown atom type." in text, "unknown type not logged")


def scenario_output_closed(exe, workdir):
    s = Strevane(exe, workdir, read_output=False)
    s.proc.stdout.close()
    for i in range(5):
        s.input("video", i420(320, 240, i), i, caps(320, 240), BYTE_STREAM, wait=False)
    s.end_of_stream("video")
    # Atoms still queued when the input ends are never written, so end it only once a write has failed.
    s.poll(lambda: os.path.isfile(s.log) and "Cannot write to standard output" in s.log_text(),
           "no write to the closed output was logged")
    s.finish()
    check(s.log_text().count("Cannot write to standard output") == 1, "write failure not logged once")


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in SCENARIOS:
        print("usage: strevane_harness.py {%s} STREVANE WORKDIR" % ",".join(SCENARIOS), file=sys.stderr)
        return 2
    try:
        SCENARIOS[sys.argv[1]](sys.argv[2], sys.argv[3])
    except Failure as e:
        print("FAIL: %s" % e, file=sys.stderr)
        return 1
    finally:
        for session in SESSIONS:
            session.cleanup()
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
