/*
 * Implements the storage behind a dynamically typed value and its string-keyed map, with copying,
 * destruction, comparison and Python-style text output. Keys and long texts are reference counted
 * and shared through per-thread caches. While a decoder's scope is active on a thread, map blocks
 * and long texts are cut from 2 MiB chunks, and each owner remembers whether its block came from
 * the arena so that it is freed the right way. Nested containers are copied and destroyed through
 * one tree walker that limits recursion, and the text forms at the end recurse between value and
 * list output.
 */
#include "zuvocommon/types/value.hpp"

#include "zuvocommon/types/shared_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#ifdef _WIN32
#include <malloc.h>
#else
#include <sys/mman.h>
#endif

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/huge_pages.hpp"

namespace zuvo {

// ---------------------------------------------------------------- Key

namespace {
// The result depends only on the bytes and the length, so equal texts get equal hashes on every
// thread of the process. Keys keep this hash beside their text, and the caches below pick their
// slots from its low bits.
std::uint32_t hashText(std::string_view s) noexcept {
  // Eight bytes per step with a multiply-and-fold mix: the caches below
  // hash every key and text a decoder reads.
  const char* p = s.data();
  std::size_t n = s.size();
  // Seeding with the length keeps texts apart that would look the same once the tail is padded
  // with zeros, such as "a" and "a" followed by a zero byte.
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  // An 11-byte text takes one full step here and leaves 3 bytes for the tail step below.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
  }
  // Folds the upper half into the lower one, so that the 32 bits kept depend on the whole state.
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Set once this thread's key cache is gone (thread exit): keys made later
// are not shared.
thread_local bool keyCacheGone = false;
}  // namespace

// Recently made keys of this thread, so that the same key text from one
// source (the records of one service answer, the attributes of one class)
// is held once. Direct-mapped and bounded: a stream of distinct keys only
// replaces entries.
struct KeyCache {
  // Must stay a power of two, because the slot is picked with h & (kSlots - 1). Hashes 5 and 1029
  // both land in slot 5 and replace each other.
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kMaxLength = 64;
  Key::Rep* slots[kSlots] = {};

  // Gives back the cache's own references; keys still in use elsewhere keep their text alive.
  // Setting the flag makes later keys of this thread skip the destroyed cache.
  ~KeyCache() {
    for (Key::Rep* r : slots) Key::release(r);
    keyCacheGone = true;
  }

  // The new Rep starts with one reference, which belongs to the caller.
  static Key::Rep* make(std::string_view s, std::uint32_t h) {
    auto* r = new Key::Rep{{1}, h, std::string(s)};
    return r;
  }

  // Returns a Rep with one reference already counted for the caller. On a miss the new Rep ends up
  // with two references, the caller's and the slot's, and the previous occupant loses only the
  // slot's.
  Key::Rep* get(std::string_view s, std::uint32_t h) {
    Key::Rep*& slot = slots[h & (kSlots - 1)];
    // The hash is compared first, so texts are compared only when the hashes agree; the text check
    // is still needed because different texts can share a hash.
    if (slot && slot->hash == h && slot->text == s) {
      slot->refs.fetch_add(1, std::memory_order_relaxed);
      return slot;
    }
    Key::Rep* r = make(s, h);
    r->refs.fetch_add(1, std::memory_order_relaxed);  // the cache's reference
    // The slot may still be empty here, so release is also called with a null pointer, as in the
    // destructor.
    Key::release(slot);
    slot = r;
    return r;
  }
};

// An empty text allocates nothing and leaves rep_ as it was initialized. Long texts get a Rep of
// their own, so one slot never pins more than kMaxLength bytes of key text.
Key::Key(std::string_view s) {
  if (s.empty()) return;
  const std::uint32_t h = hashText(s);
  if (s.size() > KeyCache::kMaxLength || keyCacheGone) {
    rep_ = KeyCache::make(s, h);
    return;
  }
  thread_local KeyCache cache;
  rep_ = cache.get(s, h);
}

// One shared empty string, so a reference can be returned without a Rep to point into.
const std::string& Key::emptyText() noexcept {
  static const std::string empty;
  return empty;
}

std::ostream& operator<<(std::ostream& os, const Key& k) { return os << k.str(); }

// ---------------------------------------------------------------- decode arena

// While a decoder reads a large document, the maps and long texts it makes
// are cut from large chunks instead of being allocated one by one: fewer
// allocations, and far fewer first touches of fresh memory (a chunk is one
// transparent huge page where the system offers them). When the decoder
// owns the document, the chunks come from the part of it already read
// wherever it can: memory that is in use already costs nothing to touch.
// A chunk counts the blocks cut from it that are still alive and goes back
// with the last of them, whichever thread frees it; a block finds its chunk
// from its address, as chunks are aligned to their size.
namespace {
// Also the alignment of each chunk, and therefore a power of two: chunkOf clears the low bits of a
// block's address to reach the header.
constexpr std::size_t kChunkSize = std::size_t{2} << 20;
// Room for the Chunk header at the start of each chunk. Being a multiple of 8, it keeps the first
// block 8-aligned.
constexpr std::size_t kChunkHeader = 64;
// 128 KiB. Larger blocks go to the heap, which bounds the space left unused when a block does not
// fit: less than 128 KiB of each chunk.
constexpr std::size_t kLargestArenaBlock = kChunkSize / 16;
// Documents smaller than this are decoded with single allocations.
constexpr std::size_t kArenaThreshold = std::size_t{1} << 20;
// Added to a chunk's count while blocks are still being cut from it.
constexpr std::uint64_t kFilling = std::uint64_t{1} << 62;
}  // namespace

// A document given to a decoder, alive while chunks cut from it are.
struct DecodeArena::Document {
  // Chunks are placed directly over this buffer, so it must not be resized or moved from while
  // live counts any of them.
  std::string text;
  std::atomic<std::uint64_t> live{1};  // its chunks, and the decoder while it reads
};

namespace {
// Sits in the first bytes of its own 2 MiB of memory, so freeing a block needs no lookup table.
struct Chunk {
  // While the chunk is being filled: kFilling minus the blocks already freed. After seal: the
  // number of blocks still alive.
  std::atomic<std::uint64_t> live;
  DecodeArena::Document* document;  // the document it was cut from, or none (a mapping of its own)
};
// The header must end before the first block, which starts kChunkHeader bytes into the chunk.
static_assert(sizeof(Chunk) <= kChunkHeader);

// Valid only for addresses inside a chunk; for a heap block the result points at unrelated memory.
// For example 0x2345678 belongs to the chunk at 0x2200000.
Chunk* chunkOf(const void* p) noexcept {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) & ~(kChunkSize - 1));
}

