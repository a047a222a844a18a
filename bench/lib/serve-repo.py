# A package repository on loopback for the benchmarks: byte ranges (the
# downloaders ask for them), keep-alive (apt asks for it), If-Modified-Since,
# requests in a proxy's absolute form, and a fixed delay before every answer
# standing for a real network.
# Usage: serve-repo.py ROOT PORT DELAY_MS
import http.server, os, re, sys, time, urllib.parse
root, port, delay = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1000.0

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def answer(self, body):
        time.sleep(delay)
        target = urllib.parse.urlsplit(self.path).path
        path = os.path.normpath(os.path.join(root, target.lstrip("/")))
        if not path.startswith(root) or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        mtime = int(os.path.getmtime(path))
        since = self.headers.get("If-Modified-Since")
        if since:
            try:
                import email.utils
                if email.utils.parsedate_to_datetime(since).timestamp() >= mtime:
                    self.send_response(304)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
            except (TypeError, ValueError):
                pass
        start, end = 0, size - 1
        ranged = re.match(r"bytes=(\d*)-(\d*)$", self.headers.get("Range", ""))
        if ranged and ranged.group(1):
            start = int(ranged.group(1))
            if ranged.group(2):
                end = min(int(ranged.group(2)), size - 1)
        if start > end and size > 0:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206 if ranged and ranged.group(1) else 200)
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Last-Modified", self.date_time_string(mtime))
        if ranged and ranged.group(1):
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if body:
            with open(path, "rb") as f:
                f.seek(start)
                self.wfile.write(f.read(end - start + 1))
    def do_GET(self):
        self.answer(True)
    def do_HEAD(self):
        self.answer(False)

http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
