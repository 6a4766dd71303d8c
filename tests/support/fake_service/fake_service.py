#!/usr/bin/python3
"""Stand-in for the configuration service, depot services and client agents.

Started by the test fixture (tests/support/fake_service.hpp). It makes its TLS
material in the work directory given on the command line, binds loopback on
port 0 and prints one line "READY <json>" with the ports and PEM paths.

Listeners:
  https      127.0.0.1  HTTPS, client certificates optional (verified against the client CA)
  https2     127.0.0.2  the same service on the second loopback address
  mtls       127.0.0.1  HTTPS that requires a client certificate in the TLS handshake
  http       127.0.0.1  plain HTTP: only the package repository (repository.py)
  proxy      127.0.0.1  CONNECT proxy (plain TCP)
  control    127.0.0.1  plain HTTP: scenario and recorded requests

Control API (JSON bodies):
  GET  /requests          recorded service requests, oldest first
  GET  /proxy_requests    recorded CONNECT requests
  POST /scenario          merges the given map over the current scenario
  POST /reset             default scenario, no records, no sessions
  POST /clear_requests    forgets the recorded requests
  POST /release           lets the held calls ("rpc_holds") go on, also later ones
  /bus/...                the message bus (messagebus.py)
The scenario keys are listed in DEFAULT_SCENARIO.

CA certificates (made at start, PEM paths in the READY line):
  ca_cert          the service CA; signs the server certificate by default
  rotated_ca_cert  the CA the service moves to ("server_ca": "rotated")
  expired_ca_cert  the service CA as it was before its renewal: same subject
                   and key, validity ended yesterday

Codecs are Python's own (json, gzip, lz4, msgpack), never the project's.
"""

import asyncio
import base64
import datetime
import gzip
import ipaddress
import json
import os
import secrets
import ssl
import select
import socket
import sys
import threading
import time
import zlib

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

import client_agent
import client_groups
import depots
import messagebus
import package_updater
import repository
import rpc_methods
import webdav

CLIENT_KEY_PASSWORD = "client-key-pass-1"
SESSION_COOKIE_NAME = "zuvo-session"
PROXY_ONLY_HOST = "zuvo-proxy-only.test"

DEFAULT_SCENARIO = {
    # "server" header of every answer (the server name and version).
    "server_header": "zuvoconfd 4.3.1.2",
    # Basic authentication: user -> password. Requests to the RPC path and
    # the session endpoints need a valid login unless require_auth is false.
    "users": {"adminuser": "adminpass-123"},
    "require_auth": True,
    # Users that authenticate but get 403.
    "forbidden_users": [],
    # When set, a Basic login also needs this value in "x-zuvo-mfa-otp".
    "otp": None,
    # Names of the session cookies set after a login, in this order; each
    # carries a session of its own, so any of them authenticates.
    "session_cookie_names": [SESSION_COOKIE_NAME],
    # Extra headers on every answer of the service listeners.
    "extra_headers": {},
    # Canned answers, tried in order before the normal handling:
    # {"method": "HEAD", "path": "/rpc", "status": 503, "headers": {...},
    #  "body": "text", "delay": seconds before the answer,
    #  "stall": seconds to wait after the headers before the body,
    #  "encoding": "gzip", "deflate" (zlib) or "raw-deflate": body compressed so,
    #  "gzip_zeros_mib": the body is a gzip stream of that many MiB of zero
    #       bytes (about 1 kB per MiB; "body" and "encoding" are ignored),
    #  "trickle": seconds to wait before each single byte of the body,
    #  "times": how many requests it answers (absent: all),
    #  "listener": only requests on this listener ("https", "https2", "mtls")}
    "responses": [],
    # False: requests are recorded without their bodies (for very large ones).
    "record_bodies": True,
    # JSON-RPC results by method name, over the built-in method table.
    "rpc_results": {},
    # Methods whose calls, once recorded, wait for POST /release (control)
    # before they are carried out and answered.
    "rpc_holds": [],
    # Whole answers written beforehand, by method name: the body is the file
    # at this path plus ".json", ".json.gz" or ".msgpack.lz4", by the
    # request's encoding (for answers too large to encode per request).
    "rpc_answer_files": {},
    # Single sign-on: seconds wait_authenticated waits at most for the login.
    "sso_wait_limit": 10,
    # Names only the proxy resolves: name -> address.
    "proxy_hosts": {PROXY_ONLY_HOST: "127.0.0.1"},
    # The CA whose server certificate the https listeners present:
    # "service" or "rotated".
    "server_ca": "service",
    # Answer of the CA download "/ssl/ca-certs.pem" and "/ssl/zuvo-ca-cert.pem":
    #  "one"        the current CA (the one of server_ca)
    #  "several"    the current CA, then the other one (service or rotated)
    #  "duplicates" the service CA, then the expired one (equal subjects)
    #  "garbage"    a certificate block that does not parse, and no other
    #  "empty"      status 200 without body
    #  "404"        status 404
    "ca_download": "one",
}