#ifdef _WIN32
Chunk* mapChunk() noexcept {
  void* p = ::_aligned_malloc(kChunkSize, kChunkSize);
  // A null result is not an error: the block then comes from the heap.
  return p ? new (p) Chunk{{kFilling}, nullptr} : nullptr;
}
void unmapChunk(Chunk* c) noexcept { ::_aligned_free(c); }
#else
Chunk* mapChunk() noexcept {
  // Twice the size, then the aligned middle is kept.
  void* p = ::mmap(nullptr, 2 * kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  // Rounds up to the next chunk boundary. With a 4 MiB mapping at 0x7f0000300000 the kept part
  // starts at 0x7f0000400000, with 1 MiB unmapped before it and 1 MiB after it, so unmapChunk has
  // exactly kChunkSize bytes to return.
  const auto aligned = (base + kChunkSize - 1) & ~(kChunkSize - 1);
  if (aligned > base) ::munmap(p, aligned - base);
  if (const std::size_t tail = base + kChunkSize - aligned) ::munmap(reinterpret_cast<void*>(aligned + kChunkSize), tail);
  // Asked for before the header is written, so that the advice is in place when the first page is
  // touched.
  common::prefer_huge_pages(reinterpret_cast<void*>(aligned), kChunkSize);
  return new (reinterpret_cast<void*>(aligned)) Chunk{{kFilling}, nullptr};
}
void unmapChunk(Chunk* c) noexcept { ::munmap(c, kChunkSize); }
#endif

// Whoever drops the last reference deletes the text, be it the decoder's scope or the last chunk.
// Acquire-release ordering makes the other threads' writes to those chunks visible before the
// memory goes.
void releaseDocument(DecodeArena::Document* d) noexcept {
  if (d->live.fetch_sub(1, std::memory_order_acq_rel) == 1) delete d;
}

// A chunk cut from a document gives back only its reference, since its memory is part of the
// document's string and is freed with it.
void dropChunk(Chunk* c) noexcept {
  if (c->document) releaseDocument(c->document);
  else unmapChunk(c);
}

// Only counts down: the space of a single block is not reused, and memory returns when the whole
// chunk is dropped. While the chunk is still being filled, kFilling keeps the count far from 1, so
// the drop cannot happen here.
void freeArenaBlock(void* p) noexcept {
  Chunk* c = chunkOf(p);
  if (c->live.fetch_sub(1, std::memory_order_acq_rel) == 1) dropChunk(c);
}

// The state of the current thread's outermost decoding scope. Nested scopes share it and only
// raise the scope count.
struct ArenaState {
  int scopes = 0;
  bool active = false;
  char* next = nullptr;
  char* end = nullptr;
  Chunk* chunk = nullptr;
  std::uint64_t cut = 0;  // blocks cut from `chunk`
  // The outermost scope, and the next part of its document to reuse.
  const DecodeArena* scope = nullptr;
  // Set only when the outermost scope is active and owns its document; otherwise takeChunk maps
  // fresh memory.
  DecodeArena::Document* document = nullptr;
  // The next chunk-aligned address in the document. It only moves forward, so no part of the
  // document is handed out twice.
  char* nextReuse = nullptr;

  // Hands the chunk's count over to its blocks.
  void seal() noexcept {
    if (!chunk) return;
    // Replaces kFilling with the number of blocks cut, in one atomic step with unsigned
    // wraparound. With 3 blocks cut and 1 already freed the count goes from kFilling - 1 to 2. If
    // all 3 were freed it was kFilling - 3 and becomes 0; no later free will notice that, so the
    // chunk is dropped here.
    if (chunk->live.fetch_add(cut - kFilling, std::memory_order_acq_rel) == kFilling - cut) dropChunk(chunk);
    chunk = nullptr;
    // With both pointers null the free space is 0, so the next allocate takes a new chunk.
    next = end = nullptr;
    cut = 0;
  }

  Chunk* takeChunk() noexcept {
    // The whole 2 MiB must lie before the consumed mark, because the header and the blocks
    // overwrite the text there. Views into that part of the document must no longer be in use.
    if (document && nextReuse + kChunkSize <= scope->consumedMark()) {
      auto* c = new (nextReuse) Chunk{{kFilling}, document};
      // Relaxed order is enough, as the decoder still holds a reference of its own while chunks
      // are being taken.
      document->live.fetch_add(1, std::memory_order_relaxed);
      nextReuse += kChunkSize;
      return c;
    }
    return mapChunk();
  }

  // A block of n bytes (8-aligned) from the current chunk, or nullptr
  // when it must come from the heap.
  void* allocate(std::size_t n) noexcept {
    // Rounds up to a multiple of 8, so 13 bytes take 16 and the next block stays aligned.
    n = (n + 7) & ~std::size_t{7};
    if (n > kLargestArenaBlock) return nullptr;
    // Also true before the first chunk, when both pointers are null. The remainder of the old
    // chunk is given up.
    if (static_cast<std::size_t>(end - next) < n) {
      seal();
      chunk = takeChunk();
      // The heap takes over for this block. The state was reset by seal, so the next block tries
      // for a chunk again.
      if (!chunk) return nullptr;
      next = reinterpret_cast<char*>(chunk) + kChunkHeader;
      end = reinterpret_cast<char*>(chunk) + kChunkSize;
    }
    void* p = next;
    next += n;
    // Counted in plain thread-local state, so that cutting a block costs no atomic operation; seal
    // passes the total to the chunk.
    ++cut;
    return p;
  }
};

thread_local ArenaState arena;

// Memory for a map or a long text: from the arena while one is active.
void* allocateBlock(std::size_t n, bool& inArena) {
  if (arena.active) {
    if (void* p = arena.allocate(n)) {
      inArena = true;
      return p;
    }
  }
  inArena = false;
  return ::operator new(n);
}

void freeBlock(void* p, bool inArena) noexcept {
  if (inArena) freeArenaBlock(p);
  else ::operator delete(p);
}

void clearTextCache() noexcept;
}  // namespace

DecodeArena::DecodeArena(std::size_t expectedBytes) { enter(expectedBytes); }

