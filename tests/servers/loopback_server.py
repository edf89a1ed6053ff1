"""What our fake HTTP(S) servers share: a threaded server on 127.0.0.1 at a
port the system picks, printed on standard output for the test that started
it, served until the test kills it."""

import ssl
import sys
from http.server import ThreadingHTTPServer


def serve(handler, cert=None, key=None, client_ca=None, before_serving=None):
    """Serves `handler` over HTTPS with `cert`/`key` (asking for an optional
    client certificate of `client_ca`), or over plain HTTP without them.
    `before_serving` runs once the socket is bound, before the port is
    announced."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        if client_ca:
            context.load_verify_locations(client_ca)
            context.verify_mode = ssl.CERT_OPTIONAL
        # The handshake runs in the request's thread: a client that never
        # speaks must not hold up the accept loop.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    if before_serving:
        before_serving()
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
