// FIFO queue service: a head {first, last, count}; elements are linked
// through their first member, so every queued record starts with a
// queue_elem_t. An all-zero head is an empty queue. Elements are not owned.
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

queue_elem_t* queue_first(const queue_head_t* q);
void queue_push_head(queue_head_t* q, queue_elem_t* e);
void queue_push_tail(queue_head_t* q, queue_elem_t* e);
queue_elem_t* queue_pop_head(queue_head_t* q);
// Removes e, whose predecessor is pred (null when e is first).
void queue_unlink(queue_head_t* q, queue_elem_t* pred, queue_elem_t* e);
