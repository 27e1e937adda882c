#!/usr/bin/env python3
"""How long a seek takes: from the request of a segment far from the one being played to that
segment's last byte, in live sessions of the pelloro-live-session tool, passed through and
transcoded ("variable-720p"). Two kinds of seek each, five runs each, the median counts:
 - seek: a player that has fetched segment 0 asks for the middle segment;
 - resume: the middle segment is the first request of a fresh session (a resumed item).
Prints one "BENCH |" row per figure, as bench/run-all.sh gathers them.

Usage: seek_timing.py <build folder> [file]
Without a file it makes a 10-minute 1280x720 H.264/AAC Matroska file with a key frame every 2 s
(kept in /tmp between runs)."""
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

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def fetch(session, index):
    url = "http://127.0.0.1:%d/live-transcoding/segment/%s/mx0-pl0/segment%d.ts" % (
        session.answer["port"], session.answer["sessionId"], index)
    with urllib.request.urlopen(url, timeout=120) as answer:
        size = len(answer.read())
    if size == 0:
        raise RuntimeError("segment %d came empty" % index)
    return size


def timed(session, index):
    start = time.monotonic()
    fetch(session, index)
    return time.monotonic() - start


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    media = sys.argv[2] if len(sys.argv) > 2 else make_file()
    duration = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                     media], capture_output=True, text=True, check=True).stdout)
    for video, name in (("passthrough", "passed through"), ("variable-720p", "transcoded 720p")):
        seeks, resumes = [], []
        for run in range(RUNS):
            session = Session(build, video, media)
            try:
                middle = int(duration / 2 / session.answer["segmentDuration"])
                fetch(session, 0)
                seeks.append(timed(session, middle + run))
            finally:
                session.close()
            session = Session(build, video, media)
            try:
                resumes.append(timed(session, middle - run))
            finally:
                session.close()
        for kind, figures in (("seek from segment 0 to the middle", seeks), ("resume in the middle", resumes)):
            print("BENCH | %s, %s: request to last byte (median of %d) | %.3f s | | | |" % (
                name, kind, RUNS, statistics.median(figures)))
            print("  runs: " + ", ".join("%.3f" % f for f in figures), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
