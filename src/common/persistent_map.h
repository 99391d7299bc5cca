#pragma once
// An immutable hash map from an unsigned integer key to a value. No operation
// changes a map: set and erase return a new map that shares every untouched
// node with the old one (path copying), so the old map stays valid and
// unchanged. The structure is a compressed hash-array-mapped prefix trie:
// inner nodes split on 5 bits of the 64-bit key hash and keep a bitmap of
// slots holding child nodes and one of slots holding entries inline; below
// depth 12 (where the hash is used up) equal hashes share a collision node.
//
// Threads: nodes and value blocks never change after construction and carry
// atomic reference counts, so any number of threads may read the same map and
// drop their maps without locks. A map value (root pointer and size) is not
// atomic: maps cross threads inside a Box published through an Atom.
//
// find allocates nothing, locks nothing and changes no count (the voice path
// calls it for every packet). An update copies only the nodes on the path to
// the changed slot and the value blocks whose entries changed. Allocation
// failure throws std::bad_alloc and leaves the source map untouched.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

// 64-bit FNV-1a over the key's bytes, least significant byte first.
template <typename K>
struct FnvKeyHash {
  uint64_t operator()(K key) const noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < sizeof(K); ++i) {
      h ^= static_cast<uint64_t>(key >> (8 * i)) & 0xffu;
      h *= 0x100000001b3ull;
    }
    return h;
  }
};

template <typename K, typename V, typename Hash>
class PersistentMapIterator;

template <typename K, typename V, typename Hash = FnvKeyHash<K>>
class PersistentMap {
  static_assert(std::is_unsigned_v<K>, "keys are unsigned integers");
  static_assert(std::is_nothrow_copy_constructible_v<V> && std::is_nothrow_destructible_v<V>,
                "entries are copied while a new version is half built");

 public:
  struct Entry {
    K key;
    V value;
  };
  using iterator = PersistentMapIterator<K, V, Hash>;

  // Depth 13 (shift 65) is the collision level: the whole hash has been used.
  static constexpr uint32_t kCollisionDepth = 13;
  static constexpr uint32_t kCollisionShift = 65;

  struct Node {
    explicit Node(int32_t initial) : refs(initial) {}
    std::atomic<int32_t> refs;
  };
  struct ValueBlock {
    std::atomic<int32_t> refs{1};
    Entry* entries() { return reinterpret_cast<Entry*>(reinterpret_cast<char*>(this) + kBlockHeader); }
  };
  struct InnerNode : Node {
    explicit InnerNode(int32_t initial) : Node(initial) {}
    uint32_t childMap = 0;
    uint32_t dataMap = 0;
    ValueBlock* block = nullptr;  // null exactly when dataMap is 0
    Node** children() { return reinterpret_cast<Node**>(reinterpret_cast<char*>(this) + kInnerHeader); }
    uint32_t childCount() const { return std::popcount(childMap); }
    uint32_t entryCount() const { return std::popcount(dataMap); }
  };
  struct CollisionNode : Node {
    CollisionNode() : Node(1) {}
    uint32_t count = 0;
    Entry* entries() { return reinterpret_cast<Entry*>(reinterpret_cast<char*>(this) + kCollisionHeader); }
  };

