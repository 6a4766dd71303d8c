#!/usr/bin/python3
"""SMTP sink for tests, on aiosmtpd (python3-aiosmtpd).

Started by the test fixture (tests/support/smtp_sink.hpp). It binds
127.0.0.1 on port 0, prints one line "READY <json>" with its port and runs
until its standard input is closed. Every accepted connection and every mail
is appended as one JSON line to the record file:

  {"event": "connect"}
  {"event": "mail", "mail_from": ..., "rcpt_tos": [...], "data": ...,
   "tls": true|false, "user": <login name or null>, "helo": <EHLO/HELO name>,
   "extended": true|false}

Options:
  --record FILE        the record file (required)
  --refuse-ehlo        answer EHLO with 502, so that clients fall back to HELO
  --cert F --key F     offer STARTTLS with this certificate and key
  --user U --password P
                       accept a login (AUTH PLAIN/LOGIN) with these only
  --auth-without-tls   announce AUTH before STARTTLS too (by default only
                       after it)
  --no-auth            never announce AUTH
"""

import argparse
import asyncio
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, entry):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler:
    def __init__(self, recorder):
        self.recorder = recorder

    async def handle_DATA(self, server, session, envelope):
        content = envelope.content
        if isinstance(content, bytes):
            content = content.decode("utf-8", "replace")
        user = None
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            user = session.auth_data.login.decode("utf-8", "replace")
        self.recorder.write({"event": "mail", "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                             "data": content, "tls": session.ssl is not None, "user": user,
                             "helo": session.host_name, "extended": session.extended_smtp})
        return "250 OK"


class SinkSMTP(SMTP):
    """aiosmtpd's server with the switches the tests need."""

    refuse_ehlo = False
    hide_auth = False

    async def smtp_EHLO(self, hostname):
        if self.refuse_ehlo:
            await self.push("502 5.5.2 Error: command not recognized")
            return
        await super().smtp_EHLO(hostname)

    async def push(self, status):
        if self.hide_auth and status.startswith("250-AUTH"):
            return
        await super().push(status)


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return authenticate


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--refuse-ehlo", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--auth-without-tls", action="store_true")
    parser.add_argument("--no-auth", action="store_true")
    args = parser.parse_args()

    loop = asyncio.get_running_loop()
    recorder = Recorder(args.record)
    handler = Handler(recorder)
    tls_context = None
    if args.cert:
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.cert, args.key)
    authenticator = make_authenticator(args.user, args.password) if args.user is not None else None

    def factory():
        recorder.write({"event": "connect"})
        server = SinkSMTP(handler, hostname="sink.zuvo.test", tls_context=tls_context,
                          auth_require_tls=not args.auth_without_tls, authenticator=authenticator, loop=loop)
        server.refuse_ehlo = args.refuse_ehlo
        server.hide_auth = args.no_auth
        return server

    server = await loop.create_server(factory, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    print("READY " + json.dumps({"port": port}), flush=True)

    # Closing standard input ends the sink.
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.read(4096):
        pass
    server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
