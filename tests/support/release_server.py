#!/usr/bin/env python3
"""Static release server for the launcher tests.

Serves a directory on 127.0.0.1 (port chosen by the OS, written to
--port-file), appends every request line to --log, and can hold a manifest
request: with --hold-after N, the (N+1)-th request for a manifest.json
creates <hold-dir>/held and waits until <hold-dir>/release exists. With
--cut-manifest every manifest.json reply announces more bytes than it sends
and the connection is closed mid-body. With --ranges a request for a file
with "Range: bytes=<s>-" gets 206 and the rest from s, and one with
"bytes=<s>-<e>" the bytes s to e (416 past the end).
With --delay-ms every reply waits that long first, except for paths that
contain the --fast text. With --redirect-payload every request under
payload/ is answered 302 with that text as its Location, as it is (control
characters included). With --faults (a comma list) the first requests
under payload/ meet those faults in turn: "reset" sends the head and half
of the body (from the Range asked for, if any) and then a TCP reset;
"stall" the same and then silence until the client leaves; "cut" the same
and then a close; a number is answered with that status and no body. Later
requests are served as usual. With --stall-store every request under
store/ gets its head (200 and the object's length) and then one byte every
2 s until the client leaves. Every request line is logged with its Range
header, if any, after it. The body bytes sent so far, in all, are kept in
<log>.sent. With --keep-alive replies keep their connection for the next
request (HTTP/1.1), and every request appends its client's port to
<log>.peers: one port, one connection.
"""
import argparse
import functools
import http.server
import os
import select
import socket
import struct
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--hold-after", type=int, default=-1)
    ap.add_argument("--hold-dir", default="")
    ap.add_argument("--cut-manifest", action="store_true")
    ap.add_argument("--ranges", action="store_true")
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--fast", default=None)
    ap.add_argument("--redirect-payload", default=None)
    ap.add_argument("--faults", default="")
    ap.add_argument("--keep-alive", action="store_true")
    ap.add_argument("--stall-store", action="store_true")
    args = ap.parse_args()

    lock = threading.Lock()
    state = {"manifests": 0, "faults": [f for f in args.faults.split(",") if f], "sent": 0}

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, fmt, *a):
            pass

        def copyfile(self, source, outputfile, length=None):
            # Counted before it is written: once the client has a byte, so
            # does the count.
            sent = 0
            while length is None or sent < length:
                buf = source.read(65536 if length is None else min(65536, length - sent))
                if not buf:
                    break
                with lock:
                    state["sent"] += len(buf)
                    with open(args.log + ".sent", "w", encoding="utf-8") as f:
                        f.write(str(state["sent"]))
                outputfile.write(buf)
                sent += len(buf)

        def _record(self):
            asked = self.headers.get("Range")
            with lock:
                if args.keep_alive:
                    with open(args.log + ".peers", "a", encoding="utf-8") as f:
                        f.write("%d\n" % self.client_address[1])
                with open(args.log, "a", encoding="utf-8") as f:
                    f.write(self.requestline + (" Range: " + asked if asked else "") + "\n")

        def _fault(self):
            if "/payload/" not in self.path:
                return False
            with lock:
                if not state["faults"]:
                    return False
                fault = state["faults"].pop(0)
            self.close_connection = True
            if fault.isdigit():
                self.send_response(int(fault))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return True
            with open(self.translate_path(self.path), "rb") as f:
                data = f.read()
            asked = self.headers.get("Range", "")
            start = int(asked[6:-1]) if asked.startswith("bytes=") and asked.endswith("-") and asked[6:-1].isdigit() else 0
            body = data[start:]
            self.send_response(206 if start else 200)
            if start:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if fault == "reset":
                time.sleep(0.05)
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            elif fault == "stall":
                while True:
                    readable, _, _ = select.select([self.connection], [], [], 0.1)
                    if readable:
                        try:
                            if not self.connection.recv(1, socket.MSG_PEEK):
                                break
                        except OSError:
                            break
            return True

        def _client_left(self, seconds):
            readable, _, _ = select.select([self.connection], [], [], seconds)
            if not readable:
                return False
            try:
                return not self.connection.recv(1, socket.MSG_PEEK)
            except OSError:
                return True

        def _stall_store(self):
            if not args.stall_store or "/store/" not in self.path:
                return False
            path = self.translate_path(self.path)
            if not os.path.isfile(path):
                return False
            with open(path, "rb") as f:
                data = f.read()
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for i in range(len(data)):
                try:
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                except OSError:
                    break
                if self._client_left(2.0):
                    break
            return True

        def _maybe_hold(self):
            if args.hold_after < 0 or not self.path.split("?")[0].endswith("/manifest.json"):
                return
            with lock:
                n = state["manifests"]
                state["manifests"] += 1
            if n != args.hold_after:
                return
            open(os.path.join(args.hold_dir, "held"), "w").close()
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(args.hold_dir, "release")) and time.monotonic() < deadline:
                time.sleep(0.02)

        def _ranged(self):
            asked = self.headers.get("Range", "")
            first, _, last = asked[6:].partition("-")
            if not (asked.startswith("bytes=") and first.isdigit() and (last == "" or last.isdigit())):
                return False
            path = self.translate_path(self.path)
            if not os.path.isfile(path):
                return False
            start, size = int(first), os.path.getsize(path)
            end = min(int(last), size - 1) if last else size - 1
            if start >= size or end < start:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return True
            with open(path, "rb") as f:
                f.seek(start)
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
                self.send_header("Content-Length", str(end + 1 - start))
                self.end_headers()
                self.copyfile(f, self.wfile, end + 1 - start)
            return True

        def do_GET(self):
            self._record()
            self._maybe_hold()
            if args.delay_ms and not (args.fast and args.fast in self.path):
                time.sleep(args.delay_ms / 1000.0)
            if self._fault() or self._stall_store():
                return
            if args.redirect_payload is not None and "/payload/" in self.path:
                self.send_response(302)
                self.send_header("Location", args.redirect_payload.encode("utf-8", "surrogateescape").decode("latin-1"))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if args.ranges and self._ranged():
                return
            if args.cut_manifest and self.path.split("?")[0].endswith("/manifest.json"):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "4096")
                self.end_headers()
                self.wfile.write(b'{"schema": 1, "game": {')
                self.wfile.flush()
                self.close_connection = True
                return
            super().do_GET()

        def do_HEAD(self):
            self._record()
            super().do_HEAD()

        def do_CONNECT(self):
            self._record()
            self.send_error(405)

    if args.keep_alive:
        Handler.protocol_version = "HTTP/1.1"
    handler = functools.partial(Handler, directory=args.root)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    srv.daemon_threads = True
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
