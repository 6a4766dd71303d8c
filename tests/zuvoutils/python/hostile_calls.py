# Calls every function, class and method of the library's modules with
# hostile values and with the library's own objects (instances of every
# class the walk made, subjects, observers, relays, file components),
# methods of one object from two threads at once with arguments, and ends
# while threads and pool jobs are inside library calls. Run by zuvo-python in
# the test sandbox (python_hostile_calls_test.cpp):
#
#   hostile_calls.py SEED MODULES LOG SCRATCH
#
# ZUVO_HOSTILE_SKIP (see VALUES) leaves values out. SEED picks the values and
# their order, MODULES is the comma-separated list of module names below
# "ZUVO" (every one of them must import), LOG gets each call's text before
# the call is made (the last line names the call that crashed or hung),
# SCRATCH is the working directory (every relative path a call gets lies
# there). Every call must end in a result or a Python exception; a call that
# takes longer than CALL_BOUND seconds ends the run (the interpreter's fault
# handler prints every thread's stack and exits with 1). It counts the calls
# per module and fails (exit code 1) when a module does not import or made
# fewer calls than it has callables; else it prints the counts and "done".
import ast
import collections
import datetime
import faulthandler
import importlib
import inspect
import os
import random
import re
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


# Calls that show faults being fixed in other changes: left out here until
# those land (the same keys as DENY), each with the fault it shows.
KNOWN_FAULTS = {
}


def denied(module, owner, name):
    keys = [name, f"{owner}.*" if owner else None, f"{owner}.{name}" if owner else None, f"{module}.*"]
    return next((table[k] for table in (DENY, KNOWN_FAULTS) for k in keys if k and k in table), None)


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


# ---- the library's own objects as arguments ----

# (label, object) pairs: made at the start (below), and every instance of a
# library class a call returned or a constructor made.
library_objects = []


def is_library_type(t):
    return isinstance(t, type) and (getattr(t, "__module__", "") or "").startswith("ZUVO")


def keep(result, label=None):
    if is_library_type(type(result)) and len(library_objects) < 400:
        library_objects.append((label or f"<{type(result).__name__}>", result))


def own_objects():
    """Subjects, observers, relays, files and their components, made the way
    a script makes them."""
    def add(label, make):
        try:
            library_objects.append((label, make()))
        except Exception as e:
            log.write(f"fixture {label}: {e!r}\n")

    with open("fixture.ini", "w") as f:
        f.write("[a]\nkey = value\n[b]\nother = 1\n")
    with open("fixture-dhcpd.conf", "w") as f:
        f.write("subnet 10.0.0.0 netmask 255.0.0.0 {\n  next-server 10.0.0.2;\n  group {\n"
                "    host pc {\n      hardware ethernet 00:11:22:33:44:55;\n      fixed-address 10.0.0.9;\n"
                "    }\n  }\n}\n")
    M = importlib.import_module("ZUVO.Util.Message")
    F = importlib.import_module("ZUVO.Util.File")
    for name in ("MessageSubject", "ProgressSubject", "ChoiceSubject", "MessageSubjectProxy",
                 "ChoiceSubjectProxy", "ProgressSubjectProxy"):
        if hasattr(M, name):
            add(name, lambda cls=getattr(M, name), name=name: cls(name.lower()))
    add("SubjectsObserver", M.SubjectsObserver)

    class Observer(M.MessageObserver):
        def messageChanged(self, subject, message):
            self.seen = (subject, message)

        def progressChanged(self, subject, *values):
            self.seen = (subject, values)

    add("observer", Observer)
    subject = next((o for label, o in library_objects if label == "MessageSubject"), None)
    if subject is not None:
        subject.attachObserver(Observer())
    add("IniFile", lambda: F.IniFile("fixture.ini"))
    conf = None
    try:
        conf = F.DHCPDConfFile("fixture-dhcpd.conf")
        conf.parse()
        library_objects.append(("DHCPDConfFile", conf))
        glob = conf.getGlobalBlock()
        library_objects.append(("global block", glob))
        for block in glob.getBlocks("host", recursive=True)[:2] + glob.getBlocks("group", recursive=True)[:1]:
            library_objects.append((f"block {block.type}", block))
            for parameter in block.getParameters()[:2]:
                library_objects.append(("parameter", parameter))
    except Exception as e:
        log.write(f"fixture DHCPDConfFile: {e!r}\n")