def _copy(value):
    return json.loads(json.dumps(value))


class State:
    def __init__(self):
        self.reset()

    def reset(self):
        self.scenario = _copy(DEFAULT_SCENARIO)
        self.requests = []
        self.proxy_requests = []
        self.sessions = {}          # cookie value -> {"user": ..., "authenticated": bool, "sso_id": ...}
        self.sso_logins = set()     # sign-on session ids whose browser login happened
        self.released = None        # asyncio.Event of POST /release, made on first use


STATE = State()


# ---------------------------------------------------------------- TLS material

def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "zuvo test"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _cert(subject_cn, key, issuer_cn, issuer_key, ca=False, sans=None, client=False, valid=(-1, 30)):
    now = datetime.datetime.utcnow()
    builder = (x509.CertificateBuilder()
               .subject_name(_name(subject_cn))
               .issuer_name(_name(issuer_cn))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now + datetime.timedelta(days=valid[0]))
               .not_valid_after(now + datetime.timedelta(days=valid[1]))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False), critical=True)
    else:
        usage = x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH if client else x509.oid.ExtendedKeyUsageOID.SERVER_AUTH
        builder = builder.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_tls_material(workdir):
    pem = serialization.Encoding.PEM
    plain = serialization.NoEncryption()
    pkcs8 = serialization.PrivateFormat.PKCS8
    ca_key = _key()
    ca = _cert("zuvo test service CA", ca_key, "zuvo test service CA", ca_key, ca=True)
    server_key = _key()
    sans = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.IPAddress(ipaddress.ip_address("127.0.0.2")),
            x509.DNSName("localhost"), x509.DNSName(PROXY_ONLY_HOST)]
    sans.append(x509.DNSName("*.zuvo.test"))  # depot servers, reached through the connect-to mapping
    server = _cert("localhost", server_key, "zuvo test service CA", ca_key, sans=sans)
    expired_ca = _cert("zuvo test service CA", ca_key, "zuvo test service CA", ca_key, ca=True, valid=(-60, -1))
    rotated_ca_key = _key()
    rotated_ca = _cert("zuvo test rotated CA", rotated_ca_key, "zuvo test rotated CA", rotated_ca_key, ca=True)
    rotated_server = _cert("localhost", server_key, "zuvo test rotated CA", rotated_ca_key, sans=sans)
    client_ca_key = _key()
    client_ca = _cert("zuvo test client CA", client_ca_key, "zuvo test client CA", client_ca_key, ca=True)
    client_key = _key()
    client = _cert("client.zuvo.test", client_key, "zuvo test client CA", client_ca_key, client=True)
    paths = {
        "ca_cert": _write(os.path.join(workdir, "service-ca.pem"), ca.public_bytes(pem)),
        "server_cert": _write(os.path.join(workdir, "server-cert.pem"), server.public_bytes(pem)),
        "expired_ca_cert": _write(os.path.join(workdir, "expired-ca.pem"), expired_ca.public_bytes(pem)),
        "rotated_ca_cert": _write(os.path.join(workdir, "rotated-ca.pem"), rotated_ca.public_bytes(pem)),
        "rotated_server_cert": _write(os.path.join(workdir, "rotated-server-cert.pem"),
                                      rotated_server.public_bytes(pem)),
        "server_key": _write(os.path.join(workdir, "server-key.pem"),
                             server_key.private_bytes(pem, pkcs8, plain)),
        "client_ca_cert": _write(os.path.join(workdir, "client-ca.pem"), client_ca.public_bytes(pem)),
        "client_cert": _write(os.path.join(workdir, "client-cert.pem"), client.public_bytes(pem)),
        "client_key": _write(os.path.join(workdir, "client-key.pem"), client_key.private_bytes(
            pem, pkcs8, serialization.BestAvailableEncryption(CLIENT_KEY_PASSWORD.encode()))),
    }
    paths["client_key_password"] = CLIENT_KEY_PASSWORD
    PATHS.update(paths)
    CA_SIGNER["key"] = ca_key
    CA_SIGNER["server_key"] = server_key
    CA_SIGNER["workdir"] = workdir
    return paths


