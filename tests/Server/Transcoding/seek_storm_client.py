"""A receiver whose user scrubs without pause: random segments of one live session, fetched
whole, cut off midway, and now and then two at once, for a given time. Every request must be
answered, with its whole segment, within the limit; a transfer may only end early where the
client cut it, or in a pair, where the other request may have moved the pipeline away.

Prints one JSON line (counts, the slowest answer, how many problems and the first of them) and
exits 0 when there was no problem. With --leave N it ends by starting N far-apart requests that it does not read, so that
they are still in flight when the session's process is told to stop: it prints a second line,
"left", once they have been sent, and exits when the server has closed them all.

Usage: /usr/bin/python3 seek_storm_client.py MASTER_URL SECONDS [--seed N] [--leave N]
"""
import json
import random
import socket
import sys
import threading
import time
import urllib.parse

LIMIT_S = 20.0
MAX_PROBLEMS_SHOWN = 20
# Not a user agent the engine treats specially (Apple's and Chrome's change how it cuts).
USER_AGENT = "seek-storm/1.0"


def request(host, port, path, timeout):
    """Sends a GET and returns the connected socket."""
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: %s\r\nConnection: close\r\n\r\n"
                  % (path, host, port, USER_AGENT)).encode("ascii"))
    return sock


class Reader:
    """Reads one HTTP/1.1 answer from a socket, by deadline."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        self.buffer = b""

    def _more(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("no answer within the limit")
        self.sock.settimeout(left)
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buffer += chunk

    def line(self):
        while b"\r\n" not in self.buffer:
            self._more()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def exactly(self, count):
        while len(self.buffer) < count:
            self._more()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def rest(self):
        try:
            while True:
                self._more()
        except EOFError:
            pass
        data, self.buffer = self.buffer, b""
        return data


def fetch(host, port, path, cut_after=None):
    """One GET. Returns (status, body, complete, seconds, failure); cut_after, when given, is the
    number of body bytes after which the client closes the connection itself."""
    start = time.monotonic()
    deadline = start + LIMIT_S
    sock = None
    status, body, complete = 0, b"", False
    try:
        sock = request(host, port, path, LIMIT_S)
        reader = Reader(sock, deadline)
        status = int(reader.line().split(" ")[1])
        headers = {}
        while True:
            line = reader.line()
            if not line:
                break
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                if cut_after is not None and len(body) >= cut_after:
                    return status, body, False, time.monotonic() - start, None
                size = int(reader.line().split(";")[0], 16)
                if size == 0:
                    complete = True
                    break
                body += reader.exactly(size)
                reader.exactly(2)
        elif "content-length" in headers:
            body = reader.exactly(int(headers["content-length"]))
            complete = True
        else:
            body = reader.rest()
            complete = True
        return status, body, complete, time.monotonic() - start, None
    except EOFError:
        # Ended early by the server: a broken transfer, never a short complete one.
        return status, body, False, time.monotonic() - start, None
    except (socket.timeout, OSError) as error:
        return status, body, False, time.monotonic() - start, "%s: %s" % (type(error).__name__, error)
    finally:
        if sock is not None:
            sock.close()


def get_text(host, port, path):
    status, body, complete, _, failure = fetch(host, port, path)
    if failure or status != 200 or not complete:
        raise RuntimeError("%s: status %d, %s" % (path, status, failure or "incomplete"))
    # Playlists come gzip-compressed whatever the request says.
    import gzip
    return gzip.decompress(body).decode("utf-8") if body[:2] == b"\x1f\x8b" else body.decode("utf-8")


def uris(text):
    found = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("#EXT-X-MEDIA:") and 'URI="' in line:
            found.append(line.split('URI="', 1)[1].split('"', 1)[0])
        elif line and not line.startswith("#"):
            found.append(line)
    return found


class Storm:
    def __init__(self, master_url, seconds, seed):
        parsed = urllib.parse.urlsplit(master_url)
        self.host, self.port = parsed.hostname, parsed.port
        self.base = parsed.path
        self.seconds = seconds
        self.random = random.Random(seed)
        self.lock = threading.Lock()  # guards the counts and problems
        self.counts = {"whole": 0, "cut": 0, "pairs": 0, "broken_in_pair": 0}
        self.slowest = 0.0
        self.problems = []
        self.problem_count = 0
        self.started = time.monotonic()
        self.first_problem_at = None  # seconds into the storm
        # Per playlist, its segment paths in order.
        self.playlists = []

    def load(self):
        master = get_text(self.host, self.port, self.base)
        # The first variant is the main playlist; renditions (#EXT-X-MEDIA) follow it.
        variants = [line.strip() for line in master.splitlines() if line.strip() and not line.startswith("#")]
        ordered = variants[:1] + [uri for uri in uris(master) if uri not in variants[:1]]
        for uri in ordered:
            path = urllib.parse.urljoin(self.base, uri)
            if any(path == known for known, _ in self.playlists):
                continue
            segments = [urllib.parse.urljoin(path, entry) for entry in uris(get_text(self.host, self.port, path))]
            if segments and segments[0].endswith((".ts", ".aac", ".ac3")):
                self.playlists.append((path, segments))
        if not self.playlists:
            raise RuntimeError("no media playlist in " + self.base)

    def problem(self, text):
        with self.lock:
            if self.first_problem_at is None:
                self.first_problem_at = round(time.monotonic() - self.started, 1)
            # A dead server fails every later request alike: the first ones tell the story.
            self.problem_count += 1
            if len(self.problems) < MAX_PROBLEMS_SHOWN:
                self.problems.append(text)

    def judge(self, path, result, in_pair):
        status, body, complete, seconds, failure = result
        with self.lock:
            self.slowest = max(self.slowest, seconds)
        if failure:
            self.problem("%s: %s after %.1f s" % (path, failure, seconds))
        elif status != 200:
            self.problem("%s: status %d" % (path, status))
        elif not complete:
            if in_pair:
                with self.lock:
                    self.counts["broken_in_pair"] += 1
            else:
                self.problem("%s: transfer broken after %d bytes" % (path, len(body)))
        elif not body and path != self.playlists[0][1][-1]:
            # The last segment may hold the tail of a stream that is not in this playlist.
            self.problem("%s: empty segment" % path)
        elif body and path.endswith(".ts") and (body[0] != 0x47 or len(body) % 188 != 0):
            self.problem("%s: not a transport stream (%d bytes)" % (path, len(body)))

    def pick(self):
        """A segment of the main playlist: renditions are asked for with it, as players do."""
        return self.random.choice(self.playlists[0][1])

    def whole(self, path):
        self.judge(path, fetch(self.host, self.port, path), False)
        with self.lock:
            self.counts["whole"] += 1

    def cut(self, path):
        result = fetch(self.host, self.port, path, cut_after=self.random.choice([0, 1, 2000, 60000]))
        status, _, _, seconds, failure = result
        with self.lock:
            self.slowest = max(self.slowest, seconds)
            self.counts["cut"] += 1
        if failure:
            self.problem("%s (cut): %s after %.1f s" % (path, failure, seconds))
        elif status != 200:
            self.problem("%s (cut): status %d" % (path, status))

    def pair(self):
        main = self.playlists[0][1]
        index = self.random.randrange(len(main))
        first = main[index]
        roll = self.random.random()
        if roll < 0.3 and len(self.playlists) > 1:
            # The same place in a rendition, as players fetch audio beside the video.
            segments = self.random.choice(self.playlists[1:])[1]
            second = segments[min(index, len(segments) - 1)]
        elif roll < 0.5:
            # The next one, as players fetch ahead.
            second = main[min(index + 1, len(main) - 1)]
        else:
            second = self.pick()
        results = [None, None]

        def run(slot, path):
            results[slot] = fetch(self.host, self.port, path)

        threads = [threading.Thread(target=run, args=(0, first)), threading.Thread(target=run, args=(1, second))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.judge(first, results[0], True)
        self.judge(second, results[1], True)
        with self.lock:
            self.counts["pairs"] += 1

    def run(self):
        self.started = time.monotonic()
        end = self.started + self.seconds
        while time.monotonic() < end:
            roll = self.random.random()
            if roll < 0.45:
                self.whole(self.pick())
            elif roll < 0.65:
                self.cut(self.pick())
            else:
                self.pair()

    def leave(self, count):
        """Requests that nobody reads, far apart, still open when the process is stopped."""
        socks = []
        main = self.playlists[0][1]
        for i in range(count):
            path = main[(len(main) * (2 * i + 1)) // (2 * count)]
            try:
                socks.append(request(self.host, self.port, path, LIMIT_S))
            except OSError as error:
                self.problem("%s (left in flight): %s" % (path, error))
        return socks


def main():
    args = sys.argv[1:]
    seed = int(time.time())
    leave = 0
    if "--seed" in args:
        at = args.index("--seed")
        seed = int(args[at + 1])
        del args[at:at + 2]
    if "--leave" in args:
        at = args.index("--leave")
        leave = int(args[at + 1])
        del args[at:at + 2]
    storm = Storm(args[0], float(args[1]), seed)
    storm.load()
    storm.run()
    print(json.dumps({"seed": seed, "playlists": [path for path, _ in storm.playlists], "counts": storm.counts,
                      "slowest": round(storm.slowest, 2), "first_problem_at": storm.first_problem_at,
                      "problem_count": storm.problem_count, "problems": storm.problems}), flush=True)
    if leave:
        held = storm.leave(leave)
        print(json.dumps({"left": len(held)}), flush=True)
        # Open until the server closes them, as it must when its process ends.
        for sock in held:
            try:
                sock.settimeout(120)
                while sock.recv(65536):
                    pass
            except OSError:
                pass
            sock.close()
    return 0 if not storm.problems else 1


if __name__ == "__main__":
    sys.exit(main())
