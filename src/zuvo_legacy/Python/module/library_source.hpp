// The Python side of the library modules, run once when the interpreter
// starts (see bindings.cpp). Plain text, no third-party header.
#pragma once

namespace zuvo::legacy::python {

/// Module ZUVO.Exceptions: the error classes in the C++ hierarchy.
inline constexpr const char* kExceptionsSource = R"PY(
class ZuvoError(Exception):
    ExceptionShortDescription = "Zuvo error"

    def __init__(self, message="", *args):
        # A message that is not text is kept as its text form (0 is "0").
        if message is None:
            message = ""
        elif not isinstance(message, str):
            message = str(message)
        Exception.__init__(self, message, *args)
        self.message = message

    def __str__(self):
        if self.message:
            return f"{self.ExceptionShortDescription}: {self.message}"
        return self.ExceptionShortDescription

    def __repr__(self):
        if self.message:
            return f'<{type(self).__name__}("{self.message}")>'
        return f"<{type(self).__name__}>"


class ZuvoServiceError(ZuvoError):
    ExceptionShortDescription = "Zuvo service error"

    def __init__(self, message="", status_code=None, content=None):
        ZuvoError.__init__(self, message)
        self.status_code = status_code
        self.content = content


class ZuvoRpcError(ZuvoError):
    ExceptionShortDescription = "Zuvo rpc error"

    def __init__(self, message="", response=None):
        ZuvoError.__init__(self, message)
        self.response = response


class ZuvoProductOrderingError(ZuvoError):
    ExceptionShortDescription = "A condition for ordering cannot be fulfilled"

    def __init__(self, message="", problematicRequirements=None):
        ZuvoError.__init__(self, message)
        self.problematicRequirements = list(problematicRequirements or [])

    def __str__(self):
        text = ZuvoError.__str__(self)
        if self.message and self.problematicRequirements:
            text += f" ({self.problematicRequirements})"
        return text

    def __repr__(self):
        if self.message and self.problematicRequirements:
            return f'<{type(self).__name__}("{self.message}", {self.problematicRequirements})>'
        return ZuvoError.__repr__(self)


class CanceledException(Exception):
    pass


class CommandNotFoundException(RuntimeError):
    pass


for _name, _base, _description in (
    ("ZuvoBackupFileError", "ZuvoError", "Zuvo backup file error"),
    ("ZuvoBackupFileNotFound", "ZuvoBackupFileError", "Zuvo backup file not found"),
    ("ZuvoBackupBackendNotFound", "ZuvoBackupFileError", "Zuvo backend not found in backup"),
    ("ZuvoServiceConnectionRefusedError", "ZuvoServiceError", "Zuvo service connection refused error"),
    ("ZuvoServiceAuthenticationError", "ZuvoServiceError", "Zuvo service authentication error"),
    ("ZuvoServiceClientCertificateError", "ZuvoServiceAuthenticationError", "Zuvo service client certificate error"),
    ("ZuvoServicePermissionError", "ZuvoServiceError", "Zuvo service permission error"),
    ("ZuvoServiceConnectionError", "ZuvoServiceError", "Zuvo service connection error"),
    ("ZuvoServiceVerificationError", "ZuvoServiceConnectionError", "Zuvo service verification error"),
    ("ZuvoServiceTimeoutError", "ZuvoServiceConnectionError", "Zuvo service timeout error"),
    ("ZuvoBadRpcError", "ZuvoError", "Zuvo bad rpc error"),
    ("BackendError", "ZuvoError", "Backend error"),
    ("BackendIOError", "ZuvoError", "Backend I/O error"),
    ("BackendUnableToConnectError", "BackendIOError", "Backend I/O error"),
    ("BackendConfigurationError", "ZuvoError", "Backend configuration error"),
    ("BackendReferentialIntegrityError", "ZuvoError", "Backend referential integrity error"),
    ("BackendBadValueError", "ZuvoError", "Backend bad value error"),
    ("BackendMissingDataError", "ZuvoError", "Backend missing data error"),
    ("BackendTemporaryError", "ZuvoError", "Backend temporary error"),
    ("BackendUnaccomplishableError", "ZuvoError", "Backend unaccomplishable error"),
    ("LicenseConfigurationError", "ZuvoError", "License configuration error"),
    ("LicenseMissingError", "ZuvoError", "License missing error"),
    ("RepositoryError", "ZuvoError", "Repository error"),
):
    globals()[_name] = type(_name, (globals()[_base],),
                            {"ExceptionShortDescription": _description, "__module__": __name__})


class ZuvoServiceUnavailableError(ZuvoServiceConnectionError):
    ExceptionShortDescription = "Zuvo service unavailable error"

