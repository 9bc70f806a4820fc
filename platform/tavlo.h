// Ordered index container over caller-owned objects, ordered by a caller-given
// compare function cmp(object, key): > 0 when the key sorts after the object,
// 0 when equal, < 0 when before. O(log n) per operation; objects are not owned.
#pragma once

#include <cstdint>
#include <memory>

using tavlo_cmp_fn = int (*)(const void* obj, const void* key);

struct tavlo_tree;  // defined by the implementation
struct tavlo_node;
struct tavlo_tree_deleter {
  void operator()(tavlo_tree* t) const;
};

// The index storage a record embeds; value-initialised = no index.
struct tavlo_t {
  std::unique_ptr<tavlo_tree, tavlo_tree_deleter> tree;
};

// Returns 2 when the index exists and is empty; anything else is a failure.
int tavlo_create(tavlo_t* idx, uint32_t a, uint32_t b, tavlo_cmp_fn cmp, uint32_t c);
void tavlo_destroy(tavlo_t* idx);
// Nonzero when added; 0 when not (a duplicate key, or no index).
int tavlo_add(tavlo_t* idx, const void* key, void* obj);
void tavlo_remove(tavlo_t* idx, const void* key);
// An indexed object for which cmp(obj, key) == 0; cmp must agree with the
// index order (it may compare a prefix of the key).
void* tavlo_find(const tavlo_t* idx, const void* key, tavlo_cmp_fn cmp);
// The object with the smallest key strictly greater than key.
void* tavlo_find_nextgreater(const tavlo_t* idx, const void* key);
// The n-th object (from 1) in index order, or null.
void* tavlo_find_nth_obj(const tavlo_t* idx, uint32_t n);
uint32_t tavlo_count(const tavlo_t* idx);

// An in-order walk that steps from one object to the next in O(1) instead of
// searching from the root for each. Any add or remove on the index ends the
// walk: the next step returns null, and a walk that changes the index carries
// on from a copied key with tavlo_cursor_after (or tavlo_find_nextgreater).
// The cursor must not be used after its index is destroyed.
struct tavlo_cursor_t {
  const tavlo_tree* tree = nullptr;
  const tavlo_node* node = nullptr;
  uint64_t version = 0;
};
// Places the cursor on the object with the smallest key strictly greater
// than key and returns it; null (the walk is over) when there is none.
void* tavlo_cursor_after(tavlo_cursor_t* c, const tavlo_t* idx, const void* key);
// The object after the one last returned, in index order; null at the end,
// or when the index changed since the cursor was placed.
void* tavlo_cursor_next(tavlo_cursor_t* c);
