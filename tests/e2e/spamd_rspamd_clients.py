"""Raw clients of the spamd and legacy rspamd text protocols (and of HTTP, for
byte-exact answers): one request per connection, read until the daemon closes."""

import socket


def exchange(port, data, shut=True, timeout=10):
    """Sends data, half-closes unless told not to, returns all bytes until the daemon closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def spamd_request(command, message, version="1.5", extra=b""):
    return (b"%s SPAMC/%s\r\nContent-length: %d\r\n" % (command, version.encode(), len(message)) + extra +
            b"\r\n" + message)


def legacy_request(command, message, headers=b""):
    return b"%s RSPAMC/1.3\r\nContent-Length: %d\r\n" % (command, len(message)) + headers + b"\r\n" + message
