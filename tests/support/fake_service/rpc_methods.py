"""JSON-RPC side of the fake service: the three wire encodings and the method table.

Encodings, chosen from the request's own headers (so the fake answers a
client in the encoding that the client chose for the server version the fake
announced):
  Content-Type application/msgpack  -> MessagePack answer in an LZ4 frame, "lz4"
  Content-Encoding gzip             -> gzip-compressed JSON, "gzip"
  otherwise                         -> plain JSON
Every decoded request is recorded with the encoding it came in.

Methods: backend_getInterface answers the hand-written description of
fixtures/interface.json (or the scenario's "interface"); the data methods work
on objects loaded from fixtures/objects.json, kept per type until reset.
Codecs are Python's own.
"""

import copy
import gzip
import json
import os

import lz4.frame
import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(HERE, "fixtures", "interface.json"), encoding="utf-8") as f:
    INTERFACE = json.load(f)
with open(os.path.join(HERE, "fixtures", "objects.json"), encoding="utf-8") as f:
    OBJECTS = json.load(f)

# Class hierarchy for "type" filters: a filter on a class also matches classes below it.
BASES = {
    "ZuvoClient": ["Host"],
    "ZuvoDepotserver": ["Host"],
    "ZuvoConfigserver": ["ZuvoDepotserver", "Host"],
    "LocalbootProduct": ["Product"],
    "NetbootProduct": ["Product"],
}

IDENT_KEYS = {"host": ["id"], "product": ["id", "productVersion", "packageVersion"],
              "productProperty": ["productId", "productVersion", "packageVersion", "propertyId"],
              "productOnDepot": ["productId", "productType", "productVersion", "packageVersion", "depotId"],
              "productOnClient": ["productId", "productType", "clientId"]}


class Store:
    def __init__(self):
        self.reset()

    def reset(self):
        self.objects = copy.deepcopy(OBJECTS)


STORE = Store()


def request_encoding(headers):
    if headers.get("Content-Type", "") == "application/msgpack":
        return "msgpack-lz4"
    if "gzip" in headers.get("Content-Encoding", ""):
        return "json-gzip"
    return "json"


def decode_request(headers, body):
    encoding = headers.get("Content-Encoding", "")
    # aiohttp itself already undoes a gzip request body while reading it.
    if "gzip" in encoding and body[:2] == b"\x1f\x8b":
        body = gzip.decompress(body)
    elif "lz4" in encoding:
        body = lz4.frame.decompress(body)
    if headers.get("Content-Type", "") == "application/msgpack":
        return msgpack.unpackb(body, raw=False)
    return json.loads(body.decode("utf-8"))


def encode_answer(answer, encoding):
    """(body, content type, content encoding or None)."""
    if encoding == "msgpack-lz4":
        return lz4.frame.compress(msgpack.packb(answer, use_bin_type=True)), "application/msgpack", "lz4"
    data = json.dumps(answer).encode("utf-8")
    if encoding == "json-gzip":
        return gzip.compress(data), "application/json", "gzip"
    return data, "application/json", None


def answer_from_file(prefix, encoding):
    """(body, content type, content encoding or None) of an answer written beforehand."""
    suffix, content_type, content_encoding = {
        "msgpack-lz4": (".msgpack.lz4", "application/msgpack", "lz4"),
        "json-gzip": (".json.gz", "application/json", "gzip"),
    }.get(encoding, (".json", "application/json", None))
    with open(prefix + suffix, "rb") as f:
        return f.read(), content_type, content_encoding


def _matches(obj, key, wanted):
    if key == "type":
        have = [obj.get("type")] + BASES.get(obj.get("type"), [])
        wanted = wanted if isinstance(wanted, list) else [wanted]
        return any(w in have for w in wanted)
    value = obj.get(key)
    if isinstance(wanted, list):
        return value in wanted
    return value == wanted


def _select(kind, filter_):
    return [o for o in STORE.objects.get(kind, []) if all(_matches(o, k, v) for k, v in (filter_ or {}).items())]


def _project(kind, obj, attributes):
    if not attributes:
        return dict(obj)
    keep = set(attributes) | set(IDENT_KEYS[kind]) | {"type"}
    return {k: v for k, v in obj.items() if k in keep}


def _args(params, count):
    """The positional values and the keyword map of a method with `count`
    positional parameters and **kwargs, as the wire lays them out."""
    params = list(params)
    positional = params[:count]
    kwargs = params[count] if len(params) > count and isinstance(params[count], dict) else {}
    return positional, kwargs


def get_objects(kind):
    def method(params, ctx):
        positional, filter_ = _args(params, 1)
        attributes = positional[0] if positional else []
        return [_project(kind, o, attributes) for o in _select(kind, filter_)]
    return method


def get_idents(kind):
    def method(params, ctx):
        positional, filter_ = _args(params, 1)
        return_type = positional[0] if positional else "str"
        idents = [[o.get(k) for k in IDENT_KEYS[kind]] for o in _select(kind, filter_)]
        if return_type == "str":
            return [";".join(str(v) for v in i) for i in idents]
        return idents
    return method


def create_objects(kind):
    def method(params, ctx):
        new = params[0] if params else []
        new = new if isinstance(new, list) else [new]
        for obj in new:
            obj = {k: v for k, v in obj.items() if k != "ident"}
            ident = [obj.get(k) for k in IDENT_KEYS[kind]]
            STORE.objects[kind] = [o for o in STORE.objects.get(kind, [])
                                   if [o.get(k) for k in IDENT_KEYS[kind]] != ident]
            STORE.objects[kind].append(obj)
        return None
    return method


def update_object(kind):
    """Writes the object over the stored one of the same ident; nothing when none is stored."""
    def method(params, ctx):
        obj = {k: v for k, v in (params[0] if params else {}).items() if k != "ident"}
        ident = [obj.get(k) for k in IDENT_KEYS[kind]]
        stored = STORE.objects.get(kind, [])
        for i, o in enumerate(stored):
            if [o.get(k) for k in IDENT_KEYS[kind]] == ident:
                stored[i] = obj
        return None
    return method


def delete_objects(kind):
    def method(params, ctx):
        gone = params[0] if params else []
        gone = gone if isinstance(gone, list) else [gone]
        ids = {o["id"] if isinstance(o, dict) else o for o in gone}
        STORE.objects[kind] = [o for o in STORE.objects.get(kind, []) if o.get("id") not in ids]
        return None
    return method


def echo(params, ctx):
    return params


def install_package(params, ctx):
    return None


def methods(scenario):
    """The method table; the scenario's "interface" replaces the fixture's."""
    def get_interface(params, ctx):
        iface = scenario().get("interface")
        return INTERFACE if iface is None else iface

    return {
        "backend_getInterface": get_interface,
        "echo": echo,
        "depot_installPackage": install_package,
        "host_getObjects": get_objects("host"),
        "host_getHashes": get_objects("host"),
        "host_getIdents": get_idents("host"),
        "host_createObjects": create_objects("host"),
        "host_deleteObjects": delete_objects("host"),
        "product_getObjects": get_objects("product"),
        "productProperty_getObjects": get_objects("productProperty"),
        "productProperty_updateObject": update_object("productProperty"),
        "productOnDepot_getObjects": get_objects("productOnDepot"),
    }