  PersistentMap() : PersistentMap(empty()) {}
  PersistentMap(const PersistentMap& other) noexcept : m_root(other.m_root), m_size(other.m_size) { addRef(m_root); }
  PersistentMap(PersistentMap&& other) noexcept : m_root(other.m_root), m_size(other.m_size) {
    other.m_root = emptyNode();
    addRef(other.m_root);
    other.m_size = 0;
  }
  PersistentMap& operator=(const PersistentMap& other) noexcept {
    PersistentMap copy(other);
    swap(copy);
    return *this;
  }
  PersistentMap& operator=(PersistentMap&& other) noexcept {
    PersistentMap taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~PersistentMap() { releaseNode(m_root, 0); }

  void swap(PersistentMap& other) noexcept {
    std::swap(m_root, other.m_root);
    std::swap(m_size, other.m_size);
  }

  static PersistentMap empty() {
    addRef(emptyNode());
    return PersistentMap(emptyNode(), 0);
  }

  uint64_t size() const { return m_size; }
  const Node* root() const { return m_root; }
  static const Node* sharedEmptyNode() { return emptyNode(); }

  const V* find(K key) const {
    uint64_t h = Hash{}(key);
    Node* node = m_root;
    for (uint32_t depth = 0; depth < kCollisionDepth; ++depth) {
      InnerNode* inner = asInner(node);
      uint32_t bit = 1u << (h & 31);
      if (inner->childMap & bit) {
        node = inner->children()[position(inner->childMap, bit)];
        h >>= 5;
        continue;
      }
      if (inner->dataMap & bit) {
        const Entry& e = inner->block->entries()[position(inner->dataMap, bit)];
        return e.key == key ? &e.value : nullptr;
      }
      return nullptr;
    }
    CollisionNode* c = asCollision(node);
    for (uint32_t i = 0; i < c->count; ++i) {
      if (c->entries()[i].key == key) return &c->entries()[i].value;
    }
    return nullptr;
  }

  PersistentMap set(K key, const V& value) const {
    Entry e{key, value};
    InsertResult r = insertNode(m_root, e, Hash{}(key), 0);
    return PersistentMap(r.node, r.added ? m_size + 1 : m_size);
  }

  // `found` (optional) tells whether the key was present.
  PersistentMap erase(K key, bool* found = nullptr) const {
    EraseResult r = eraseNode(m_root, key, Hash{}(key), 0);
    if (found) *found = r.kind != EraseResult::Nothing;
    if (r.kind == EraseResult::Nothing) {
      addRef(m_root);
      return PersistentMap(m_root, m_size);
    }
    // A single entry is never passed up to the root.
    return PersistentMap(r.node, m_size - 1);
  }

  iterator begin() const { return iterator(*this); }
  iterator end() const { return iterator(); }

 private:
  friend class PersistentMapIterator<K, V, Hash>;

  static constexpr size_t roundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }
  static constexpr size_t kBlockHeader = roundUp(sizeof(ValueBlock), alignof(Entry));
  static constexpr size_t kInnerHeader = roundUp(sizeof(InnerNode), alignof(Node*));
  static constexpr size_t kCollisionHeader = roundUp(sizeof(CollisionNode), alignof(Entry));
  static_assert(alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "plain operator new suffices");

  PersistentMap(Node* root, uint64_t size) noexcept : m_root(root), m_size(size) {}

  static InnerNode* asInner(Node* n) { return static_cast<InnerNode*>(n); }
  static CollisionNode* asCollision(Node* n) { return static_cast<CollisionNode*>(n); }
  static uint32_t position(uint32_t map, uint32_t bit) { return std::popcount(map & (bit - 1)); }
  static uint32_t slotAt(uint64_t h, uint32_t shift) { return static_cast<uint32_t>(h >> shift) & 31; }

  static Node* emptyNode() {
    // Made once and never freed: it keeps one reference of its own, so its
    // count never reaches 0 and no exit-time ordering can free it under a map.
    static Node* const node = allocInner(0, 0, nullptr);
    return node;
  }

  static void addRef(Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }
  static void addRef(ValueBlock* b) {
    if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
  }

  // ---- allocation ----
  static InnerNode* allocInner(uint32_t childMap, uint32_t dataMap, ValueBlock* block) {
    void* mem = ::operator new(kInnerHeader + std::popcount(childMap) * sizeof(Node*));
    InnerNode* n = new (mem) InnerNode(1);
    n->childMap = childMap;
    n->dataMap = dataMap;
    n->block = block;
    return n;
  }
  static ValueBlock* allocBlock(uint32_t count) {
    void* mem = ::operator new(kBlockHeader + count * sizeof(Entry));
    return new (mem) ValueBlock();
  }
  static CollisionNode* allocCollision(uint32_t count) {
    void* mem = ::operator new(kCollisionHeader + count * sizeof(Entry));
    CollisionNode* c = new (mem) CollisionNode();
    c->count = count;
    return c;
  }

  static void freeInner(InnerNode* n) {
    n->~InnerNode();
    ::operator delete(n);
  }
  // Every owner of a block has the same data bitmap, so the releasing owner
  // knows how many entries the block holds.
  static void releaseBlock(ValueBlock* b, uint32_t count) {
    if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (uint32_t i = 0; i < count; ++i) b->entries()[i].~Entry();
    b->~ValueBlock();
    ::operator delete(b);
  }

