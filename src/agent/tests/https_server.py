"""A small HTTPS server for the launcher tests: serves the files of a folder, answers 404 with an
HTML page for the rest, and /redirect-http with a redirect to a plain-http address.
Usage: https_server.py <folder> <cert.pem> <key.pem> <port-file>; writes its port to port-file."""
import http.server
import os
import ssl
import sys

folder, cert, key, port_file = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def do_GET(self):
        if self.path == "/redirect-http":
            self.send_response(302)
            self.send_header("Location", "http://localhost:1/launch.jnlp")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.replace(tmp, port_file)
server.serve_forever()
