"""Client-agent role of the fake service: JSON-RPC on "/zuvoclientd".

The agent answers HEAD (the connection probe) and POST on "/zuvoclientd" of
every HTTPS listener. Authentication is Basic: the host key as password with
an empty user name (what the host-control layers send) or with the host's id
(what the wake-up tool sends).

Scenario keys:
  agent_host_keys  {host id: host key} of the hosts the agent accepts
  agent_results    {method: result} answers over the built-in ones
  agent_running_events  event names isEventRunning answers true for
                   (without the key: false for every name)
  agent_hang       seconds a POST stays unanswered (the agent never answers
                   within any call deadline); 0: answer at once
The recorded request gets "user" and "rpc" (the decoded call) as on "/rpc".
"""

import asyncio

from aiohttp import web

import rpc_methods

PATH = "/zuvoclientd"

# Methods of the agent that the host-control layers call, with the answers
# of an idle client.
BUILT_IN = {
    "shutdown": None,
    "reboot": None,
    "fireEvent": True,
    "showPopup": None,
    "uptime": 3600,
    "getActiveSessions": [],
    "execute": "",
}


# Parameter names of the agent's methods, for its interface description.
PARAMS = {
    "shutdown": ["waitSeconds"],
    "reboot": ["waitSeconds"],
    "fireEvent": ["name"],
    "isEventRunning": ["name"],
    "showPopup": ["message"],
    "uptime": [],
    "getActiveSessions": [],
    "execute": ["command"],
}


def interface():
    """The agent's interface description, in the service's layout."""
    return [{"name": name, "params": list(params), "args": ["self"] + list(params), "varargs": None,
             "keywords": None, "defaults": None, "deprecated": False, "alternative_method": None, "doc": None,
             "annotations": {}} for name, params in sorted(PARAMS.items())]


def _authenticate(request, credentials, scenario):
    creds = credentials(request)
    keys = scenario.get("agent_host_keys", {})
    if creds and creds[1]:
        user, password = creds
        if (user == "" and password in keys.values()) or keys.get(user) == password:
            return user
    raise web.HTTPUnauthorized(text="Authentication error")


def _answer(decoded, scenario):
    method = decoded.get("method")
    results = scenario.get("agent_results", {})
    answer = {"jsonrpc": "2.0", "id": decoded.get("id"), "result": None, "error": None}
    if method in results:
        answer["result"] = results[method]
    elif method == "backend_getInterface":
        answer["result"] = interface()
    elif method == "isEventRunning":
        params = decoded.get("params") or []
        answer["result"] = bool(params) and params[0] in scenario.get("agent_running_events", [])
    elif method in BUILT_IN:
        answer["result"] = BUILT_IN[method]
    else:
        answer["error"] = {"message": "Invalid method '%s'" % method, "class": "ValueError"}
    return answer


def add_routes(app, credentials, scenario):
    """`credentials(request)` gives the Basic (user, password) or None."""
    async def handle(request):
        user = _authenticate(request, credentials, scenario())
        request["record"]["auth"] = "basic"
        request["record"]["user"] = user
        if request.method == "HEAD":
            return web.Response(status=200)
        encoding = rpc_methods.request_encoding(request.headers)
        decoded = rpc_methods.decode_request(request.headers, request["body"])
        request["record"]["rpc"] = decoded
        hang = scenario().get("agent_hang", 0)
        if hang:
            await asyncio.sleep(hang)
        body, content_type, content_encoding = rpc_methods.encode_answer(_answer(decoded, scenario()), encoding)
        response = web.Response(body=body, content_type=content_type)
        if content_encoding:
            response.headers["Content-Encoding"] = content_encoding
        return response

    app.router.add_route("HEAD", PATH, handle)
    app.router.add_route("POST", PATH, handle)
