"""Plays an HLS URL with GStreamer's playbin: 2 s of playback, a flushing key-unit seek, and
2 s more; prints one JSON line with the position reached and any error. Exit 0 when the
position after the seek is at or past the target and nothing failed. With "eos" in place of
the seek target, plays unsynchronised (as fast as the stream comes) to the end instead: exit 0
on end of stream without an error.

Usage: /usr/bin/python3 hls_playbin_seek.py URL SEEK_SECONDS|eos [playbin|playbin3]
"""
import json
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

# The first segments of a live session come from the transcoder, which a busy two-core machine
# may take half a minute for.
LIMIT_S = 60
# Playing to the end waits on the live transcoder, which a busy machine slows down.
EOS_LIMIT_S = 150


def main():
    url = sys.argv[1]
    to_eos = sys.argv[2] == "eos"
    target = 0.0 if to_eos else float(sys.argv[2])
    factory = sys.argv[3] if len(sys.argv) > 3 else "playbin"
    Gst.init(None)
    playbin = Gst.ElementFactory.make(factory, None)
    playbin.set_property("uri", url)
    for name in ("video-sink", "audio-sink"):
        sink = Gst.ElementFactory.make("fakesink", None)
        sink.set_property("sync", not to_eos)
        playbin.set_property(name, sink)
    bus = playbin.get_bus()
    report = {"url": url, "target": target, "errors": [], "demuxers": []}
    ended = []

    def pump(until, condition):
        """Handles bus messages until condition() holds or the deadline passes."""
        while time.monotonic() < until:
            if condition():
                return True
            message = bus.timed_pop(50 * Gst.MSECOND)
            if message is None:
                continue
            if message.type == Gst.MessageType.EOS:
                ended.append(True)
                continue
            if message.type == Gst.MessageType.ERROR:
                error, debug = message.parse_error()
                report["errors"].append("%s (%s)" % (error.message, debug))
                return False
            if message.type == Gst.MessageType.ELEMENT or message.type == Gst.MessageType.STATE_CHANGED:
                factory = message.src.get_factory() if isinstance(message.src, Gst.Element) else None
                if factory and "hlsdemux" in factory.get_name() and factory.get_name() not in report["demuxers"]:
                    report["demuxers"].append(factory.get_name())
        return condition()

    def position():
        ok, value = playbin.query_position(Gst.Format.TIME)
        return value / Gst.SECOND if ok else -1.0

    start = time.monotonic()
    playbin.set_state(Gst.State.PLAYING)
    if to_eos:
        pump(start + EOS_LIMIT_S, lambda: bool(ended) or bool(report["errors"]))
        report["eos"] = bool(ended)
        report["position"] = position()
        playbin.set_state(Gst.State.NULL)
        report["ok"] = report["eos"] and not report["errors"]
        print(json.dumps(report))
        sys.stdout.flush()
        return 0 if report["ok"] else 1
    played = pump(start + LIMIT_S, lambda: position() >= 2.0)
    report["before_seek"] = position()
    if played and not report["errors"]:
        playbin.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.KEY_UNIT, int(target * Gst.SECOND))
        # Playback resumes at the target; two seconds of it.
        pump(time.monotonic() + LIMIT_S, lambda: position() >= target)
        settled = time.monotonic()
        pump(settled + 2.0, lambda: False)
        report["after_seek"] = position()
    playbin.set_state(Gst.State.NULL)
    report["ok"] = not report["errors"] and report.get("after_seek", -1.0) >= target
    print(json.dumps(report))
    sys.stdout.flush()
    return 0 if report["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
