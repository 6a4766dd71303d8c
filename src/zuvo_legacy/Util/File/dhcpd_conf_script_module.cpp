// The components of the DHCP server's configuration file as scripts reach
// them in ZUVO.Util.File: the tree a DHCPDConfFile read, and components a
// script makes and adds to a block.
//
// A script's component refers into a tree that something owns: the file
// (its global block) or, for a component the script made and has not added
// yet, the script's object itself. A reference keeps the tree (shared) and a
// weak reference to the component, checked at each use, so that a component
// that a new reading, a host operation or a removal took away raises
// ValueError instead of reaching freed memory. For the same reason a
// component takes the block it is added to as its parent, and a made
// component keeps the block it was made with (shared) while it points at it.
//
// Threads: a call enters a component under the lock of the tree that holds
// it (the file's object, or the made tree's, or that of the tree its parent
// lies in). Adding a made component moves its tree into another: the move
// takes the moved tree's lock too, so calls that entered under it end first
// and later ones enter under the new tree's. Trees, their moves and the
// parents of made components are read under one lock (treeMoves), and every
// chain (moves, parents) is walked in a loop, never by recursion.
#include <fmt/format.h>

#include <mutex>

#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

struct ComponentRef;

/// Guards the trees' `movedTo`, `own` and `parent` and the references'
/// `tree`, read on every use of a component.
std::mutex& treeMoves() {
  static auto* m = new std::mutex;
  return *m;
}

/// What owns a tree of components.
struct Tree {
  std::shared_ptr<File> file;                   // the file's global block is the top
  std::unique_ptr<DHCPDConf_Component> own;     // or a component a script made
  std::shared_ptr<ComponentRef> parent;         // the parent `own` was made with
  std::shared_ptr<Tree> movedTo;                // `own` was added to that tree
};

struct ComponentRef {
  /// The tree the component was found in; moved on to the tree that holds
  /// it now at each use (under treeMoves).
  mutable std::shared_ptr<Tree> tree;
  DHCPDConf_Component* component;
  std::weak_ptr<const void> alive;  // the component's

  /// The tree that holds the component now; every tree on the way is made
  /// to point at it, so a long chain of moves is walked once.
  std::shared_ptr<Tree> currentLocked() const {
    std::shared_ptr<Tree> t = tree;
    while (t->movedTo) t = t->movedTo;
    for (std::shared_ptr<Tree> s = tree; s != t;) {
      std::shared_ptr<Tree> next = s->movedTo;
      s->movedTo = t;
      s = std::move(next);
    }
    tree = t;
    return t;
  }
  std::shared_ptr<Tree> current() const {
    std::lock_guard lock(treeMoves());
    return currentLocked();
  }
  /// Calls lock the file's object: a component is entered under the lock of
  /// the file that holds it (a made one not added yet under its tree's, or
  /// under that of the tree its parent block lies in).
  const void* lockKey() const {
    std::lock_guard lock(treeMoves());
    std::shared_ptr<Tree> t = currentLocked();
    while (!t->file && t->parent) t = t->parent->currentLocked();
    if (t->file) return dynamic_cast<const void*>(t->file.get());
    return t.get();
  }
  DHCPDConf_Component& get() const {
    if (alive.expired()) throw ValueError("The component is no longer part of its file or block");
    // The parents made components point at are still there.
    std::lock_guard lock(treeMoves());
    for (std::shared_ptr<Tree> t = currentLocked(); t->parent; t = t->parent->currentLocked())
      if (t->parent->alive.expired()) throw ValueError("The component is no longer part of its file or block");
    return *component;
  }
};

Value refValue(std::shared_ptr<Tree> tree, DHCPDConf_Component* component) {
  const std::string name = component->className();
  return hold(name, std::make_shared<ComponentRef>(ComponentRef{std::move(tree), component, component->aliveToken()}));
}

ComponentRef& refOf(const Value& v) {
  if (v.isObject())
    if (auto* instance = dynamic_cast<Instance*>(v.asObject().get()))
      if (auto* ref = instance->as<ComponentRef>()) return *ref;
  throw TypeError("Not a DHCPDConf component: " + v.repr());
}

template <class T>
T& as(const ComponentRef& ref) {
  auto* object = dynamic_cast<T*>(&ref.get());
  if (!object) throw TypeError("Not the component class this method belongs to");
  return *object;
}

/// A method of component class `T`, run on the component found again.
template <class T>
Method componentMethod(std::string name, const std::vector<Param>& params,
                       std::function<Value(T&, const ComponentRef&, const Call&)> run) {
  return method<ComponentRef>(std::move(name), params, [run = std::move(run)](ComponentRef& ref, const Call& call) {
    return run(as<T>(ref), ref, call);
  });
}

/// A component the script made, owned by its object until added to a block.
Value made(std::unique_ptr<DHCPDConf_Component> component, const Call& a) {
  auto tree = std::make_shared<Tree>();
  if (a.given("parentBlock")) {
    auto parent = std::make_shared<ComponentRef>(refOf(a["parentBlock"]));
    component->parentBlock = &as<DHCPDConf_Block>(*parent);
    tree->parent = std::move(parent);
  }
  DHCPDConf_Component* raw = component.get();
  tree->own = std::move(component);
  return refValue(std::move(tree), raw);
}

