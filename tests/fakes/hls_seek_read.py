"""What a receiver fetches first after a seek in an HTTP Live Streaming playlist, for the fakes'
players: the first variant of the master playlist, then the segment that holds the position,
read whole and probed with ffprobe. The report also says which segment that was ("index", and
"listed_start", where the playlist's lengths put its start) and the presentation times of its
video packets ("video_pts": seconds, in the order ffprobe lists them). Standard library only."""

import json
import os
import subprocess
import tempfile
import urllib.parse
import urllib.request


def fetch(url, timeout=60):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read()


def entries(url):
    """(duration, absolute URL) of each entry of a playlist; the duration is None in a master."""
    found = []
    duration = None
    for line in fetch(url).decode("utf-8", "replace").splitlines():
        line = line.strip()
        if line.startswith("#EXTINF:"):
            duration = float(line[8:].split(",")[0])
        elif line and not line.startswith("#"):
            found.append((duration, urllib.parse.urljoin(url, line)))
            duration = None
    return found


def read_at(url, position):
    """The report of reading url (a master playlist) from position, in seconds, on."""
    report = {"event": "seek_read", "url": url, "position": position}
    try:
        variants = entries(url)
        playlist = variants[0][1] if variants and variants[0][0] is None else url
        start = 0.0
        segment = None
        index = -1
        for duration, entry in entries(playlist):
            segment = entry
            index += 1
            if duration is None or position < start + duration:
                break
            start += duration
        report["segment"] = segment
        report["index"] = index
        report["listed_start"] = start
        data = fetch(segment, timeout=120) if segment else b""
        report["size"] = len(data)
        with tempfile.NamedTemporaryFile(suffix=os.path.splitext(urllib.parse.urlparse(segment or "").path)[1]) as f:
            f.write(data)
            f.flush()
            probe = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", f.name],
                                   capture_output=True, text=True, timeout=60)
            packets = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                      "packet=pts_time", "-of", "csv=p=0", f.name],
                                     capture_output=True, text=True, timeout=60)
        # A packet with side data ends its line with a comma and has a line of its own after it.
        times = [line.split(",")[0] for line in packets.stdout.split()]
        report["video_pts"] = [float(time) for time in times if time and time != "N/A"]
        report["ffprobe_exit"] = probe.returncode
        report["ffprobe_stderr"] = probe.stderr
        try:
            report["streams"] = [s.get("codec_name") for s in json.loads(probe.stdout).get("streams", [])]
        except ValueError:
            report["streams"] = []
    except Exception as error:  # reported, never raised: the fake goes on
        report["error"] = repr(error)
    return report
