// Test backend, system manager: every answer comes from fake::corvin(), and
// heartbeats, completions and the standby start calls are captured. The
// corvincb_ callbacks belong to the server; this side never calls them.
#include <string>
#include <vector>

#include "platform/corvin.h"
#include "platform/fake/fake_platform.h"

namespace {

struct corvin_state {
  fake::corvin_script script;
  std::vector<int> heartbeats;
  std::vector<fake::completion> completions;
  std::vector<std::string> calls;
  std::string uri;  // storage behind corvin_uri_complete's result
};

corvin_state& st() {
  static corvin_state s;
  return s;
}

const char* opt_cstr(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

int done(const char* op, uint32_t context, int status) {
  st().completions.push_back({op, context, status});
  return 0;
}

}  // namespace

namespace fake {

corvin_script& corvin() { return st().script; }
std::vector<int>& heartbeats() { return st().heartbeats; }
std::vector<completion>& completions() { return st().completions; }
std::vector<std::string>& corvin_calls() { return st().calls; }

namespace detail {
void reset_corvin() { st() = corvin_state{}; }
}  // namespace detail

}  // namespace fake

int corvin_heartbeat_timeout_get() { return st().script.heartbeat_ms; }

int corvin_heartbeat(int blocking) {
  st().heartbeats.push_back(blocking);
  return 0;
}

int corvin_dispatch(zuno_msg_t* m) {
  // Copied first: a dispatch function may rescript the fake.
  auto f = st().script.dispatch;
  return f ? f(m) : -1;
}

int corvin_handshake(int32_t /*endpoint*/, uint32_t /*queue_param*/) { return st().script.handshake; }
int corvin_srv_type_get() { return st().script.srv_type; }
int corvin_conditional_srv_was_handshake_done() { return st().script.conditional_handshake_done; }
int corvin_condition_verified(int /*a*/, int /*b*/) { return st().script.condition_verified; }
int corvin_is_stateless_restart() { return st().script.stateless; }

int corvin_seqno_table_alloc(int /*n*/) {
  st().calls.emplace_back("seqno_table_alloc");
  return 0;
}

int corvin_gsync_get(int /*flags*/) {
  st().calls.emplace_back("gsync_get");
  return 0;
}

const char* corvin_startup_cfg_uri_get() { return opt_cstr(st().script.startup_cfg_base); }
const char* corvin_running_cfg_uri_get() { return opt_cstr(st().script.running_cfg_base); }
const char* corvin_debug_cfg_uri_get() { return opt_cstr(st().script.debug_cfg_base); }
const char* corvin_file_prefix_get() { return st().script.file_prefix.c_str(); }

const char* corvin_uri_complete(const char* base, const char* prefix, const char* name) {
  if (base == nullptr) return nullptr;
  // Built aside first: base may point into the previous result.
  std::string u = base;
  u += prefix != nullptr ? prefix : "";
  u += name != nullptr ? name : "";
  u += ".varn";
  st().uri = std::move(u);
  return st().uri.c_str();
}

int corvin_cfg_action_done(uint32_t context, int status) { return done("cfg_action_done", context, status); }
int corvin_varn_shrink_done(uint32_t context, int status) { return done("varn_shrink_done", context, status); }
int corvin_gsync_snapshot_done(uint32_t context, int status, int /*flags*/) {
  return done("gsync_snapshot_done", context, status);
}
int corvin_gsync_ready_done(uint32_t context, int status) { return done("gsync_ready_done", context, status); }
int corvin_switchover_done(uint32_t context, int status) { return done("switchover_done", context, status); }