// The text is moved into a shared Document first, because chunks cut from it may outlive the
// scope.
DecodeArena::DecodeArena(std::string&& document) : document_(new Document{std::move(document)}) {
  enter(document_->text.size());
  // A nested scope, or a document below the threshold, keeps its text but offers none of it for
  // reuse.
  if (arena.scope == this && arena.active) {
    arena.document = document_;
    const auto begin = reinterpret_cast<std::uintptr_t>(document_->text.data());
    // The buffer seldom starts on a chunk boundary, so the part before the first one is never
    // reused.
    arena.nextReuse = reinterpret_cast<char*>((begin + kChunkSize - 1) & ~(kChunkSize - 1));
  }
}

// Only the outermost scope decides whether the arena is used: a large document inside a small
// one's scope is still decoded with single allocations.
void DecodeArena::enter(std::size_t expectedBytes) noexcept {
  if (arena.scopes++ == 0) {
    arena.active = expectedBytes >= kArenaThreshold;
    arena.scope = this;
  }
}

std::string_view DecodeArena::document() const noexcept {
  return document_ ? std::string_view(document_->text) : std::string_view();
}

// Must run on the thread that opened the scope, since the scope count and the current chunk are
// thread-local. Values made during the scope stay valid afterwards, as their blocks keep the
// chunks alive.
DecodeArena::~DecodeArena() {
  if (--arena.scopes == 0) {
    if (arena.active) {
      // Without this the last chunk would keep kFilling in its count and never be freed.
      arena.seal();
      arena.active = false;
      // The cache of recent texts would otherwise keep chunks alive.
      clearTextCache();
    }
    arena.scope = nullptr;
    arena.document = nullptr;
    arena.nextReuse = nullptr;
  }
  // Gives up the decoder's reference. The text goes now, or with the last chunk cut from it.
  if (document_) releaseDocument(document_);
}

// ---------------------------------------------------------------- Map

namespace {
// Maps up to this size are searched linearly; larger ones build an index.
constexpr std::size_t kIndexThreshold = 24;
}  // namespace

// Maps a key's text to its place in the entry array. The views point into texts held by the
// entries' keys, so the index has to go when an entry is removed or shifted.
struct Map::Index {
  std::unordered_map<std::string_view, std::uint32_t> pos;
};

namespace {
// The top bit of a map's capacity tells that its block was cut from a
// decoder's arena.
constexpr std::uint32_t kArenaBit = std::uint32_t{1} << 31;

std::size_t capacityOf(std::uint32_t capacity) noexcept { return capacity & ~kArenaBit; }
}  // namespace

// Reserves one block for the Rep with its entries behind it. The entries are raw memory: only the
// first size of them are constructed, and size starts at 0.
Map::Rep* Map::allocate(std::size_t capacity) {
  // Keeps the top bit free for kArenaBit.
  if (capacity >= kArenaBit) throw std::length_error("map too large");
  bool inArena;
  void* p = allocateBlock(sizeof(Rep) + capacity * sizeof(Entry), inArena);
  return new (p) Rep{0, static_cast<std::uint32_t>(capacity) | (inArena ? kArenaBit : 0), nullptr};
}

namespace {
// Frees only the memory. The entries must already be destroyed or moved out.
void freeRep(void* rep, std::uint32_t capacity) noexcept { freeBlock(rep, (capacity & kArenaBit) != 0); }
}  // namespace

void Map::deallocate(Rep* rep) noexcept {
  if (!rep) return;
  Entry* e = rep->entries();
  for (std::uint32_t i = 0; i < rep->size; ++i) e[i].~Entry();
  delete rep->index;
  freeRep(rep, rep->capacity);
}

// The index is only a cache of the entries: dropping it loses nothing, and the next indexed lookup
// builds it again.
void Map::dropIndex() const noexcept {
  if (rep_ && rep_->index) {
    delete rep_->index;
    rep_->index = nullptr;
  }
}

// Capacity must be at least the current size. Pointers and references to entries end here, since
// the entries move to a new block.
void Map::grow(std::size_t capacity) {
  Rep* fresh = allocate(capacity);
  if (rep_) {
    Entry* from = rep_->entries();
    Entry* to = fresh->entries();
    for (std::uint32_t i = 0; i < rep_->size; ++i) {
      // Each source entry is moved and destroyed in the same pass, which is why the old block is
      // later freed without another round of destructors.
      new (to + i) Entry{std::move(from[i].first), std::move(from[i].second)};
      from[i].~Entry();
    }
    fresh->size = rep_->size;
    // The index holds views of the key texts, which do not move.
    fresh->index = rep_->index;
    freeRep(rep_, rep_->capacity);
  }
  rep_ = fresh;
}

// Grows to exactly n and never shrinks.
void Map::reserve(std::size_t n) {
  if (n > (rep_ ? capacityOf(rep_->capacity) : 0)) grow(n);
}

Map::Map(std::initializer_list<Entry> init) {
  reserve(init.size());
  // Going through append means that a repeated key keeps its first position and takes the last
  // value.
  for (const auto& e : init) append(e.first, e.second);
}

// The copy is sized to its entries with no spare room, and it starts without an index.
Map::Map(const Map& other) {
  if (other.empty()) return;
  rep_ = allocate(other.size());
  const Entry* from = other.rep_->entries();
  Entry* to = rep_->entries();
  for (std::uint32_t i = 0; i < other.rep_->size; ++i) {
    new (to + i) Entry{from[i].first, from[i].second};
    ++rep_->size;
  }
}

Map& Map::operator=(const Map& other) {
  if (this != &other) {
    // The copy is finished before the current entries are touched, so an exception while copying
    // leaves this map as it was. The old entries are freed with the local.
    Map copy(other);
    std::swap(rep_, copy.rep_);
  }
  return *this;
}

Map& Map::operator=(Map&& other) noexcept {
  if (this != &other) {
    // Holds the old entries until the new ones are in place. That matters when other lives inside
    // this map, as in replacing a map by one of its own children.
    Map old(std::move(*this));
    rep_ = std::exchange(other.rep_, nullptr);
  }
  return *this;
}

Map::~Map() { deallocate(rep_); }

void Map::clear() {
  // The entries move to a local that is destroyed on return.
  Map old(std::move(*this));
}

