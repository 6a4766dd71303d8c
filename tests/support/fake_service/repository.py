"""Package-repository side of the fake service: a static tree below "/repository/".

The tree lives in <workdir>/repository; the READY line names it as
paths["repository_root"]. It is served on the plain HTTP listener "http"
(zsync programs speak only HTTP) and on the HTTPS listeners, without login.

HEAD and GET; GET answers the whole file (200), one range (206 with
Content-Range) or several (206, multipart/byteranges). Each recorded request
gets "body_bytes": the body bytes sent for it.

Scenario key "repository" (merged over REPOSITORY_DEFAULTS):
  accept_ranges   false: no "Accept-Ranges: bytes" on HEAD, Range ignored
  quote_boundary  true: the multipart boundary is given in quotes
  fault           one of:
    "ignore_range"        whole file (200) whatever the Range header
    "no_content_range"    206 without Content-Range (for several ranges: in no part)
    "cut_body"            half the body, then the connection is closed
    "no_content_length"   the body is sent without Content-Length
    "status_500"          status 500 with the body "repository failure"
  fault_paths       request paths the fault applies to (absent: every path)
  drop_connections  N > 0: the next N requests have their connection closed
                    without an answer (the count goes down by one each time)
  basic_auth        [user, password]: other requests get 401 (an empty
                    password counts; the header must be present)
  corrupt_ranges    true: the bytes of range answers (206) are inverted, so a
                    file rebuilt from them fails its checksum; whole answers
                    stay intact
  cut_ranges        true: range answers (206) are cut like "cut_body" (half
                    the body, then the connection is closed); whole answers
                    stay intact
  drop_paths        request paths whose connection is closed without an
                    answer, every time
  client_cert       true: requests without a verified client certificate
                    get 403 (on the HTTPS listeners)

A directory answers HEAD with 200 and GET with its "index.html" when there
is one, else with a generated listing of relative links (as web servers'
directory indexes do).
"""

import asyncio
import base64
import html
import os
import urllib.parse

from aiohttp import web

import webdav

PREFIX = "/repository"
BOUNDARY = "zuvo-repository-boundary-7d3f"
REPOSITORY_DEFAULTS = {"accept_ranges": True, "quote_boundary": False, "fault": None}
WRITE_BLOCK = 1 << 20


def _settings(scenario):
    settings = dict(REPOSITORY_DEFAULTS)
    settings.update(scenario().get("repository") or {})
    return settings


def _local(root, request):
    # The WebDAV tree's reading of a path and its check, below this prefix.
    return webdav._local(root, request, PREFIX)


def parse_ranges(header, size):
    """[(first, last)] of a "bytes=" Range header, None when absent or unusable."""
    if not header or not header.startswith("bytes="):
        return None
    ranges = []
    for item in header[6:].split(","):
        first, sep, last = item.strip().partition("-")
        if not sep:
            return None
        try:
            if first == "":
                count = int(last)
                first, last = max(0, size - count), size - 1
            else:
                first = int(first)
                last = int(last) if last else size - 1
        except ValueError:
            return None
        if first > last or first >= size:
            return None
        ranges.append((first, min(last, size - 1)))
    return ranges or None


class _Body:
    """Writes body pieces read from the file, counting them on the record."""

    def __init__(self, request, response, f, limit=None, corrupt=False):
        self.corrupt = corrupt
        self.request = request
        self.response = response
        self.f = f
        self.limit = limit  # bytes to send before the connection is cut
        self.sent = 0

    async def write(self, data):
        if self.limit is not None:
            data = data[:max(0, self.limit - self.sent)]
        if data:
            await self.response.write(data)
            self.sent += len(data)
            self.request["record"]["body_bytes"] = self.sent
        if self.limit is not None and self.sent >= self.limit:
            raise _Cut()

    async def copy(self, first, last):
        position = first
        while position <= last:
            count = min(WRITE_BLOCK, last + 1 - position)
            data = os.pread(self.f.fileno(), count, position)
            if self.corrupt:
                data = bytes(b ^ 0xFF for b in data)
            await self.write(data)
            position += count


class _Cut(Exception):
    pass


def _auth_refusal(request, settings):
    """The error answer for a request that lacks the required login, or None."""
    wanted = settings.get("basic_auth")
    if wanted is not None:
        header = request.headers.get("Authorization", "")
        try:
            given = base64.b64decode(header[6:]).decode("utf-8") if header.startswith("Basic ") else None
        except Exception:
            given = None
        request["record"]["repository_auth"] = given
        if given != "%s:%s" % (wanted[0], wanted[1]):
            return web.HTTPUnauthorized(text="Authentication required")
    if settings.get("client_cert"):
        cert = request.transport.get_extra_info("peercert") if request.transport else None
        if not cert:
            return web.HTTPForbidden(text="Client certificate required")
    return None


