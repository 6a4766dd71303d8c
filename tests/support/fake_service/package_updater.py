"""Package-updater role of the fake service: the service's CA certificate and
the transfer slots of depots that serve as repositories.

Scenario key "transfer_slots" (absent: the slot methods are not in the
interface and answer as unknown methods):
  answers   list of maps answered in turn by depot_acquireTransferSlot
            (keys slot_id, retention, retry_after; a missing slot_id in an
            answer that has a retention gets the asked slot id, else
            "slot-1"); once used up, `default` is answered
  default   the answer after the list (default: slot "slot-1", retention 600)
Every call is recorded like any other JSON-RPC request.

The installation side of an updater run:
  depot_installPackage  keeps its arguments by name, with the depot (the
                        Basic-auth user), in the store's "packageInstall"
                        list (read through the control route
                        /objects/packageInstall); fails as the depots role
                        scripts it ("depot_install"). A product named in the
                        scenario key "installable_products" (product id ->
                        fields of the product, e.g. "type", "setupScript")
                        then is on the depot in the version of the file
                        name "<id>_<product version>-<package version>.zuvo",
                        replacing other versions on that depot.
  config_createBool     keeps the configuration in the store's "config" list.
  hostControl_start     answers a result per client; a client named in the
                        scenario key "wake_errors" (client id -> error text)
                        fails the call.
"""

import os

import depots
import rpc_methods

SLOT_METHODS = ("depot_acquireTransferSlot", "depot_releaseTransferSlot")


def _entry(name, params):
    return {"name": name, "params": params, "args": ["self"] + params, "varargs": None, "keywords": None,
            "defaults": None, "deprecated": False, "alternative_method": None, "doc": None, "annotations": {}}


def methods(scenario, pem_of):
    def slots():
        return scenario().get("transfer_slots")

    def get_interface(params, ctx):
        iface = scenario().get("interface")
        iface = list(rpc_methods.INTERFACE if iface is None else iface)
        if slots() is not None:
            iface.append(_entry("depot_acquireTransferSlot", ["depotId", "hostId", "slotId", "slotType"]))
            iface.append(_entry("depot_releaseTransferSlot", ["depotId", "hostId", "slotId", "slotType"]))
            iface.sort(key=lambda e: e["name"])
        return iface

    def acquire(params, ctx):
        settings = slots()
        if settings is None:
            raise ValueError("Method 'depot_acquireTransferSlot' is not valid")
        answers = settings.setdefault("answers", [])
        answer = dict(answers.pop(0) if answers else settings.get("default") or {"retention": 600})
        asked = params[2] if len(params) > 2 else None
        if "slot_id" not in answer and answer.get("retention"):
            answer["slot_id"] = asked or "slot-1"
        return answer

    def release(params, ctx):
        if slots() is None:
            raise ValueError("Method 'depot_releaseTransferSlot' is not valid")
        return None

    install_failure = depots.depot_methods(scenario)["depot_installPackage"]

    def install_package(params, ctx):
        install_failure(params, ctx)
        names = INSTALL_PARAMS[:len(params)]
        record = dict(zip(names, params))
        if len(params) > len(names) and isinstance(params[len(names)], dict):
            record.update(params[len(names)])
        record["depotId"] = ctx.get("user")
        rpc_methods.STORE.objects.setdefault("packageInstall", []).append(record)
        _make_installed(scenario, record)
        return None

    def create_bool(params, ctx):
        positional, kwargs = rpc_methods._args(params, 3)
        values = dict(zip(["id", "description", "defaultValues"], positional))
        values.update(kwargs)
        configs = rpc_methods.STORE.objects.setdefault("config", [])
        configs[:] = [c for c in configs if c.get("id") != values.get("id")]
        configs.append({"type": "BoolConfig", "id": values.get("id"), "description": values.get("description"),
                        "defaultValues": values.get("defaultValues"), "possibleValues": [True, False]})
        return None

    def host_control_start(params, ctx):
        host_ids = params[0] if params else []
        host_ids = host_ids if isinstance(host_ids, list) else [host_ids]
        errors = scenario().get("wake_errors") or {}
        for host_id in host_ids:
            if host_id in errors:
                raise RuntimeError(errors[host_id])
        return {host_id: {"result": None, "error": None} for host_id in host_ids}

    return {
        "depot_installPackage": install_package,
        "config_createBool": create_bool,
        "hostControl_start": host_control_start,
        "backend_getInterface": get_interface,
        "getZuvoCACert": lambda params, ctx: pem_of("ca_cert"),
        "depot_acquireTransferSlot": acquire,
        "depot_releaseTransferSlot": release,
    }


INSTALL_PARAMS = ["filename", "force", "propertyDefaultValues", "tempDir", "forceProductId",
                  "suppressPackageContentFileGeneration"]


def _make_installed(scenario, record):
    name = os.path.basename(record.get("filename") or "")
    if not name.endswith(".zuvo") or "_" not in name:
        return
    product_id, version = name[:-len(".zuvo")].rsplit("_", 1)
    fields = (scenario().get("installable_products") or {}).get(product_id)
    if fields is None or "-" not in version:
        return
    product_version, package_version = version.split("~")[0].split("-", 1)
    product_type = fields.get("type", "LocalbootProduct")
    product = {"type": product_type, "id": product_id, "productVersion": product_version,
               "packageVersion": package_version}
    product.update(fields)
    rpc_methods.create_objects("product")([[product]], {})
    depot = record["depotId"]
    store = rpc_methods.STORE.objects
    store["productOnDepot"] = [o for o in store.get("productOnDepot", [])
                               if not (o.get("productId") == product_id and o.get("depotId") == depot)]
    rpc_methods.create_objects("productOnDepot")([[{
        "type": "ProductOnDepot", "productId": product_id, "productType": product_type,
        "productVersion": product_version, "packageVersion": package_version, "depotId": depot,
        "locked": False}]], {})
