#pragma once
// The simulator's core: simulated miners, their listeners on loopback addresses, fault injection
// and the per-miner request log. Families plug in through SimMiner and a factory that registers
// itself (family_registry.hpp); nothing here pulls in Asio or Beast, which live only in
// sim_core.cpp.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace velmora::farmsim {

// Wire protocol a listener speaks.
enum class Protocol { kCgminer, kHttp };

// One port a miner listens on, named so faults, ports and log entries can refer to it.
struct ListenerDef {
  std::string name;  // "api", "web", ...
  Protocol protocol = Protocol::kHttp;
  uint16_t default_port = 0;
};

// One HTTP request as the families see it.
struct HttpRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // target without the query
  std::string query;   // text after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header called `name` (case-insensitive), empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
  // The same without a copy; valid while the request lives.
  [[nodiscard]] std::string_view HeaderView(std::string_view name) const;
};

// One cgminer API request as the families see it, parsed once by the core.
struct CgminerRequest {
  std::string_view raw;   // bytes as received
  std::string_view body;  // the request text proper (see CgminerRequestBody)
  bool json = false;      // the JSON form ("{...}") rather than "command|parameter"
  bool valid = true;      // false for the JSON form when it is not a JSON object
  std::string command;    // command name; empty when there is none
  std::string parameter;  // "parameter" member (its text, or its JSON when not a text) or the
                          // text after '|'; empty when absent
};

// One HTTP answer; `after` runs once the answer has been written.
struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::function<void()> after;

  // A JSON body with the given status.
  static HttpResponse Json(int status, std::string body);
  // A plain-text body with the given status.
  static HttpResponse Text(int status, std::string body, std::string content_type = "text/plain");
};

// Answer of an extra HTTP service (see Sim::StartService): `response` after `delay_ms`, or
// nothing at all when `close` is set.
struct ServiceAnswer {
  HttpResponse response;
  int delay_ms = 0;
  bool close = false;
};

// Faults injected on one listener of one miner. Requests whose command or path is not in `only`
// (when `only` is non-empty) are served normally.
struct Fault {
  int delay_ms = 0;           // wait before answering
  bool close = false;         // close without answering (request not processed)
  bool garbage = false;       // answer bytes that are neither JSON nor HTTP
  bool join_objects = false;  // cgminer: write adjacent objects as "}{" like some firmware does
  bool no_nul = false;        // cgminer: leave out the terminating NUL
  bool keep_open = false;     // cgminer: answer but keep the connection open
  bool down = false;          // listener closed: connections are refused
  std::vector<std::string> only;
  int count = -1;  // requests left to affect; -1 means no limit

  // True when this fault applies to `name` (a cgminer command or an HTTP path).
  [[nodiscard]] bool Applies(std::string_view name) const;
  // True when any per-request fault is set.
  [[nodiscard]] bool Any() const;
};

// Services the core offers to families.
class Host {
 public:
  virtual ~Host() = default;
  // Rebinds every listener of miner `id` to `ip` (same ports).
  [[nodiscard]] virtual Status MoveMiner(const std::string& id, const std::string& ip) = 0;
};

struct CoreState;

// One simulated miner. Families implement the protocol side; the core owns id, address, ports,
// faults and the request log. All calls happen on the simulator's single event thread.
class SimMiner {
 public:
  SimMiner();
  virtual ~SimMiner();
  SimMiner(const SimMiner&) = delete;
  SimMiner& operator=(const SimMiner&) = delete;

