// A hand-made file data store tree for the store's tests: clients, depots
// (with the configuration server's file), product control files, configs,
// groups and the host-key file, plus a few files the scans must skip.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::legacy::backend::testing {

// Set as ZUVO_HOST_ID for the life of a tree. fill() spells the same name out in its file names
// and contents, so a change here has to be made there too.
inline constexpr const char* kServerId = "config.test.local";

// getpwuid gives null for an id without an account entry, as can happen in containers; the id in
// decimal, such as "1000", then stands in. The result is a copy, since the passwd record may be
// overwritten by the next lookup.
inline std::string userName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}
inline std::string groupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr ? gr->gr_name : std::to_string(gid);
}

// The environment is shared by the whole process, so trees whose lifetimes overlap must end in
// reverse order of creation, or the wrong host id is put back.
class StoreTree {
 public:
  StoreTree() {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("ZUVO_HOST_ID")) oldHostId_ = old;
    ::setenv("ZUVO_HOST_ID", kServerId, 1);
    // Only the empty base directory is made here; the subdirectories and the host-key file come
    // with fill() or write().
    std::filesystem::create_directories(base());
  }
  ~StoreTree() {
    // A variable that was set but empty is restored as empty; one that was unset is removed again.
    if (oldHostId_) ::setenv("ZUVO_HOST_ID", oldHostId_->c_str(), 1);
    else ::unsetenv("ZUVO_HOST_ID");
  }
  // A copy would restore the environment a second time when destroyed.
  StoreTree(const StoreTree&) = delete;
  StoreTree& operator=(const StoreTree&) = delete;

  std::string base() const { return dir_ / "config"; }
  // Sits beside the base directory, not in it, so path() and write() cannot reach it.
  std::string hostKeys() const { return dir_ / "pckeys"; }
  std::string path(const std::string& relative) const { return base() + "/" + relative; }
  std::string outside(const std::string& name) const { return dir_ / name; }

  /// A store on this tree, owned by the running user and group unless named.
  std::unique_ptr<FileBackend> store(std::string user = {}, std::string group = {}) const {
    // An empty name counts as not given. Effective ids are used because they decide who owns the
    // files this process creates.
    if (user.empty()) user = userName(::geteuid());
    if (group.empty()) group = groupName(::getegid());
    // The store receives plain strings and does not keep the tree alive, so declare the tree
    // before the store, as FileStoreTest does.
    return std::make_unique<FileBackend>(Map{{"baseDir", base()},
                                             {"hostKeyFile", hostKeys()},
                                             {"fileUserName", user},
                                             {"fileGroupName", group}});
  }

  void write(const std::string& relative, const std::string& content) const {
    // Lets a test write a nested file such as "clients/x.ini" without calling fill() first.
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    test::writeFile(path(relative), content);
  }
  std::string read(const std::string& relative) const { return test::readFile(path(relative)); }

  /// The whole sample tree.
  void fill() const {
    for (const char* d : {"clients", "depots", "products", "audit", "templates"})
      std::filesystem::create_directories(path(d));
    // some.flag leaves out editable and multivalue, while flag.editable is a UnicodeConfig whose
    // values are unquoted booleans.
    write("config.ini",
          "[clientconfig.depot.id]\n"
          "type = UnicodeConfig\n"
          "description = Depot of the client\n"
          "editable = false\n"
          "multivalue = false\n"
          "possiblevalues = [\"config.test.local\",\"depot.test.local\"]\n"
          "defaultvalues = [\"config.test.local\"]\n\n"
          "[some.flag]\n"
          "type = BoolConfig\n"
          "possiblevalues = [false,true]\n"
          "defaultvalues = [true]\n\n"
          "[flag.editable]\n"
          "type = UnicodeConfig\n"
          "editable = true\n"
          "multivalue = false\n"
          "possiblevalues = [true,false]\n"
          "defaultvalues = [false]\n");
    // The doubled backslashes put a literal \n and \# into the file, so notes stays on one ini
    // line. The depot id here differs from the default in config.ini. The later product has a
    // state section but no entry under localboot_product_states.
    write("clients/client1.test.local.ini",
          "[info]\n"
          "description = First client\n"
          "notes = line one\\nline two\n"
          "hardwareaddress = 00:11:22:33:44:55\n"
          "ipaddress = 192.168.1.10\n"
          "inventorynumber = INV\\#7\n"
          "onetimepassword = otpsecret1\n"
          "created = 2024-01-02 03:04:05\n"
          "lastseen = 2024-02-03 04:05:06\n\n"
          "[generalconfig]\n"
          "clientconfig.depot.id = [\"depot.test.local\"]\n\n"
          "[localboot_product_states]\n"
          "firefox = installed:setup\n\n"
          "[firefox-state]\n"
          "producttype = LocalbootProduct\n"
          "productversion = 1.0\n"
          "packageversion = 2\n"
          "actionprogress = done\n"
          "lastaction = setup\n"
          "actionresult = successful\n"
          "modificationtime = 2024-03-04 05:06:07\n\n"
          "[firefox-install]\n"
          "lang = [\"en\"]\n\n"
          "[later-state]\n"
          "producttype = LocalbootProduct\n");
    // Uses the section name LocalbootProduct_product_states where client1 has
    // localboot_product_states, and its firefox-state gives no versions.
    write("clients/client2.test.local.ini",
          "[info]\n"
          "description = Second client\n\n"
          "[LocalbootProduct_product_states]\n"
          "firefox = installed:uninstall\n\n"
          "[firefox-state]\n"
          "producttype = LocalbootProduct\n");
    // Lacks the .ini ending; the next file has it, but its name has no domain part.
    write("clients/README", "not a client\n");
    write("clients/no_fqdn.ini", "[info]\n");
    write("depots/config.test.local.ini",
          "[depotserver]\n"
          "description = Configuration server\n"
          "ismasterdepot = true\n"
          "network = 192.168.1.0/24\n"
          "maxbandwidth = 0\n\n"
          "[depotshare]\n"
          "remoteurl = smb://config/zuvo_depot\n"
          "localurl = file:///var/lib/zuvo/depot\n\n"
          "[repository]\n"
          "remoteurl = webdavs://config.test.local:4447/repository\n"
          "localurl = file:///var/lib/zuvo/repository\n"
          "maxbandwidth = 100\n\n"
          "[generalconfig]\n"
          "clientconfig.depot.id = [\"config.test.local\"]\n\n"
          "[firefox-state]\n"
          "producttype = LocalbootProduct\n"
          "productversion = 1.0\n"
          "packageversion = 2\n"
          "locked = False\n");
    // Has no share, repository or product sections, and names the configuration server as its
    // master.
    write("depots/depot.test.local.ini",
          "[depotserver]\n"
          "description = Branch depot\n"
          "ismasterdepot = false\n"
          "masterdepotid = config.test.local\n");
    // The file name repeats the fields inside: id firefox, version 1.0, package version 2. Client1
    // and the configuration server's depot file refer to the same versions. The second property
    // omits multivalue, editable and values.
    write("products/firefox_1.0-2.localboot",
          "[Package]\nversion: 2\ndepends:\n\n"
          "[Product]\ntype: localboot\nid: firefox\nname: Firefox\ndescription: Browser\nversion: 1.0\n"
          "priority: 10\nsetupScript: setup.zuvoscript\n\n"
          "[ProductDependency]\naction: setup\nrequiredProduct: javavm\nrequiredStatus: installed\n"
          "requirementType: before\n\n"
          "[ProductProperty]\ntype: unicode\nname: lang\nmultivalue: False\neditable: False\n"
          "description: Language\nvalues: [\"de\", \"en\"]\ndefault: [\"de\"]\n\n"
          "[ProductProperty]\ntype: bool\nname: desktopicon\ndescription: Icon\ndefault: False\n");
    write("products/winpe_5.0-1.netboot",
          "[Package]\nversion: 1\ndepends:\n\n"
          "[Product]\ntype: netboot\nid: winpe\nname: WinPE\nversion: 5.0\npxeConfigTemplate: winpe.cfg\n");
    // The ending and version part are well formed, but the id contains a space; notes.txt has the
    // wrong ending instead.
    write("products/bad name_1.0-1.localboot", "[Package]\nversion: 1\n");
    write("products/notes.txt", "not a product\n");
    // Members share the section with description. The entries cover a 1, a 0 and a host name
    // without a domain.
    write("clientgroups.ini",
          "[office]\n"
          "description = Office computers\n"
          "client1.test.local = 1\n"
          "client2.test.local = 0\n"
          "bad_host = 1\n");
    write("productgroups.ini",
          "[browsers]\n"
          "description = Browsers\n"
          "firefox = 1\n");
    // Written directly because write() would place it under base(). Client2 and depot.test.local
    // have no key line.
    test::writeFile(hostKeys(),
                    "client1.test.local:0123456789abcdef0123456789abcdef\n"
                    "config.test.local:fedcba9876543210fedcba9876543210\n");
  }

 private:
  test::TempDir dir_;
  std::optional<std::string> oldHostId_;
};

/// "Class:ident" of an object, with "=status:request" for products on clients.
inline std::string describe(const Value& value) {
  // A value that is no object yields readable text instead of a crash, so it shows up in a failed
  // comparison.
  const auto* object = common::asBaseObject(value);
  if (!object) return "not an object: " + value.repr();
  std::string text = object->getType() + ":" + object->identText();
  // For client1's firefox entry, installed:setup, the suffix would be "=installed:setup"; without
  // an installation status it is left out.
  if (object->getType() == "ProductOnClient" && !object->get("installationStatus").isNone())
    text += "=" + object->get("installationStatus").str() + ":" + object->get("actionRequest").str();
  return text;
}

// Keeps order and duplicates, so an exact comparison also checks both.
inline std::vector<std::string> describeAll(const List& objects) {
  std::vector<std::string> out;
  for (const Value& v : objects) out.push_back(describe(v));
  return out;
}

}  // namespace zuvo::legacy::backend::testing
