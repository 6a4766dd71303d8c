# Calls every function, class and method of the library's modules with
# hostile values, and methods of one object from two threads at once. Run by
# zuvo-python in the test sandbox (python_hostile_calls_test.cpp):
#
#   hostile_calls.py SEED MODULES LOG SCRATCH
#
# ZUVO_HOSTILE_SKIP (see VALUES) leaves values out. SEED picks the values and their order, MODULES is the comma-separated list
# of module names below "ZUVO", LOG gets each call's text before the call is
# made (the last line names the call that crashed or hung), SCRATCH is the
# working directory (every relative path a call gets lies there). Every call
# must end in a result or a Python exception; a call that takes longer than
# CALL_BOUND seconds ends the run (the interpreter's fault handler prints
# every thread's stack and exits with 1). Prints "done" at its end.
import datetime
import faulthandler
import importlib
import os
import random
import sys
import threading

seed = int(sys.argv[1])
module_names = [name for name in sys.argv[2].split(",") if name]
log = open(sys.argv[3], "w", buffering=1)
os.chdir(sys.argv[4])
rng = random.Random(seed)
CALL_BOUND = 120
CALLS_PER_CALLABLE = 2
THREAD_ROUNDS = 20

# Never called, with the reason: what would change the machine (the sandbox
# keeps only /etc and /var private), reach the network, wait for a person,
# or start unbounded work. Keys are "name" (in any module, as the facade's
# names recur in System.Posix and System.Linux), "Class.method" or "Module.*".
DENY = {
    "reboot": "restarts the machine",
    "halt": "stops the machine",
    "shutdown": "stops the machine",
    "daemonize": "forks and detaches the process from the test",
    "setLocalSystemTime": "sets the machine's clock",
    "mount": "mounts file systems",
    "umount": "unmounts file systems",
    "configureInterface": "configures a network device",
    "ifconfig": "configures a network device",
    "terminateProcess": "kills a process by number (any of the machine's)",
    "runCommandInSession": "runs commands in users' desktop sessions",
    "grant_session_access": "changes the access rights of users' sessions",
    "getHarddisks": "hands out the machine's disks, whose methods write partition tables",
    "Harddisk.*": "writes partition tables and boot records of the machine's disks",
    "getBlockDeviceContollerInfo": "runs lshw over the whole machine (minutes under the sanitizers)",
    "hardwareInventory": "runs the inventory tools over the whole machine (slow)",
    "hardwareExtendedInventory": "runs the inventory tools over the whole machine (slow)",
    "hardwarePredefinedInventory": "runs the inventory tools over the whole machine (slow)",
    "auditHardware": "runs the inventory tools over the whole machine (slow)",
    "removeDirectory": "removes a directory tree (a hostile text may name more than the scratch directory)",
    "ThreadPool": "a large size starts that many threads",
    "getGlobalThreadPool": "a large size starts that many threads",
    "adjustSize": "a large size starts that many threads",
    "Worker": "starts threads",
    "KillableThread.*": "threads of the script's own, driven by the script",
    "ProductPackageFile.*": "runs a package's setup scripts as root",
    "ProductPackageSource.*": "builds packages in the machine's depot directories",
    "Util.Ping.*": "raw sockets, name lookups and waits",
    "Util.Task.Backup.*": "restores data stores and the configuration",
    "Util.Task.CleanupBackend.*": "changes data stores",
    "UI.*": "dialogs wait for a person at a terminal",
    "Backend.JSONRPC.*": "connects to services over the network",
    "Backend.MySQL.*": "connects to database servers",
    "Backend.DHCPD.*": "restarts the machine's DHCP server",
    "Backend.ZuvoPXEConfd.*": "talks to the machine's PXE daemon",
    "Backend.HostControl.*": "reaches clients over the network",
    "Backend.HostControlSafe.*": "reaches clients over the network",
    "Backend.Depotserver.*": "changes the machine's depot",
    "Backend.BackendManager.*": "builds the machine's configured backends (services, databases)",
    "Backend.Manager.Dispatcher.*": "builds the machine's configured backends (services, databases)",
    "Backend.Manager.Extender.*": "runs the machine's extension files",
    "Backend.Manager.AccessControl.*": "authenticates users of the machine",
    "Backend.Manager.Authentication.*": "authenticates users of the machine (PAM may lock them out)",
    "Util.Repository.*": "reaches repositories over the network and mounts shares",
}