# The service CA's key and the server's, for certificates made later (client agents).
CA_SIGNER = {}


def agent_ssl_context(client_id, address):
    """A server context with a certificate for the client id (and its
    address), issued by the service CA."""
    pem = serialization.Encoding.PEM
    # The service's own key, made before the service was ready: a key made
    # here, in the event loop, held every other request up for seconds on a
    # loaded core (past a client's connect time-out).
    key = CA_SIGNER["server_key"]
    sans = [x509.DNSName(client_id), x509.IPAddress(ipaddress.ip_address(address))]
    cert = _cert(client_id, key, "zuvo test service CA", CA_SIGNER["key"], sans=sans)
    base = os.path.join(CA_SIGNER["workdir"], "agent-" + client_id)
    cert_path = _write(base + "-cert.pem", cert.public_bytes(pem))
    key_path = _write(base + "-key.pem", key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                                           serialization.NoEncryption()))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert_path, key_path)
    return ctx


def _plain_ssl_context(paths, require_client_cert, server_cert):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(paths[server_cert], paths["server_key"])
    ctx.load_verify_locations(paths["client_ca_cert"])
    ctx.verify_mode = ssl.CERT_REQUIRED if require_client_cert else ssl.CERT_OPTIONAL
    # Offered like a front end that also speaks HTTP/2: clients must still
    # choose HTTP/1.1, whose status lines carry the reason phrase.
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return ctx


def ssl_context(paths, require_client_cert):
    """With client certificates optional, the server certificate follows the
    scenario's "server_ca" at each handshake."""
    ctx = _plain_ssl_context(paths, require_client_cert, "server_cert")
    if require_client_cert:
        return ctx
    rotated = _plain_ssl_context(paths, False, "rotated_server_cert")

    def choose(ssl_object, server_name, context):
        if STATE.scenario.get("server_ca") == "rotated":
            ssl_object.context = rotated
        return None

    ctx.sni_callback = choose
    return ctx


# ---------------------------------------------------------------- CA download

PATHS = {}


def _pem_of(name):
    with open(PATHS[name], "r") as f:
        return f.read()


def ca_download_body(mode):
    current, other = ("rotated_ca_cert", "ca_cert")
    if STATE.scenario.get("server_ca") != "rotated":
        current, other = other, current
    if mode == "one":
        return _pem_of(current)
    if mode == "several":
        return _pem_of(current) + _pem_of(other)
    if mode == "duplicates":
        return _pem_of("ca_cert") + _pem_of("expired_ca_cert")
    if mode == "garbage":
        junk = base64.encodebytes(b"\x30\x82 this is no certificate " * 8).decode("ascii")
        return "-----BEGIN CERTIFICATE-----\n" + junk + "-----END CERTIFICATE-----\n"
    return ""