int lineOf(const Call& a) { return a.integer<int>("startLine"); }

std::string_view inheritOf(const Call& a, std::string& keep) {
  keep = a.optionalText("inherit").value_or("");
  return keep;
}

template <class T>
Value refs(const ComponentRef& owner, const std::vector<T*>& items) {
  List out;
  auto tree = owner.current();
  for (T* item : items) out.push_back(refValue(tree, item));
  return Value(std::move(out));
}

Class componentClass() {
  using C = DHCPDConf_Component;
  Class c("DHCPDConf_Component");
  c.constructor = function("DHCPDConf_Component", {"startLine", "parentBlock"}, [](const Call& a) {
    return made(std::make_unique<C>(lineOf(a), nullptr), a);
  });
  c.methods = {
      componentMethod<C>("getShifting", {}, [](C& c, const ComponentRef&, const Call&) { return Value(c.getShifting()); }),
      componentMethod<C>("asText", {}, [](C& c, const ComponentRef&, const Call&) { return Value(c.asText()); }),
      componentMethod<C>("__str__", {}, [](C& c, const ComponentRef&, const Call&) { return Value(c.repr()); }),
      componentMethod<C>("__repr__", {}, [](C& c, const ComponentRef&, const Call&) { return Value(c.repr()); }),
  };
  c.properties = {
      componentMethod<C>("startLine", {}, [](C& c, const ComponentRef&, const Call&) { return Value(c.startLine); }),
      componentMethod<C>("endLine", {}, [](C& c, const ComponentRef&, const Call&) { return Value(c.endLine); }),
      componentMethod<C>("parentBlock", {}, [](C& c, const ComponentRef& ref, const Call&) {
        if (!c.parentBlock) return Value();
        // A made component's parent lies in the tree of the block it was made with.
        auto tree = ref.current();
        std::shared_ptr<ComponentRef> madeWith;
        {
          std::lock_guard lock(treeMoves());
          if (tree->own.get() == &c) madeWith = tree->parent;
        }
        if (madeWith) tree = madeWith->current();
        return refValue(tree, c.parentBlock);
      }),
  };
  return c;
}

Class parameterClass() {
  using P = DHCPDConf_Parameter;
  Class c("DHCPDConf_Parameter", "DHCPDConf_Component");
  c.constructor = function("DHCPDConf_Parameter", {"startLine", "parentBlock", "key", "value"}, [](const Call& a) {
    const Value& value = a["value"];
    if (!value.isText() && !value.isBool() && !value.isInt())
      throw TypeError(Call::argument("value") + " must be str, bool or int, not " + typeNameOf(value));
    dhcpd_text::checkKey(a.text("key"));
    return made(std::make_unique<P>(lineOf(a), nullptr, a.text("key"), value), a);
  });
  c.methods = {componentMethod<P>("asHash", {}, [](P& p, const ComponentRef&, const Call&) { return Value(p.asHash()); })};
  c.properties = {
      componentMethod<P>("key", {}, [](P& p, const ComponentRef&, const Call&) { return Value(p.key); }),
      componentMethod<P>("value", {}, [](P& p, const ComponentRef&, const Call&) { return p.value; }),
  };
  return c;
}

Class optionClass() {
  using O = DHCPDConf_Option;
  Class c("DHCPDConf_Option", "DHCPDConf_Component");
  c.constructor = function("DHCPDConf_Option", {"startLine", "parentBlock", "key", "value"}, [](const Call& a) {
    dhcpd_text::checkKey(a.text("key"));
    return made(std::make_unique<O>(lineOf(a), nullptr, a.text("key"), a.texts("value")), a);
  });
  c.methods = {componentMethod<O>("asHash", {}, [](O& o, const ComponentRef&, const Call&) { return Value(o.asHash()); })};
  c.properties = {
      componentMethod<O>("key", {}, [](O& o, const ComponentRef&, const Call&) { return Value(o.key); }),
      componentMethod<O>("value", {}, [](O& o, const ComponentRef&, const Call&) { return texts(o.value); }),
  };
  return c;
}

Class commentClass() {
  using M = DHCPDConf_Comment;
  Class c("DHCPDConf_Comment", "DHCPDConf_Component");
  c.constructor = function("DHCPDConf_Comment", {"startLine", "parentBlock", "data"}, [](const Call& a) {
    dhcpd_text::checkComment(a.text("data"));
    return made(std::make_unique<M>(lineOf(a), nullptr, a.text("data")), a);
  });
  c.properties = {componentMethod<M>("_data", {}, [](M& m, const ComponentRef&, const Call&) { return Value(m._data); })};
  return c;
}

Class emptyLineClass() {
  Class c("DHCPDConf_EmptyLine", "DHCPDConf_Component");
  c.constructor = function("DHCPDConf_EmptyLine", {"startLine", "parentBlock"}, [](const Call& a) {
    return made(std::make_unique<DHCPDConf_EmptyLine>(lineOf(a), nullptr), a);
  });
  return c;
}

