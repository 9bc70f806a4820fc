// Ordered index container: a treap with subtree sizes, so lookups, inserts,
// removals and order statistics are all O(log n) expected. Priorities come
// from a per-tree fixed-seed generator, never the clock, so runs repeat
// exactly. Objects carry their own keys; the tree stores object pointers only
// and never frees the objects. Nodes are also threaded in key order, so a
// cursor steps to the next object without a search from the root.
#include "platform/tavlo.h"

#include <new>
#include <utility>

// Besides the tree links, every node is threaded to its neighbours in key
// order (prev, next), so a walk steps without a search; the threads are set
// when a node is added and mended when one is removed.
struct tavlo_node {
  void* obj;
  uint32_t prio;
  uint32_t size = 1;
  std::unique_ptr<tavlo_node> left;
  std::unique_ptr<tavlo_node> right;
  tavlo_node* prev = nullptr;
  tavlo_node* next = nullptr;
};

namespace {

using node_ptr = std::unique_ptr<tavlo_node>;

uint32_t size_of(const node_ptr& n) { return n ? n->size : 0; }

void update(tavlo_node& n) { n.size = 1 + size_of(n.left) + size_of(n.right); }

}  // namespace

struct tavlo_tree {
  tavlo_cmp_fn cmp;
  node_ptr root;
  uint32_t rng = 0x9E3779B9u;
  uint64_t version = 0;  // counts adds and removals: what ends a cursor's walk

  uint32_t next_prio() {
    // xorshift32: cheap, deterministic, independent of the keys.
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  }

  ~tavlo_tree() { clear(); }

  // Iterative teardown so a degenerate shape could never overflow the stack.
  void clear() {
    node_ptr pending = std::move(root);
    while (pending) {
      if (pending->left) {
        node_ptr l = std::move(pending->left);
        pending->left = std::move(l->right);
        l->right = std::move(pending);
        pending = std::move(l);
      } else {
        pending = std::move(pending->right);
      }
    }
  }
};

void tavlo_tree_deleter::operator()(tavlo_tree* t) const { delete t; }

namespace {

// Splits t into objects sorting before key (l) and the rest (r). With
// keep_equal, an object equal to key goes to l instead.
void split(node_ptr t, const void* key, tavlo_cmp_fn cmp, bool keep_equal, node_ptr& l, node_ptr& r) {
  if (!t) {
    l.reset();
    r.reset();
    return;
  }
  const int c = cmp(t->obj, key);
  if (c > 0 || (keep_equal && c == 0)) {
    node_ptr right = std::move(t->right);
    split(std::move(right), key, cmp, keep_equal, t->right, r);
    update(*t);
    l = std::move(t);
  } else {
    node_ptr left = std::move(t->left);
    split(std::move(left), key, cmp, keep_equal, l, t->left);
    update(*t);
    r = std::move(t);
  }
}

// Every object of a sorts before every object of b.
node_ptr merge(node_ptr a, node_ptr b) {
  if (!a) return b;
  if (!b) return a;
  if (a->prio >= b->prio) {
    a->right = merge(std::move(a->right), std::move(b));
    update(*a);
    return a;
  }
  b->left = merge(std::move(a), std::move(b->left));
  update(*b);
  return b;
}

tavlo_node* find_node(tavlo_node* n, const void* key, tavlo_cmp_fn cmp) {
  while (n != nullptr) {
    const int c = cmp(n->obj, key);
    if (c == 0) return n;
    n = c > 0 ? n->right.get() : n->left.get();
  }
  return nullptr;
}

// The node of the smallest key strictly greater than key, or null.
tavlo_node* next_greater(tavlo_node* n, const void* key, tavlo_cmp_fn cmp) {
  tavlo_node* best = nullptr;
  while (n != nullptr) {
    if (cmp(n->obj, key) < 0) {  // key sorts before this object
      best = n;
      n = n->left.get();
    } else {
      n = n->right.get();
    }
  }
  return best;
}

tavlo_tree* tree_of(const tavlo_t* idx) { return idx != nullptr ? idx->tree.get() : nullptr; }

}  // namespace

int tavlo_create(tavlo_t* idx, uint32_t /*a*/, uint32_t /*b*/, tavlo_cmp_fn cmp, uint32_t /*c*/) {
  // The sizing arguments are hints for a preallocating container; this one
  // grows per node and needs none of them.
  if (idx == nullptr || cmp == nullptr) return 0;
  auto* t = new (std::nothrow) tavlo_tree{};
  if (t == nullptr) return 0;
  t->cmp = cmp;
  idx->tree.reset(t);
  return 2;
}

void tavlo_destroy(tavlo_t* idx) {
  if (idx != nullptr) idx->tree.reset();
}

