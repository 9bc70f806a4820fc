// Inter-switch distribution: the inter-switch message format, the
// transmission queue with retransmission, and the handling of requests and
// answers from the other switches of a VSAN. The VSAN records and HBA
// entries are fdmi_db's; the FDMI handlers and answers are fdmi_req's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_records.h"
#include "platform/queue.h"
#include "platform/timer.h"

struct fdmi_vsan_info_t;
struct hba_ent_t;

// ---- fdmi_isw.cpp: queued requests --------------------------------------------

constexpr uint16_t FDMI_SW_IU_MARKER = 62000;  // while the entry is alive
// Retransmissions before a silent destination is given up.
constexpr uint8_t FDMI_SW_IU_MAX_RETRIES = 10;
// First transmissions to one domain that may await their answers at a time;
// the others wait their turn in order and go as answers come back. A boot
// storm at many switches would otherwise put every announcement on the wire
// at once, and their answers could not all come back within the timeout.
// Forwarded FDRF and FUF, whose HBA waits, are not held back.
constexpr uint32_t FDMI_ISW_PEER_WINDOW = 32;
// Expiries an open exchange is left to a domain that is alive but has not
// come to it yet (answering in order), before it is sent again all the same.
constexpr uint8_t FDMI_ISW_SLOW_WAITS = 3;

// One destination that still owes an answer.
struct sw_iu_dest_t {
  queue_elem_t link{};    // must stay the first member
  uint32_t exchange = 0;  // of the last transmission; 0 = none open
  uint8_t domain = 0;     // as addressed before the interop-mode-4 change
  uint8_t retries = 0;
  // fdmi_db_hba_change_seq() at the last transmission: an HBA changed after it
  // is newer than what the answer can speak for.
  uint64_t sent_seq = 0;
  // The place of the last transmission among those to this domain: an answer
  // to a later one shows that this one was lost, not only slow.
  uint64_t tick = 0;
  uint8_t waits = 0;    // expiries left open since the last transmission
  bool slot = false;    // holds one of the domain's FDMI_ISW_PEER_WINDOW places
  bool parked = false;  // waiting for a place: never sent yet
};

// One inter-switch request, owned by its VSAN record's isw_tx_q once queued.
// Frame descriptors and timers name it by id, never by address: an answer or
// expiry may arrive after the entry is gone, and the id then resolves to
// nothing.
//
// While queued it knows its place: the queue it is in (by the record's
// isw_tx_q_id, which no later record reuses) and its predecessor there, so
// that finding and unlinking it never walk the queue.
struct inter_sw_iu_t {
  queue_link_t<inter_sw_iu_t> link{this};
  inter_sw_iu_t* q_prev = nullptr;  // in isw_tx_q; null when first or not queued
  uint32_t q_id = 0;                // isw_tx_q_id of the holding record; 0 = not queued
  uint16_t marker = 0;
  uint16_t command = 0;
  uint32_t id = 0;      // never 0; unique among live entries
  uint64_t seq = 0;     // of its stored record (announcements only); 0 = not stored
  timer_hdl_t timer = 0;
  std::array<uint8_t, 128> origin{};      // its VSAN field (44) names the entry's VSAN
  std::array<uint8_t, 16> client_hdr{};   // zero when none
  std::array<uint8_t, 88> client_ext{};   // zero when none
  uint32_t payload_len = 0;
  std::unique_ptr<uint8_t[]> payload;
  queue_head_t dests{};  // of sw_iu_dest_t
};

// The live entry with that id (the context of a timer or of an answer's
// descriptor), or null.
inter_sw_iu_t* fdmi_sw_iu_find(uint32_t id);
// Live entries of every VSAN, queued or not.
size_t fdmi_sw_iu_count();

// The node of domain in entry (pred gets its predecessor, null when first),
// or null.
sw_iu_dest_t* fdmi_sw_iu_dest_find(inter_sw_iu_t* entry, uint8_t domain, sw_iu_dest_t** pred);
// Unlinks and frees the entry when its destination list is empty and it is
// queued in record; otherwise nothing.
void fdmi_sw_iu_release(fdmi_vsan_info_t* record, inter_sw_iu_t* entry);
// Frees every entry of record's queue with its timer destroyed, and its open
// exchanges aborted unless abort_exchanges is false. Call before a VSAN record
// is deleted; false when the record goes because its withdrawal was just
// announced, so those announcements' one transmission is not cancelled (their
// late answers then find no request).
void fdmi_sw_iu_release_all(fdmi_vsan_info_t* record, bool abort_exchanges = true);

// Queues command for domain (FETCH: first sent at the first expiry). origin
// is copied, its VSAN names the record. client_hdr: empty or 16 bytes;
// client_ext: empty or 88 bytes. 0 also when the VSAN is suppressed (nothing
// queued); FDMI_ERR_REGISTRY without a record; 1 when the entry cannot be
// made; FDMI_ERR_TIMER when its timer did not start (it stays queued).
int fdmi_forward_to_dmid(std::span<const uint8_t, 128> origin, std::span<const uint8_t> client_hdr,
                         std::span<const uint8_t> client_ext, std::span<const uint8_t> payload,
                         uint16_t command, uint8_t domain);
