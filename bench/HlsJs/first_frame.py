"""Serves the first-frame page, hls.js and a static HLS folder from one port of its own, runs
headless Chromium on the page and prints one line per measured run:
  <ours|static> error=<text> | <ours|static> <step>=<ms> ...
Chromium runs as the hls.js client checks run it (hlsjs_harness.py, in HARNESS_DIR).

Usage: /usr/bin/python3 first_frame.py HARNESS_DIR PAGE HLSJS CHROMIUM STATIC_DIR SESSION_URL LIVE_BASE
       RUNS TIMEOUT_S
SESSION_URL opens a fresh live session and answers its master playlist's path, LIVE_BASE is what
goes before that path; the static folder's master playlist is master.m3u8.
"""
import http.server
import importlib
import json
import os
import sys
import threading
import urllib.parse


def main():
    sys.path.insert(0, sys.argv[1])
    harness = importlib.import_module("hlsjs_harness")
    page, hlsjs, chromium, static_dir, session, live = sys.argv[2:8]
    runs, timeout = int(sys.argv[8]), float(sys.argv[9])
    reports = []
    posted = threading.Event()
    types = {".m3u8": "application/vnd.apple.mpegurl", ".ts": "video/mp2t", ".js": "application/javascript",
             ".html": "text/html"}

    class Handler(http.server.BaseHTTPRequestHandler):
        # Kept-alive connections, as players use with any web server.
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path = urllib.parse.urlparse(self.path).path
            if path == "/":
                name = page
            elif path == "/hls.min.js":
                name = hlsjs
            elif path.startswith("/static/") and "/" not in path[len("/static/"):]:
                name = os.path.join(static_dir, path[len("/static/"):])
            else:
                name = None
            if not name or not os.path.isfile(name):
                self.send_error(404)
                return
            with open(name, "rb") as f:
                self.send_response(200)
                self.send_header("Content-Type", types.get(os.path.splitext(name)[1], "application/octet-stream"))
                self.send_header("Content-Length", str(os.fstat(f.fileno()).st_size))
                self.end_headers()
                self.connection.sendfile(f)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            reports.extend(json.loads(body))
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            posted.set()

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # The client gave up a transfer (hls.js aborts, the browser ends): nothing to report.
            if not isinstance(sys.exc_info()[1], ConnectionError):
                super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    params = {"static": "/static/master.m3u8", "session": session, "live": live, "runs": runs}
    address = "http://127.0.0.1:%d/#%s" % (server.server_address[1], urllib.parse.quote(json.dumps(params)))
    try:
        finished = harness.run_chromium(chromium, address, posted, timeout)
    finally:
        server.shutdown()
    if not finished:
        print("ours error=no report from the page in %.0f s" % timeout)
        return 1
    for run in reports:
        if run.get("error"):
            print("%s error=%s" % (run["side"], run["error"].replace("\n", " ")))
        else:
            print(run["side"] + "".join(" %s=%.1f" % (step, ms) for step, ms in sorted(run["times"].items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
