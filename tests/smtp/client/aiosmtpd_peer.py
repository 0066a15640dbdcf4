"""A next hop for the SMTP client tests, built on aiosmtpd: optional STARTTLS
and AUTH, optional XFORWARD. It prints "READY <port>" once listening and
writes, per connection, every byte it received (plain text, and after the
handshake the decrypted text, "<TLS>" where it began) and each accepted
message as a JSON line to the record file.

    /usr/bin/python3 aiosmtpd_peer.py RECORD [--tls CERT KEY] [--auth USER PASSWORD] [--xforward]
"""
import argparse
import asyncio
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("record")
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--auth", nargs=2)
    parser.add_argument("--xforward", action="store_true")
    args = parser.parse_args()
    record = open(args.record, "a", buffering=1)

    def write(kind, **values):
        record.write(json.dumps(dict(kind=kind, **values)) + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if args.xforward:
                responses.insert(-1, "250-XFORWARD NAME ADDR PORT PROTO HELO")
            return responses

        async def handle_DATA(self, server, session, envelope):
            write("message", sender=envelope.mail_from, recipients=envelope.rcpt_tos,
                  rcpt_options=envelope.rcpt_options,
                  content=envelope.original_content.decode("latin-1"))
            return "250 2.0.0 queued"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (args.auth is not None and isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == args.auth[0] and auth_data.password.decode() == args.auth[1])
        write("auth", mechanism=mechanism, ok=ok)
        return AuthResult(success=ok)

    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls[0], args.tls[1])

    class RecordingSMTP(SMTP):
        def connection_made(self, transport):
            if self._original_transport is not None:
                self.received += b"<TLS>"
            else:
                self.received = b""
            super().connection_made(transport)

        def data_received(self, data):
            self.received += data
            super().data_received(data)

        def connection_lost(self, error):
            write("connection", received=self.received.decode("latin-1"))
            super().connection_lost(error)

        async def smtp_XFORWARD(self, arg):
            write("xforward", arg=arg)
            await self.push("250 2.0.0 Ok")

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(
            lambda: RecordingSMTP(Handler(), hostname="peer.test", tls_context=context,
                                  authenticator=authenticator, auth_require_tls=True, timeout=10, loop=loop),
            "127.0.0.1", 0)
        print("READY", server.sockets[0].getsockname()[1], flush=True)
        # Ends when the test closes our standard input.
        await loop.run_in_executor(None, sys.stdin.read)

    asyncio.run(serve())


if __name__ == "__main__":
    main()
