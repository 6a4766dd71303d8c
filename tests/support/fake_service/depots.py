"""Depot role of the fake service.

The product and product-on-depot queries of the package tools: text values
in their filters may hold "*", which matches any text, as the service's
filters do. `host_getIdents` with the return type "unicode" gives texts,
like "str". Objects come from the store of rpc_methods; the create
methods of products and products on depots fill it.
"""

import base64
import hashlib
import os
import re
import subprocess
import time
import urllib.parse

import rpc_methods

# The root of the fake's WebDAV tree (set by the service at start).
WEBDAV_ROOT = None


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


def _depot_tree(user):
    """The depot of the Basic-auth user: (repository path on the depot,
    directory of its tree below the fake's WebDAV root)."""
    for host in rpc_methods.STORE.objects.get("host", []):
        if host.get("id") != user:
            continue
        local = urllib.parse.urlparse(host.get("repositoryLocalUrl") or "").path.rstrip("/")
        remote = urllib.parse.unquote(urllib.parse.urlparse(host.get("repositoryRemoteUrl") or "").path)
        rel = remote[len("/dav"):].strip("/") if remote.startswith("/dav") else remote.strip("/")
        return local, os.path.realpath(os.path.join(WEBDAV_ROOT, rel))
    raise ValueError("No depot '%s'" % user)


def _on_depot(ctx, path):
    """The file of the tree that the depot's path names."""
    local, tree = _depot_tree(ctx.get("user"))
    if path != local and not path.startswith(local + "/"):
        raise ValueError("Path '%s' is outside of the repository '%s'" % (path, local))
    full = os.path.realpath(os.path.join(tree, path[len(local):].lstrip("/")))
    if full != tree and not full.startswith(tree + os.sep):
        raise ValueError("Path '%s' leaves the repository" % path)
    return full


