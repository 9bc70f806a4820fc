// FIFO queue service over intrusive elements. The queue never owns its
// elements; it only relinks their queue_elem_t. Null heads and elements are
// ignored so a caller's slip cannot corrupt a list.
#include "platform/queue.h"

queue_elem_t* queue_first(const queue_head_t* q) { return q != nullptr ? q->first : nullptr; }

void queue_push_head(queue_head_t* q, queue_elem_t* e) {
  if (q == nullptr || e == nullptr) return;
  e->next = q->first;
  q->first = e;
  if (q->last == nullptr) q->last = e;
  ++q->count;
}

void queue_push_tail(queue_head_t* q, queue_elem_t* e) {
  if (q == nullptr || e == nullptr) return;
  e->next = nullptr;
  if (q->last != nullptr)
    q->last->next = e;
  else
    q->first = e;
  q->last = e;
  ++q->count;
}

queue_elem_t* queue_pop_head(queue_head_t* q) {
  if (q == nullptr || q->first == nullptr) return nullptr;
  queue_elem_t* e = q->first;
  q->first = e->next;
  if (q->first == nullptr) q->last = nullptr;
  if (q->count > 0) --q->count;
  e->next = nullptr;
  return e;
}

void queue_unlink(queue_head_t* q, queue_elem_t* pred, queue_elem_t* e) {
  if (q == nullptr || e == nullptr) return;
  if (pred == nullptr) {
    if (q->first != e) return;  // not where the caller says: leave the list intact
    q->first = e->next;
  } else {
    if (pred->next != e) return;
    pred->next = e->next;
  }
  if (q->last == e) q->last = pred;
  if (q->count > 0) --q->count;
  e->next = nullptr;
}