def parameters(target):
    """(names, required, takes *args, takes **kwargs) of a callable: from the
    text of a table's native function (its docstring's last line names its
    parameters), else from Python's own signature; None when unknown."""
    doc = getattr(target, "__doc__", None)
    lines = [line.strip() for line in (doc if isinstance(doc, str) else "").splitlines() if line.strip()]
    if lines:
        m = re.fullmatch(r"[A-Za-z_]\w*\((.*)\)", lines[-1])
        if m:
            try:
                parsed = ast.parse(f"def f({m.group(1)}): pass").body[0].args
            except SyntaxError:
                parsed = None
            if parsed is not None:
                names = [a.arg for a in parsed.args]
                return names, len(names) - len(parsed.defaults), parsed.vararg is not None, parsed.kwarg is not None
    try:
        signature = inspect.signature(target)
    except (TypeError, ValueError):
        return None
    names, required, varargs, kwargs = [], 0, False, False
    for p in signature.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            names.append(p.name)
            required += p.default is p.empty
        elif p.kind == p.VAR_POSITIONAL:
            varargs = True
        elif p.kind == p.VAR_KEYWORD:
            kwargs = True
    if names and names[0] == "self" and not inspect.ismethod(target):
        names, required = names[1:], max(required - 1, 0)
    return names, required, varargs, kwargs


def value():
    if library_objects and rng.random() < 0.35:
        return rng.choice(library_objects)
    return rng.choice(VALUES)


def arguments(params=None):
    """Positional and keyword arguments: as many as the callable takes (now
    and then one more or one less), from the hostile values and the
    library's objects."""
    if params is None or rng.random() < 0.1:
        args = [value() for _ in range(rng.randint(0, 4))]
        kwargs = {}
        if rng.random() < 0.3:
            kwargs[rng.choice(KEYWORDS)] = value()
        return args, kwargs
    names, required, varargs, takes_keywords = params
    count = rng.randint(required, len(names) + (1 if varargs else 0))
    if rng.random() < 0.05:
        count += rng.choice((-1, 1))
    args = [value() for _ in range(max(count, 0))]
    kwargs = {}
    rest = names[len(args):]
    if rest and rng.random() < 0.3:
        kwargs[rng.choice(rest)] = value()
    elif takes_keywords and rng.random() < 0.2:
        kwargs[rng.choice(KEYWORDS)] = value()
    return args, kwargs


# ---- calls, counted per module ----

counts = collections.defaultdict(collections.Counter)  # module -> callables, calls, results, errors
import_failures = []


def call(module, text, target, args, kwargs):
    log.write(text + "\n")
    counts[module]["calls"] += 1
    faulthandler.dump_traceback_later(CALL_BOUND, exit=True)
    try:
        keep(target(*[v for _, v in args], **{k: v for k, (_, v) in kwargs.items()}))
        counts[module]["results"] += 1
    except BaseException:
        counts[module]["errors"] += 1
    finally:
        faulthandler.cancel_dump_traceback_later()


def attribute(owner, name):
    """The attribute, or None where reading it fails (a property of an object
    that is gone raises)."""
    try:
        return getattr(owner, name)
    except BaseException:
        return None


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
    except BaseException as e:
        import_failures.append(f"ZUVO.{module_name}: {e!r}")
        return
    for name, value in callables_of(module):
        reason = denied(module_name, None, name)
        if reason:
            continue
        counts[module_name]["callables"] += 1
        params = parameters(value)
        for _ in range(CALLS_PER_CALLABLE):
            args, kwargs = arguments(params)
            call(module_name, f"ZUVO.{module_name}.{describe(name, args, kwargs)}", value, args, kwargs)
        if isinstance(value, type):
            walk_class(module_name, value)


def plausible(params):
    """Arguments a script would pass to a constructor, by parameter names."""
    if params is None:
        return []
    names, required = params[0], params[1]
    out = []
    for name in names[:required]:
        lowered = name.lower()
        if "subject" in lowered:
            out.append(next((o for label, o in library_objects if label == "ProgressSubject"), None))
        elif "observer" in lowered:
            out.append(next((o for label, o in library_objects if label == "observer"), None))
        elif any(word in lowered for word in ("file", "path", "dir", "name", "url", "source", "destination")):
            out.append("made-" + name)
        elif any(word in lowered for word in ("size", "count", "length", "timeout", "port", "end", "state")):
            out.append(3)
        else:
            out.append("x")
    return out