def _directory_answer(request, full):
    if request.method == "HEAD":
        return web.Response(status=200)
    index = os.path.join(full, "index.html")
    if os.path.isfile(index):
        with open(index, "rb") as f:
            return web.Response(body=f.read(), content_type="text/html")
    items = []
    for name in sorted(os.listdir(full)):
        link = urllib.parse.quote(name) + ("/" if os.path.isdir(os.path.join(full, name)) else "")
        items.append('<a href="%s">%s</a>' % (html.escape(link, quote=True), html.escape(name)))
    return web.Response(text="<html><body>\n%s\n</body></html>" % "<br>\n".join(items), content_type="text/html")


def make_handler(root, scenario):
    root = os.path.realpath(root)

    async def handle(request):
        settings = _settings(scenario)
        fault = settings.get("fault")
        if settings.get("fault_paths") is not None and request.path not in settings["fault_paths"]:
            fault = None
        live = scenario().get("repository") or {}
        if live.get("drop_connections", 0) > 0:
            live["drop_connections"] -= 1
            request.transport.abort()
            raise asyncio.CancelledError()
        if request.path in (settings.get("drop_paths") or []):
            request.transport.abort()
            raise asyncio.CancelledError()
        request["record"]["body_bytes"] = 0
        refusal = _auth_refusal(request, settings)
        if refusal is not None:
            raise refusal
        full = _local(root, request)
        if os.path.isdir(full):
            return _directory_answer(request, full)
        if not os.path.isfile(full):
            raise web.HTTPNotFound(text="Not found")
        if fault == "status_500":
            return web.Response(status=500, text="repository failure")
        size = os.path.getsize(full)
        ranges = None
        if settings.get("accept_ranges") and fault != "ignore_range":
            ranges = parse_ranges(request.headers.get("Range"), size)
        if request.method == "HEAD":
            response = web.StreamResponse(status=200)
            response.content_length = size
            response.content_type = "application/octet-stream"
            if settings.get("accept_ranges"):
                response.headers["Accept-Ranges"] = "bytes"
            await response.prepare(request)
            await response.write_eof()
            return response

        multipart = ranges is not None and len(ranges) > 1
        status = 206 if ranges else 200
        response = web.StreamResponse(status=status)
        pieces = []  # (prefix bytes, first, last) of each body piece
        if not ranges:
            response.content_type = "application/octet-stream"
            pieces.append((b"", 0, size - 1))
        elif not multipart:
            response.content_type = "application/octet-stream"
            first, last = ranges[0]
            if fault != "no_content_range":
                response.headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, size)
            pieces.append((b"", first, last))
        else:
            boundary = '"%s"' % BOUNDARY if settings.get("quote_boundary") else BOUNDARY
            response.headers["Content-Type"] = "multipart/byteranges; boundary=" + boundary
            for first, last in ranges:
                head = "\r\n--%s\r\nContent-Type: application/octet-stream\r\n" % BOUNDARY
                if fault != "no_content_range":
                    head += "Content-Range: bytes %d-%d/%d\r\n" % (first, last, size)
                head += "\r\n"
                pieces.append((head.encode("ascii"), first, last))
        trailer = ("\r\n--%s--\r\n" % BOUNDARY).encode("ascii") if multipart else b""
        length = sum(len(p) + (last + 1 - first) for p, first, last in pieces) + len(trailer)
        if fault != "no_content_length":
            response.content_length = length
        if settings.get("accept_ranges"):
            response.headers["Accept-Ranges"] = "bytes"
        cut = fault == "cut_body" or (bool(ranges) and bool(settings.get("cut_ranges")))
        if cut:
            response.force_close()
        await response.prepare(request)
        with open(full, "rb") as f:
            body = _Body(request, response, f, length // 2 if cut else None,
                         bool(ranges) and bool(settings.get("corrupt_ranges")))
            try:
                for prefix, first, last in pieces:
                    if prefix:
                        await body.write(prefix)
                    if last >= first:
                        await body.copy(first, last)
                if trailer:
                    await body.write(trailer)
            except _Cut:
                # The client has the head by then: the cut shows while it
                # reads the body.
                await asyncio.sleep(0.2)
                request.transport.close()
                return response
            except ConnectionError:
                return response
        await response.write_eof()
        return response

    return handle


def add_routes(app, root, scenario):
    handler = make_handler(root, scenario)
    for method in ("GET", "HEAD"):
        app.router.add_route(method, PREFIX + "{tail:(/.*)?}", handler)
