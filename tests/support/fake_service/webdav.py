"""WebDAV side of the fake service: a temporary tree served below "/dav/".

PROPFIND (depth 1), GET, PUT and DELETE on paths below "/dav/", after the
same authentication as the RPC path. The tree lives in <workdir>/webdav; the
READY line names it as paths["webdav_root"]. The scenario key
"webdav_extra_hrefs" adds raw hrefs (as files of size 1) to every listing,
so tests can feed the client names that try to leave its directory.

PROPFIND with the header "Depth: infinity" lists the whole tree below the
path. The scenario key "webdav" (a map) sets:
  propfind_body   text answered (207) to every PROPFIND instead of the listing
  put_status      status of a successful PUT (default 201)
  delete_status   status of a successful DELETE (default 204)
  put_delay       seconds a PUT waits, once its body is in, before the file
                  is written and answered
  put_cut         true: a PUT writes the first half of its body in place and
                  then drops the connection without an answer (a depot that
                  writes as it receives, cut off)
  put_stall       true: a PUT writes the first half of its body in place and
                  then never answers (a transfer under way, for a client to
                  be killed during it)
Each PUT's record gets "concurrent_puts": the PUTs in progress (this one
included) when it started waiting.
"""

import asyncio
import os
import shutil
import urllib.parse
from xml.sax.saxutils import escape

from aiohttp import web

PREFIX = "/dav"

# PUTs between their start and their answer.
_PUTS = {"running": 0}


def _local(root, request, prefix=PREFIX):
    # The path's bytes as the client sent them (percent-decoded once): a
    # name that is not UTF-8 is the file system's name with surrogate
    # escapes, as os.listdir has it.
    raw = request.raw_path.split("?", 1)[0]
    rel = os.fsdecode(urllib.parse.unquote_to_bytes(raw[len(prefix):])).strip("/")
    full = os.path.realpath(os.path.join(root, rel))
    if full != root and not full.startswith(root + os.sep):
        raise web.HTTPForbidden(text="outside of the tree")
    return full


def _href(root, full):
    rel = os.path.relpath(full, root)
    href = PREFIX + ("" if rel == "." else "/" + urllib.parse.quote(os.fsencode(rel)))
    return href + "/" if os.path.isdir(full) else href


def _response(href, is_dir, size):
    if is_dir:
        props = "<D:resourcetype><D:collection/></D:resourcetype><D:getcontenttype>httpd/unix-directory</D:getcontenttype>"
    else:
        props = ("<D:resourcetype/><D:getcontenttype>application/octet-stream</D:getcontenttype>"
                 "<D:getcontentlength>%d</D:getcontentlength>" % size)
    return ("<D:response><D:href>%s</D:href><D:propstat><D:prop>%s</D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" % (escape(href), props))


def make_handler(root, authenticate, scenario):
    root = os.path.realpath(root)

    async def handle(request):
        authenticate(request)
        full = _local(root, request)
        if request.method == "PROPFIND":
            if not os.path.exists(full):
                raise web.HTTPNotFound()
            parts = [_response(_href(root, full), os.path.isdir(full), 0 if os.path.isdir(full) else os.path.getsize(full))]
            settings = scenario().get("webdav") or {}
            if settings.get("propfind_body") is not None:
                return web.Response(status=207, body=settings["propfind_body"].encode("utf-8"),
                                    content_type="application/xml")
            deep = request.headers.get("Depth", "1").lower() == "infinity"

            def add_children(directory):
                for name in sorted(os.listdir(directory)):
                    child = os.path.join(directory, name)
                    parts.append(_response(_href(root, child), os.path.isdir(child),
                                           0 if os.path.isdir(child) else os.path.getsize(child)))
                    if deep and os.path.isdir(child) and not os.path.islink(child):
                        add_children(child)

            if os.path.isdir(full):
                add_children(full)
            for href in scenario().get("webdav_extra_hrefs", []):
                parts.append(_response(href, False, 1))
            body = '<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">%s</D:multistatus>' % "".join(parts)
            return web.Response(status=207, body=body.encode("utf-8"), content_type="application/xml")
        if request.method == "GET":
            if not os.path.isfile(full):
                raise web.HTTPNotFound()
            with open(full, "rb") as f:
                return web.Response(body=f.read(), content_type="application/octet-stream")
        if request.method == "PUT":
            _PUTS["running"] += 1
            try:
                request["record"]["concurrent_puts"] = _PUTS["running"]
                delay = (scenario().get("webdav") or {}).get("put_delay")
                if delay:
                    await asyncio.sleep(delay)
            finally:
                _PUTS["running"] -= 1
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if (scenario().get("webdav") or {}).get("put_stall"):
                with open(full, "wb") as f:
                    f.write(request["body"][:len(request["body"]) // 2])
                await asyncio.sleep(3600)
            if (scenario().get("webdav") or {}).get("put_cut"):
                with open(full, "wb") as f:
                    f.write(request["body"][:len(request["body"]) // 2])
                request.transport.abort()
                return web.Response(status=500)
            with open(full, "wb") as f:
                f.write(request["body"])
            return web.Response(status=(scenario().get("webdav") or {}).get("put_status", 201))
        if request.method == "DELETE":
            if os.path.isdir(full):
                shutil.rmtree(full)
            elif os.path.exists(full):
                os.remove(full)
            else:
                raise web.HTTPNotFound()
            return web.Response(status=(scenario().get("webdav") or {}).get("delete_status", 204))
        raise web.HTTPMethodNotAllowed(request.method, ["PROPFIND", "GET", "PUT", "DELETE"])

    return handle


def add_routes(app, root, authenticate, scenario):
    handler = make_handler(root, authenticate, scenario)
    for method in ("PROPFIND", "GET", "PUT", "DELETE"):
        app.router.add_route(method, PREFIX + "{tail:(/.*)?}", handler)
