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
};

// Parks a received frame (bytes from the CT header on; at most the
// descriptor's length is kept). Null when refused (queue full, no memory):
// the caller then leaves the frame unanswered.
fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t vsan, std::span<const uint8_t, 128> desc,
                                       std::span<const uint8_t> frame, uint32_t expected_len);
// Parks a platform message; on success the entry holds it and releases it.
// Null when refused: the message stays the caller's.
fdmi_wait_q_ent_t* fdmi_wait_q_ent_add(uint32_t vsan, zuno_msg_t* msg);
// Processes, in arrival order, the entries of the VSAN that wait when the
// call begins, and frees them; does nothing while the VSAN is not ready.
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