  // Frees a node whose last reference the caller holds; children and blocks
  // lose one reference each. Shift 0..60 is an inner node, 65 a collision node.
  static void releaseNode(Node* n, uint32_t shift) {
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (shift >= kCollisionShift) {
      CollisionNode* c = asCollision(n);
      for (uint32_t i = 0; i < c->count; ++i) c->entries()[i].~Entry();
      c->~CollisionNode();
      ::operator delete(c);
      return;
    }
    InnerNode* inner = asInner(n);
    uint32_t children = inner->childCount();
    for (uint32_t i = 0; i < children; ++i) releaseNode(inner->children()[i], shift + 5);
    releaseBlock(inner->block, inner->entryCount());
    freeInner(inner);
  }

  // ---- building ----
  struct InsertResult {
    Node* node;
    bool added;
  };

  // Releases a half-built node when the next allocation throws.
  struct NodeGuard {
    Node* node;
    uint32_t shift;
    ~NodeGuard() {
      if (node) releaseNode(node, shift);
    }
    Node* take() { return std::exchange(node, nullptr); }
  };
  struct BlockGuard {
    ValueBlock* block;
    uint32_t count;
    ~BlockGuard() { releaseBlock(block, count); }
    ValueBlock* take() { return std::exchange(block, nullptr); }
  };

  // A fresh block holding `count` entries produced by `at(i)`.
  template <typename At>
  static ValueBlock* makeBlock(uint32_t count, At at) {
    if (count == 0) return nullptr;
    ValueBlock* b = allocBlock(count);
    for (uint32_t i = 0; i < count; ++i) new (&b->entries()[i]) Entry(at(i));
    return b;
  }

  // A copy of `src` with the given bitmaps and block; children come from
  // `childAt(i)` and are referenced by the caller.
  template <typename ChildAt>
  static InnerNode* copyInner(uint32_t childMap, uint32_t dataMap, ValueBlock* block, uint32_t blockCountIfOwned,
                              ChildAt childAt) {
    BlockGuard guard{block, blockCountIfOwned};
    InnerNode* n = allocInner(childMap, dataMap, block);
    guard.take();
    uint32_t count = std::popcount(childMap);
    for (uint32_t i = 0; i < count; ++i) n->children()[i] = childAt(i);
    return n;
  }

  static Node* makeMerged(uint32_t shift, const Entry& e1, uint64_t h1, const Entry& e2, uint64_t h2) {
    if (shift >= kCollisionShift) {
      CollisionNode* c = allocCollision(2);
      new (&c->entries()[0]) Entry(e1);
      new (&c->entries()[1]) Entry(e2);
      return c;
    }
    uint32_t s1 = slotAt(h1, shift);
    uint32_t s2 = slotAt(h2, shift);
    if (s1 == s2) {
      NodeGuard child{makeMerged(shift + 5, e1, h1, e2, h2), shift + 5};
      InnerNode* n = allocInner(1u << s1, 0, nullptr);
      n->children()[0] = child.take();
      return n;
    }
    const Entry& low = s1 < s2 ? e1 : e2;
    const Entry& high = s1 < s2 ? e2 : e1;
    ValueBlock* b = makeBlock(2, [&](uint32_t i) -> const Entry& { return i == 0 ? low : high; });
    return copyInner(0, (1u << s1) | (1u << s2), b, 2, [](uint32_t) { return nullptr; });
  }

