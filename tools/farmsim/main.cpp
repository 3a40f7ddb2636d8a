// farmsim: plays a farm of miners on loopback addresses for the hub's integration tests.
//
//   farmsim --config <file> [--control 127.0.0.1:<port>] [--api-port N] [--web-port N]
//           [--latency-ms N] [--log-budget-mib N] [--descriptor-limit N]
//           [--cloud 127.0.0.1:<port> [--cloud-key KEY]...] [--realtime 127.0.0.1:<port>
//           [--realtime-any-token]]
//   farmsim --dump-fixture <dir> [--family <name>] [--model <model>] [--config <file>]
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <memory>

#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "control.hpp"
#include "realtime_control.hpp"
#include "realtime_server.hpp"
#include "sim_core.hpp"

namespace {

using json = nlohmann::json;
using velmora::farmsim::Sim;

constexpr long long kFixtureTime = 1700000000;

const char kUsage[] =
    "usage: farmsim --config <file> [--control 127.0.0.1:<port>] [--api-port N] [--web-port N]\n"
    "               [--latency-ms N] [--log-budget-mib N] [--descriptor-limit N]\n"
    "               [--cloud 127.0.0.1:<port> [--cloud-key KEY]...]\n"
    "               [--realtime 127.0.0.1:<port> [--realtime-any-token]]\n"
    "       farmsim --dump-fixture <dir> [--family <name>] [--model <model>] [--config <file>]\n";

// Records the real-time server keeps per list; a demo runs for hours, and a large farm publishes
// a thousand payloads a second.
constexpr size_t kRealtimeRecordLimit = 10000;
constexpr size_t kRealtimeRecordBytes = size_t{32} << 20;

int Usage(const std::string& problem) {
  std::cerr << "farmsim: " << problem << "\n" << kUsage;
  return 2;
}

bool ParsePort(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long v = std::stoul(text);
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// A decimal count from 0 to `max`.
bool ParseCount(const std::string& text, int max, int& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long v = std::stol(text);
  if (v > max) return false;
  out = static_cast<int>(v);
  return true;
}

// "127.0.0.x:port" split into its parts; false unless the address is loopback.
bool ParseLoopbackEndpoint(const std::string& text, std::string& address, uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || !ParsePort(text.substr(colon + 1), port)) return false;
  address = text.substr(0, colon);
  return velmora::farmsim::IsLoopbackV4(address);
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

int DumpFixture(const std::string& dir, const std::string& family, const std::string& model,
                const std::string& config_path) {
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
  if (!family.empty()) cfg["family"] = family;
  if (!model.empty()) cfg["model"] = model;
  if (!cfg.contains("ip")) cfg["ip"] = "127.0.0.2";
  if (!cfg.contains("fixed_time")) cfg["fixed_time"] = kFixtureTime;

  Sim sim(Sim::Options{});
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
  std::string folder = std::filesystem::path(dir).filename().string();
  if (folder.empty()) folder = std::filesystem::path(dir).parent_path().filename().string();
  std::string readme = (*miner)->FixtureReadme(folder);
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
  std::string config_path, control = "127.0.0.1:0", dump_dir, family, model, cloud_at, realtime_at;
  bool any_token = false;
  velmora::farmsim::CloudOptions cloud_options;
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
    } else if (arg == "--latency-ms") {
      if (!value(v) || !ParseCount(v, 600000, options.latency_ms)) {
        return Usage("--latency-ms needs a number of milliseconds from 0 to 600000");
      }
    } else if (arg == "--log-budget-mib") {
      int mib = 0;
      if (!value(v) || !ParseCount(v, 65536, mib) || mib < 1) {
        return Usage("--log-budget-mib needs a number of MiB from 1 to 65536");
      }
      options.log_budget_bytes = static_cast<size_t>(mib) << 20;
    } else if (arg == "--descriptor-limit") {
      int n = 0;
      if (!value(v) || !ParseCount(v, 1 << 20, n) || n < 16) {
        return Usage("--descriptor-limit needs a number from 16 on");
      }
      options.descriptor_limit = static_cast<size_t>(n);
    } else if (arg == "--cloud") {
      if (!value(cloud_at)) return Usage("--cloud needs 127.0.0.1:<port>");
    } else if (arg == "--cloud-key") {
      if (!value(v) || v.empty()) return Usage("--cloud-key needs a key");
      cloud_options.keys.push_back(v);
    } else if (arg == "--realtime") {
      if (!value(realtime_at)) return Usage("--realtime needs 127.0.0.1:<port>");
    } else if (arg == "--realtime-any-token") {
      any_token = true;
    } else if (arg == "--dump-fixture") {
      if (!value(dump_dir)) return Usage("--dump-fixture needs a directory");
    } else if (arg == "--model") {
      if (!value(model)) return Usage("--model needs a model");
    } else if (arg == "--family") {
      if (!value(family)) return Usage("--family needs a family name");
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  if (!dump_dir.empty()) {
    if (model.empty() && family.empty() && config_path.empty())
      return Usage("--dump-fixture needs --model, --family or --config");
    return DumpFixture(dump_dir, family, model, config_path);
  }
  if (config_path.empty()) return Usage("--config is required");

  if (!ParseLoopbackEndpoint(control, options.control_address, options.control_port)) {
    return Usage("--control must be a loopback address and port, such as 127.0.0.1:9000");
  }
  std::string cloud_address, realtime_address;
  uint16_t cloud_port = 0, realtime_port = 0;
  if (!cloud_at.empty() && !ParseLoopbackEndpoint(cloud_at, cloud_address, cloud_port)) {
    return Usage("--cloud must be a loopback address and port, such as 127.0.0.1:9001");
  }
  if (!realtime_at.empty() &&
      !ParseLoopbackEndpoint(realtime_at, realtime_address, realtime_port)) {
    return Usage("--realtime must be a loopback address and port, such as 127.0.0.1:9002");
  }
  if (!cloud_options.keys.empty() && cloud_at.empty()) return Usage("--cloud-key needs --cloud");
  if (any_token && realtime_at.empty()) return Usage("--realtime-any-token needs --realtime");

  json file;
  std::string problem;
  std::vector<json> miners;
  if (!ReadJsonFile(config_path, file, problem) || !ExpandConfig(file, miners, problem))
    return Usage(problem);

  Sim sim(options);
  for (size_t i = 0; i < miners.size(); ++i) {
    auto added = sim.AddMiner(miners[i]);
    if (!added) {
      std::cerr << "farmsim: miner " << i + 1 << " (" << miners[i].value("ip", std::string("?"))
                << "): " << added.error().message() << "\n";
      return 1;
    }
  }

  // The real-time server runs on a thread of its own; everything else on the event thread.
  std::unique_ptr<velmora::farmsim::RealtimeServer> realtime;
  if (!realtime_at.empty()) {
    velmora::farmsim::RealtimeServerOptions ro;
    ro.address = realtime_address;
    ro.port = realtime_port;
    ro.auto_ping = true;
    ro.record_limit = kRealtimeRecordLimit;
    ro.record_bytes = kRealtimeRecordBytes;
    // With a cloud only the tokens it issued connect; without one nothing issues any.
    ro.unknown_tokens = (cloud_at.empty() || any_token) ? velmora::farmsim::TokenVerdict::kAccept
                                                        : velmora::farmsim::TokenVerdict::kInvalid;
    try {
      realtime = std::make_unique<velmora::farmsim::RealtimeServer>(ro);
    } catch (const std::exception& e) {
      std::cerr << "farmsim: realtime " << realtime_at << ": " << e.what() << "\n";
      return 1;
    }
  }
  std::unique_ptr<velmora::farmsim::CloudStandIn> cloud;
  if (!cloud_at.empty()) {
    const bool demo_key = cloud_options.keys.empty();
    cloud = std::make_unique<velmora::farmsim::CloudStandIn>(cloud_options);
    if (realtime) {
      auto* rt = realtime.get();
      cloud->OnToken([rt](const std::string& token, bool issued) {
        rt->SetToken(token, issued ? velmora::farmsim::TokenVerdict::kAccept
                                   : velmora::farmsim::TokenVerdict::kInvalid);
      });
    }
    auto* c = cloud.get();
    auto bound = sim.StartService(cloud_address, cloud_port,
                                  [c](const velmora::farmsim::HttpRequest& r,
                                      const std::string& peer) { return c->Serve(r, peer); });
    if (!bound) {
      std::cerr << "farmsim: cloud: " << bound.error().message() << "\n";
      return 1;
    }
    std::cout << "farmsim cloud http://" << cloud_address << ":" << *bound << "\n";
    // Only the built-in demo key is shown: configured keys are the caller's own.
    if (demo_key) std::cout << "farmsim cloud-key " << velmora::farmsim::kDemoCloudKey << "\n";
  }
  if (realtime) std::cout << "farmsim realtime " << realtime->Url() << "\n";

  auto handler = [&cloud, &realtime](Sim& s, const velmora::farmsim::HttpRequest& r) {
    auto seg = velmora::farmsim::PathSegments(r.path);
    try {
      if (!seg.empty() && seg[0] == "cloud") {
        if (!cloud) return velmora::farmsim::ControlProblem(404, "farmsim runs without --cloud");
        return cloud->Control(r);
      }
      if (!seg.empty() && seg[0] == "realtime") {
        if (!realtime)
          return velmora::farmsim::ControlProblem(404, "farmsim runs without --realtime");
        return velmora::farmsim::HandleRealtimeControl(*realtime, r);
      }
    } catch (const json::exception& e) {
      return velmora::farmsim::ControlProblem(400, e.what());
    }
    return velmora::farmsim::HandleControl(s, r);
  };
  auto port = sim.StartControl(handler);
  if (!port) {
    std::cerr << "farmsim: control: " << port.error().message() << "\n";
    return 1;
  }
  std::cout << "farmsim control " << options.control_address << ":" << *port << "\n";
  std::cout << "farmsim ready" << std::endl;
  sim.Run();
  return 0;
}