def denied(module, owner, name):
    keys = [name, f"{owner}.*" if owner else None, f"{owner}.{name}" if owner else None, f"{module}.*"]
    return next((DENY[k] for k in keys if k and k in DENY), None)


# ---- the hostile values, each with the label the log shows ----

class BadStr:
    def __str__(self):
        raise RuntimeError("__str__ refused")

    __repr__ = __str__


class BadIndex:
    def __index__(self):
        raise RuntimeError("__index__ refused")

    def __int__(self):
        raise RuntimeError("__int__ refused")

    def __float__(self):
        raise RuntimeError("__float__ refused")

    def __bool__(self):
        raise RuntimeError("__bool__ refused")


class BadIter:
    def __iter__(self):
        raise RuntimeError("__iter__ refused")

    def __len__(self):
        raise RuntimeError("__len__ refused")

    def __getattr__(self, name):
        raise RuntimeError(f"{name} refused")


cyclic_list = []
cyclic_list.append(cyclic_list)
cyclic_dict = {}
cyclic_dict["a"] = cyclic_dict
deep = []
for _ in range(50000):
    deep = [deep]

VALUES = [
    ("None", None), ("True", True), ("False", False), ("0", 0), ("-1", -1), ("1", 1), ("2**31", 2**31),
    ("-2**31-1", -2**31 - 1), ("2**63-1", 2**63 - 1), ("2**63", 2**63), ("-2**64", -2**64), ("2**200", 2**200),
    ("0.5", 0.5), ("nan", float("nan")), ("inf", float("inf")), ("''", ""), ("'x'", "x"), ("'sub/x'", "sub/x"),
    ("'a\\0b'", "a\0b"), ("surrogate", "\udcff"), ("emoji", "\U0001F600"), ("'é'", "é"), ("'x'*65536", "x" * 65536),
    ("b'\\xff\\xfe'", b"\xff\xfe"), ("bytearray", bytearray(b"\0")), ("[]", []), ("[None]", [None]),
    ("['x', 1]", ["x", 1]), ("()", ()), ("{}", {}), ("{'x': None}", {"x": None}), ("{1: 2}", {1: 2}),
    ("set()", set()), ("cyclic list", cyclic_list), ("cyclic dict", cyclic_dict), ("deep list", deep),
    ("BadStr", BadStr()), ("BadIndex", BadIndex()), ("BadIter", BadIter()), ("object()", object()),
    ("date(1,1,1)", datetime.date(1, 1, 1)), ("lambda", lambda *a, **k: None),
]
# ZUVO_HOSTILE_SKIP: labels of values left out (comma-separated), to look
# past a known crash while it is being fixed.
_skip = set(filter(None, os.environ.get("ZUVO_HOSTILE_SKIP", "").split(",")))
VALUES = [(label, value) for label, value in VALUES if label not in _skip]
KEYWORDS = ["zz_extra", "filename", "size", "cmd", "callback", "timeout", "env", "mode", "text"]


def arguments():
    args = [rng.choice(VALUES) for _ in range(rng.randint(0, 4))]
    kwargs = {}
    if rng.random() < 0.3:
        kwargs[rng.choice(KEYWORDS)] = rng.choice(VALUES)
    return args, kwargs


# ---- calls ----

objects = []  # instances of the library's classes that calls gave


def is_library_type(t):
    return isinstance(t, type) and (getattr(t, "__module__", "") or "").startswith("ZUVO")


def keep(result):
    if is_library_type(type(result)) and len(objects) < 200:
        objects.append(result)


