// What scripts reach as ZUVO.Util (the utility core), and beside it
// ZUVO.Util.Log (log truncation) and ZUVO.Util.Path (the working-directory
// scope), whose names the core offers too.
#include "zuvo_legacy/Util/log.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::legacy::scripts {

namespace {

using common::forceBool;

// Turns the arguments of a _findFiles call into options for the native search. findFilesGenerator
// in the Python source passes them by position, so the parameter order where _findFiles is
// registered must match that call.
FindFilesOptions findOptions(const Call& a) {
  FindFilesOptions o;
  o.prefix = a.text("prefix");
  o.excludeDir = a.optionalText("excludeDir");
  o.excludeFile = a.optionalText("excludeFile");
  o.includeDir = a.optionalText("includeDir");
  o.includeFile = a.optionalText("includeFile");
  // The loop runs over addresses, so reset() changes the fields of o and not copies. An empty
  // pattern has to count as no pattern: as a regular expression it matches every name, so as an
  // exclude pattern it would drop everything. The Python _pattern also turns "" into None, which
  // keeps both walks in agreement.
  for (auto* p : {&o.excludeDir, &o.excludeFile, &o.includeDir, &o.includeFile})
    if (*p && (*p)->empty()) p->reset();
  o.returnDirs = forceBool(a["returnDirs"]);
  o.returnLinks = forceBool(a["returnLinks"]);
  o.followLinks = forceBool(a["followLinks"]);
  return o;
}

// Python by nature: the lazy sequences, the scope, the regular-expression
// test, the class Singleton, and findFiles over a repository object.
constexpr const char* kUtilSource = R"PY(
import os as _os
import re as _re
from contextlib import contextmanager as _contextmanager


def _pattern(value):
    if isinstance(value, _re.Pattern):
        return value
    return _re.compile(value) if value else None


def isRegularExpressionPattern(object):
    return isinstance(object, _re.Pattern)


def _walk(directory, prefix, excludeDir, excludeFile, includeDir, includeFile, returnDirs, returnLinks,
          followLinks, repository):
    islink = repository.islink if repository else _os.path.islink
    isdir = repository.isdir if repository else _os.path.isdir
    listdir = repository.listdir if repository else _os.listdir
    for name in listdir(directory):
        path = _os.path.join(prefix, name) if prefix else name
        full = _os.path.join(directory, name)
        link = islink(full)
        if link and not returnLinks and not followLinks:
            continue
        if isdir(full) and (not link or followLinks):
            if excludeDir and excludeDir.search(name):
                continue
            if includeDir and not includeDir.search(name):
                continue
            if returnDirs:
                yield path
            yield from _walk(full, path, excludeDir, excludeFile, includeDir, includeFile, returnDirs, returnLinks,
                             followLinks, repository)
            continue
        if excludeFile and excludeFile.search(name):
            continue
        if includeFile and not includeFile.search(name):
            continue
        yield path


def findFilesGenerator(directory, prefix="", excludeDir=None, excludeFile=None, includeDir=None, includeFile=None,
                       returnDirs=True, returnLinks=True, followLinks=False, repository=None):
    patterns = [_pattern(p) for p in (excludeDir, excludeFile, includeDir, includeFile)]
    if repository is None and not any(isinstance(p, _re.Pattern) and p.flags & ~_re.UNICODE for p in patterns):
        # The library's own walk, with the patterns as texts.
        texts = [p.pattern if p else None for p in patterns]
        yield from map(_os.fsdecode, _findFiles(directory, prefix, *texts, returnDirs, returnLinks, followLinks))
        return
    yield from _walk(directory, prefix, *patterns, returnDirs, returnLinks, followLinks, repository)


def findFiles(directory, prefix="", excludeDir=None, excludeFile=None, includeDir=None, includeFile=None,
              returnDirs=True, returnLinks=True, followLinks=False, repository=None):
    return list(findFilesGenerator(directory, prefix, excludeDir, excludeFile, includeDir, includeFile, returnDirs,
                                   returnLinks, followLinks, repository))


def chunk(iterable, size):
    size = int(size)
    if size <= 0:
        return
    group = []
    for item in iterable:
        group.append(item)
        if len(group) == size:
            yield tuple(group)
            group = []
    if group:
        yield tuple(group)


@_contextmanager
def cd(path):
    previous = _os.getcwd()
    _os.chdir(path)
    try:
        yield
    finally:
        _os.chdir(previous)


class Singleton(type):
    _instances = {}