// Needs a non-null rep_. Returns the entry's position, or SIZE_MAX when the key is absent. The
// first lookup builds the index, even though the method is const.
std::size_t Map::indexFind(std::string_view key) const {
  if (!rep_->index) {
    auto index = std::make_unique<Index>();
    index->pos.reserve(rep_->size);
    const Entry* e = rep_->entries();
    // A later duplicate never exists: append replaces in place.
    for (std::uint32_t i = 0; i < rep_->size; ++i) index->pos.emplace(std::string_view(e[i].first), i);
    rep_->index = index.release();
  }
  auto it = rep_->index->pos.find(key);
  return it == rep_->index->pos.end() ? SIZE_MAX : it->second;
}

// The pointer stays good until the map grows, loses an entry or is destroyed. A map of 24 entries
// is scanned; at 25 the index takes over.
const Value* Map::find(std::string_view key) const {
  if (!rep_) return nullptr;
  const Entry* e = rep_->entries();
  if (rep_->size <= kIndexThreshold) {
    for (std::uint32_t i = 0; i < rep_->size; ++i)
      if (std::string_view(e[i].first) == key) return &e[i].second;
    return nullptr;
  }
  std::size_t i = indexFind(key);
  return i == SIZE_MAX ? nullptr : &e[i].second;
}

Value* Map::find(std::string_view key) { return const_cast<Value*>(static_cast<const Map*>(this)->find(key)); }

const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(quoteText(key));
}

Value& Map::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(quoteText(key));
}

// Returns a copy in both cases, so the result does not depend on the lifetime of the map or of the
// fallback.
Value Map::get(std::string_view key, const Value& fallback) const {
  const Value* v = find(key);
  return v ? *v : fallback;
}

// The caller must have checked that the key is absent, as nothing here looks for duplicates. The
// returned reference is good until the next growth.
Map::Entry& Map::appendNew(Key&& key, Value&& value) {
  const std::size_t n = size();
  // Capacity runs 4, 8, 16 and so on from an empty map. A copied map is full from the start, so 30
  // copied entries grow to 60 on the first insertion.
  if (!rep_ || n == capacityOf(rep_->capacity)) grow(n < 4 ? 4 : n * 2);
  Entry* slot = rep_->entries() + n;
  new (slot) Entry{std::move(key), std::move(value)};
  ++rep_->size;
  // An index that already exists has to learn each new entry, or later lookups would miss it.
  if (rep_->index) rep_->index->pos.emplace(std::string_view(slot->first), static_cast<std::uint32_t>(n));
  return *slot;
}

// A missing key is inserted with a default value, so looking something up this way can grow the
// map and end earlier references.
Value& Map::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return appendNew(Key(key), Value()).second;
}

void Map::set(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  appendNew(Key(key), std::move(value));
}

// Replaces the value when the key exists, keeping the entry's original position. Past the
// threshold, or without any entries yet, the check goes through find.
void Map::append(Key key, Value value) {
  if (rep_ && rep_->size <= kIndexThreshold) {
    // Decoders append record after record: compare hashes before texts.
    Entry* e = rep_->entries();
    for (std::uint32_t i = 0; i < rep_->size; ++i) {
      if (e[i].first.sameText(key)) {
        e[i].second = std::move(value);
        return;
      }
    }
  } else if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  appendNew(std::move(key), std::move(value));
}

// Scans even large maps, because the shift below is linear in any case.
bool Map::erase(std::string_view key) {
  if (!rep_) return false;
  Entry* e = rep_->entries();
  for (std::uint32_t i = 0; i < rep_->size; ++i) {
    if (std::string_view(e[i].first) == key) {
      // Closes the gap while keeping the order of the rest. Erasing position 1 of 4 moves 2 to 1
      // and 3 to 2, then destroys the leftover last slot.
      for (std::uint32_t j = i; j + 1 < rep_->size; ++j) e[j] = std::move(e[j + 1]);
      e[rep_->size - 1].~Entry();
      --rep_->size;
      // Positions behind the erased entry have changed, and the index may still view the erased
      // key's text.
      dropIndex();
      return true;
    }
  }
  return false;
}

// A missing key gives a default value instead of an exception. The value is moved out first, so
// erase removes an entry whose content is already gone.
Value Map::pop(std::string_view key) {
  Value out;
  if (Value* v = find(key)) {
    out = std::move(*v);
    erase(key);
  }
  return out;
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& e : *this) out.push_back(e.first.str());
  return out;
}

// ---------------------------------------------------------------- Value storage

namespace {
// A text longer than fits inline: immutable, so copies share it. Its size
// is kept in the value beside the pointer.
struct TextBlock {
  std::atomic<std::uint32_t> refs;
  // The characters start right behind the counter, in the same allocation.
  char* chars() noexcept { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(TextBlock) == 4);

// The flag comes from the value that held the block. Copies carry the same flag, because the raw
// bytes are copied whole.
void releaseText(TextBlock* b, bool inArena) noexcept {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~TextBlock();
    freeBlock(b, inArena);
  }
}

// Nesting levels handled by plain recursion when copying or destroying;
// deeper levels go through an explicit work list.
constexpr int kRecursionLevels = 64;

bool isContainer(const Value& v) { return v.isList() || v.isMap(); }
}  // namespace

// Writes over the value without freeing what it held, so it may only be called on one that owns
// nothing. Short texts lie in the value itself, with their length in the upper four bits of the
// first byte; longer ones go to a shared block.
void Value::setText(const char* p, std::size_t n) {
  if (n <= kInlineText) {
    setTag(Kind::text, static_cast<unsigned>(n));
    // Clearing the rest also leaves a zero behind the text, as the block form has.
    std::memset(raw_ + 1, 0, 15);
    if (n) std::memcpy(raw_ + 1, p, n);
    return;
  }
  // The size is stored in 32 bits beside the pointer.
  if (n >= UINT32_MAX) throw std::length_error("text too large");
  bool inArena;
  auto* block = new (allocateBlock(sizeof(TextBlock) + n + 1, inArena)) TextBlock{{1}};
  std::memcpy(block->chars(), p, n);
  block->chars()[n] = '\0';
  setScalar(Kind::text, block);
  // Must follow setScalar, which sets the tag for the kind on its own. The length 0xf marks the
  // block form, which is why no inline text may have that length.
  setTag(Kind::text, 0xf);
  // Kept in the value, as the block has no room for it: releaseText needs it to choose between the
  // arena and the heap.
  raw_[1] = inArena;
  const auto size = static_cast<std::uint32_t>(n);
  std::memcpy(raw_ + 4, &size, sizeof size);
}

