// FIFO queue service: a head {first, last, count}; elements are linked
// through a queue_elem_t member, either a plain record's first member or a
// queue_link_t naming its record. An all-zero head is an empty queue.
// Elements are not owned.
#pragma once

#include <cstdint>

struct queue_elem_t {
  queue_elem_t* next;
};

struct queue_head_t {
  queue_elem_t* first;
  queue_elem_t* last;
  uint32_t count;
};

// The link of a record that holds owners and so need not be standard-layout:
// its record is found through the link's own pointer (queue_owner), never by
// casting the element's address. Not copyable: a copy would name the wrong
// record.
template <class T>
struct queue_link_t : queue_elem_t {
  explicit queue_link_t(T* record) : queue_elem_t{}, owner(record) {}
  queue_link_t(const queue_link_t&) = delete;
  queue_link_t& operator=(const queue_link_t&) = delete;
  ~queue_link_t() = default;
  T* owner;
};

// The record whose queue_link_t<T> e is; e must be one (or null).
template <class T>
T* queue_owner(queue_elem_t* e) {
  return e == nullptr ? nullptr : static_cast<queue_link_t<T>*>(e)->owner;
}
template <class T>
const T* queue_owner(const queue_elem_t* e) {
  return e == nullptr ? nullptr : static_cast<const queue_link_t<T>*>(e)->owner;
}

queue_elem_t* queue_first(const queue_head_t* q);
void queue_push_head(queue_head_t* q, queue_elem_t* e);
void queue_push_tail(queue_head_t* q, queue_elem_t* e);
queue_elem_t* queue_pop_head(queue_head_t* q);
// Removes e, whose predecessor is pred (null when e is first).
void queue_unlink(queue_head_t* q, queue_elem_t* pred, queue_elem_t* e);
