// What scripts reach as ZUVO.Util.Ping.
#include "zuvo_legacy/Util/ping.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

// The defaults given here, timeout 2 and count 4, repeat those declared in ping.hpp and have to be
// changed together with them. The timeout goes through forceFloat because its default is an
// integer while ping takes a double.
Module utilPingModule() {
  Module m;
  m.errors = {{"HostResolutionError", "OSError"}};
  m.functions = {
      function("ping", {"dest_addr", {"timeout", 2}},
               [](const Call& a) { return orNone(ping(a.text("dest_addr"), common::forceFloat(a["timeout"]))); }),
      function("verbose_ping", {"dest_addr", {"timeout", 2}, {"count", 4}},
               [](const Call& a) {
                 verbose_ping(a.text("dest_addr"), common::forceFloat(a["timeout"]),
                              a.integer<int>("count"));
                 return Value();
               }),
  };
  return m;
}

}  // namespace zuvo::legacy::scripts