namespace {
thread_local bool textCacheGone = false;

// Recently made long texts of this thread (see sharedText). Direct-mapped
// and bounded like the key cache.
struct TextCache {
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kMaxLength = 64;
  struct Slot {
    // An unused slot also has hash 0, so a lookup must check that the slot holds a text before
    // trusting a match.
    std::uint32_t hash = 0;
    Value text;
  };
  Slot slots[kSlots];
  // The flag is set before the slots themselves are destroyed, so the cache is already marked as
  // gone while their texts are released.
  ~TextCache() { textCacheGone = true; }
};

TextCache& textCache() {
  thread_local TextCache cache;
  return cache;
}

void clearTextCache() noexcept {
  if (textCacheGone) return;
  // Only the cache's references go; texts still held by decoded values stay alive.
  for (TextCache::Slot& slot : textCache().slots) slot = TextCache::Slot{};
}
}  // namespace

// Texts that fit inline gain nothing from sharing, and long ones are left out to bound the memory
// the cache holds. A 20-byte text asked for twice gives two values on one block, whose count is
// then 3 with the cache's own.
Value sharedText(std::string_view s) {
  if (s.size() <= 14 || s.size() > TextCache::kMaxLength || textCacheGone) return Value(s);
  const std::uint32_t h = hashText(s);
  TextCache::Slot& slot = textCache().slots[h & (TextCache::kSlots - 1)];
  if (slot.hash == h && slot.text.isText() && slot.text.asText() == s) return slot.text;
  slot.hash = h;
  slot.text = Value(s);
  return slot.text;
}

List reservedList(std::size_t n) {
  List l;
  l.reserve(n);
  // The hint is given after the memory is reserved but before any element is written, and only
  // from 4 MiB up.
  if (n * sizeof(Value) >= (std::size_t{4} << 20)) common::prefer_huge_pages(l.data(), n * sizeof(Value));
  return l;
}

// ---------------------------------------------------------------- KeyShapes

namespace {
// True when the text has no control byte, double quote or backslash. Bytes from 0x80 up count as
// plain, as they are compared unsigned.
bool plainKeyText(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return true;
}
}  // namespace

// Lets a decoder compare its input directly with the key expected here. Null means that nothing
// was learnt for this place or that the key is not plain. The pointer must not be kept across
// key(), which may replace or move the stored keys.
const Key* KeyShapes::plainPrediction(std::size_t depth, std::size_t position) const noexcept {
  if (depth >= levels_.size()) return nullptr;
  const Level& level = levels_[depth];
  return position < level.keys.size() && level.plain[position] ? &level.keys[position] : nullptr;
}

// Remembers, for each nesting depth and member position, the key last seen there. Records of the
// same shape then hit on each member and reuse the stored key without hashing its text.
Key KeyShapes::key(std::size_t depth, std::size_t position, std::string_view s, bool& hit) {
  // Members this far into a map are not learnt, which bounds the keys kept per level.
  if (position >= kPositions) {
    hit = false;
    return Key(s);
  }
  if (depth >= levels_.size()) levels_.resize(depth + 1);
  Level& level = levels_[depth];
  if (position < level.keys.size() && std::string_view(level.keys[position]) == s) {
    hit = true;
    return level.keys[position];
  }
  hit = false;
  Key k(s);
  if (position < level.keys.size()) {
    level.keys[position] = k;
    level.plain[position] = plainKeyText(s);
  } else {
    // Positions are learnt in order: a map's members come one after another.
    level.keys.resize(position);
    level.plain.resize(position, false);
    level.keys.push_back(k);
    level.plain.push_back(plainKeyText(s));
  }
  // The new key may equal one at another position, so only the keys before it are still known to
  // differ. If 5 were known to be distinct and position 2 changes, 2 remain.
  level.distinct = std::min(level.distinct, position);
  return k;
}

Value::Value(Bytes b) { setScalar(Kind::bytes, new Bytes(std::move(b))); }
Value::Value(List l) { setScalar(Kind::list, new List(std::move(l))); }
// The map lives inside the value from byte 8 on, so no allocation is needed and the constructor
// can be noexcept.
Value::Value(Map m) noexcept {
  setTag(Kind::map);
  new (raw_ + 8) Map(std::move(m));
}
Value::Value(Date d) { setScalar(Kind::date, new Date(d)); }
Value::Value(DateTime d) { setScalar(Kind::datetime, new DateTime(d)); }
Value::Value(ObjectPtr o) {
  // A null pointer becomes the none kind, so no object value is made around it.
  if (o) setScalar(Kind::object, new ObjectPtr(std::move(o)));
  else setTag(Kind::none);
}

// Copying and destroying trees without one stack frame per level.
struct ValueTree {
  using CopyJob = std::pair<Value*, const Value*>;

  // The map was built by placement new in raw bytes; launder is needed to reach it through a cast
  // pointer.
  static Map& mapOf(Value& v) noexcept { return *std::launder(reinterpret_cast<Map*>(v.raw_ + 8)); }
  static const Map& mapOf(const Value& v) noexcept { return *std::launder(reinterpret_cast<const Map*>(v.raw_ + 8)); }

  // Copies a value that is not a container into dst (absent).
  static void copyLeaf(Value& dst, const Value& src) {
    switch (src.kind()) {
      case Value::Kind::text:
        // A long text is shared: its count goes up, and the byte copy at the end then duplicates
        // pointer, size and arena flag. An inline text needs the byte copy alone.
        if (!src.inlineText()) src.payload<TextBlock*>()->refs.fetch_add(1, std::memory_order_relaxed);
        break;
      case Value::Kind::bytes: dst.setScalar(Value::Kind::bytes, new Bytes(*src.payload<Bytes*>())); return;
      case Value::Kind::date: dst.setScalar(Value::Kind::date, new Date(*src.payload<Date*>())); return;
      case Value::Kind::datetime:
        dst.setScalar(Value::Kind::datetime, new DateTime(*src.payload<DateTime*>()));
        return;
      case Value::Kind::object: dst.setScalar(Value::Kind::object, new ObjectPtr(*src.payload<ObjectPtr*>())); return;
      default: break;
    }
    std::memcpy(dst.raw_, src.raw_, sizeof dst.raw_);
  }