    def __init__(self, message="", status_code=None, content=None, until=None):
        ZuvoServiceConnectionError.__init__(self, message, status_code, content)
        # Monotonic seconds before which the service is not to be called again.
        self.until = until


# Every class by the kind name the C++ side gives it.
_classes = {
    name: value for name, value in globals().items()
    if isinstance(value, type) and issubclass(value, BaseException) and not name.startswith("_")
}

BackendAuthenticationError = ZuvoServiceAuthenticationError
BackendPermissionDeniedError = ZuvoServicePermissionError
# Reached through their subclasses and older names only.
del ZuvoServiceError, ZuvoServicePermissionError, ZuvoServiceUnavailableError
del _name, _base, _description
)PY";

/// Module ZUVO.Object: every class of the object model as a Python class,
/// made from the C++ class table; `_n` is the native module.
inline constexpr const char* kObjectSource = R"PY(
_classes = {}


def _class_name(cls):
    if isinstance(cls, str):
        return cls
    if isinstance(cls, type) and issubclass(cls, BaseObject):
        return cls._zuvo_class
    if isinstance(cls, BaseObject):
        return cls.getType()
    raise TypeError(f"Not a class of the object model: {cls!r}")


class _ClassLevel(type):
    """The read-only class-level names of every class of the object model."""

    @property
    def subClasses(cls):
        return {name: _classes[name] for name in _n.sub_classes(cls._zuvo_class)}

    @property
    def identSeparator(cls):
        return _n.ident_separator(cls._zuvo_class)

    @property
    def foreignIdAttributes(cls):
        return _n.get_foreign_id_attributes(cls._zuvo_class)

    @property
    def backendMethodPrefix(cls):
        return _n.get_backend_method_prefix(cls._zuvo_class)


def _instance_view(name):
    # The same names read through an object.
    return property(lambda self: getattr(type(self), name))


class BaseObject(metaclass=_ClassLevel):
    __slots__ = ("_h",)
    _zuvo_class = "BaseObject"
    subClasses = _instance_view("subClasses")
    identSeparator = _instance_view("identSeparator")
    foreignIdAttributes = _instance_view("foreignIdAttributes")
    backendMethodPrefix = _instance_view("backendMethodPrefix")

    @classmethod
    def from_json(cls, json_string):
        return _n.class_from_json(cls._zuvo_class, json_string)

    def __init__(self, *args, **kwargs):
        object.__setattr__(self, "_h", _n.create(type(self)._zuvo_class, args, kwargs))

    def __getattr__(self, name):
        if name.startswith("__") or name == "_h":
            raise AttributeError(name)
        return _n.get_attribute(self._h, name)

    def __setattr__(self, name, value):
        _n.set_attribute(self._h, name, value)

    def __eq__(self, other):
        if not isinstance(other, BaseObject):
            return NotImplemented
        return _n.equals(self._h, other._h)

    def __ne__(self, other):
        if not isinstance(other, BaseObject):
            return NotImplemented
        return not _n.equals(self._h, other._h)

    def __hash__(self):
        return _n.hash_value(self._h)

    def __repr__(self):
        text = _n.text_form(self._h)
        cls = type(self)
        if _classes.get(cls.__name__) is not cls and text.startswith("<" + cls._zuvo_class):
            # A script's subclass shows its own class name.
            text = "<" + cls.__name__ + text[len(cls._zuvo_class) + 1:]
        return text

    __str__ = __repr__

    def __copy__(self):
        return _n.clone(self._h, False)

    def __deepcopy__(self, memo):
        return _n.clone(self._h, False)

    def getType(self):
        return _n.get_type(self._h)

    def getIdent(self, returnType="unicode"):
        return _n.get_ident(self._h, returnType)

    def getIdentAttributes(self):
        return _n.ident_attributes(self._h)

    def getForeignIdAttributes(self):
        return get_foreign_id_attributes(self)

    def getBackendMethodPrefix(self):
        return get_backend_method_prefix(self)

    def toHash(self):
        return _n.to_hash(self._h)

    to_hash = toHash

    def serialize(self):
        return _n.serialize(self._h)

    def toJson(self):
        return _n.to_json(self._h)

    to_json = toJson

    def setDefaults(self):
        _n.set_defaults(self._h)

    def emptyValues(self, keepAttributes=None):
        _n.empty_values(self._h, keepAttributes)

    def update(self, updateObject, updateWithNoneValues=True):
        _n.update(self._h, updateObject._h, updateWithNoneValues)

    def clone(self, identOnly=False):
        return _n.clone(self._h, identOnly)

    def setGeneratedDefault(self, flag=True):
        _n.set_generated_default(self._h, flag)

    def isGeneratedDefault(self):
        return _n.is_generated_default(self._h)

    @classmethod
    def fromHash(cls, hash):
        return _n.from_hash(cls._zuvo_class, hash)

    from_hash = fromHash