  static InsertResult insertNode(Node* node, const Entry& e, uint64_t h, uint32_t shift) {
    if (shift >= kCollisionShift) {
      CollisionNode* old = asCollision(node);
      uint32_t match = old->count;
      for (uint32_t i = 0; i < old->count; ++i) {
        if (old->entries()[i].key == e.key) match = i;
      }
      bool added = match == old->count;
      CollisionNode* c = allocCollision(added ? old->count + 1 : old->count);
      new (&c->entries()[0]) Entry(e);
      uint32_t out = 1;
      for (uint32_t i = 0; i < old->count; ++i) {
        if (i != match) new (&c->entries()[out++]) Entry(old->entries()[i]);
      }
      return {c, added};
    }
    InnerNode* inner = asInner(node);
    uint32_t bit = 1u << slotAt(h, shift);
    Node** kids = inner->children();
    uint32_t childCount = inner->childCount();
    uint32_t entryCount = inner->entryCount();

    if (inner->childMap & bit) {
      uint32_t pos = position(inner->childMap, bit);
      InsertResult r = insertNode(kids[pos], e, h, shift + 5);
      NodeGuard child{r.node, shift + 5};
      addRef(inner->block);
      InnerNode* n = copyInner(inner->childMap, inner->dataMap, inner->block, entryCount,
                               [&](uint32_t i) { return i == pos ? child.node : kids[i]; });
      child.take();
      for (uint32_t i = 0; i < childCount; ++i) {
        if (i != pos) addRef(kids[i]);
      }
      return {n, r.added};
    }
    Entry* olds = inner->block ? inner->block->entries() : nullptr;
    if (inner->dataMap & bit) {
      uint32_t pos = position(inner->dataMap, bit);
      if (olds[pos].key == e.key) {
        ValueBlock* b = makeBlock(entryCount, [&](uint32_t i) -> const Entry& { return i == pos ? e : olds[i]; });
        InnerNode* n = copyInner(inner->childMap, inner->dataMap, b, entryCount, [&](uint32_t i) { return kids[i]; });
        for (uint32_t i = 0; i < childCount; ++i) addRef(kids[i]);
        return {n, false};
      }
      NodeGuard child{makeMerged(shift + 5, e, h, olds[pos], Hash{}(olds[pos].key)), shift + 5};
      uint32_t childMap = inner->childMap | bit;
      uint32_t childPos = position(childMap, bit);
      ValueBlock* b = makeBlock(entryCount - 1, [&](uint32_t i) -> const Entry& { return olds[i < pos ? i : i + 1]; });
      InnerNode* n = copyInner(childMap, inner->dataMap & ~bit, b, entryCount - 1, [&](uint32_t i) -> Node* {
        if (i == childPos) return child.node;
        return kids[i < childPos ? i : i - 1];
      });
      child.take();
      for (uint32_t i = 0; i < childCount; ++i) addRef(kids[i]);
      return {n, true};
    }
    uint32_t dataMap = inner->dataMap | bit;
    uint32_t pos = position(dataMap, bit);
    ValueBlock* b = makeBlock(entryCount + 1, [&](uint32_t i) -> const Entry& {
      if (i == pos) return e;
      return olds[i < pos ? i : i - 1];
    });
    InnerNode* n = copyInner(inner->childMap, dataMap, b, entryCount + 1, [&](uint32_t i) { return kids[i]; });
    for (uint32_t i = 0; i < childCount; ++i) addRef(kids[i]);
    return {n, true};
  }

  struct EraseResult {
    enum Kind { Nothing, Single, NewNode } kind;
    Node* node = nullptr;           // NewNode
    const Entry* single = nullptr;  // Single: points into the existing structure
  };

  static EraseResult eraseNode(Node* node, K key, uint64_t h, uint32_t shift) {
    if (shift >= kCollisionShift) {
      CollisionNode* old = asCollision(node);
      uint32_t match = old->count;
      for (uint32_t i = 0; i < old->count; ++i) {
        if (old->entries()[i].key == key) match = i;
      }
      if (match == old->count) return {EraseResult::Nothing};
      if (old->count == 2) return {EraseResult::Single, nullptr, &old->entries()[1 - match]};
      CollisionNode* c = allocCollision(old->count - 1);
      uint32_t out = 0;
      for (uint32_t i = 0; i < old->count; ++i) {
        if (i != match) new (&c->entries()[out++]) Entry(old->entries()[i]);
      }
      return {EraseResult::NewNode, c};
    }
    InnerNode* inner = asInner(node);
    uint32_t bit = 1u << slotAt(h, shift);
    Node** kids = inner->children();
    uint32_t childCount = inner->childCount();
    uint32_t entryCount = inner->entryCount();
    Entry* olds = inner->block ? inner->block->entries() : nullptr;

    if (inner->childMap & bit) {
      uint32_t pos = position(inner->childMap, bit);
      EraseResult r = eraseNode(kids[pos], key, h, shift + 5);
      if (r.kind == EraseResult::Nothing) return r;
      if (r.kind == EraseResult::NewNode) {
        NodeGuard child{r.node, shift + 5};
        addRef(inner->block);
        InnerNode* n = copyInner(inner->childMap, inner->dataMap, inner->block, entryCount,
                                 [&](uint32_t i) { return i == pos ? child.node : kids[i]; });
        child.take();
        for (uint32_t i = 0; i < childCount; ++i) {
          if (i != pos) addRef(kids[i]);
        }
        return {EraseResult::NewNode, n};
      }
      if (inner->dataMap == 0 && childCount == 1 && shift > 0) return r;
      // Pull the single entry up into this node.
      uint32_t dataMap = inner->dataMap | bit;
      uint32_t dataPos = position(dataMap, bit);
      ValueBlock* b = makeBlock(entryCount + 1, [&](uint32_t i) -> const Entry& {
        if (i == dataPos) return *r.single;
        return olds[i < dataPos ? i : i - 1];
      });
      InnerNode* n = copyInner(inner->childMap & ~bit, dataMap, b, entryCount + 1,
                               [&](uint32_t i) { return kids[i < pos ? i : i + 1]; });
      for (uint32_t i = 0; i < childCount; ++i) {
        if (i != pos) addRef(kids[i]);
      }
      return {EraseResult::NewNode, n};
    }
    if (!(inner->dataMap & bit)) return {EraseResult::Nothing};
    uint32_t pos = position(inner->dataMap, bit);
    if (olds[pos].key != key) return {EraseResult::Nothing};

    if (childCount == 0 && entryCount == 1) {
      addRef(emptyNode());
      return {EraseResult::NewNode, emptyNode()};
    }
    if (childCount == 0 && entryCount == 2 && shift > 0) {
      return {EraseResult::Single, nullptr, &olds[1 - pos]};
    }
    ValueBlock* b = makeBlock(entryCount - 1, [&](uint32_t i) -> const Entry& { return olds[i < pos ? i : i + 1]; });
    InnerNode* n =
        copyInner(inner->childMap, inner->dataMap & ~bit, b, entryCount - 1, [&](uint32_t i) { return kids[i]; });
    for (uint32_t i = 0; i < childCount; ++i) addRef(kids[i]);
    return {EraseResult::NewNode, n};
  }

