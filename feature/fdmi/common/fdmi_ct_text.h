// The texts of the CT reject reason codes and of the FDMI reason code
// explanations: one table, printed by the server's traces and system-log
// lines and by the tools' answers (fdmictl, fabricsim's event feed), so the
// two always read alike. No state, no dependencies: the server and the
// tools both link it.
#pragma once

#include <cstdint>

// "unknown" for a code without a text.
const char* fdmi_reason_text(uint32_t reason);
const char* fdmi_explanation_text(uint32_t explanation);
