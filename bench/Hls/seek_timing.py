#!/usr/bin/env python3
"""How long a segment takes to come: from its request to its first byte and to its last, in live
sessions of the pelloro-live-session tool, passed through and transcoded ("variable-720p").
Three kinds of request each, five runs each, the median counts:
 - first: segment 0, the first request of a fresh session (playback from the start);
 - seek: a player that has fetched segment 0 asks for the middle segment;
 - resume: the middle segment is the first request of a fresh session (a resumed item).
The middle segment is the one the playlist lists at half the file's duration.
Prints one "BENCH |" row per figure, as bench/run-all.sh gathers them.

Usage: seek_timing.py <build folder> [--against <other build folder>] [file]
With --against, every run is made with both builds, one after the other, alternating which goes
first; each row then gives both medians and the median of the runs' ratios (this build over the
other). Without a file it makes a 10-minute 1280x720 H.264/AAC Matroska file with a key frame
every 2 s (kept in /tmp between runs)."""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

RUNS = 5
FILE = "/tmp/pelloro-seek-timing-600s-720p.mkv"


def make_file():
    if os.path.exists(FILE):
        return FILE
    print("Making %s..." % FILE, file=sys.stderr)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "600", "-c:v", "libx264",
                    "-preset", "ultrafast", "-b:v", "4M", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", FILE + ".part.mkv"], check=True)
    os.rename(FILE + ".part.mkv", FILE)
    return FILE


class Session:
    """One pelloro-live-session process serving one session, so that no earlier session
    transcodes beside the one measured."""

    def __init__(self, build, video, media):
        tool = os.path.join(build, "tests", "tools", "pelloro-live-session")
        self.process = subprocess.Popen([tool, "--video=" + video, "--alternative-audio=passthrough", media],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        self.answer = json.loads(self.process.stdout.readline())
        if self.answer.get("error"):
            raise RuntimeError(self.answer["error"])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.answer["port"], path)

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def segment_at(session, seconds):
    """The index of the segment the variant's playlist lists at that time."""
    path = "/live-transcoding/playlist/%s/mx0-pl0.m3u8" % session.answer["sessionId"]
    with urllib.request.urlopen(session.url(path), timeout=60) as answer:
        text = answer.read()
    if text[:2] == b"\x1f\x8b":
        import gzip
        text = gzip.decompress(text)
    start, index = 0.0, 0
    for line in text.decode().splitlines():
        if line.startswith("#EXTINF:"):
            length = float(line[8:].rstrip(","))
            if start + length > seconds:
                return index
            start += length
            index += 1
    return max(index - 1, 0)


def timed(session, index):
    """Seconds from the request to the first byte of the body and to its last."""
    url = session.url("/live-transcoding/segment/%s/mx0-pl0/segment%d.ts" % (session.answer["sessionId"], index))
    start = time.monotonic()
    with urllib.request.urlopen(url, timeout=120) as answer:
        first = answer.read(1)
        first_byte = time.monotonic() - start
        size = len(first) + len(answer.read())
    if size == 0:
        raise RuntimeError("segment %d came empty" % index)
    return first_byte, time.monotonic() - start


def one_run(build, video, media, duration, run):
    """The figures of one run: {(kind, "first byte"|"last byte"): seconds}."""
    figures = {}
    session = Session(build, video, media)
    try:
        figures["first"] = timed(session, 0)
        middle = segment_at(session, duration / 2)
        figures["seek"] = timed(session, middle + run)
    finally:
        session.close()
    session = Session(build, video, media)
    try:
        figures["resume"] = timed(session, segment_at(session, duration / 2) - run)
    finally:
        session.close()
    return figures


KINDS = (("first", "segment 0 of a fresh session"), ("seek", "seek from segment 0 to the middle"),
         ("resume", "resume in the middle"))


def main():
    args = sys.argv[1:]
    against = None
    if "--against" in args:
        at = args.index("--against")
        against = args[at + 1]
        del args[at:at + 2]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    build = args[0]
    media = args[1] if len(args) > 1 else make_file()
    duration = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                     media], capture_output=True, text=True, check=True).stdout)
    builds = [build] + ([against] if against else [])
    for video, name in (("passthrough", "passed through"), ("variable-720p", "transcoded 720p")):
        runs = {b: [] for b in builds}
        for run in range(RUNS):
            order = builds if run % 2 == 0 else builds[::-1]
            for b in order:
                runs[b].append(one_run(b, video, media, duration, run))
        for kind, text in KINDS:
            for at, edge in ((0, "first byte"), (1, "last byte")):
                ours = [figures[kind][at] for figures in runs[build]]
                row = "BENCH | %s, %s: request to %s (median of %d) | %.3f s" % (
                    name, text, edge, RUNS, statistics.median(ours))
                if against:
                    theirs = [figures[kind][at] for figures in runs[against]]
                    ratio = statistics.median(o / t for o, t in zip(ours, theirs))
                    row += " | %.3f s | %.2f | no worse |" % (statistics.median(theirs), ratio)
                else:
                    row += " | | | |"
                print(row)
                print("  runs: " + ", ".join("%.3f" % f for f in ours) +
                      ("; against: " + ", ".join("%.3f" % f for f in theirs) if against else ""), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