def _md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def depot_methods(scenario):
    """The depot's own methods on the tree of the depot named by the
    Basic-auth user. Scenario keys:
      depot_disk        depot id -> {"available": bytes, "usage": share}
                        (default: 1 TiB free, usage 0.5)
      depot_side_files  "instant": the side-file methods write empty files
      depot_side_file_delay  seconds each side-file method takes first
      depot_install     depot id -> error text: depot_installPackage fails so
      depot_uninstall   depot id -> error text: depot_uninstallPackage fails so
      depot_md5_wrong   true: depot_getMD5Sum answers a digest that matches
                        no file
      depot_patch_cut   true: depot_librsyncPatchFile writes half of the
                        rebuilt file under the new file's name and fails, as
                        a depot that ran out of space in the middle would
    """
    def get_md5(params, ctx):
        # As the depot does: the file's ".md5" side file answers unless the
        # second parameter (forceCalculation) asks for the file's own digest.
        path = _on_depot(ctx, params[0])
        digest = ""
        if not (len(params) > 1 and params[1]) and os.path.isfile(path + ".md5"):
            with open(path + ".md5") as f:
                digest = f.read().strip()
        digest = digest or _md5(path)
        return "0" * 32 if scenario().get("depot_md5_wrong") else digest

    def disk_usage(params, ctx):
        _on_depot(ctx, params[0])
        return (scenario().get("depot_disk") or {}).get(ctx.get("user"), {"available": 1 << 40, "usage": 0.5})

    def signature(params, ctx):
        out = subprocess.run(["rdiff", "signature", _on_depot(ctx, params[0]), "-"], check=True,
                             stdout=subprocess.PIPE).stdout
        return base64.encodebytes(out).decode("ascii")

    def patch(params, ctx):
        old, delta, new = (_on_depot(ctx, p) for p in params[:3])
        subprocess.run(["rdiff", "patch", old, delta, new], check=True)
        if scenario().get("depot_patch_cut"):
            with open(new, "r+b") as f:
                f.truncate(os.path.getsize(new) // 2)
            raise OSError(28, "No space left on device")
        return None

    def md5_file(params, ctx):
        time.sleep(scenario().get("depot_side_file_delay") or 0)
        source, side = _on_depot(ctx, params[0]), _on_depot(ctx, params[1])
        with open(side, "w") as f:
            f.write("" if scenario().get("depot_side_files") == "instant" else _md5(source))
        return None

    def zsync_file(params, ctx):
        time.sleep(scenario().get("depot_side_file_delay") or 0)
        source, side = _on_depot(ctx, params[0]), _on_depot(ctx, params[1])
        if scenario().get("depot_side_files") == "instant":
            open(side, "w").close()
        else:
            subprocess.run(["zsyncmake", "-q", "-u", os.path.basename(source), "-o", side, source], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return None

    def scripted_failure(key, method):
        def call(params, ctx):
            error = (scenario().get(key) or {}).get(ctx.get("user"))
            if error:
                raise RuntimeError(error)
            return None
        return call

    return {
        "depot_getMD5Sum": get_md5,
        "depot_getDiskSpaceUsage": disk_usage,
        "depot_librsyncSignature": signature,
        "depot_librsyncPatchFile": patch,
        "depot_createMd5SumFile": md5_file,
        "depot_createZsyncFile": zsync_file,
        "depot_installPackage": scripted_failure("depot_install", "depot_installPackage"),
        "depot_uninstallPackage": scripted_failure("depot_uninstall", "depot_uninstallPackage"),
    }


IDENTS = {"productOnClient": ["productId", "productType", "clientId"],
          "productOnDepot": ["productId", "productType", "productVersion", "packageVersion", "depotId"],
          "product": ["id", "productVersion", "packageVersion"],
          "productPropertyState": ["productId", "propertyId", "objectId"]}


def _filter_matches(obj, filter_):
    """The service's filter rules: a list matches any of its values, an empty
    list every value, "*" in a text any text."""
    for key, wanted in (filter_ or {}).items():
        if key == "type":
            if not rpc_methods._matches(obj, key, wanted):
                return False
            continue
        values = wanted if isinstance(wanted, list) else [wanted]
        if values and not any(_pattern_matches(obj.get(key), w) for w in values):
            return False
    return True


def _ident(kind, obj):
    return [obj.get(k) for k in IDENTS[kind]]


def config_methods(scenario):
    """The configuration-service calls of installs, uninstalls and purges.
    Scenario keys:
      client_depots  depot id -> client ids assigned to it
      rpc_errors     method name -> error text: that method fails so
    """
    def failing(name, method):
        def call(params, ctx):
            error = (scenario().get("rpc_errors") or {}).get(name)
            if error:
                raise RuntimeError(error)
            return method(params, ctx)
        return call

    def objects(kind):
        def method(params, ctx):
            positional, filter_ = rpc_methods._args(params, 1)
            return [dict(o) for o in rpc_methods.STORE.objects.get(kind, []) if _filter_matches(o, filter_)]
        return method

    def idents(kind):
        def method(params, ctx):
            positional, filter_ = rpc_methods._args(params, 1)
            return_type = positional[0] if positional else "str"
            found = [_ident(kind, o) for o in rpc_methods.STORE.objects.get(kind, []) if _filter_matches(o, filter_)]
            return found if return_type in ("tuple", "list") else [";".join(str(v) for v in i) for i in found]
        return method

    def delete_by_filter(kind):
        def method(params, ctx):
            _, filter_ = rpc_methods._args(params, 0)
            rpc_methods.STORE.objects[kind] = [o for o in rpc_methods.STORE.objects.get(kind, [])
                                               if not _filter_matches(o, filter_)]
            return None
        return method

    def delete_objects(kind):
        def method(params, ctx):
            gone = params[0] if params else []
            gone = [_ident(kind, o) for o in (gone if isinstance(gone, list) else [gone])]
            rpc_methods.STORE.objects[kind] = [o for o in rpc_methods.STORE.objects.get(kind, [])
                                               if _ident(kind, o) not in gone]
            return None
        return method

    def update_objects(kind):
        def method(params, ctx):
            for obj in params[0] if params else []:
                stored = rpc_methods.STORE.objects.setdefault(kind, [])
                for i, o in enumerate(stored):
                    if _ident(kind, o) == _ident(kind, obj):
                        stored[i] = dict(obj)
            return None
        return method

    def client_to_depot(params, ctx):
        params = list(params)
        kwargs = params[-1] if params and isinstance(params[-1], dict) else {}
        positional = params[:-1] if kwargs else params
        depot_ids = kwargs.get("depotIds") if "depotIds" in kwargs else (positional[0] if positional else [])
        depot_ids = depot_ids if isinstance(depot_ids, list) else [depot_ids]
        assigned = scenario().get("client_depots") or {}
        return [{"clientId": c, "depotId": d, "alternativeDepotIds": []}
                for d in depot_ids for c in assigned.get(d, [])]

    table = {
        "productOnDepot_getObjects": objects("productOnDepot"),
        "productPropertyState_getObjects": objects("productPropertyState"),
        "productOnClient_getObjects": objects("productOnClient"),
        "configState_getClientToDepotserver": client_to_depot,
        "setProductActionRequestWithDependencies": lambda params, ctx: None,
        "productOnClient_updateObjects": update_objects("productOnClient"),
        "productPropertyState_deleteObjects": delete_objects("productPropertyState"),
        "productOnClient_getIdents": idents("productOnClient"),
        "productOnDepot_getIdents": idents("productOnDepot"),
        "product_getIdents": idents("product"),
        "productOnClient_delete": delete_by_filter("productOnClient"),
        "productPropertyState_delete": delete_by_filter("productPropertyState"),
        "product_deleteObjects": delete_objects("product"),
        "productOnClient_createObjects": rpc_methods.create_objects("productOnClient"),
        "productOnDepot_createObjects": rpc_methods.create_objects("productOnDepot"),
        "productPropertyState_createObjects": create_states,
    }
    return {name: failing(name, method) for name, method in table.items()}


def create_states(params, ctx):
    new = params[0] if params else []
    for obj in new if isinstance(new, list) else [new]:
        rpc_methods.STORE.objects.setdefault("productPropertyState", []).append(dict(obj))
    return None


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
        **depot_methods(scenario),
        **config_methods(scenario),
    }
