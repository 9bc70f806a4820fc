// The names of the FDMI command codes and the texts of the CT reject reason
// codes and of the FDMI reason code explanations: one table each, printed by
// the server's traces and system-log lines and by the tools' answers
// (fdmictl, fabricsim's event feed), so the two always read alike. No state,
// no dependencies: the server and the tools both link it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The command's name ("RHBA", "ACCEPT", "FETCH"...); nullptr for a code
// without one.
const char* fdmi_command_name(uint32_t code);
// The name, or "Unknown Cmd: 0x<code>" for a code without one.
std::string fdmi_command_text(uint32_t code);
// The code of a command name, whatever its case.
std::optional<uint16_t> fdmi_command_code(std::string_view name);

// "unknown" for a code without a text.
const char* fdmi_reason_text(uint32_t reason);
const char* fdmi_explanation_text(uint32_t explanation);
