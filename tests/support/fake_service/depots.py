"""Depot role of the fake service.

The product and product-on-depot queries of the package tools: text values
in their filters may hold "*", which matches any text, as the service's
filters do. `host_getIdents` with the return type "unicode" gives texts,
like "str". Objects come from the store of rpc_methods; the create
methods of products and products on depots fill it.
"""

import re

import rpc_methods


def _pattern_matches(have, wanted):
    if isinstance(wanted, str) and isinstance(have, str) and "*" in wanted:
        regex = ".*".join(re.escape(part) for part in wanted.split("*"))
        return re.fullmatch(regex, have, re.DOTALL) is not None
    return have == wanted


def _matches(obj, key, wanted):
    if key == "type":
        return rpc_methods._matches(obj, key, wanted)
    values = wanted if isinstance(wanted, list) else [wanted]
    return any(_pattern_matches(obj.get(key), w) for w in values)


def _select(kind, filter_):
    return [o for o in rpc_methods.STORE.objects.get(kind, [])
            if all(_matches(o, k, v) for k, v in (filter_ or {}).items())]


def get_objects(kind):
    def method(params, ctx):
        positional, filter_ = rpc_methods._args(params, 1)
        attributes = positional[0] if positional else []
        return [rpc_methods._project(kind, o, attributes) for o in _select(kind, filter_)]
    return method


def methods(scenario):
    host_idents = rpc_methods.get_idents("host")

    def get_host_idents(params, ctx):
        params = list(params)
        if params and params[0] == "unicode":
            params[0] = "str"
        return host_idents(params, ctx)

    return {
        "host_getIdents": get_host_idents,
        "product_getObjects": get_objects("product"),
        "productOnDepot_getObjects": get_objects("productOnDepot"),
        "product_createObjects": rpc_methods.create_objects("product"),
        "productOnDepot_createObjects": rpc_methods.create_objects("productOnDepot"),
    }