async def handle_ssl(request):
    if request.match_info["name"] not in ("ca-certs.pem", "zuvo-ca-cert.pem"):
        raise web.HTTPNotFound(text="Not found")
    mode = STATE.scenario.get("ca_download", "one")
    if mode == "404":
        raise web.HTTPNotFound(text="Not found")
    return web.Response(text=ca_download_body(mode), content_type="application/x-pem-file")


# ---------------------------------------------------------------- JSON-RPC

def rpc_backend_info(params, ctx):
    return {"zuvoVersion": "4.3.1.2", "modules": {}}


def rpc_backend_exit(params, ctx):
    ctx["logout"] = True
    return None


def rpc_echo(params, ctx):
    return params


# Method table: later handlers for the data methods join it by name.
RPC_METHODS = {
    "backend_info": rpc_backend_info,
    "backend_exit": rpc_backend_exit,
    "echo": rpc_echo,
}
RPC_METHODS.update(rpc_methods.methods(lambda: STATE.scenario))
RPC_METHODS.update(client_groups.methods(lambda: STATE.scenario))
RPC_METHODS.update(depots.methods(lambda: STATE.scenario))
RPC_METHODS.update(package_updater.methods(lambda: STATE.scenario, lambda name: _pem_of(name)))
WEBDAV_ROOT = None
REPOSITORY_ROOT = None


def call_rpc(request_map, ctx):
    method = request_map.get("method")
    params = request_map.get("params") or []
    answer = {"jsonrpc": "2.0", "id": request_map.get("id"), "result": None, "error": None}
    if method in STATE.scenario["rpc_results"]:
        answer["result"] = STATE.scenario["rpc_results"][method]
        if method == "backend_exit":
            ctx["logout"] = True
    elif method in RPC_METHODS:
        try:
            answer["result"] = RPC_METHODS[method](params, ctx)
        except Exception as exc:  # a failing method answers with an error object, as the service does
            answer["error"] = {"message": str(exc), "class": type(exc).__name__}
    else:
        answer["error"] = {"message": "Method '%s' is not valid" % method, "class": "ValueError"}
    return answer


# ---------------------------------------------------------------- service handlers

def _listener(request):
    return request.app["listener"]


# Peer certificates of connections that the mtls terminator forwards, by the
# terminator's local (address, port) towards the plain listener.
MTLS_PEERS = {}


def _peer_cn(request):
    if not request.transport:
        return None
    peer = request.transport.get_extra_info("peername")
    if peer and tuple(peer[:2]) in MTLS_PEERS:
        return MTLS_PEERS[tuple(peer[:2])]
    cert = request.transport.get_extra_info("peercert")
    if not cert:
        return None
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


def _basic(request):
    header = request.headers.get("Authorization", "")
    if not header.startswith("Basic "):
        return None
    try:
        user, _, password = base64.b64decode(header[6:]).decode("utf-8").partition(":")
    except Exception:
        return None
    return user, password


def _session_of(request):
    for value in request.cookies.values():
        session = STATE.sessions.get(value)
        if session and session.get("authenticated"):
            return session
    return None


def _new_sessions(response, user):
    for name in STATE.scenario["session_cookie_names"]:
        value = secrets.token_hex(16)
        STATE.sessions[value] = {"user": user, "authenticated": True}
        response.set_cookie(name, value, path="/", secure=True, httponly=True)


def authenticate(request):
    """Returns (user, how) or raises an HTTP error answer."""
    session = _session_of(request)
    if session:
        return session["user"], "cookie"
    cn = _peer_cn(request)
    if cn:
        return cn, "client_cert"
    creds = _basic(request)
    users = STATE.scenario["users"]
    if creds and users.get(creds[0]) == creds[1] and creds[1]:
        otp = STATE.scenario.get("otp")
        if otp and request.headers.get("x-zuvo-mfa-otp") != otp:
            raise web.HTTPUnauthorized(text="MFA one-time password needed")
        if creds[0] in STATE.scenario["forbidden_users"]:
            raise web.HTTPForbidden(text="Access to service denied")
        return creds[0], "basic"
    raise web.HTTPUnauthorized(text="Authentication error")


