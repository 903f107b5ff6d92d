#!/usr/bin/env python3
"""The update server of the tests, on 127.0.0.1 at a free port, which it prints on its first line.

   update_server.py <root>

It ends when its standard input closes, so that it never outlives the test that started it.

GET /<variant>/api/version answers the file <root>/<variant>/api/version with status 200, and
/500/<variant>/api/version the same file with status 500. A variant with a file
<root>/<variant>/location answers 302 to the address that file holds instead. Three variants
have no file:
  trickle  a valid document, one byte every half second
  endless  the start of a document, then blanks for ever, as fast as they go
  silent   accepts the request and never answers
"""
import http.server
import os
import sys
import threading
import time

DOCUMENT = b'{"sayloft": {"version": "99.0", "download_url": "https://example.org/get"}}'


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        status = 200
        if parts and parts[0] == "500":
            status, parts = 500, parts[1:]
        if len(parts) != 3 or parts[1:] != ["api", "version"]:
            self.send_error(404)
            return
        variant = parts[0]
        try:
            if variant == "trickle":
                self.send_response(200)
                self.send_header("Content-Length", str(len(DOCUMENT)))
                self.end_headers()
                for byte in DOCUMENT:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(0.5)
            elif variant == "endless":
                self.send_response(200)
                self.end_headers()
                self.wfile.write(DOCUMENT[:-2])
                blanks = b" " * 65536
                while True:
                    self.wfile.write(blanks)
            elif variant == "silent":
                threading.Event().wait()
            elif os.path.exists(os.path.join(sys.argv[1], variant, "location")):
                with open(os.path.join(sys.argv[1], variant, "location")) as f:
                    location = f.read()
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                with open(os.path.join(sys.argv[1], variant, "api", "version"), "rb") as f:
                    body = f.read()
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        except FileNotFoundError:
            self.send_error(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.buffer.read()
