// storm-fabric: prints a fabric file (docs/fabricsim.md) for a boot storm:
// N switches in one VSAN, in a line or a full mesh, and M HBAs of P ports
// (one by default) spread over them round robin (or so many at each switch),
// every port logged in at start. Used by the storm tests and the benchmarks; the WWNs are
// neutral (company id 00:00:00).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

constexpr int k_exit_usage = 64;  // EX_USAGE, as fdmi, fabricsim and fdmictl
// Writes the whole fabric description to standard output from a few command-line numbers. The
// options are checked first, and a load that would not fit the address space ends the program
// before anything is printed. Switches, the VSAN and the links are then built as one text, after
// which the HBAs follow one at a time. Names, WWNs and addresses all come from the loop counters,
// so the same options give the same file.
constexpr uint32_t k_max_hbas = 0xFFFFFF;  // three bytes of serial in the WWNs
constexpr uint32_t k_ports_per_area = 256;
constexpr uint32_t k_areas = 253;  // 1 ... 253: 0 unused, 0xFE is the management port's

// The serial fills the last three bytes, so 300 with the prefix 20:01 gives
// 20:01:00:00:00:00:01:2c. Larger serials would lose their upper bits and repeat names.
std::string wwn(uint8_t b0, uint8_t b1, uint32_t serial) {
  char s[32];
  std::snprintf(s, sizeof s, "%02x:%02x:00:00:00:%02x:%02x:%02x", b0, b1, (serial >> 16) & 0xFF,
                (serial >> 8) & 0xFF, serial & 0xFF);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints a fabric file for a boot storm: switches in one VSAN, single-port HBAs spread over them."};
  uint32_t switches = 3;
  uint32_t hbas = 1000;
  std::string topology = "line";
  uint32_t vsan = 1;
  uint32_t ports = 1;
  bool bare = false;
  std::vector<uint32_t> at_switch;
  auto* n_switches =
      app.add_option("--switches", switches, "number of switches (1 ... 239)")->check(CLI::Range(1u, 239u));
  auto* n_hbas = app.add_option("--hbas", hbas, "number of single-port HBAs")->check(CLI::Range(0u, k_max_hbas));
  app.add_option("--per-switch", at_switch,
                 "N1,N2,...: HBAs at sw1, sw2, ... in place of --switches and --hbas (uneven storms)")
      ->delimiter(',')
      ->excludes(n_switches)
      ->excludes(n_hbas);
  app.add_option("--ports", ports, "ports per HBA (1 ... 16), all at the HBA's switch")->check(CLI::Range(1u, 16u));
  app.add_option("--topology", topology, "line or mesh")->check(CLI::IsMember({"line", "mesh"}));
  app.add_option("--vsan", vsan, "the VSAN (1 ... 4094)")->check(CLI::Range(1u, 4094u));
  app.add_flag("--bare", bare, "HBAs without attributes besides the node name");
  app.footer("Exit status: 0 the file was written, 64 bad usage.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : k_exit_usage;
  }

  if (!at_switch.empty()) {
    if (at_switch.size() > 239) {
      std::fprintf(stderr, "storm-fabric: --per-switch names %zu switches, 239 at most\n", at_switch.size());
      return k_exit_usage;
    }
    const uint64_t total = std::accumulate(at_switch.begin(), at_switch.end(), uint64_t{0});
    if (total > k_max_hbas) {
      std::fprintf(stderr, "storm-fabric: --per-switch adds up to %llu HBAs, %u at most\n",
                   static_cast<unsigned long long>(total), k_max_hbas);
      return k_exit_usage;
    }
    switches = static_cast<uint32_t>(at_switch.size());
    hbas = static_cast<uint32_t>(total);
  }
  const uint32_t per_switch =
      at_switch.empty() ? (hbas + switches - 1) / switches : *std::max_element(at_switch.begin(), at_switch.end());
  if (uint64_t{per_switch} * ports > k_ports_per_area * k_areas) {
    std::fprintf(stderr, "storm-fabric: %u HBAs of %u ports a switch do not fit the %u FCIDs of its areas\n",
                 per_switch, ports, k_ports_per_area * k_areas);
    return k_exit_usage;
  }

  std::string out;
  std::string spread = "round robin";
  if (!at_switch.empty()) {
    spread.clear();
    for (uint32_t n : at_switch) spread += (spread.empty() ? "" : ", ") + std::to_string(n);
    spread += " at sw1 ...";
  }
 const std::string kind = ports == 1 ? " single-port" : " " + std::to_string(ports) + "-port";
  out += "# A boot storm: " + std::to_string(switches) + " switches (" + topology + "), " + std::to_string(hbas) +
         kind + " HBAs in VSAN " + std::to_string(vsan) + " (" + spread + ").\n";
  for (uint32_t s = 1; s <= switches; ++s) out += "[[switch]]\nname = \"sw" + std::to_string(s) + "\"\n";
  out += "\n[[vsan]]\nid = " + std::to_string(vsan) + "\ninterop = 0\nmembers = [\n";
  for (uint32_t s = 1; s <= switches; ++s)
    out += "  { switch = \"sw" + std::to_string(s) + "\", domain = " + std::to_string(s) + " },\n";
  out += "]\n";
  for (uint32_t a = 1; a <= switches; ++a)
    for (uint32_t b = a + 1; b <= switches; ++b) {
      if (topology == "line" && b != a + 1) break;
      out += "\n[[link]]\na = \"sw" + std::to_string(a) + "\"\nb = \"sw" + std::to_string(b) + "\"\n";
    }
  std::fputs(out.c_str(), stdout);

  // One HBA, its ports the slot-th HBA's (from 0) at switch sw (from 1): the
  // port k (from 0) of the HBA is 21:k+1:..., in FCID slot slot * ports + k.
  const auto hba = [&](uint32_t serial, uint32_t sw, uint32_t slot) {
    out.clear();
    out += "\n[[hba]]\nname = \"host-" + std::to_string(serial) + "\"\nnode_wwn = \"" + wwn(0x20, 0x01, serial) +
           "\"\n";
    if (!bare) {
      char serial_text[16];
      std::snprintf(serial_text, sizeof serial_text, "SN%07u", serial);
      out += "[hba.attributes]\nmanufacturer = \"Simulated Adapters\"\nserial_number = \"";
      out += serial_text;
      out += "\"\nmodel = \"SA-100\"\nmodel_description = \"" + (ports == 1 ? std::string("Single-port") : std::to_string(ports) + "-port") + " simulated adapter\"\n"
             "hardware_version = \"1.0\"\ndriver_version = \"1.4.2\"\noption_rom_version = \"1.1\"\n"
             "firmware_version = \"2.0.1\"\nos_name_version = \"Linux 6.1\"\nmax_ct_payload = 2048\n";
    }
    for (uint32_t k = 0; k < ports; ++k) {
      const uint32_t at = slot * ports + k;
      out += "[[hba.port]]\nwwn = \"" + wwn(0x21, static_cast<uint8_t>(k + 1), serial) + "\"\nswitch = \"sw" +
             std::to_string(sw) + "\"\nvsan = " + std::to_string(vsan) +
             "\narea = " + std::to_string(1 + at / k_ports_per_area) + "\nport = " + std::to_string(at % k_ports_per_area) +
             "\n";
      if (!bare) {
        out += "[hba.port.attributes]\nfc4_types = [8]\nsupported_speed = 11\ncurrent_speed = 8\n"
               "max_frame_size = 2048\nos_device_name = \"/dev/sd" + std::to_string(serial) +
               (ports == 1 ? std::string() : "-" + std::to_string(k)) + "\"\nhost_name = \"host-" +
               std::to_string(serial) + "\"\n";
      }
    }
    std::fputs(out.c_str(), stdout);
  };
  if (at_switch.empty()) {
    for (uint32_t i = 0; i < hbas; ++i) hba(i + 1, i % switches + 1, i / switches);
  } else {
    // Round robin too, while a switch has HBAs left: the logins stay mixed.
    uint32_t serial = 1;
    for (uint32_t slot = 0; slot < per_switch; ++slot)
      for (uint32_t sw = 0; sw < switches; ++sw)
        if (slot < at_switch[sw]) hba(serial++, sw + 1, slot);
  }
  return 0;
}