def _accessors(attributes):
    names = {}
    for attribute in attributes:
        capitalised = attribute[:1].upper() + attribute[1:]

        def getter(self, _attribute=attribute):
            return _n.get_attribute(self._h, _attribute)

        def setter(self, value, _attribute=attribute):
            _n.set_attribute(self._h, _attribute, value)

        for name, function in (("get" + capitalised, getter), ("set" + capitalised, setter)):
            if not hasattr(BaseObject, name):
                function.__name__ = name
                names[name] = function
    return names


for _name, _base, _attributes in _n.class_table():
    if _base is None:
        _classes[_name] = BaseObject
        continue
    _namespace = _accessors(_attributes)
    _namespace.update({"__slots__": (), "_zuvo_class": _name, "__module__": __name__, "__qualname__": _name})
    _classes[_name] = globals()[_name] = type(_name, (_classes[_base],), _namespace)

OBJECT_CLASSES = dict(_classes)
del _name, _base, _attributes, _namespace


def _version(self):
    """productVersion, "-" and packageVersion."""
    return _n.version(self._h)


# Products and the records of products on depots and clients.
for _name in ("Product", "ProductOnDepot", "ProductOnClient"):
    _classes[_name].version = property(_version)
del _name


def mandatory_constructor_args(cls):
    return _n.mandatory_constructor_args(_class_name(cls))


def get_ident_attributes(cls):
    return tuple(_n.get_ident_attributes(_class_name(cls)))


def get_foreign_id_attributes(cls):
    return _n.get_foreign_id_attributes(_class_name(cls))


def get_backend_method_prefix(cls):
    return _n.get_backend_method_prefix(_class_name(cls))


def get_possible_class_attributes(cls):
    return set(_n.get_possible_class_attributes(_class_name(cls)))


def decode_ident(cls, hash):
    decoded = _n.decode_ident(_class_name(cls), hash)
    hash.clear()
    hash.update(decoded)
    return hash


def objects_differ(obj1, obj2, exclude_attributes=None):
    return _n.objects_differ(obj1._h, obj2._h, exclude_attributes)


def objectsDiffer(obj1, obj2, excludeAttributes=None):
    return objects_differ(obj1, obj2, excludeAttributes)


mandatoryConstructorArgs = mandatory_constructor_args
getIdentAttributes = get_ident_attributes
getForeignIdAttributes = get_foreign_id_attributes
getBackendMethodPrefix = get_backend_method_prefix
getPossibleClassAttributes = get_possible_class_attributes
decodeIdent = decode_ident
)PY";

