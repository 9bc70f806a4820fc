// Configuration-text generator: a service asks a program for its running or
// startup configuration with a platform message (opcode RENDO_OPC_CFG_REQ);
// the program assembles elements and their configuration lines in a handle
// and answers with rendo_respond. Request and response layouts are in
// docs/management.md. The handle is a plain caller-owned record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct zuno_msg_t;

constexpr uint32_t RENDO_OPC_CFG_REQ = 7663;

// Configuration kinds of a request.
constexpr int RENDO_CFG_RUNNING = 1;
constexpr int RENDO_CFG_STARTUP = 2;

constexpr int RENDO_OK = 0;
constexpr int RENDO_ERR_BAD_HANDLE = 0x40510001;  // null handle
constexpr int RENDO_ERR_NO_ELEM = 0x40510002;     // a dependency or line before any element
constexpr int RENDO_ERR_FULL = 0x40510003;        // the response would exceed RENDO_RESP_MAX
constexpr int RENDO_ERR_BAD_ARG = 0x40510004;     // null line, or one longer than RENDO_LINE_MAX
constexpr int RENDO_ERR_SEND = 0x40510005;        // the response was not sent

constexpr uint32_t RENDO_RESP_MAX = 65536;
constexpr uint32_t RENDO_RESP_HDR_LEN = 8;  // kind, element count
constexpr uint32_t RENDO_LINE_MAX = 4096;

struct rendo_dep_t {
  uint32_t kind;
  uint32_t component;
  uint32_t version;
};

struct rendo_line_t {
  uint32_t group;
  uint32_t instance;
  uint32_t mode;
  std::string text;
};

struct rendo_elem_t {
  uint32_t component;
  uint32_t version;
  uint32_t rank;
  std::vector<rendo_dep_t> deps;
  std::vector<rendo_line_t> lines;
};

struct rendo_hdl_t {
  std::vector<rendo_elem_t> elems;
  uint32_t encoded_len = RENDO_RESP_HDR_LEN;  // bytes the response would take now
};

// Empties the handle. RENDO_OK, or RENDO_ERR_BAD_HANDLE.
int rendo_hdl_init(rendo_hdl_t* h);
// Opens an element: the program's component number, its configuration
// version and its rank (where its block stands among all components').
// Later dependencies and lines belong to the last element opened.
int rendo_elem_add(rendo_hdl_t* h, uint32_t component, uint32_t version, uint32_t rank);
// The last element's block must follow that of component (kind 1: after it).
int rendo_elem_dependency_add(rendo_hdl_t* h, uint32_t kind, uint32_t component, uint32_t version);
// Adds one configuration line (text as given, newline included) to the last
// element, in the group (group, instance) with mode bits (1 running,
// 2 startup).
int rendo_elem_group_config_str_add(rendo_hdl_t* h, uint32_t group, uint32_t instance, uint32_t mode,
                                    const char* line);

// Request readers. A request too short for its kind answers 0.
int rendo_cfg_type_get(const zuno_msg_t* request);
// The startup configuration and startup debug bases the request carries;
// null when absent, empty, malformed or holding a NUL. Each result is valid
// until the next call of the same function.
const char* rendo_startup_cfg_uri_prefix_get(const zuno_msg_t* request);
const char* rendo_startup_debug_cfg_uri_prefix_get(const zuno_msg_t* request);

// Sends the assembled configuration as the response to request (also for a
// malformed request, whose kind reads 0). RENDO_OK or RENDO_ERR_SEND.
int rendo_respond(const rendo_hdl_t* h, int32_t endpoint, const zuno_msg_t* request);

// Text of a rendo error code ("unknown error" for others).
const char* rendo_strerror(int code);