// The same for every reachable domain but domain 0 and the local one;
// nothing queued when there is none.
int fdmi_send_notif_to_all(std::span<const uint8_t, 128> origin, std::span<const uint8_t> client_hdr,
                           std::span<const uint8_t> client_ext, std::span<const uint8_t> payload,
                           uint16_t command);
// FDRN with a DHBA client part built here.
int fdmi_send_dereg_notif_to_all(uint32_t vsan, std::span<const uint8_t, 8> hba_id);

// Expiry of a retransmission timer (type 1); context is the entry's id.
void fdmi_resend_switch_request(uint32_t context);
// Domain became unreachable: drops its destination from every queued entry.
void fdmi_sw_iu_dest_del(uint32_t vsan, uint8_t domain);
// Destinations of that domain waiting for a place in its window (tests).
size_t fdmi_sw_iu_parked(uint32_t vsan, uint8_t domain);

// ---- fdmi_isw.cpp: the stored queue -------------------------------------------
// The announcements of what this switch accepted (FRN, FUN, FDRN from
// fdmi_send_notif_to_all) are stored, one record each, so that a new active or
// a stateful restart sends what was not delivered. A record is written in the
// change that causes it; answers, give-ups and releases rewrite or delete it
// lazily, 100 ms later with the others of that time: a lost one only repeats
// an announcement.

// Requeues a stored announcement during a rebuild, in sequence order, with the
// destinations that are still reachable; nothing is sent before
// fdmi_isw_resume_restored. 0, or -1 for a record that cannot be an entry.
int fdmi_sw_iu_restore(uint32_t vsan, uint64_t seq, const fdmi_rec_pending_t& rec);
// Once the server is active: sends every restored entry to its destinations
// and starts its retransmission timer.
void fdmi_isw_resume_restored();
// Writes the records that answers, give-ups and releases changed, in one store
// transaction; what fails stays to be written at the next call. Run on the
// FDMI_TIMER_ISW_FLUSH timer, started by the first change after a write, so
// that a burst of answers costs one transaction.
void fdmi_isw_flush_pending();
constexpr uint32_t FDMI_TIMER_ISW_FLUSH = 3;
constexpr uint32_t FDMI_ISW_FLUSH_DELAY_US = 100'000;
// Records waiting for that write.
size_t fdmi_isw_pending_unflushed();
// A start: nothing of an earlier run in this process is owed to the store.
void fdmi_isw_stored_reset();

// ---- fdmi_isw.cpp: requests from other switches --------------------------------
// The request record as fdmi_req hands it over: its payload is the
// inter-switch message, what follows the CT header and preamble.

// Answers every request (FDRN..FETCH, and GRHL, GHAT, GRPL, GPAT from a
// domain controller).
void fdmi_handle_sw_request(const fdmi_request& req);
// Applies the client update of the request's message: FDMI_EXPL_DONE or the
// explanation; 0 for a client command that is not an update.
uint8_t fdmi_handle_sw_update(const fdmi_request& req);
// 1 when this switch manages entry; else 0 after a trace. Callers go on.
int fdmi_check_principal_switch_for(const fdmi_request& req, const hba_ent_t* entry, const char* name);
// Queues a FETCH to domain (first sent 5 s later). 0, FDMI_ERR_REGISTRY, or
// the error of fdmi_req_dmid_to_swwn (nothing queued).
int fdmi_send_fetch(uint32_t vsan, uint8_t domain);

// Queues a FETCH to every reachable domain of each VSAN that is ready, so
// that what was announced to this switch and lost comes back: after a
// switchover, whose old active may have taken announcements it never
// handled.
void fdmi_isw_fetch_from_all_reachable();

// ---- fdmi_isw_recon.cpp: reconciliation after a FETCH ----------------------------

// Quiet time after the last FRN from a domain whose FETCH answer may have
// been cut, before the HBAs it left out are checked: longer than the
// retransmission interval, so that a follow-up FRN sent again still counts.
constexpr uint32_t FDMI_ISW_RECON_QUIET_SEC = 6;
// Run on the FDMI_TIMER_RECON timer whose context it is given.
void fdmi_isw_recon_timeout(uint32_t context);
// Checks still waiting for a domain's FRNs to stop (tests).
size_t fdmi_isw_recon_deferred_count();

// ---- fdmi_isw.cpp: answers from other switches ---------------------------------

// An ACCEPT or REJECT that arrived on the domain-controller socket.
void fdmi_handle_resp(const fdmi_request& resp);
// 0 when the answer's payload is acceptable for command (only FETCH answers
// are checked), -1 after BAD_RESPONSE.
int fdmi_validate_accept_resp(const fdmi_request& resp, uint16_t command);
