"""Client-selection and wake-up role of the fake service.

Service methods that select clients by depot or group, set product actions
and wake clients. Scenario keys:
  clients_on_depot   {depot id: [client ids]}
  groups             [group objects] ("id", "type": "HostGroup"/"ProductGroup")
  object_to_groups   [object-to-group mappings] ("groupId", "objectId", "groupType")
  wol_port           UDP port on 127.255.255.255 that hostControlSafe_start
                     sends its magic packet to (none: no packet)
  wol_hardware_addresses  {client id: "aa:bb:cc:dd:ee:ff"}
Every call is recorded with the other requests.
"""

import socket


def _matches(obj, filter_):
    for key, wanted in (filter_ or {}).items():
        wanted = wanted if isinstance(wanted, list) else [wanted]
        if obj.get(key) not in wanted:
            return False
    return True


def _filter(params):
    return params[1] if len(params) > 1 and isinstance(params[1], dict) else {}


def magic_packet(hardware_address):
    raw = bytes.fromhex(hardware_address.replace(":", "").replace("-", ""))
    return b"\xff" * 6 + raw * 16


def methods(scenario):
    def clients_on_depot(params, ctx):
        depot = params[0] if params else None
        return list(scenario().get("clients_on_depot", {}).get(depot, []))

    def group_get_objects(params, ctx):
        return [g for g in scenario().get("groups", []) if _matches(g, _filter(params))]

    def object_to_group_get_objects(params, ctx):
        return [m for m in scenario().get("object_to_groups", []) if _matches(m, _filter(params))]

    def nothing(params, ctx):
        return None

    def host_control_safe_start(params, ctx):
        ids = params[0] if params else []
        ids = ids if isinstance(ids, list) else [ids]
        port = scenario().get("wol_port")
        addresses = scenario().get("wol_hardware_addresses", {})
        result = {}
        for host_id in ids:
            if port and host_id in addresses:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                    s.sendto(magic_packet(addresses[host_id]), ("127.255.255.255", int(port)))
            result[host_id] = {"result": "sent", "error": None}
        return result

    return {
        "getClientsOnDepot": clients_on_depot,
        "group_getObjects": group_get_objects,
        "objectToGroup_getObjects": object_to_group_get_objects,
        "setProductProperty": nothing,
        "setProductActionRequest": nothing,
        "setProductActionRequestWithDependencies": nothing,
        "hostControlSafe_start": host_control_safe_start,
    }