  // Leaves are copied at once. Containers recurse up to the limit and then become jobs that
  // remember where the copy belongs.
  static void copyChild(Value& dst, const Value& src, int depth, std::vector<CopyJob>& later) {
    if (!isContainer(src)) copyLeaf(dst, src);
    else if (depth < kRecursionLevels) copyContainer(dst, src, depth + 1, later);
    else later.emplace_back(&dst, &src);
  }

  // Slots handed to copyChild stay in place: each container is sized once.
  static void copyContainer(Value& dst, const Value& src, int depth, std::vector<CopyJob>& later) {
    if (src.isList()) {
      const List& from = *src.payload<List*>();
      auto* to = new List();
      to->kind = from.kind;
      dst.setScalar(Value::Kind::list, to);
      // The list gets its full size before any child is copied, as queued jobs hold the addresses
      // of its elements.
      to->resize(from.size());
      for (std::size_t i = 0; i < from.size(); ++i) copyChild((*to)[i], from[i], depth, later);
      return;
    }
    const Map& from = mapOf(src);
    dst.setTag(Value::Kind::map);
    Map* to = new (dst.raw_ + 8) Map();
    if (from.empty()) return;
    // Allocated at its final size for the same reason: queued jobs point into these entries.
    to->rep_ = Map::allocate(from.size());
    const Map::Entry* fe = from.rep_->entries();
    Map::Entry* te = to->rep_->entries();
    for (std::uint32_t i = 0; i < from.rep_->size; ++i) {
      // The entry is built with an empty value and counted before its child is filled in, so the
      // map is well-formed at each step.
      new (te + i) Map::Entry{fe[i].first, Value()};
      ++to->rep_->size;
      copyChild(te[i].second, fe[i].second, depth, later);
    }
  }

  // Each pass covers at most 65 levels, so a chain of 200 nested lists takes passes of 65, 65, 65
  // and 5. The order of the jobs does not matter, because each one fills its own slot.
  static void copy(Value& dst, const Value& src) {
    std::vector<CopyJob> later;
    copyContainer(dst, src, 0, later);
    while (!later.empty()) {
      // Taken by value and removed first, as copyContainer can append to the same vector.
      CopyJob job = later.back();
      later.pop_back();
      copyContainer(*job.first, *job.second, 0, later);
    }
  }

  // Moves n entries into the empty map m, in one allocation unless the map
  // is large and its keys are not known to differ.
  static void fillMap(Map& m, Map::Entry* entries, std::size_t n, bool distinct) {
    // The pairwise check below is quadratic, so larger maps with possible duplicates go through
    // append and its index.
    if (!distinct && n > kIndexThreshold) {
      m.reserve(n);
      for (std::size_t i = 0; i < n; ++i) m.append(std::move(entries[i].first), std::move(entries[i].second));
      return;
    }
    // Replaces rep_ without freeing it, hence the requirement that the map be empty.
    m.rep_ = Map::allocate(n);
    Map::Entry* to = m.rep_->entries();
    // A reference into the block, so the map's own count follows each entry built.
    std::uint32_t& size = m.rep_->size;
    for (std::size_t i = 0; i < n; ++i) {
      if (!distinct) {
        std::uint32_t j = 0;
        while (j < size && !to[j].first.sameText(entries[i].first)) ++j;
        if (j < size) {
          // A repeated key keeps its first place and takes the last value. Keys a, b, a give two
          // entries, with a holding the third value.
          to[j].second = std::move(entries[i].second);
          continue;
        }
      }
      new (to + size) Map::Entry{std::move(entries[i].first), std::move(entries[i].second)};
      ++size;
    }
  }

  static void destroyChild(Value& v, int depth, std::vector<Value>& later) {
    if (!isContainer(v)) return;  // its own destructor frees it
    if (depth < kRecursionLevels) destroyContainer(v, depth + 1, later);
    else later.push_back(std::move(v));
  }

  // Frees a container, its children first; leaves v absent.
  static void destroyContainer(Value& v, int depth, std::vector<Value>& later) noexcept {
    if (v.isList()) {
      List* l = v.payload<List*>();
      // Child containers are emptied or moved to the work list first, so the delete below meets
      // only leaves and does not recurse into the tree.
      for (Value& e : *l) destroyChild(e, depth, later);
      delete l;
    } else {
      Map& m = mapOf(v);
      for (Map::Entry& e : m) destroyChild(e.second, depth, later);
      m.~Map();
    }
    // Marks the value as owning nothing, so that its own destructor will not free the container
    // again.
    v.setTag(Value::Kind::none);
  }

  static void destroy(Value& v) noexcept {
    std::vector<Value> later;
    destroyContainer(v, 0, later);
    while (!later.empty()) {
      // Moved out before the pop, since destroyContainer may add to the vector and reallocate it.
      Value next = std::move(later.back());
      later.pop_back();
      destroyContainer(next, 0, later);
    }
  }
};

// Builds a map from the n entries a decoder collected at this depth, moving them out of its
// buffer. It also records whether the keys were distinct, so that the next record of the same
// shape can skip the duplicate check.
Value KeyShapes::finish(std::size_t depth, Map::Entry* entries, std::size_t n, bool allHit) {
  // When each key matched its prediction and the first n predictions are known to differ, the
  // entries cannot contain a duplicate.
  const bool known = allHit && depth < levels_.size() && n <= levels_[depth].distinct;
  Value out{Map()};
  if (n == 0) return out;
  Map& m = ValueTree::mapOf(out);
  ValueTree::fillMap(m, entries, n, known);
  // Every key went through key() or matched its prediction, so the first n
  // predicted keys are now this map's own.
  if (!known && depth < levels_.size() && n <= kPositions) levels_[depth].distinct = m.size() == n ? n : 0;
  return out;
}

// Frees what the value owns and leaves it as none. The text case reads the payload as a block
// pointer, so an inline text must not get here.
void Value::release() noexcept {
  switch (kind()) {
    case Kind::text: releaseText(payload<TextBlock*>(), raw_[1] != 0); break;
    case Kind::bytes: delete payload<Bytes*>(); break;
    case Kind::date: delete payload<Date*>(); break;
    case Kind::datetime: delete payload<DateTime*>(); break;
    case Kind::object: delete payload<ObjectPtr*>(); break;
    case Kind::list:
    case Kind::map: ValueTree::destroy(*this); break;
    default: break;
  }
  setTag(Kind::none);
}

Value::Value(const Value& other) {
  // Both copy routines expect a target that holds nothing.
  setTag(Kind::none);
  if (isContainer(other)) ValueTree::copy(*this, other);
  else ValueTree::copyLeaf(*this, other);
}

