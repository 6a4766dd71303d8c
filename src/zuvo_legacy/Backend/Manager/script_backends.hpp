// Backends in the script modules below ZUVO.Backend: every backend a script
// holds is a Held<Backend>, whose methods the script calls by name. A layer
// over a script's backend keeps that backend alive as long as the layer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "zuvo_legacy/Backend/Base/backend.hpp"
#include "zuvo_legacy/script_table.hpp"

namespace zuvo::legacy::scripts {

/// The backend a script passed: a backend of the library, or a script's
/// own object that offers the backend methods (backend_getInterface among
/// them); TypeError for anything else.
std::shared_ptr<backend::Backend> backendOf(const Value& v);

/// A layer made by `make(inner)` over `inner`, as the script's object of
/// class `className`: the layer goes first, the backend it wraps after it.
template <class Layer, class Make>
Value holdLayer(const std::string& className, std::shared_ptr<backend::Backend> inner, Make&& make) {
  struct Wrapping {
    std::shared_ptr<backend::Backend> inner;
    std::unique_ptr<Layer> outer;
  };
  auto made = std::make_shared<Wrapping>();
  made->inner = std::move(inner);
  made->outer = make(*made->inner);
  Layer* outer = made->outer.get();
  return hold<backend::Backend>(className, std::shared_ptr<backend::Backend>(made, outer));
}

/// The module of a layer class built as `Layer(backend, kwargs)` over a
/// script's backend.
template <class Layer>
Module layerModule(const std::string& className) {
  Module m;
  m.reexports = {{"Backend", "Backend.Backend"}};
  Class c(className, "Backend.Backend");
  c.constructor = function(className, {"backend", "**kwargs"}, [className](const Call& a) {
    return holdLayer<Layer>(className, backendOf(a["backend"]),
                            [&](backend::Backend& inner) { return std::make_unique<Layer>(inner, a.keywords()); });
  });
  m.classes = {c};
  return m;
}

}  // namespace zuvo::legacy::scripts
