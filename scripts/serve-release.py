#!/usr/bin/env python3
"""A small static server for a release tree on this machine, with what a
release server needs: single "Range: bytes=" requests (206, and 416 past the
end), kept-alive HTTP/1.1 connections, and the cache headers the publishing
guide gives (store objects immutable, manifests and the rest no-cache). Each
request is logged on standard error with its status, so 206 replies under
/store/ show that ranges are used.

  scripts/serve-release.py DIR [--port 8091] [--bind 127.0.0.1]

For trying a release locally (the demo, a studio's own check); a public
release server is a real web server (docs/publishing.md, Hosting).
"""
import argparse
import functools
import http.server
import os
import re
import sys

RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def end_headers(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/store/"):
            self.send_header("Cache-Control", "public, max-age=31536000, immutable")
        else:
            self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def do_GET(self):
        fs_path = self.translate_path(self.path)
        header = self.headers.get("Range")
        if not header or not os.path.isfile(fs_path):
            return super().do_GET()
        size = os.path.getsize(fs_path)
        m = RANGE.match(header.strip())
        if not m or (m.group(1) == "" and m.group(2) == ""):
            return super().do_GET()  # a form this server does not take: the whole file
        if m.group(1) == "":  # the last N bytes
            start, end = max(0, size - int(m.group(2))), size - 1
        else:
            start = int(m.group(1))
            end = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
        if start >= size or start > end:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206)
        self.send_header("Content-Type", self.guess_type(fs_path))
        self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        with open(fs_path, "rb") as f:
            f.seek(start)
            left = end - start + 1
            while left > 0:
                block = f.read(min(left, 1 << 16))
                if not block:
                    break
                self.wfile.write(block)
                left -= len(block)


def main():
    ap = argparse.ArgumentParser(description="Serve a release tree with Range support.")
    ap.add_argument("root")
    ap.add_argument("--port", type=int, default=8091)
    ap.add_argument("--bind", default="127.0.0.1")
    args = ap.parse_args()
    handler = functools.partial(Handler, directory=args.root)
    server = http.server.ThreadingHTTPServer((args.bind, args.port), handler)
    server.daemon_threads = True
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