def call(text, target, args, kwargs):
    log.write(text + "\n")
    faulthandler.dump_traceback_later(CALL_BOUND, exit=True)
    try:
        keep(target(*[v for _, v in args], **{k: v for k, (_, v) in kwargs.items()}))
    except BaseException:
        pass
    finally:
        faulthandler.cancel_dump_traceback_later()


def describe(name, args, kwargs):
    return f"{name}({', '.join([label for label, _ in args] + [f'{k}={v[0]}' for k, v in kwargs.items()])})"


def members(owner):
    names = []
    for name in sorted(dir(owner)):
        if name.startswith("__") and name not in ("__str__", "__repr__", "__eq__", "__enter__", "__exit__", "__iter__",
                                                   "__len__", "__call__"):
            continue
        names.append(name)
    return names


def callables_of(module):
    out = []
    for name in members(module):
        try:
            value = getattr(module, name)
        except BaseException:
            continue
        if isinstance(value, type(sys)) or not callable(value):
            continue
        origin = getattr(value, "__module__", None)
        # The library's own: classes and functions of ZUVO, and the native
        # functions of the tables (which name no module); what a module
        # imported from elsewhere (os, re, ctypes, threading) is not.
        if origin is not None and not str(origin).startswith("ZUVO"):
            continue
        out.append((name, value))
    return out


def walk(module_name):
    try:
        module = importlib.import_module("ZUVO." + module_name)
    except BaseException:
        return
    # Fills a lazily built module.
    getattr(module, "zz_fill", None)
    for name, value in callables_of(module):
        reason = denied(module_name, None, name)
        if reason:
            continue
        for _ in range(CALLS_PER_CALLABLE):
            args, kwargs = arguments()
            call(f"ZUVO.{module_name}.{describe(name, args, kwargs)}", value, args, kwargs)
        if isinstance(value, type):
            walk_class(module_name, value)


def walk_class(module_name, cls):
    if denied(module_name, cls.__name__, "*"):
        return
    instances = [o for o in objects if isinstance(o, cls)]
    for name in members(cls):
        if denied(module_name, cls.__name__, name):
            continue
        for _ in range(CALLS_PER_CALLABLE):
            args, kwargs = arguments()
            # On an object of the class when one was made, else on a hostile
            # object in its place.
            if instances and rng.random() < 0.8:
                target = rng.choice(instances)
                bound = getattr(target, name, None)
                if bound is None or not callable(bound):
                    call(f"getattr(<{cls.__name__}>, {name})", getattr, [("obj", target), ("name", name)], {})
                    continue
                call(f"<{cls.__name__}>.{describe(name, args, kwargs)}", bound, args, kwargs)
            else:
                plain = getattr(cls, name, None)
                if plain is None or not callable(plain):
                    continue
                self_value = rng.choice(VALUES)
                call(f"ZUVO.{module_name}.{cls.__name__}.{describe(name, [self_value] + args, kwargs)}", plain,
                     [self_value] + args, kwargs)


def two_threads():
    # Two threads on one object: each calls methods without arguments and
    # reads attributes in its own random order.
    rounds = list(objects)
    rng.shuffle(rounds)
    for target in rounds[:40]:
        cls = type(target)
        module_name = cls.__module__[len("ZUVO."):]
        names = [n for n in members(cls) if not denied(module_name, cls.__name__, n)]
        if not names:
            continue
        log.write(f"two threads on <{cls.__name__}>: {', '.join(names)}\n")
        picks = [[rng.choice(names) for _ in range(THREAD_ROUNDS)] for _ in range(2)]

        def run(order):
            for name in order:
                try:
                    member = getattr(target, name)
                    if callable(member):
                        member()
                except BaseException:
                    pass

        faulthandler.dump_traceback_later(CALL_BOUND, exit=True)
        threads = [threading.Thread(target=run, args=(order,), daemon=True) for order in picks]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        faulthandler.cancel_dump_traceback_later()


order = list(module_names)
rng.shuffle(order)
for name in order:
    walk(name)
two_threads()
log.write("end\n")
print("done")