Value& Value::operator=(const Value& other) {
  // The full copy exists before the old content is replaced, so a value can be assigned from a
  // part of itself.
  if (this != &other) *this = Value(other);
  return *this;
}

// ---------------------------------------------------------------- Value

Value Value::list(std::initializer_list<Value> items, ListKind kind) {
  List l(items);
  l.kind = kind;
  return Value(std::move(l));
}

Value Value::map(std::initializer_list<std::pair<std::string, Value>> items) {
  Map m;
  m.reserve(items.size());
  for (const auto& [k, v] : items) m.append(Key(k), v);
  return Value(std::move(m));
}

// Gives Python's type names, which also appear in the TypeError messages. Lists, tuples and sets
// share one kind and are told apart by the list's own kind field.
std::string_view Value::kindName() const {
  switch (kind()) {
    case Kind::none: return "NoneType";
    case Kind::boolean: return "bool";
    case Kind::integer: return "int";
    case Kind::floating: return "float";
    case Kind::text: return "str";
    case Kind::bytes: return "bytes";
    case Kind::list:
      switch (payload<List*>()->kind) {
        case ListKind::tuple: return "tuple";
        case ListKind::set: return "set";
        default: return "list";
      }
    case Kind::map: return "dict";
    case Kind::date: return "date";
    case Kind::datetime: return "datetime";
    case Kind::object: return "object";
  }
  return "unknown";
}

namespace {
// Does not return, which is why the accessors below can end with this call and no return
// statement.
[[noreturn]] void wrongKind(const Value& v, const char* expected) {
  throw TypeError(std::string("expected ") + expected + ", got " + std::string(v.kindName()));
}
}  // namespace

bool Value::asBool() const {
  if (isBool()) return payload<bool>();
  wrongKind(*this, "bool");
}
// Accepts booleans as 0 or 1, as Python does, but not floats.
std::int64_t Value::asInt() const {
  if (isInt()) return payload<std::int64_t>();
  if (isBool()) return payload<bool>() ? 1 : 0;
  wrongKind(*this, "int");
}
// Integers and booleans are converted; integers beyond 2^53 may be rounded.
double Value::asDouble() const {
  if (isFloat()) return payload<double>();
  if (isInt()) return static_cast<double>(payload<std::int64_t>());
  if (isBool()) return payload<bool>() ? 1.0 : 0.0;
  wrongKind(*this, "float");
}
TextRef Value::asText() const {
  if (!isText()) wrongKind(*this, "str");
  // The result points into the value itself, so it ends when this value is moved, changed or
  // destroyed. A block text stays put for as long as some value holds it.
  if (inlineText()) return TextRef(reinterpret_cast<const char*>(raw_ + 1), raw_[0] >> 4);
  std::uint32_t size;
  std::memcpy(&size, raw_ + 4, sizeof size);
  return TextRef(payload<TextBlock*>()->chars(), size);
}
const Bytes& Value::asBytes() const {
  if (isBytes()) return *payload<Bytes*>();
  wrongKind(*this, "bytes");
}
const List& Value::asList() const {
  if (isList()) return *payload<List*>();
  wrongKind(*this, "list");
}
List& Value::asList() {
  if (isList()) return *payload<List*>();
  wrongKind(*this, "list");
}
const Map& Value::asMap() const {
  if (isMap()) return ValueTree::mapOf(*this);
  wrongKind(*this, "dict");
}
Map& Value::asMap() {
  if (isMap()) return ValueTree::mapOf(*this);
  wrongKind(*this, "dict");
}
const Date& Value::asDate() const {
  if (isDate()) return *payload<Date*>();
  wrongKind(*this, "date");
}
const DateTime& Value::asDateTime() const {
  if (isDateTime()) return *payload<DateTime*>();
  wrongKind(*this, "datetime");
}
const ObjectPtr& Value::asObject() const {
  if (isObject()) return *payload<ObjectPtr*>();
  wrongKind(*this, "object");
}

// Follows Python's truth rules: zero and empty texts, bytes and containers are false, while dates
// and objects are true. NaN is true, since it differs from 0.0.
bool Value::truthy() const {
  switch (kind()) {
    case Kind::none: return false;
    case Kind::boolean: return payload<bool>();
    case Kind::integer: return payload<std::int64_t>() != 0;
    case Kind::floating: return payload<double>() != 0.0;
    case Kind::text: return !asText().empty();
    case Kind::bytes: return !asBytes().data.empty();
    case Kind::list: return !asList().empty();
    case Kind::map: return !asMap().empty();
    default: return true;
  }
}

namespace {
bool listEquals(const List& a, const List& b) {
  // The kind takes part in the comparison, so a list and a tuple with the same elements are not
  // equal.
  if (a.kind != b.kind || a.size() != b.size()) return false;
  if (a.kind == ListKind::set) {
    // Sets compare without order; sizes are equal, so containment suffices.
    for (const auto& x : a)
      if (std::find(b.begin(), b.end(), x) == b.end()) return false;
    return true;
  }
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Entry order is ignored. As the sizes match and keys are unique within a map, finding each key of
// a in b is enough.
bool mapEquals(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* o = b.find(k);
    if (!o || *o != v) return false;
  }
  return true;
}
}  // namespace

bool Value::operator==(const Value& other) const {
  // Numbers compare across kinds, so true, 1 and 1.0 are equal. This has to come before the kind
  // check, which would reject them.
  if (isNumber() && other.isNumber()) {
    // Whole numbers are compared as integers, because as doubles 2^53 and 2^53 + 1 would look the
    // same.
    if ((isInt() || isBool()) && (other.isInt() || other.isBool())) return asInt() == other.asInt();
    return asDouble() == other.asDouble();
  }
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::none: return true;
    case Kind::text: return asText() == other.asText();
    case Kind::bytes: return asBytes() == other.asBytes();
    case Kind::list: return listEquals(asList(), other.asList());
    case Kind::map: return mapEquals(asMap(), other.asMap());
    case Kind::date: return asDate() == other.asDate();
    case Kind::datetime: return asDateTime() == other.asDateTime();
    case Kind::object: {
      const auto& a = asObject();
      const auto& b = other.asObject();
      // The same pointer counts as equal without asking the object, which also covers two null
      // pointers.
      if (a == b) return true;
      return a && b && a->equals(*b);
    }
    default: return false;
  }
}

