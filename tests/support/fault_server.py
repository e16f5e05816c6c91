#!/usr/bin/env python3
"""A small HTTP(S) server for transport tests. It listens on 127.0.0.1 only,
writes its port to --port-file once it listens, and appends one JSON line per
request it receives (request line and headers) to --log.

Every reply closes its connection, but with the parameter keep=1 on /bytes,
/status, /file and /short: then the connection stays open for the next
request (/short still closes, after its cut body). Each logged request
carries "peer", the client's port: one port, one connection. Paths (query
parameters in brackets):
  /bytes[n, cl, nocl, chunked]   n bytes of the pattern i % 251; cl overrides
                                 the Content-Length text, nocl omits it
  /status[code]                  that status with a short body
  /redirect[to, code]            a redirect to `to`
  /loop[code]                    a redirect to itself
  /chain[i, stop, code]          redirects to i+1 until i == stop, then 200 "end"
  /slowchain[i, stop, gap_ms]    the same, each reply sent gap_ms late
  /reset[n, cl]                  announces cl, sends n bytes, then a TCP reset
  /short[n, cl]                  announces cl, sends n bytes, then closes
  /stall[n, cl]                  announces cl, sends n bytes, then stays silent
  /trickle[n, pieces, gap_ms]    n bytes in pieces with a pause between them
  /slowhead[gap_ms]              a status line, then a header one byte per
                                 gap_ms, never ending the head
  /file[n, range, cut]           a file of n bytes of the pattern that
                                 answers "Range: bytes=<s>-" as range says:
                                 ok (default) 206 with the rest and its
                                 Content-Range, or 416 when s >= n; wrong
                                 206 with the whole file as "bytes 0-..";
                                 longcl / longbody 206 continuing at s but
                                 carrying the whole file, with / without a
                                 Content-Length;
                                 ignore 200 with the whole file; 416 always
                                 416. cut sends only that many bytes of the
                                 body and closes
  /brokenchunk                   a chunked body with a malformed chunk size
  /silent                        reads the request and never answers
  /close                         closes without any reply
  /garbage                       answers something that is not HTTP
  /endless[cl]                   a body that never ends (cl: a Content-Length
                                 to announce); once the client leaves, the
                                 bytes sent are appended to <log>.sent as
                                 {"path", "sent"}
  .../endless/manifest.json.sig  the same, for any path with an "endless"
                                 folder; .../endless-sig/manifest.json is
                                 "{}" and its .sig never ends
A CONNECT request (the server used as an https proxy) is recorded and
answered 502.
"""
import argparse
import json
import select
import socket
import ssl
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

STOP = threading.Event()
LOG_LOCK = threading.Lock()