def _record(request, body):
    entry = {
        "listener": _listener(request),
        "method": request.method,
        "path": request.path,
        "query": request.query_string,
        "headers": {k.lower(): v for k, v in request.headers.items()},
        "cookies": dict(request.cookies),
        "body": body.decode("utf-8", "replace") if STATE.scenario.get("record_bodies", True) else "",
        "peer_cn": _peer_cn(request),
        "time": time.time(),
    }
    STATE.requests.append(entry)
    return entry


def _crc32_combine(crc1, crc2, len2):
    """The CRC-32 of two pieces from theirs (zlib's crc32_combine)."""
    def times(matrix, vector):
        total, i = 0, 0
        while vector:
            if vector & 1:
                total ^= matrix[i]
            vector >>= 1
            i += 1
        return total

    def square(matrix):
        return [times(matrix, matrix[n]) for n in range(32)]

    operator = [0xEDB88320] + [1 << n for n in range(31)]  # appends one zero bit
    operator = square(square(operator))  # four zero bits
    while len2 > 0:
        operator = square(operator)  # one zero byte, then two, four, ...
        if len2 & 1:
            crc1 = times(operator, crc1)
        len2 >>= 1
    return crc1 ^ crc2


_GZIP_ZEROS = {}


def _gzip_zeros(mib):
    """A gzip stream of `mib` MiB of zero bytes, made without compressing
    them all: after a full flush every MiB compresses to the same block."""
    if mib not in _GZIP_ZEROS:
        zeros = bytes(1 << 20)
        compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
        first = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
        repeated = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
        end = compressor.flush(zlib.Z_FINISH)[:-8]  # the closing block without the trailer
        crc, length, piece_crc, piece = 0, 0, zlib.crc32(zeros), 1 << 20
        for bit in bin(mib)[2:]:  # doubling and adding, highest bit first
            crc, length = _crc32_combine(crc, crc, length), 2 * length
            if bit == "1":
                crc, length = _crc32_combine(crc, piece_crc, piece), length + piece
        body = first + repeated * (mib - 1) + end if mib else gzip.compress(b"")
        if mib:
            body += crc.to_bytes(4, "little") + (length & 0xFFFFFFFF).to_bytes(4, "little")
        _GZIP_ZEROS[mib] = body
    return _GZIP_ZEROS[mib]


def _canned(request):
    for rule in STATE.scenario["responses"]:
        if rule.get("method", request.method) != request.method or rule.get("path", request.path) != request.path:
            continue
        if rule.get("listener") and rule["listener"] != _listener(request):
            continue
        times = rule.get("times")
        if times is not None:
            if times <= 0:
                continue
            rule["times"] = times - 1
        return rule
    return None


async def _answer_canned(request, rule):
    try:
        return await _answer_canned_unguarded(request, rule)
    except ConnectionError:
        return web.Response(status=499)  # the client went away


async def _answer_canned_unguarded(request, rule):
    if rule.get("delay"):
        await asyncio.sleep(rule["delay"])
    response = web.StreamResponse(status=rule.get("status", 200))
    for key, value in rule.get("headers", {}).items():
        response.headers[key] = str(value)
    body = rule.get("body", "").encode("utf-8")
    encoding = rule.get("encoding")
    if encoding == "gzip":
        body = gzip.compress(body)
    elif encoding == "deflate":
        body = zlib.compress(body)
    elif encoding == "raw-deflate":
        compressor = zlib.compressobj(wbits=-15)
        body = compressor.compress(body) + compressor.flush()
    if rule.get("gzip_zeros_mib") is not None:
        body, encoding = _gzip_zeros(rule["gzip_zeros_mib"]), "gzip"
    if encoding:
        response.headers["Content-Encoding"] = "deflate" if encoding == "raw-deflate" else encoding
    response.content_length = len(body)
    await response.prepare(request)
    if rule.get("stall"):
        await asyncio.sleep(rule["stall"])
    if request.method != "HEAD":
        if rule.get("trickle"):
            for i in range(len(body)):
                await asyncio.sleep(rule["trickle"])
                await response.write(body[i:i + 1])
        else:
            await response.write(body)
    await response.write_eof()
    return response