  // Family name as used in the configuration ("stock").
  [[nodiscard]] virtual std::string Family() const = 0;
  // Listeners this miner needs.
  [[nodiscard]] virtual std::vector<ListenerDef> Listeners() const = 0;
  // Answers one cgminer API request with the reply's JSON text (no NUL).
  [[nodiscard]] virtual std::string OnCgminer(std::string_view listener,
                                              const CgminerRequest& request) = 0;
  // Answers one HTTP request.
  [[nodiscard]] virtual HttpResponse OnHttp(std::string_view listener,
                                            const HttpRequest& request) = 0;
  // Writes the family's state (never secrets) into `out` for the control API.
  virtual void Describe(nlohmann::json& out) const = 0;
  // Applies a state change from the control API; all-or-nothing.
  [[nodiscard]] virtual Status Patch(const nlohmann::json& patch) = 0;
  // Files of a fixture folder for the current state: name and exact bytes served.
  [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> FixtureFiles() = 0;
  // README.md of a fixture folder called `folder` written from the current state.
  [[nodiscard]] virtual std::string FixtureReadme(std::string_view folder) const;

  // Stable identifier.
  [[nodiscard]] const std::string& id() const;
  // Current loopback address.
  [[nodiscard]] const std::string& ip() const;
  // Core-owned state (ports, faults, log); used by the core only.
  [[nodiscard]] CoreState& core() { return *core_; }
  [[nodiscard]] const CoreState& core() const { return *core_; }

 protected:
  // The simulator hosting this miner; null while dumping fixtures.
  [[nodiscard]] Host* host() const;

 private:
  friend class Sim;
  std::unique_ptr<CoreState> core_;
};

// Builds a miner of one family from its configuration object (core keys already removed).
using MinerFactory = std::function<Result<std::shared_ptr<SimMiner>>(const nlohmann::json& config)>;

// Frames a cgminer reply the way it goes on the wire: the "}{" quirk and garbage when asked,
// then the terminating NUL unless the fault leaves it out.
[[nodiscard]] std::string FrameCgminerReply(std::string reply, const Fault* fault);

// Length of the first complete cgminer request in `data` (one JSON object by brace balance, or
// one line of the plain "command|parameter" form), or 0 while more bytes are needed.
[[nodiscard]] size_t CgminerRequestLength(std::string_view data);

// The request text proper: the first complete request, or all of `raw` when the peer closed
// before completing one, trimmed of white space, NUL and line ends.
[[nodiscard]] std::string_view CgminerRequestBody(std::string_view raw);

// Command name of a cgminer request, empty when it has none.
[[nodiscard]] std::string CgminerCommandOf(std::string_view request);

// The request as families see it; `raw` must outlive the result.
[[nodiscard]] CgminerRequest ParseCgminerRequest(std::string_view raw);

// Configuration keys the core reads itself; families ignore them.
[[nodiscard]] bool IsCoreKey(std::string_view key);

// True when `ip` is a dotted IPv4 address inside 127.0.0.0/8.
[[nodiscard]] bool IsLoopbackV4(std::string_view ip);

// The simulator: event loop, registry of miners and families, control listener.
class Sim : public Host {
 public:
  struct Options {
    std::map<std::string, uint16_t> default_ports;  // listener name -> port (overrides families)
    std::string control_address = "127.0.0.1";
    uint16_t control_port = 0;
    int latency_ms = 0;  // every miner answers this much later (delay faults add to it)
    size_t log_budget_bytes = size_t{32} << 20;  // the request logs of all miners together
    // Descriptors the process may hold; 0 raises the limit as far as it goes. Lower it to see
    // how the simulator behaves when it runs out.
    size_t descriptor_limit = 0;
  };
  using ControlHandler = std::function<HttpResponse(Sim&, const HttpRequest&)>;
  using ServiceHandler = std::function<ServiceAnswer(const HttpRequest&, const std::string& peer)>;

  explicit Sim(Options options);
  ~Sim() override;
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Makes a family available to AddMiner besides the registered ones (see family_registry.hpp).
  void RegisterFamily(std::string name, MinerFactory factory);
  // Builds a miner from a configuration without binding anything (used to dump fixtures).
  [[nodiscard]] Result<std::shared_ptr<SimMiner>> BuildMiner(const nlohmann::json& config);
  // Binds the listeners of a built miner and registers it.
  [[nodiscard]] Status AttachMiner(const std::shared_ptr<SimMiner>& miner);
  // BuildMiner and AttachMiner in one.
  [[nodiscard]] Result<std::shared_ptr<SimMiner>> AddMiner(const nlohmann::json& config);
  // Closes a miner's listeners and forgets it.
  [[nodiscard]] Status RemoveMiner(const std::string& id);
  [[nodiscard]] Status MoveMiner(const std::string& id, const std::string& ip) override;
  // Applies core keys ("faults") and family keys of a control patch.
  [[nodiscard]] Status PatchMiner(const std::string& id, const nlohmann::json& patch);
  // Miner by id, else by current address; null when unknown.
  [[nodiscard]] std::shared_ptr<SimMiner> Find(std::string_view key) const;
  // All miners in the order they were added.
  [[nodiscard]] std::vector<std::shared_ptr<SimMiner>> Miners() const;
  // Summary (or, with `full`, complete state) of a miner for the control API.
  void Describe(const SimMiner& miner, bool full, nlohmann::json& out) const;
  // Request log entries with sequence number >= since.
  void RequestLog(const SimMiner& miner, uint64_t since, nlohmann::json& out) const;
  // Empties a miner's request log; returns how many entries were dropped.
  size_t ClearRequestLog(SimMiner& miner);

  // Starts the control listener; returns its bound port.
  [[nodiscard]] Result<uint16_t> StartControl(ControlHandler handler);
  // Starts one more HTTP listener on `address`:`port` (0: a free port), served on the event
  // thread like everything else; returns its bound port.
  [[nodiscard]] Result<uint16_t> StartService(const std::string& address, uint16_t port,
                                              ServiceHandler handler);
  // Runs the event loop until Stop (or SIGINT/SIGTERM).
  void Run();
  // Ends Run; safe to call from a handler.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::farmsim