int tavlo_add(tavlo_t* idx, const void* key, void* obj) {
  tavlo_tree* t = tree_of(idx);
  if (t == nullptr || key == nullptr || obj == nullptr) return 0;
  // One descent finds an equal key or both neighbours the new node is
  // threaded between.
  tavlo_node* prev = nullptr;
  tavlo_node* next = nullptr;
  for (tavlo_node* c = t->root.get(); c != nullptr;) {
    const int d = t->cmp(c->obj, key);
    if (d == 0) return 0;
    if (d > 0) {  // c sorts before key
      prev = c;
      c = c->right.get();
    } else {
      next = c;
      c = c->left.get();
    }
  }
  node_ptr n(new (std::nothrow) tavlo_node{obj, t->next_prio(), 1, nullptr, nullptr, prev, next});
  if (!n) return 0;
  if (prev != nullptr) prev->next = n.get();
  if (next != nullptr) next->prev = n.get();
  ++t->version;
  // Down to where the new priority belongs (on a tie a node before the key
  // stays above, as a merge of the two halves would leave it), then the
  // subtree there is split around the new node.
  node_ptr* slot = &t->root;
  while (*slot) {
    tavlo_node& c = **slot;
    const int d = t->cmp(c.obj, key);
    if (c.prio < n->prio || (c.prio == n->prio && d < 0)) break;
    ++c.size;
    slot = d > 0 ? &c.right : &c.left;
  }
  split(std::move(*slot), key, t->cmp, false, n->left, n->right);
  update(*n);
  *slot = std::move(n);
  return 1;
}

void tavlo_remove(tavlo_t* idx, const void* key) {
  tavlo_tree* t = tree_of(idx);
  if (t == nullptr || key == nullptr) return;
  tavlo_node* gone = find_node(t->root.get(), key, t->cmp);
  if (gone == nullptr) return;
  if (gone->prev != nullptr) gone->prev->next = gone->next;
  if (gone->next != nullptr) gone->next->prev = gone->prev;
  ++t->version;
  node_ptr before;
  node_ptr rest;
  split(std::move(t->root), key, t->cmp, false, before, rest);
  node_ptr equal;
  node_ptr after;
  split(std::move(rest), key, t->cmp, true, equal, after);
  // equal holds exactly the one node of that key; it is freed here.
  t->root = merge(std::move(before), std::move(after));
}

void* tavlo_find(const tavlo_t* idx, const void* key, tavlo_cmp_fn cmp) {
  const tavlo_tree* t = tree_of(idx);
  if (t == nullptr || key == nullptr) return nullptr;
  const tavlo_node* n = find_node(t->root.get(), key, cmp != nullptr ? cmp : t->cmp);
  return n != nullptr ? n->obj : nullptr;
}

void* tavlo_find_nextgreater(const tavlo_t* idx, const void* key) {
  const tavlo_tree* t = tree_of(idx);
  if (t == nullptr || key == nullptr) return nullptr;
  const tavlo_node* n = next_greater(t->root.get(), key, t->cmp);
  return n != nullptr ? n->obj : nullptr;
}

void* tavlo_find_nth_obj(const tavlo_t* idx, uint32_t n) {
  const tavlo_tree* t = tree_of(idx);
  if (t == nullptr || n == 0 || n > size_of(t->root)) return nullptr;
  const tavlo_node* cur = t->root.get();
  while (cur != nullptr) {
    const uint32_t left = size_of(cur->left);
    if (n <= left) {
      cur = cur->left.get();
    } else if (n == left + 1) {
      return cur->obj;
    } else {
      n -= left + 1;
      cur = cur->right.get();
    }
  }
  return nullptr;
}

uint32_t tavlo_count(const tavlo_t* idx) {
  const tavlo_tree* t = tree_of(idx);
  return t != nullptr ? size_of(t->root) : 0;
}

void* tavlo_cursor_after(tavlo_cursor_t* c, const tavlo_t* idx, const void* key) {
  if (c == nullptr) return nullptr;
  *c = tavlo_cursor_t{};
  const tavlo_tree* t = tree_of(idx);
  if (t == nullptr || key == nullptr) return nullptr;
  const tavlo_node* n = next_greater(t->root.get(), key, t->cmp);
  if (n == nullptr) return nullptr;
  *c = tavlo_cursor_t{t, n, t->version};
  return n->obj;
}

void* tavlo_cursor_next(tavlo_cursor_t* c) {
  if (c == nullptr || c->node == nullptr) return nullptr;
  if (c->tree->version != c->version) {
    // The node may be gone with the change: the walk ends here.
    *c = tavlo_cursor_t{};
    return nullptr;
  }
  c->node = c->node->next;
  return c->node != nullptr ? c->node->obj : nullptr;
}