def pattern(n, start=0):
    return bytes((i % 251) for i in range(start, start + n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None

    def log_message(self, fmt, *args):
        pass

    def record(self):
        entry = {"line": self.requestline, "path": self.path, "peer": self.client_address[1],
                 "headers": [[k, v] for k, v in self.headers.items()]}
        with LOG_LOCK, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def wait_until_client_leaves(self):
        sock = self.connection
        while not STOP.is_set():
            readable, _, _ = select.select([sock], [], [], 0.1)
            if readable:
                try:
                    if not sock.recv(1, socket.MSG_PEEK):
                        return
                except OSError:
                    return

    def head(self, code, length=None, extra=()):
        self.send_response(code)
        if length is not None:
            self.send_header("Content-Length", length)
        for k, v in extra:
            self.send_header(k, v)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()

    def do_CONNECT(self):
        # As a proxy: the tunnel request is recorded and refused.
        self.record()
        self.close_connection = True
        self.head(502, "0")

    def endless(self, cl=None):
        self.head(200, cl)
        block = pattern(65536)
        sent = 0
        try:
            while not STOP.is_set():
                self.wfile.write(block)
                sent += len(block)
        except OSError:
            pass  # the client left: the end this body waits for, recorded below
        with LOG_LOCK, open(self.log_path + ".sent", "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": self.path, "sent": sent}) + "\n")

    def ranged_file(self, n, mode, cut):
        start = None
        asked = self.headers.get("Range", "")
        if asked.startswith("bytes=") and asked.endswith("-") and asked[6:-1].isdigit():
            start = int(asked[6:-1])
        if start is not None and (mode == "416" or (mode == "ok" and start >= n)):
            self.head(416, "0", [("Content-Range", "bytes */%d" % n)])
            return
        if start is not None and mode == "ok":
            body = pattern(n - start, start)
            self.head(206, str(len(body)), [("Content-Range", "bytes %d-%d/%d" % (start, n - 1, n))])
        elif start is not None and mode == "wrong":
            body = pattern(n)
            self.head(206, str(n), [("Content-Range", "bytes 0-%d/%d" % (n - 1, n))])
        elif start is not None and mode in ("longcl", "longbody"):
            # Says it continues at start, but carries the whole file.
            body = pattern(n)
            self.head(206, str(n) if mode == "longcl" else None,
                      [("Content-Range", "bytes %d-%d/%d" % (start, n - 1, n))])
        else:
            body = pattern(n)
            self.head(200, str(n))
        if cut is not None:
            body = body[:int(cut)]
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        self.record()
        self.close_connection = True
        url = urlsplit(self.path)
        q = {k: v[-1] for k, v in parse_qs(url.query).items()}
        route = url.path.rsplit("/", 1)[-1]
        folders = url.path.split("/")[:-1]
        if q.get("keep") == "1" and route in ("bytes", "status", "file", "short") and "cut" not in q:
            self.close_connection = False
        n = int(q.get("n", "0"))
        if route == "endless" or "endless" in folders or ("endless-sig" in folders and route.endswith(".sig")):
            self.endless(q.get("cl"))
        elif "endless-sig" in folders:
            self.head(200, "2")
            self.wfile.write(b"{}")
        elif route == "bytes":
            body = pattern(n)
            if "chunked" in q:
                self.head(200, None, [("Transfer-Encoding", "chunked")])
                for i in range(0, len(body), 1000):
                    part = body[i:i + 1000]
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.head(200, None if "nocl" in q else q.get("cl", str(n)))
                self.wfile.write(body)
        elif route == "status":
            body = b"status body\n"
            self.head(int(q.get("code", "500")), str(len(body)))
            self.wfile.write(body)
        elif route in ("redirect", "loop", "chain", "slowchain"):
            code = int(q.get("code", "302"))
            if route == "slowchain":
                time.sleep(int(q.get("gap_ms", "100")) / 1000.0)
            if route == "redirect":
                target = q["to"]
            elif route == "loop":
                target = self.path
            else:
                i, stop = int(q.get("i", "0")), int(q.get("stop", "0"))
                if i >= stop:
                    self.head(200, "3")
                    self.wfile.write(b"end")
                    return
                target = "%s?i=%d&stop=%d&code=%d&gap_ms=%s" % (route, i + 1, stop, code, q.get("gap_ms", "100"))
            body = b"moved\n"
            self.head(code, str(len(body)), [("Location", target)])
            self.wfile.write(body)
        elif route in ("reset", "short", "stall"):
            self.head(200, q.get("cl", str(n * 2)))
            self.wfile.write(pattern(n))
            self.wfile.flush()
            if route == "short":
                self.close_connection = True
            if route == "reset":
                time.sleep(0.05)
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            elif route == "stall":
                self.wait_until_client_leaves()
        elif route == "trickle":
            pieces, gap = int(q.get("pieces", "1")), int(q.get("gap_ms", "0")) / 1000.0
            self.head(200, str(n))
            step = max(1, n // pieces)
            sent = 0
            while sent < n:
                part = min(step, n - sent)
                self.wfile.write(pattern(part, sent))
                self.wfile.flush()
                sent += part
                if sent < n:
                    time.sleep(gap)
        elif route == "slowhead":
            gap = int(q.get("gap_ms", "100")) / 1000.0
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Slow: ")
                self.wfile.flush()
                while not STOP.is_set():
                    time.sleep(gap)
                    self.wfile.write(b"a")
                    self.wfile.flush()
            except OSError:
                pass  # the client gave up, as it should
        elif route == "file":
            self.ranged_file(n, q.get("range", "ok"), q.get("cut"))
        elif route == "brokenchunk":
            self.head(200, None, [("Transfer-Encoding", "chunked")])
            self.wfile.write(b"10\r\n" + b"x" * 16 + b"\r\nzz\r\n")
            self.wfile.flush()
        elif route == "silent":
            self.wait_until_client_leaves()
        elif route == "close":
            pass
        elif route == "garbage":
            self.wfile.write(b"THIS IS NOT HTTP\r\n\r\n")
        else:
            self.head(404, "0")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = ap.parse_args()
    Handler.log_path = args.log
    open(args.log, "w").close()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        STOP.set()


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        main()
    except KeyboardInterrupt:
        pass
