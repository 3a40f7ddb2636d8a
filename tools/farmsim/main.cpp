// farmsim: plays a farm of miners on loopback addresses for the hub's integration tests.
//
//   farmsim --config <file> [--control 127.0.0.1:<port>] [--api-port N] [--web-port N]
//   farmsim --dump-fixture <dir> --model <s19|s9|model text> [--config <file>]
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "control.hpp"
#include "family_stock.hpp"
#include "sim_core.hpp"

namespace {

using json = nlohmann::json;
using velmora::farmsim::Sim;

constexpr long long kFixtureTime = 1700000000;

const char kUsage[] =
    "usage: farmsim --config <file> [--control 127.0.0.1:<port>] [--api-port N] [--web-port N]\n"
    "       farmsim --dump-fixture <dir> --model <s19|s9|model text> [--config <file>]\n";

int Usage(const std::string& problem) {
  std::cerr << "farmsim: " << problem << "\n" << kUsage;
  return 2;
}

bool ParsePort(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::stoul(text);
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool ReadJsonFile(const std::string& path, json& out, std::string& problem) {
  std::ifstream in(path);
  if (!in) {
    problem = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  out = json::parse(ss.str(), nullptr, false);
  if (out.is_discarded()) {
    problem = path + " is not valid JSON";
    return false;
  }
  return true;
}

// The miners of a configuration file: "miners" (each merged over "defaults") and "generate"
// blocks of {"count", "first_ip", "id_prefix", ...template}. A bare list is a list of miners.
bool ExpandConfig(const json& file, std::vector<json>& miners, std::string& problem) {
  json defaults = json::object();
  json list = json::array();
  json generate = json::array();
  if (file.is_array()) {
    list = file;
  } else if (file.is_object()) {
    for (const auto& [key, v] : file.items()) {
      if (key == "defaults") {
        defaults = v;
      } else if (key == "miners") {
        list = v;
      } else if (key == "generate") {
        generate = v;
      } else {
        problem = "unknown configuration key: " + key;
        return false;
      }
    }
  } else {
    problem = "the configuration must be an object or a list";
    return false;
  }
  if (!defaults.is_object() || !list.is_array() || !generate.is_array()) {
    problem = "defaults must be an object, miners and generate lists";
    return false;
  }
  auto merged = [&](json m) {
    for (const auto& [key, v] : defaults.items()) {
      if (!m.contains(key)) m[key] = v;
    }
    return m;
  };
  for (const auto& m : list) {
    if (!m.is_object()) {
      problem = "each miner must be an object";
      return false;
    }
    miners.push_back(merged(m));
  }
  for (const auto& g : generate) {
    if (!g.is_object() || !g.contains("count") || !g["count"].is_number_integer() ||
        !g.contains("first_ip") || !g["first_ip"].is_string()) {
      problem = "each generate block needs count and first_ip";
      return false;
    }
    long long count = g["count"].get<long long>();
    unsigned a, b, c, d;
    if (std::sscanf(g["first_ip"].get<std::string>().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 ||
        a != 127 || b > 255 || c > 255 || d > 255 || count < 1) {
      problem = "generate needs a loopback first_ip and a positive count";
      return false;
    }
    uint32_t ip = (a << 24) | (b << 16) | (c << 8) | d;
    if (ip + static_cast<uint64_t>(count) - 1 > 0x7fffffffULL) {
      problem = "generate runs past 127.255.255.255";
      return false;
    }
    std::string prefix = g.value("id_prefix", std::string());
    for (long long i = 0; i < count; ++i) {
      json m = g;
      m.erase("count");
      m.erase("first_ip");
      m.erase("id_prefix");
      uint32_t x = ip + static_cast<uint32_t>(i);
      m["ip"] = std::to_string(x >> 24) + "." + std::to_string((x >> 16) & 255) + "." +
                std::to_string((x >> 8) & 255) + "." + std::to_string(x & 255);
      if (!prefix.empty()) m["id"] = prefix + std::to_string(i + 1);
      miners.push_back(merged(m));
    }
  }
  return true;
}

int DumpFixture(const std::string& dir, const std::string& model, const std::string& config_path) {
  json cfg = json::object();
  if (!config_path.empty()) {
    json file;
    std::string problem;
    std::vector<json> miners;
    if (!ReadJsonFile(config_path, file, problem) || !ExpandConfig(file, miners, problem)) {
      return Usage(problem);
    }
    if (!miners.empty()) cfg = miners.front();
  }
  if (!model.empty()) cfg["model"] = model;
  if (!cfg.contains("ip")) cfg["ip"] = "127.0.0.2";
  if (!cfg.contains("fixed_time")) cfg["fixed_time"] = kFixtureTime;

  Sim sim(Sim::Options{});
  velmora::farmsim::RegisterStockFamily(sim);
  auto miner = sim.BuildMiner(cfg);
  if (!miner) {
    std::cerr << "farmsim: " << miner.error().message() << "\n";
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "farmsim: cannot create " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  };
  json state;
  sim.Describe(**miner, true, state);
  std::string folder = std::filesystem::path(dir).filename().string();
  if (folder.empty()) folder = std::filesystem::path(dir).parent_path().filename().string();
  std::string readme =
      "# " + state["state"]["type"].get<std::string>() + ", " + state["state"]["program"].get<std::string>() +
      " " + state["state"]["firmware_version"].get<std::string>() + ", default state\n\n"
      "Derived from the documented replies. These files are exactly what the farm simulator serves\n"
      "for a stock-firmware miner of preset `" + state["state"]["model"].get<std::string>() +
      "` in its default state, written by\n\n"
      "    farmsim --dump-fixture tests/fixtures/factory/" + folder + " --model " +
      state["state"]["model"].get<std::string>() + "\n\n"
      "- `<command>.json`: the cgminer API reply to {\"command\":\"<command>\"}, ending with the NUL\n"
      "  byte the miner writes after the JSON object.\n"
      "- `cgi-bin__<page>.json` / `.txt`: the body of GET /cgi-bin/<page> with valid Digest credentials\n"
      "  (user root, password root, realm \"antMiner Configuration\").\n\n"
      "The clock is fixed at " + std::to_string(cfg["fixed_time"].get<long long>()) +
      " (the \"When\" members), the uptime is " + std::to_string(state["state"]["uptime"].get<long long>()) +
      " s,\n"
      "the address " + cfg["ip"].get<std::string>() + ". Regenerate rather than edit: a test checks that\n"
      "the simulator still writes these bytes.\n\n"
      "`expected_payload.json` is the one file the simulator does not write: the hub's telemetry\n"
      "payload for these replies, derived by hand from them, for a miner with ID 1001 at 127.0.0.2\n"
      "whose ARP lookup answers the MAC 02:00:5E:10:00:01 (hub version v1.8.0). Keep it when\n"
      "regenerating; the device tests compare the payload with it byte for byte.\n";
  if (!write("README.md", readme)) {
    std::cerr << "farmsim: cannot write into " << dir << "\n";
    return 1;
  }
  for (const auto& [name, bytes] : (*miner)->FixtureFiles()) {
    if (!write(name, bytes)) {
      std::cerr << "farmsim: cannot write " << name << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, control = "127.0.0.1:0", dump_dir, model;
  Sim::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--config") {
      if (!value(config_path)) return Usage("--config needs a file");
    } else if (arg == "--control") {
      if (!value(control)) return Usage("--control needs 127.0.0.1:<port>");
    } else if (arg == "--api-port" || arg == "--web-port") {
      uint16_t port = 0;
      if (!value(v) || !ParsePort(v, port)) return Usage(arg + " needs a port number");
      options.default_ports[arg == "--api-port" ? "api" : "web"] = port;
    } else if (arg == "--dump-fixture") {
      if (!value(dump_dir)) return Usage("--dump-fixture needs a directory");
    } else if (arg == "--model") {
      if (!value(model)) return Usage("--model needs a model");
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  if (!dump_dir.empty()) {
    if (model.empty() && config_path.empty()) return Usage("--dump-fixture needs --model or --config");
    return DumpFixture(dump_dir, model, config_path);
  }
  if (config_path.empty()) return Usage("--config is required");

  auto colon = control.rfind(':');
  if (colon == std::string::npos || !ParsePort(control.substr(colon + 1), options.control_port) ||
      !velmora::farmsim::IsLoopbackV4(control.substr(0, colon))) {
    return Usage("--control must be a loopback address and port, such as 127.0.0.1:9000");
  }
  options.control_address = control.substr(0, colon);

  json file;
  std::string problem;
  std::vector<json> miners;
  if (!ReadJsonFile(config_path, file, problem) || !ExpandConfig(file, miners, problem)) return Usage(problem);

  Sim sim(options);
  velmora::farmsim::RegisterStockFamily(sim);
  for (size_t i = 0; i < miners.size(); ++i) {
    auto added = sim.AddMiner(miners[i]);
    if (!added) {
      std::cerr << "farmsim: miner " << i + 1 << " (" << miners[i].value("ip", std::string("?"))
                << "): " << added.error().message() << "\n";
      return 1;
    }
  }
  auto port = sim.StartControl(velmora::farmsim::HandleControl);
  if (!port) {
    std::cerr << "farmsim: control: " << port.error().message() << "\n";
    return 1;
  }
  std::cout << "farmsim control " << options.control_address << ":" << *port << "\n";
  std::cout << "farmsim ready" << std::endl;
  sim.Run();
  return 0;
}