@web.middleware
async def service_middleware(request, handler):
    body = await request.read()
    entry = _record(request, body)
    request["body"] = body
    request["record"] = entry
    rule = _canned(request)
    try:
        if rule:
            response = await _answer_canned(request, rule)
        else:
            response = await handler(request)
    except web.HTTPException as exc:
        response = exc
    entry["status"] = response.status
    return response


def _decorate(response):
    response.headers["server"] = STATE.scenario["server_header"]
    for key, value in STATE.scenario["extra_headers"].items():
        response.headers[key] = str(value)
    return response


async def on_prepare(request, response):
    _decorate(response)


async def handle_rpc(request):
    user, how = authenticate(request)
    request["record"]["auth"] = how
    request["record"]["user"] = user
    if request.method == "HEAD":
        response = web.Response(status=200)
    else:
        ctx = {"user": user}
        encoding = rpc_methods.request_encoding(request.headers)
        decoded = rpc_methods.decode_request(request.headers, request["body"])
        request["record"]["rpc"] = decoded
        request["record"]["rpc_encoding"] = encoding
        if decoded.get("method") in STATE.scenario.get("rpc_holds", []):
            await _released().wait()
        answer_file = STATE.scenario["rpc_answer_files"].get(decoded.get("method"))
        if answer_file:
            body, content_type, content_encoding = rpc_methods.answer_from_file(answer_file, encoding)
        else:
            body, content_type, content_encoding = rpc_methods.encode_answer(call_rpc(decoded, ctx), encoding)
        response = web.Response(body=body, content_type=content_type)
        if content_encoding:
            response.headers["Content-Encoding"] = content_encoding
    if how == "basic":
        _new_sessions(response, user)
    return response


async def handle_logout(request):
    for value in request.cookies.values():
        STATE.sessions.pop(value, None)
    return web.json_response(None)


async def handle_auth_authenticated(request):
    return web.json_response(_session_of(request) is not None)


async def handle_auth_session_id(request):
    sso_id = secrets.token_hex(8)
    value = secrets.token_hex(16)
    STATE.sessions[value] = {"user": None, "authenticated": False, "sso_id": sso_id}
    response = web.json_response(sso_id)
    response.set_cookie(SESSION_COOKIE_NAME, value, path="/", secure=True, httponly=True)
    return response


async def handle_auth_saml_login(request):
    STATE.sso_logins.add(request.query.get("session_id", ""))
    return web.Response(text="<html><body>Signed on, this window can be closed.</body></html>",
                        content_type="text/html")


async def handle_auth_wait(request):
    wait_time = json.loads(request["body"] or b"{}").get("wait_time", 60)
    limit = min(float(wait_time), float(STATE.scenario["sso_wait_limit"]))
    session = None
    value = None
    for candidate in request.cookies.values():
        if candidate in STATE.sessions:
            value, session = candidate, STATE.sessions[candidate]
    deadline = time.monotonic() + limit
    while session is not None and session.get("sso_id") not in STATE.sso_logins:
        if time.monotonic() >= deadline:
            break
        await asyncio.sleep(0.05)
    if session is None or session.get("sso_id") not in STATE.sso_logins:
        return web.json_response(False)
    session["authenticated"] = True
    session["user"] = "sso-user"
    return web.json_response(True)