Class blockClass() {
  using B = DHCPDConf_Block;
  Class c("DHCPDConf_Block", "DHCPDConf_Component");
  c.constructor = function("DHCPDConf_Block", {"startLine", "parentBlock", "type", {"settings", Value(List{})}},
                           [](const Call& a) {
                             dhcpd_text::checkHeadWord(a.text("type"));
                             for (const auto& word : a.texts("settings")) dhcpd_text::checkHeadWord(word);
                             return made(std::make_unique<B>(lineOf(a), nullptr, a.text("type"), a.texts("settings")),
                                         a);
                           });
  auto m = [&c](const char* name, std::vector<Param> p, std::function<Value(B&, const ComponentRef&, const Call&)> run) {
    c.methods.push_back(componentMethod<B>(name, std::move(p), std::move(run)));
  };
  m("getComponents", {}, [](B& b, const ComponentRef& ref, const Call&) {
    std::vector<DHCPDConf_Component*> items;
    for (const auto& item : b.getComponents()) items.push_back(item.get());
    return refs(ref, items);
  });
  m("addComponent", {"component"}, [](B& b, const ComponentRef& ref, const Call& a) {
    ComponentRef& added = refOf(a["component"]);
    // The added component's tree is entered too, until the move is done:
    // a call on it that entered before ends first, and later calls find it
    // moved and enter under this tree's lock.
    std::shared_ptr<std::recursive_mutex> addedLock;
    std::unique_lock<std::recursive_mutex> addedHeld;
    for (;;) {
      addedLock = objectLock(added.lockKey());
      addedHeld = std::unique_lock(*addedLock);
      if (objectLock(added.lockKey()) == addedLock) break;
      addedHeld = {};
    }
    added.get();
    auto tree = added.current();
    auto target = ref.current();
    std::lock_guard lock(treeMoves());
    if (tree->own.get() != added.component)
      throw ValueError(fmt::format("Component '{}' belongs to a block already", added.component->repr()));
    if (target == tree) throw ValueError("A block cannot hold itself");
    tree->own->parentBlock = &b;
    b.addComponent(std::move(tree->own));
    tree->parent.reset();
    tree->movedTo = target;
    return Value();
  });
  m("removeComponent", {"component"}, [](B& b, const ComponentRef&, const Call& a) {
    ComponentRef& removed = refOf(a["component"]);
    removed.get();
    return none([&] { b.removeComponent(removed.component); });
  });
  m("removeComponents", {}, [](B& b, const ComponentRef&, const Call&) { return none([&] { b.removeComponents(); }); });
  m("getParameters_hash", {{"inherit", Value()}}, [](B& b, const ComponentRef&, const Call& a) {
    std::string keep;
    return Value(b.getParameters_hash(inheritOf(a, keep)));
  });
  m("getOptions_hash", {{"inherit", Value()}}, [](B& b, const ComponentRef&, const Call& a) {
    std::string keep;
    return Value(b.getOptions_hash(inheritOf(a, keep)));
  });
  // The inherited components lie in the same tree as the block.
  m("getParameters", {{"inherit", Value()}}, [](B& b, const ComponentRef& ref, const Call& a) {
    std::string keep;
    return refs(ref, b.getParameters(inheritOf(a, keep)));
  });
  m("getOptions", {{"inherit", Value()}}, [](B& b, const ComponentRef& ref, const Call& a) {
    std::string keep;
    return refs(ref, b.getOptions(inheritOf(a, keep)));
  });
  m("getBlocks", {"type", {"recursive", false}}, [](B& b, const ComponentRef& ref, const Call& a) {
    return refs(ref, b.getBlocks(a.text("type"), common::forceBool(a["recursive"])));
  });
  c.properties = {
      componentMethod<B>("type", {}, [](B& b, const ComponentRef&, const Call&) { return Value(b.type); }),
      componentMethod<B>("settings", {}, [](B& b, const ComponentRef&, const Call&) { return texts(b.settings); }),
  };
  return c;
}

Class globalBlockClass() {
  Class c("DHCPDConf_GlobalBlock", "DHCPDConf_Block");
  c.constructor = function("DHCPDConf_GlobalBlock", {}, [](const Call&) {
    auto tree = std::make_shared<Tree>();
    tree->own = std::make_unique<DHCPDConf_GlobalBlock>();
    DHCPDConf_Component* raw = tree->own.get();
    return refValue(std::move(tree), raw);
  });
  return c;
}

}  // namespace

std::vector<Class> dhcpdConfComponentClasses() {
  return {componentClass(), parameterClass(),  optionClass(),     commentClass(),
          emptyLineClass(), blockClass(),      globalBlockClass()};
}

Value dhcpdConfGlobalBlock(const std::shared_ptr<File>& file) {
  auto* conf = dynamic_cast<DHCPDConfFile*>(file.get());
  if (!conf) throw TypeError("Not a DHCPDConfFile");
  if (!conf->getGlobalBlock()) return Value();
  auto tree = std::make_shared<Tree>();
  tree->file = file;
  return refValue(std::move(tree), conf->getGlobalBlock());
}

}  // namespace zuvo::legacy::scripts
