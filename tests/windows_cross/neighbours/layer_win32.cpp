// Windows form of the facade's layer choice (zuvo_legacy/System/layer.cpp),
// whose product source reads the system name with uname and builds in the
// Linux and macOS layers: here the registered layers are kept by name and
// the "windows" one is the system's.
#include <map>
#include <mutex>

#include "zuvo_legacy/System/layer.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {

namespace {

std::mutex layersMutex;
std::map<std::string, Layer>& layers() {
  static std::map<std::string, Layer> registered;
  return registered;
}

}  // namespace

void registerLayer(Layer layer) {
  std::lock_guard lock(layersMutex);
  layers()[layer.system] = std::move(layer);
}

const Layer& systemLayer() {
  std::lock_guard lock(layersMutex);
  const auto found = layers().find("windows");
  if (found == layers().end()) throw RuntimeError("Unable to import System library for system windows");
  return found->second;
}

}  // namespace zuvo::legacy