def service_app(listener):
    app = web.Application(middlewares=[service_middleware], client_max_size=1 << 32)
    app["listener"] = listener
    app.on_response_prepare.append(on_prepare)
    app.router.add_route("HEAD", "/rpc", handle_rpc)
    app.router.add_route("POST", "/rpc", handle_rpc)
    app.router.add_route("HEAD", "/rpc/backend/{name}", handle_rpc)
    app.router.add_route("POST", "/rpc/backend/{name}", handle_rpc)
    app.router.add_route("GET", "/ssl/{name}", handle_ssl)
    app.router.add_route("POST", "/session/logout", handle_logout)
    app.router.add_route("GET", "/auth/authenticated", handle_auth_authenticated)
    app.router.add_route("GET", "/auth/session_id", handle_auth_session_id)
    app.router.add_route("GET", "/auth/saml/login", handle_auth_saml_login)
    app.router.add_route("POST", "/auth/wait_authenticated", handle_auth_wait)
    webdav.add_routes(app, WEBDAV_ROOT, authenticate, lambda: STATE.scenario)
    messagebus.add_routes(app, authenticate, call_rpc, lambda: STATE.scenario)
    repository.add_routes(app, REPOSITORY_ROOT, lambda: STATE.scenario)
    client_agent.add_routes(app, _basic, lambda: STATE.scenario)
    return app


def repository_app(listener):
    app = web.Application(middlewares=[service_middleware])
    app["listener"] = listener
    app.on_response_prepare.append(on_prepare)
    repository.add_routes(app, REPOSITORY_ROOT, lambda: STATE.scenario)
    return app


# ---------------------------------------------------------------- control

def _released():
    if STATE.released is None:
        STATE.released = asyncio.Event()
    return STATE.released


async def control_release(request):
    _released().set()
    return web.json_response(True)


async def control_requests(request):
    return web.json_response(STATE.requests)


async def control_proxy_requests(request):
    return web.json_response(STATE.proxy_requests)


async def control_scenario(request):
    STATE.scenario.update(await request.json())
    return web.json_response(STATE.scenario)


async def control_reset(request):
    STATE.reset()
    rpc_methods.STORE.reset()
    messagebus.reset()
    return web.json_response(True)


async def control_clear(request):
    STATE.requests.clear()
    STATE.proxy_requests.clear()
    return web.json_response(True)


async def control_objects(request):
    """The store's objects of one kind (as the RPC methods keep them)."""
    return web.json_response(rpc_methods.STORE.objects.get(request.match_info["kind"], []))


async def control_agent_listener(request):
    """Opens a client-agent listener: {"client_id", "address", "port"}."""
    body = await request.json()
    ctx = agent_ssl_context(body["client_id"], body["address"])
    runner = web.AppRunner(service_app("agent"), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, body["address"], int(body["port"]), ssl_context=ctx, shutdown_timeout=0.1)
    await site.start()
    return web.json_response(True)


def control_app():
    app = web.Application()
    app.router.add_post("/agent_listener", control_agent_listener)
    app.router.add_get("/requests", control_requests)
    app.router.add_get("/proxy_requests", control_proxy_requests)
    app.router.add_post("/scenario", control_scenario)
    app.router.add_post("/reset", control_reset)
    app.router.add_post("/clear_requests", control_clear)
    app.router.add_post("/release", control_release)
    app.router.add_get("/objects/{kind}", control_objects)
    messagebus.add_control_routes(app)
    return app


# ---------------------------------------------------------------- CONNECT proxy

