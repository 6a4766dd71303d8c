"""The fake service's message bus: "/messagebus/v1" as an aiohttp websocket.

Frames go through the fake's own bus codec (bus_codec.py), LZ4 framed when
the URL asks for "?compression=lz4". The handshake passes the service
middleware, so it is recorded with the other requests and canned answers
("responses" rules for GET /messagebus/v1) refuse it with any status.

Behaviour, by scenario keys (see DEFAULTS):
  - on open the bus sends a channel_subscription_event with the initial
    channels ("user:<user>" and "session:<n>") plus the channels the
    connection asked for before;
  - channel_subscription_request: set / add / remove, answered with a
    channel_subscription_event;
  - jsonrpc_request: answered by the fake's RPC dispatcher, after
    "bus_rpc_delay" seconds; methods in "bus_rpc_unanswered" get no answer,
    "bus_rpc_errors" maps a method to the error member of its answer;
  - a message to the channel "echo" comes back unchanged;
  - "bus_autoping" false: pings get no pong.

Control API (added to the control listener):
  GET  /bus/frames        frames received: {"connection", "message"} or {"connection", "error"}
  GET  /bus/connections   open connections: [{"id", "user", "compression", "channels"}]
  POST /bus/push          {"message": description} to every open connection
  POST /bus/push_raw      {"hex": frame bytes} sent as they are (binary frame)
  POST /bus/close         {"code": n, "reason": text} closes every connection
  POST /bus/drop          drops every TCP connection without a close frame
"""

import asyncio
import itertools
import time
import uuid

from aiohttp import WSMsgType, web

import bus_codec

DEFAULTS = {
    "bus_autoping": True,
    "bus_rpc_delay": 0,
    "bus_rpc_unanswered": [],
    "bus_rpc_errors": {},
}

FRAMES = []
CONNECTIONS = {}
_IDS = itertools.count(1)
_SCENARIO = None
_CALL_RPC = None
_AUTHENTICATE = None


def _scenario(key):
    return _SCENARIO().get(key, DEFAULTS[key])


def reset():
    FRAMES.clear()


def _head(msg_type, channel, **fields):
    now = int(time.time() * 1000)
    message = {"type": msg_type, "sender": "service:messagebus", "channel": channel,
               "id": str(uuid.uuid4()), "created": now, "expires": now + 60000}
    message.update(fields)
    return message


async def _send(conn, message):
    await conn["ws"].send_bytes(bus_codec.encode_frame(message, conn["compression"]))


async def _subscription_event(conn, channel):
    await _send(conn, _head("channel_subscription_event", channel,
                            subscribed_channels=list(conn["channels"])))


async def _answer_rpc(conn, message):
    method = message.get("method")
    if method in _scenario("bus_rpc_unanswered"):
        return
    delay = _scenario("bus_rpc_delay")
    if delay:
        await asyncio.sleep(delay)
    errors = _scenario("bus_rpc_errors")
    if method in errors:
        result, error = None, errors[method]
    else:
        answer = _CALL_RPC({"method": method, "params": message.get("params") or [], "id": message.get("rpc_id")},
                           {"user": conn["user"]})
        result, error = answer.get("result"), answer.get("error")
    response = _head("jsonrpc_response", message.get("back_channel") or message.get("sender"),
                     ref_id=message.get("id"), rpc_id=message.get("rpc_id"))
    if error is not None:
        response["error"] = error
    if result is not None:
        response["result"] = result
    await _send(conn, response)


async def _handle(conn, message):
    msg_type = message.get("type")
    if message.get("channel") == "echo":
        await _send(conn, message)
    elif msg_type == "channel_subscription_request":
        channels = conn["channels"]
        operation = message.get("operation", "set")
        wanted = [c for c in message.get("channels", []) if isinstance(c, str)]
        if operation == "set":
            channels[:] = wanted
        elif operation == "add":
            channels.extend(c for c in wanted if c not in channels)
        elif operation == "remove":
            channels[:] = [c for c in channels if c not in wanted]
        await _subscription_event(conn, message.get("back_channel") or message.get("sender"))
    elif msg_type == "jsonrpc_request":
        asyncio.ensure_future(_answer_rpc(conn, message))


async def handle_messagebus(request):
    user, how = _AUTHENTICATE(request)
    request["record"]["auth"] = how
    request["record"]["user"] = user
    ws = web.WebSocketResponse(autoping=_scenario("bus_autoping"), compress=False, max_msg_size=0)
    await ws.prepare(request)
    conn_id = next(_IDS)
    conn = {"id": conn_id, "ws": ws, "user": user, "compression": request.query.get("compression"),
            "channels": ["user:%s" % user, "session:%d" % conn_id], "request": request}
    CONNECTIONS[conn_id] = conn
    try:
        await _subscription_event(conn, "@")
        async for msg in ws:
            if msg.type != WSMsgType.BINARY:
                continue
            try:
                message = bus_codec.decode_frame(msg.data, conn["compression"])
            except Exception as exc:
                FRAMES.append({"connection": conn_id, "error": "%s: %s" % (type(exc).__name__, exc)})
                continue
            FRAMES.append({"connection": conn_id, "message": bus_codec.to_description(message)})
            await _handle(conn, message)
    finally:
        CONNECTIONS.pop(conn_id, None)
    return ws


def add_routes(app, authenticate, call_rpc, scenario):
    global _AUTHENTICATE, _CALL_RPC, _SCENARIO
    _AUTHENTICATE, _CALL_RPC, _SCENARIO = authenticate, call_rpc, scenario
    app.router.add_route("GET", "/messagebus/v1", handle_messagebus)


# ---------------------------------------------------------------- control

async def control_frames(request):
    return web.json_response(FRAMES)


async def control_connections(request):
    return web.json_response([{"id": c["id"], "user": c["user"], "compression": c["compression"],
                               "channels": c["channels"]} for c in CONNECTIONS.values()])


async def control_push(request):
    body = await request.json()
    message = bus_codec.from_description(body["message"])
    for conn in list(CONNECTIONS.values()):
        await _send(conn, message)
    return web.json_response(len(CONNECTIONS))


async def control_push_raw(request):
    body = await request.json()
    for conn in list(CONNECTIONS.values()):
        if body.get("text"):
            # A text frame with exactly these bytes, valid UTF-8 or not.
            await conn["ws"]._writer.send(bytes.fromhex(body["hex"]), binary=False)
        else:
            await conn["ws"].send_bytes(bytes.fromhex(body["hex"]))
    return web.json_response(len(CONNECTIONS))


async def control_close(request):
    body = await request.json()
    for conn in list(CONNECTIONS.values()):
        # The close frame goes out from here while the connection's handler
        # keeps reading (a second reader is not allowed); the handler answers
        # the client's reply.
        await conn["ws"]._writer.close(body.get("code", 1000), body.get("reason", "").encode("utf-8"))
    return web.json_response(True)


async def control_drop(request):
    for conn in list(CONNECTIONS.values()):
        transport = conn["request"].transport
        if transport is not None:
            transport.abort()
    return web.json_response(True)


def add_control_routes(app):
    app.router.add_get("/bus/frames", control_frames)
    app.router.add_get("/bus/connections", control_connections)
    app.router.add_post("/bus/push", control_push)
    app.router.add_post("/bus/push_raw", control_push_raw)
    app.router.add_post("/bus/close", control_close)
    app.router.add_post("/bus/drop", control_drop)
