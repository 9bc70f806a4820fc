// Wait queue: frames and route updates of a VSAN held back until the VSAN
// knows its local domain and switch WWN, released in arrival order, aged out
// on a one-shot timer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/queue.h"

struct zuno_msg_t;

// ---- fdmi_wait_q.cpp ------------------------------------------------

constexpr uint32_t FDMI_WAIT_Q_KIND_FRAME = 0;
constexpr uint32_t FDMI_WAIT_Q_KIND_MSG = 1;
// A new entry is refused once more than this many wait (so at most 257).
constexpr uint32_t FDMI_WAIT_Q_LIMIT = 256;
// Entries this old are discarded by fdmi_wait_q_ent_timeout.
constexpr uint64_t FDMI_WAIT_Q_AGE_OUT_US = 64'000'000;
// Timer type of the wait-queue age-out in the loop's timer group.
constexpr uint32_t FDMI_TIMER_WAIT_Q = 2;

// What a released entry is handed to: the frame's dispatcher (desc, the
// parked frame from the CT header on, the length to cut it to), or the route
// update's handler, which returns 0 when it parked the message again.
using fdmi_wait_q_frame_fn = void (*)(std::span<const uint8_t, 128> desc, std::span<const uint8_t> frame,
                                      uint32_t expected_len);
using fdmi_wait_q_msg_fn = int (*)(zuno_msg_t* msg);

// One waiting frame or route update, owned by switch_wwn_wait_q (fdmi_db.h).
struct fdmi_wait_q_ent_t {
  queue_link_t<fdmi_wait_q_ent_t> link{this};
  uint32_t vsan = 0;
  uint64_t arrival_us = 0;  // platform clock when queued
  uint32_t kind = FDMI_WAIT_Q_KIND_FRAME;
  std::array<uint8_t, 128> desc{};  // kind 0: the frame's descriptor
  zuno_msg_t* msg = nullptr;        // kind 1: the held message, released with the entry
  std::unique_ptr<uint8_t[]> frame; // kind 0: the frame from the CT header on
  uint32_t frame_len = 0;
  uint32_t expected_len = 0;  // kind 0: cut the frame to this on release; 0 = no cut
  // Whoever parked the entry says where it goes on release; an entry
  // without one is freed unprocessed.
  fdmi_wait_q_frame_fn redispatch_frame = nullptr;  // kind 0
  fdmi_wait_q_msg_fn redispatch_msg = nullptr;      // kind 1
};

// Parks a received frame (bytes from the CT header on; at most the
// descriptor's length is kept). Null when refused (queue full, no memory):
// the caller then leaves the frame unanswered. redispatch receives it on
// release.
fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t vsan, std::span<const uint8_t, 128> desc,
                                       std::span<const uint8_t> frame, uint32_t expected_len,
                                       fdmi_wait_q_frame_fn redispatch = nullptr);
// Parks a platform message; on success the entry holds it and releases it.
// Null when refused: the message stays the caller's. redispatch receives it
// on release.
fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t vsan, zuno_msg_t* msg, fdmi_wait_q_msg_fn redispatch = nullptr);
// Hands, in arrival order, the entries of the VSAN that wait when the call
// begins to their re-dispatch functions, and frees them; does nothing while the VSAN is not ready.
void fdmi_wait_q_release(uint32_t vsan);
// Frees the VSAN's entries unprocessed: frames stay unanswered, messages are
// released.
void fdmi_wait_q_flush(uint32_t vsan);
// Unlinked entry: releases its held message and frees it.
void fdmi_wait_q_ent_free(fdmi_wait_q_ent_t* e);
// Frees, from the head, every entry FDMI_WAIT_Q_AGE_OUT_US old or older.
// Run on the FDMI_TIMER_WAIT_Q timer and before each new entry is queued.
void fdmi_wait_q_ent_timeout();
// Number of waiting entries (all VSANs).
uint32_t fdmi_wait_q_count();