  Node* m_root;
  uint64_t m_size;
};

// Pre-order, depth-first walk: a node's own entries in slot order, then its
// children's subtrees in slot order; inside a collision node the stored order.
// The order follows from the hashes only, never from the order of insertion.
// Takes no references: the map must outlive the iterator.
template <typename K, typename V, typename Hash>
class PersistentMapIterator {
  using Map = PersistentMap<K, V, Hash>;
  using Node = typename Map::Node;
  using Entry = typename Map::Entry;

 public:
  PersistentMapIterator() = default;
  explicit PersistentMapIterator(const Map& map) {
    m_path[0] = const_cast<Node* const*>(&map.m_root);
    load(map.m_root, 0);
    advance();
  }

  const Entry& operator*() const { return *m_current; }
  const Entry* operator->() const { return m_current; }
  PersistentMapIterator& operator++() {
    increment();
    return *this;
  }
  void increment() {
    ++m_current;
    advance();
  }
  bool operator==(const PersistentMapIterator& other) const {
    return m_current == other.m_current && m_end == other.m_end;
  }

 private:
  static constexpr uint32_t kCollisionDepth = Map::kCollisionDepth;

  void load(Node* node, uint32_t depth) {
    m_current = m_end = nullptr;
    if (depth == kCollisionDepth) {
      auto* c = Map::asCollision(node);
      m_current = c->entries();
      m_end = m_current + c->count;
      return;
    }
    auto* inner = Map::asInner(node);
    if (inner->block) {
      m_current = inner->block->entries();
      m_end = m_current + inner->entryCount();
    }
  }

  bool hasChildren(uint32_t depth) const {
    return depth < kCollisionDepth && Map::asInner(*m_path[depth])->childMap != 0;
  }

  void advance() {
    while (m_current == m_end) {
      if (!m_path[0]) return;  // end iterator
      // Step down to the first child while the node has children.
      while (hasChildren(m_depth)) {
        auto* inner = Map::asInner(*m_path[m_depth]);
        ++m_depth;
        m_path[m_depth] = inner->children();
        load(*m_path[m_depth], m_depth);
        if (m_current != m_end) return;
      }
      // Step right, climbing while a level is exhausted.
      bool moved = false;
      while (m_depth > 0) {
        auto* parent = Map::asInner(*m_path[m_depth - 1]);
        Node* const* next = m_path[m_depth] + 1;
        if (next < parent->children() + parent->childCount()) {
          m_path[m_depth] = next;
          load(*next, m_depth);
          moved = true;
          break;
        }
        --m_depth;
      }
      if (!moved) {
        m_current = m_end = nullptr;
        m_path[0] = nullptr;
        return;
      }
    }
  }

  const Entry* m_current = nullptr;
  const Entry* m_end = nullptr;
  uint32_t m_depth = 0;
  Node* const* m_path[kCollisionDepth + 1] = {};
};