    def __call__(cls, *args, **kwargs):
        if cls not in cls._instances:
            cls._instances[cls] = super().__call__(*args, **kwargs)
        return cls._instances[cls]
)PY";

}  // namespace

// Puts the core together from constants, native functions, error classes and a Python source that
// calls back into the native _findFiles. The two small modules at the end refer to truncateLogData
// and cd by name, so renaming either one here needs the same change there.
Module utilModule() {
  Module m;
  // Wrapped in Bytes so that scripts receive binary data; the two constants after it go out as
  // text.
  m.constants.set("BLOWFISH_IV", Value(Bytes{std::string(BLOWFISH_IV)}));
  m.constants.set("RANDOM_DEVICE", std::string(RANDOM_DEVICE));
  m.constants.set("UNIT_REGEX", std::string(UNIT_REGEX));
  // Each entry holds the name scripts see, the parameters and a lambda that converts the
  // arguments. A parameter in braces with a second value is optional and falls back to that value,
  // such as level 0 for objectToHtml; a bare name has no default. A parameter declared with
  // Param::data is read with dataText. The names used inside a lambda are plain strings that must
  // match the declared ones, and the compiler does not check this.
  m.functions = {
      function("objectToBeautifiedText", {"obj"}, [](const Call& a) { return Value(objectToBeautifiedText(a["obj"])); }),
      function("objectToBash", {"obj", {"bashVars", Value()}},
               [](const Call& a) {
                 // An omitted bashVars becomes an empty Map here, so forceDict only runs on a
                 // value the script really passed.
                 return Value(objectToBash(a["obj"], a.given("bashVars") ? common::forceDict(a["bashVars"]) : Map{}));
               }),
      function("objectToHtml", {"obj", {"level", 0}},
               [](const Call& a) { return Value(objectToHtml(a["obj"], a.integer<int>("level"))); }),
      function("replaceSpecialHTMLCharacters", {"text"},
               [](const Call& a) { return Value(replaceSpecialHTMLCharacters(a["text"])); }),
      function("toJson", {"obj"}, [](const Call& a) { return Value(toJson(a["obj"])); }),
      function("fromJson", {"obj", {"objectType", Value()}, {"preventObjectCreation", false}},
               [](const Call& a) {
                 // The type name is read as optional text, so fromJson can tell a missing one from
                 // a given one.
                 return fromJson(a.text("obj"), a.optionalText("objectType"), forceBool(a["preventObjectCreation"]));
               }),
      function("deserialize", {"obj", {"preventObjectCreation", false}},
               [](const Call& a) { return deserialize(a["obj"], forceBool(a["preventObjectCreation"])); }),
      function("serialize", {"obj"}, [](const Call& a) { return common::serialize(a["obj"]); }),
      function("timestamp", {{"secs", 0}, {"dateOnly", false}},
               [](const Call& a) { return Value(common::timestamp(a.integer("secs"), forceBool(a["dateOnly"]))); }),
      function("blowfishEncrypt", {"key", Param::data("cleartext")},
               [](const Call& a) { return Value(blowfishEncrypt(a.text("key"), a.dataText("cleartext"))); }),
      function("blowfishDecrypt", {"key", "crypt"},
               [](const Call& a) { return Value(blowfishDecrypt(a.text("key"), a.text("crypt"))); }),
      function("compareVersions", {"v1", "condition", "v2"},
               [](const Call& a) { return Value(compareVersions(a.text("v1"), a.text("condition"), a.text("v2"))); }),
      function("generateZuvoHostKey", {}, [](const Call&) { return Value(generateZuvoHostKey()); }),
      function("md5sum", {"filename"}, [](const Call& a) { return Value(md5sum(a.text("filename"))); }),
      function("randomString", {"length", {"characters", std::string(RANDOM_STRING_CHARACTERS)}},
               [](const Call& a) {
                 const auto length = a.integer("length");
                 // The length is read as a signed number so that a negative one can still be seen.
                 // Cast straight to std::size_t, -1 would wrap to 18446744073709551615 on a 64-bit
                 // platform and be taken as the wanted length. A length of 0 passes this check.
                 if (length < 0) throw ValueError("argument 'length' must not be negative: " + std::to_string(length));
                 return Value(randomString(static_cast<std::size_t>(length), a.text("characters")));
               }),
      function("formatFileSize", {"sizeInBytes", {"base", 2}},
               [](const Call& a) {
                 return Value(formatFileSize(a.integer("sizeInBytes"), a.integer<int>("base")));
               }),
      function("removeUnit", {"x"}, [](const Call& a) { return removeUnit(a["x"]); }),
      function("_findFiles",
               {"directory", {"prefix", ""}, {"excludeDir", Value()}, {"excludeFile", Value()}, {"includeDir", Value()},
                {"includeFile", Value()}, {"returnDirs", true}, {"returnLinks", true}, {"followLinks", false}},
               [](const Call& a) { return fileNames(findFiles(a.text("directory"), findOptions(a))); }),
      function("ipAddressInNetwork", {"ipAddress", "networkAddress"},
               [](const Call& a) {
                 return Value(ipAddressInNetwork(a.text("ipAddress"), a.text("networkAddress")));
               }),
      function("getfqdn", {{"name", ""}, {"conf", Value()}},
               [](const Call& a) { return Value(getfqdn(a.given("name") ? a.text("name") : std::string())); }),
      function("removeDirectory", {"directory"},
               [](const Call& a) {
                 removeDirectory(a.text("directory"));
                 // The lambda must return a Value like the others, so the script gets an empty one
                 // as the result.
                 return Value();
               }),
      function("truncateLogData", {Param::data("data"), "maxSize"},
               [](const Call& a) { return Value(truncateLogData(a.dataText("data"), a.integer("maxSize"))); }),
  };
  // Each pair names an error and its base, so BlowfishError is also a CryptoError and, through it,
  // a ValueError. The base CryptoError is listed before the error that builds on it.
  m.errors = {{"CryptoError", "ValueError"}, {"BlowfishError", "CryptoError"}};
  // In this source, findFilesGenerator uses the native walk only without a repository object and
  // when no pattern has a flag beyond re.UNICODE. Just the pattern texts cross over, so one
  // compiled with re.IGNORECASE would lose its flag and goes through _walk instead. chunk ends
  // with a shorter tuple when items are left over: five items in chunks of 2 give tuples of 2, 2
  // and 1, and a size of 0 or less gives nothing. Singleton keeps one instance per class, so the
  // arguments of later calls are ignored.
  m.pythonSource = kUtilSource;
  return m;
}

// Offers the core's own truncateLogData under a second path, with no implementation here, so both
// paths behave alike.
Module utilLogModule() {
  Module m;
  m.reexports = {{"truncateLogData", "Util.truncateLogData"}};
  return m;
}

Module utilPathModule() {
  Module m;
  // cd comes from the Python source of the core, not from its function table. It changes the
  // working directory of the whole process, which other threads see too, and restores the previous
  // one even when the body raises.
  m.reexports = {{"cd", "Util.cd"}};
  return m;
}

}  // namespace zuvo::legacy::scripts
