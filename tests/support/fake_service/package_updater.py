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
"""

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

    return {
        "backend_getInterface": get_interface,
        "getZuvoCACert": lambda params, ctx: pem_of("ca_cert"),
        "depot_acquireTransferSlot": acquire,
        "depot_releaseTransferSlot": release,
    }