async def _pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def proxy_client(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        writer.close()
        return
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = (lines[0].split(" ") + ["", "", ""])[:3]
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            key, value = line.split(":", 1)
            headers[key.strip().lower()] = value.strip()
    entry = {"method": method, "target": target, "headers": headers}
    STATE.proxy_requests.append(entry)
    host, _, port = target.rpartition(":")
    host = host.strip("[]")
    address = STATE.scenario["proxy_hosts"].get(host, host)
    allowed = address == "localhost" or address.startswith("127.")
    if method != "CONNECT" or not allowed or not port.isdigit():
        entry["result"] = "refused"
        writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
        writer.close()
        return
    try:
        up_reader, up_writer = await asyncio.open_connection(address, int(port))
    except OSError:
        entry["result"] = "unreachable"
        writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
        writer.close()
        return
    entry["result"] = "connected"
    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
    await writer.drain()
    await asyncio.gather(_pipe(reader, up_writer), _pipe(up_reader, writer))


# ---------------------------------------------------------------- mtls terminator
# asyncio drops a connection whose handshake failed without sending the TLS
# alert, so the listener that requires client certificates does its
# handshakes on blocking sockets (which write the alert, e.g. "certificate
# required") and forwards the decrypted stream to a plain listener.

def _mtls_connection(conn, ctx, upstream_port):
    tls = ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
    try:
        tls.do_handshake()
    except (ssl.SSLError, OSError):
        # Let the alert reach the client before the socket goes: closing with
        # unread data would send a reset that can overtake it.
        raw = socket.socket(fileno=tls.detach())
        try:
            raw.shutdown(socket.SHUT_WR)
            raw.settimeout(1.0)
            while raw.recv(65536):
                pass
        except OSError:
            pass
        raw.close()
        return
    cn = None
    for rdn in (tls.getpeercert() or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                cn = value
    up = socket.create_connection(("127.0.0.1", upstream_port))
    MTLS_PEERS[up.getsockname()[:2]] = cn
    try:
        socks = [tls, up]
        while True:
            if tls.pending():
                readable = [tls]
            else:
                readable, _, _ = select.select(socks, [], [], 1.0)
            for s in readable:
                try:
                    data = s.recv(65536)
                except ssl.SSLError:
                    data = b""
                if not data:
                    return
                (up if s is tls else tls).sendall(data)
    except OSError:
        pass
    finally:
        MTLS_PEERS.pop(up.getsockname()[:2], None)
        for s in (tls, up):
            try:
                s.close()
            except OSError:
                pass


def start_mtls_terminator(ctx, upstream_port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)

    def accept_loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=_mtls_connection, args=(conn, ctx, upstream_port), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return server.getsockname()[1]


# ---------------------------------------------------------------- main

async def start_site(app, host, ctx=None):
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, 0, ssl_context=ctx, shutdown_timeout=0.1)
    await site.start()
    return site._server.sockets[0].getsockname()[1]


async def main():
    workdir = sys.argv[1]
    paths = make_tls_material(workdir)
    global WEBDAV_ROOT
    WEBDAV_ROOT = paths["webdav_root"] = os.path.join(workdir, "webdav")
    os.makedirs(WEBDAV_ROOT, exist_ok=True)
    depots.WEBDAV_ROOT = os.path.realpath(WEBDAV_ROOT)
    global REPOSITORY_ROOT
    REPOSITORY_ROOT = paths["repository_root"] = os.path.join(workdir, "repository")
    os.makedirs(REPOSITORY_ROOT, exist_ok=True)
    optional = ssl_context(paths, False)
    required = ssl_context(paths, True)
    ports = {
        "https": await start_site(service_app("https"), "127.0.0.1", optional),
        "https2": await start_site(service_app("https2"), "127.0.0.2", optional),
        "mtls": start_mtls_terminator(required, await start_site(service_app("mtls"), "127.0.0.1")),
        "control": await start_site(control_app(), "127.0.0.1"),
        "http": await start_site(repository_app("http"), "127.0.0.1"),
    }
    proxy = await asyncio.start_server(proxy_client, "127.0.0.1", 0)
    ports["proxy"] = proxy.sockets[0].getsockname()[1]
    ready = {"ports": ports, "paths": paths, "proxy_only_host": PROXY_ONLY_HOST,
             "users": DEFAULT_SCENARIO["users"]}
    print("READY " + json.dumps(ready), flush=True)
    # Ends when the fixture closes our standard input (or kills us).
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    await reader.read()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