/// The modules of the package (below), by their names after "ZUVO"; which
/// of them are packages.
inline constexpr struct {
  // Written with its leading dot, exactly as build() in kPackageSource keys its modules, because
  // registerLibraryPackage looks each name up in that dict and also compares the two sizes: a
  // module added or renamed on one side only ends in a RuntimeError when the package is
  // registered. The _kind lookup in scripts.cpp drops the dot before comparing, so ".Util.Task"
  // answers for "Util.Task", while registration puts the dotted form after each top-level name,
  // giving "ZUVO.Util.Task" and "zuvo_legacy.Util.Task". The empty name is the root package and is
  // compared as it stands, with no dot to drop.
  const char* name;
  // Lets _kind answer "package" or "module" before anything is built. These rows are searched
  // ahead of the script tables, so for a name found in both this flag decides and isPackage is not
  // asked. It has to agree with the package=True arguments in build(), which give a module the
  // __path__ that Python needs to import submodules beneath it; registration compares names only,
  // not this flag. An entry with children here must therefore be true, as ".Util" is for
  // ".Util.Task" and ".Util.Task" is for ".Util.Task.ConfigureBackend".
  bool package;
} kPackageModules[] = {
    {"", true},           {".Exceptions", false},   {".Object", false},
    {".Types", false},    {".Logger", false},       {".Backend", true},
    {".Backend.BackendManager", false},             {".Util", true},
    {".Util.Task", true}, {".Util.Task.ConfigureBackend", false},
};

/// Builds the package: `build(native, types, logger, version)` returns
/// (error classes by kind, BaseObject, class table, the package's modules by
/// their names after "ZUVO": "", ".Util", ...), which the caller registers
/// under "ZUVO" and "zuvo_legacy".
inline constexpr const char* kPackageSource = R"PY(
import sys as _sys
import types as _types


def _args(*attributes, **conversions):
    """Class decorator: instances take the listed attributes from the keyword
    arguments of the same name without leading underscores (converted where a
    conversion is given for the name), absent ones as None; an attribute that
    already holds a value is kept."""

    def decorate(cls):
        original_new = cls.__new__

        def __new__(klass, *positional, **keywords):
            if original_new is object.__new__:
                made = object.__new__(klass)
            else:
                made = original_new(klass, *positional, **keywords)
            for attribute in attributes:
                key = attribute.lstrip("_")
                value = keywords.get(key)
                convert = conversions.get(attribute, conversions.get(key))
                if value is not None and convert is not None:
                    value = convert(value)
                if getattr(made, attribute, None) is None:
                    setattr(made, attribute, value)
            return made

        cls.__new__ = staticmethod(__new__)
        return cls

    return decorate


def build(native, types_module, logger_module, version, exceptions_source, object_source):
    modules = {}

    def module(name, package=False):
        made = _types.ModuleType("ZUVO" + name)
        if package:
            made.__path__ = []
        modules[name] = made
        return made

    root = module("", package=True)
    root.__version__ = version

    exceptions = module(".Exceptions")
    exec(exceptions_source, exceptions.__dict__)

    objects = module(".Object")
    objects.__dict__["_n"] = native
    exec(object_source, objects.__dict__)

    types_module.__name__ = "ZUVO.Types"
    types_module.args = _args
    modules[".Types"] = types_module
    logger_module.__name__ = "ZUVO.Logger"
    modules[".Logger"] = logger_module

    backend = module(".Backend", package=True)
    manager = module(".Backend.BackendManager")
    manager.BackendManager = native.BackendManager
    manager.ServiceClient = native.ServiceClient

    module(".Util", package=True)
    module(".Util.Task", package=True)
    configure = module(".Util.Task.ConfigureBackend")
    configure.getBackendConfiguration = native.getBackendConfiguration
    configure.updateConfigFile = native.updateConfigFile
    configure._getSysConfig = native._getSysConfig

    for name, made in modules.items():
        if name:
            parent, _, leaf = name.rpartition(".")
            setattr(modules[parent], leaf, made)
    return exceptions._classes, objects.BaseObject, objects.OBJECT_CLASSES, modules
)PY";

}  // namespace zuvo::legacy::python