// The const form throws KeyError for a missing key, while the one below inserts a default value.
// Both throw TypeError when this is not a map.
const Value& Value::operator[](std::string_view key) const { return asMap().at(key); }
Value& Value::operator[](std::string_view key) { return asMap()[key]; }
// A value that is not a map contains no key; this is not an error here, unlike with operator[].
bool Value::contains(std::string_view key) const { return isMap() && asMap().contains(key); }

// ---------------------------------------------------------------- text forms

std::string floatRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = false;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    neg = true;
    pos = 1;
  }
  std::size_t epos = sci.find('e');
  std::string mant = sci.substr(pos, epos - pos);
  // The exponent carries an explicit sign, as in "e+03", which stoi accepts.
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int decpt = exp + 1;  // position of the decimal point relative to the digits
  std::string out = neg ? "-" : "";
  // Plain notation covers 0.0001 up to just below 1e16. For 0.0001 the exponent is -4 and decpt is
  // -3, so three zeros go before the digit; 0.00001 has decpt -4 and becomes "1e-05".
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      // The digits end at or before the point: 100 has the digit 1 and decpt 3, so two zeros and
      // ".0" follow.
      out += digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
    } else {
      // The point falls inside the digits: 1234.5 has digits 12345 and decpt 4.
      out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  }
  return out;
}

namespace {
// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an invalid byte.
long decodeUtf8(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; 0 stands for a byte that cannot start a sequence.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Only one byte is skipped on an error, so decoding resumes at the very next byte and no valid
    // text after it is lost.
    ++i;
    return -1;
  }
  // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for lengths 2, 3 and 4. C3 A9 gives
  // 3, then 3 * 64 + 0x29 = 0xE9.
  long cp = len == 1 ? c : c & (0xff >> (len + 1));
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += len;
  return cp;
}
}  // namespace

std::string quoteText(std::string_view s) {
  bool hasSingle = s.find('\'') != std::string_view::npos;
  bool hasDouble = s.find('"') != std::string_view::npos;
  // Single quotes are used unless the text has a single quote and no double quote. So it's is
  // written in double quotes, while a text with both kinds gets single quotes and escapes the
  // inner ones.
  char q = (hasSingle && !hasDouble) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    long cp = decodeUtf8(s, i);
    char buf[16];
    if (cp < 0) {
      // An invalid byte is shown by its value, such as \xff, so the output stays readable for text
      // that is not valid UTF-8.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += buf;
    } else if (cp == q || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      std::snprintf(buf, sizeof buf, "\\x%02lx", cp);
      out += buf;
    } else {
      // Copies the original bytes of the sequence, so printable characters outside ASCII appear as
      // they are.
      out.append(s.substr(start, i - start));
    }
  }
  out += q;
  return out;
}

namespace {
// The same quoting rule as quoteText, but applied byte by byte: without decoding, each byte from
// 0x7f up becomes a hex escape.
std::string bytesRepr(const Bytes& b) {
  bool hasSingle = b.data.find('\'') != std::string::npos;
  bool hasDouble = b.data.find('"') != std::string::npos;
  char q = (hasSingle && !hasDouble) ? '"' : '\'';
  std::string out = "b";
  out += q;
  for (unsigned char c : b.data) {
    char buf[8];
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string dateText(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string dateTimeText(const DateTime& d) {
  std::string out = dateText(Date{d.year, d.month, d.day}) + " " + two(d.hour) + ":" + two(d.minute) + ":" + two(d.second);
  // The fraction appears only when it is not zero, and always with six digits: 5000 microseconds
  // give ".005000".
  if (d.microsecond) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06d", d.microsecond);
    out += buf;
  }
  return out;
}

// Declared ahead because lists and their elements print each other in turn.
void appendRepr(const Value& v, std::string& out);
}  // namespace

std::string isoFormat(const Date& d) { return dateText(d); }
std::string isoFormat(const DateTime& d) {
  std::string out = dateTimeText(d);
  // Index 10 is the space after "YYYY-MM-DD", so the year must take exactly four characters.
  out[10] = 'T';
  return out;
}

namespace {

void appendList(const List& l, std::string& out) {
  // An empty set cannot be written as {}, which is the form of an empty map.
  if (l.kind == ListKind::set && l.empty()) {
    out += "set()";
    return;
  }
  const char* open = l.kind == ListKind::tuple ? "(" : l.kind == ListKind::set ? "{" : "[";
  const char* close = l.kind == ListKind::tuple ? ")" : l.kind == ListKind::set ? "}" : "]";
  out += open;
  bool first = true;
  for (const auto& e : l) {
    if (!first) out += ", ";
    first = false;
    appendRepr(e, out);
  }
  // The trailing comma tells a tuple of one element, (1,), from a value in parentheses.
  if (l.kind == ListKind::tuple && l.size() == 1) out += ",";
  out += close;
}

void appendRepr(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::text: out += quoteText(v.asText()); return;
    case Value::Kind::bytes: out += bytesRepr(v.asBytes()); return;
    case Value::Kind::list: appendList(v.asList(), out); return;
    case Value::Kind::map: {
      out += "{";
      bool first = true;
      for (const auto& [k, e] : v.asMap()) {
        if (!first) out += ", ";
        first = false;
        out += quoteText(k);
        out += ": ";
        appendRepr(e, out);
      }
      out += "}";
      return;
    }
    // The remaining kinds look the same in both forms. str sends lists and maps back here, and as
    // those are handled above, the two do not call each other endlessly.
    default: out += v.str(); return;
  }
}
}  // namespace

// Differs from repr only for a text at the top level, which is returned without quotes. Texts
// inside a list or map are still quoted, as those go through appendRepr.
std::string Value::str() const {
  switch (kind()) {
    case Kind::none: return "None";
    case Kind::boolean: return asBool() ? "True" : "False";
    case Kind::integer: return std::to_string(asInt());
    case Kind::floating: return floatRepr(asDouble());
    case Kind::text: return asText();
    case Kind::bytes: return bytesRepr(asBytes());
    case Kind::date: return dateText(asDate());
    case Kind::datetime: return dateTimeText(asDateTime());
    case Kind::object: return asObject()->displayText();
    default: {
      std::string out;
      appendRepr(*this, out);
      return out;
    }
  }
}

std::string Value::repr() const {
  std::string out;
  appendRepr(*this, out);
  return out;
}

}  // namespace zuvo
