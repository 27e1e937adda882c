"""Serves the hls.js check page from a port of its own, runs headless Chromium on it and
prints the report the page posts back (one JSON line); Chromium and its helpers are ended
through the browser's process id.

Usage: /usr/bin/python3 hlsjs_harness.py [--subtitles] [--start=S] WEB_DIR HLSJS_DIST CHROMIUM TIMEOUT_S SEEK1,SEEK2 URL...

With --subtitles the page plays each URL through with its first subtitle track selected and
reports the cues of the video's first text track instead of seeking (the seeks are ignored).
With --start each URL starts playing at S seconds (hls.js's startPosition, as a resumed item
starts); "-" for the seeks then seeks nowhere.
"""
import http.server
import json
import os
import signal
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.parse


def run_chromium(chromium, page, done, timeout):
    """Runs headless Chromium, with a profile of its own and autoplay allowed, on page until done
    (a threading.Event) is set or timeout seconds pass, then ends it; whether done was set."""
    profile = tempfile.mkdtemp(prefix="hlsjs-chromium-")
    command = [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--mute-audio",
               "--autoplay-policy=no-user-gesture-required", "--no-first-run", "--user-data-dir=" + profile, page]
    # Its own process group, whose id is the browser's process id: its helpers end with it.
    browser = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return done.wait(timeout)
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait(10)
        shutil.rmtree(profile, ignore_errors=True)


def main():
    args = sys.argv[1:]
    subtitles = False
    start = None
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--subtitles":
            subtitles = True
        elif option.startswith("--start="):
            start = float(option[len("--start="):])
    web_dir, hlsjs, chromium, timeout = args[0], args[1], args[2], float(args[3])
    seeks = [float(s) for s in args[4].split(",") if s and s != "-"]
    urls = args[5:]
    reports = []
    posted = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            path = urllib.parse.urlparse(self.path).path
            files = {"/": os.path.join(web_dir, "hlsjs_check.html"), "/hls.min.js": hlsjs}
            if path not in files:
                self.send_error(404)
                return
            with open(files[path], "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/html" if path == "/" else "application/javascript")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            reports.extend(json.loads(body))
            self.send_response(204)
            self.end_headers()
            posted.set()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = "http://127.0.0.1:%d/#%s" % (server.server_address[1],
                                          urllib.parse.quote(json.dumps({"urls": urls, "seeks": seeks,
                                                                                 "subtitles": subtitles,
                                                                                 "start": start})))
    try:
        finished = run_chromium(chromium, page, posted, timeout)
    finally:
        server.shutdown()
    print(json.dumps({"finished": finished, "reports": reports}))
    return 0 if finished else 1


if __name__ == "__main__":
    sys.exit(main())
