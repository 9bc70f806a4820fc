// The FDMI command codes of the CT header, declared once for the server, the
// tools (fabricsim's HBAs, fdmictl), the benches and the name table in
// fdmi_ct_text.cpp.
#pragma once

#include <cstdint>

constexpr uint16_t FDMI_CMD_ACCEPT = 0x8002;
constexpr uint16_t FDMI_CMD_REJECT = 0x8001;
constexpr uint16_t FDMI_CMD_GRHL = 0x0100;
constexpr uint16_t FDMI_CMD_GHAT = 0x0101;
constexpr uint16_t FDMI_CMD_GRPL = 0x0102;
constexpr uint16_t FDMI_CMD_GPAT = 0x0110;
constexpr uint16_t FDMI_CMD_RHBA = 0x0200;
constexpr uint16_t FDMI_CMD_RHAT = 0x0201;
constexpr uint16_t FDMI_CMD_RPRT = 0x0210;
constexpr uint16_t FDMI_CMD_RPA = 0x0211;
constexpr uint16_t FDMI_CMD_DHBA = 0x0300;
constexpr uint16_t FDMI_CMD_DHAT = 0x0301;
constexpr uint16_t FDMI_CMD_DPRT = 0x0310;
constexpr uint16_t FDMI_CMD_DPA = 0x0311;
// The inter-switch commands.
constexpr uint16_t FDMI_CMD_FDRN = 0xE100;
constexpr uint16_t FDMI_CMD_FRN = 0xE101;
constexpr uint16_t FDMI_CMD_FUN = 0xE102;
constexpr uint16_t FDMI_CMD_FDRF = 0xE103;
constexpr uint16_t FDMI_CMD_FUF = 0xE104;
constexpr uint16_t FDMI_CMD_FETCH = 0xE105;
// Recognised only so that they can be refused.
constexpr uint16_t FDMI_CMD_GMI = 0x7FF8;
constexpr uint16_t FDMI_CMD_SESSION_1 = 0x7FF9;
constexpr uint16_t FDMI_CMD_SESSION_2 = 0x7FFA;