def walk_class(module_name, cls):
    if denied(module_name, cls.__name__, "*"):
        return
    # An instance made as a script would make it, beside those the calls gave.
    made = plausible(parameters(cls.__init__))
    log.write(f"made {cls.__name__}{tuple(made)!r}\n")
    try:
        keep(cls(*made), f"made {cls.__name__}")
    except BaseException:
        pass
    instances = [o for _, o in library_objects if isinstance(o, cls)]
    for name in members(cls):
        if denied(module_name, cls.__name__, name):
            continue
        counts[module_name]["callables"] += 1
        for _ in range(CALLS_PER_CALLABLE):
            # On an object of the class when one was made, else on a hostile
            # object in its place.
            if instances and rng.random() < 0.8:
                target = rng.choice(instances)
                bound = attribute(target, name)
                if bound is None or not callable(bound):
                    call(module_name, f"getattr(<{cls.__name__}>, {name})", getattr,
                         [("obj", target), ("name", name)], {})
                    continue
                args, kwargs = arguments(parameters(bound))
                call(module_name, f"<{cls.__name__}>.{describe(name, args, kwargs)}", bound, args, kwargs)
            else:
                plain = attribute(cls, name)
                if plain is None or not callable(plain):
                    call(module_name, f"getattr({cls.__name__}, {name})", getattr, [("cls", cls), ("name", name)], {})
                    continue
                args, kwargs = arguments(parameters(plain))
                self_value = value()
                call(module_name, f"ZUVO.{module_name}.{cls.__name__}.{describe(name, [self_value] + args, kwargs)}",
                     plain, [self_value] + args, kwargs)


def two_threads():
    # Two threads on one object: each calls its methods, with arguments, and
    # reads its attributes in its own random order.
    rounds = [o for _, o in library_objects]
    rng.shuffle(rounds)
    for target in rounds[:40]:
        cls = type(target)
        module_name = cls.__module__[len("ZUVO."):]
        names = [n for n in members(cls) if not denied(module_name, cls.__name__, n)]
        if not names:
            continue
        picks = []
        for _ in range(2):
            order = []
            for name in (rng.choice(names) for _ in range(THREAD_ROUNDS)):
                member = attribute(target, name)
                order.append((name, arguments(parameters(member)) if callable(member) else ([], {})))
            picks.append(order)
        log.write(f"two threads on <{cls.__name__}>: " +
                  " | ".join(", ".join(describe(n, a, k) for n, (a, k) in order) for order in picks) + "\n")

        def run(order):
            for name, (args, kwargs) in order:
                try:
                    member = getattr(target, name)
                    if callable(member):
                        member(*[v for _, v in args], **{k: v for k, (_, v) in kwargs.items()})
                except BaseException:
                    pass

        counts[module_name]["calls"] += 2 * THREAD_ROUNDS
        faulthandler.dump_traceback_later(CALL_BOUND, exit=True)
        threads = [threading.Thread(target=run, args=(order,), daemon=True) for order in picks]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        faulthandler.cancel_dump_traceback_later()


def leave_calls_running():
    """Daemon threads and a global-pool job that stay inside library calls
    while the script ends."""
    import ZUVO.Util as U
    import ZUVO.Util.Thread as T
    work = [lambda: U.randomString(2000)]
    for label, o in library_objects:
        if label in ("MessageSubject", "ProgressSubject") and hasattr(o, "setMessage"):
            work.append(lambda o=o: o.setMessage("ending"))
        elif label == "IniFile":
            work.append(o.parse)
    started = threading.Barrier(4)

    def loop():
        started.wait()
        while True:
            for step in work:
                try:
                    step()
                except Exception:
                    pass

    log.write("ending with calls running: %d kinds\n" % len(work))
    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    T.getGlobalThreadPool().addJob(loop)
    started.wait()


own_objects()
order = list(module_names)
rng.shuffle(order)
for name in order:
    walk(name)
two_threads()
failures = list(import_failures)
for name in module_names:
    c = counts[name]
    print(f"{name}: {c['callables']} callables, {c['calls']} calls ({c['results']} results, {c['errors']} errors)")
    if c["calls"] < c["callables"]:
        failures.append(f"ZUVO.{name}: {c['calls']} calls for {c['callables']} callables")
total = sum(c["calls"] for c in counts.values())
print(f"calls: {total}, library objects: {len(library_objects)}")
if failures:
    print("\n".join(failures))
    sys.exit(1)
leave_calls_running()
log.write("end\n")
print("done")
