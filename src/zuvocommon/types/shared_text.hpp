// Helpers for decoders that build values from a document: shared texts,
// an arena for large documents and the member names of records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/system/huge_pages.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo {

/// A text value equal to Value(s) in every way; a text of 15 to 64 bytes
/// shares its storage with an equal text made recently on this thread.
Value sharedText(std::string_view s);

/// While one is alive on this thread for a document of a megabyte or more
/// (or values expected to take as much), the maps and long texts made on
/// this thread are cut from large chunks of
/// memory (one huge page each where the system offers them), which go back
/// to the system with the last value cut from them. The values behave as
/// any others: they may be moved, copied, changed and freed on any thread.
/// Nested scopes follow the outermost one.
class DecodeArena {
 public:
  explicit DecodeArena(std::size_t expectedBytes);
  /// Takes the document to decode (see document()): the part of it that the
  /// decoder has read (see consumed()) is reused for chunks, so that a large
  /// document needs little fresh memory. Its memory lives on while values
  /// cut from it do.
  explicit DecodeArena(std::string&& document);
  ~DecodeArena();
  DecodeArena(const DecodeArena&) = delete;
  DecodeArena& operator=(const DecodeArena&) = delete;

  /// The document taken (empty for the other form). Bytes before the
  /// consumed mark may be overwritten.
  std::string_view document() const noexcept;
  /// Tells that the document's bytes before p are no longer looked at. Call
  /// it before each value is read, with the position of its first byte.
  void consumed(const char* p) noexcept { consumed_ = p; }
  const char* consumedMark() const noexcept { return consumed_; }

  struct Document;

 private:
  void enter(std::size_t expectedBytes) noexcept;
  Document* document_ = nullptr;
  const char* consumed_ = nullptr;
};

/// Allocator for a decoder's scratch stacks: blocks of 4 MiB and more are
/// backed by huge pages where offered (see prefer_huge_pages).
template <class T>
struct ScratchAllocator {
  using value_type = T;
  ScratchAllocator() noexcept = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    void* p = ::operator new(n * sizeof(T));
    if (n * sizeof(T) >= (std::size_t{4} << 20)) common::prefer_huge_pages(p, n * sizeof(T));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ScratchAllocator<U>&) const noexcept { return true; }
};

/// A list with room for n values, backed by huge pages when large.
List reservedList(std::size_t n);

/// The member names of the maps one decoder reads. The records of an
/// answer name their members alike and in the same order, so the name at a
/// nesting level and position is predicted from the map read there before:
/// a hit costs a comparison instead of a lookup, and a map whose names all
/// hit names known to differ needs no search for duplicates.
class KeyShapes {
 public:
  /// The predicted key when its text reads the same in JSON source (no
  /// quote, backslash or control character), else nullptr.
  const Key* plainPrediction(std::size_t depth, std::size_t position) const noexcept;
  /// The key for text s at this place: the predicted one when the texts are
  /// equal (`hit` set), else a new one that is predicted from now on.
  Key key(std::size_t depth, std::size_t position, std::string_view s, bool& hit);
  /// The map of the n members at `entries` (moved from) read at `depth`;
  /// `allHit`: every key was the predicted one. A key given twice keeps
  /// its first place and takes the later value.
  Value finish(std::size_t depth, Map::Entry* entries, std::size_t n, bool allHit);

 private:
  static constexpr std::size_t kPositions = 64;
  struct Level {
    std::vector<Key> keys;
    std::vector<bool> plain;
    std::size_t distinct = 0;  // leading keys known to differ from each other
  };
  std::vector<Level> levels_;
};

}  // namespace zuvo
