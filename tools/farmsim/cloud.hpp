#pragma once
// The cloud stand-in: the cloud's HTTP API as the hub calls it (API-key check, miner
// registration, telemetry, removal, miner types), every request recorded, failures on demand.
// It runs on the simulator's event thread, so its state needs no locks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_core.hpp"

namespace velmora::farmsim {

// The key the stand-in accepts when none is configured; printed at start for the demo.
inline constexpr std::string_view kDemoCloudKey = "demo-key-7c1e4a92d05b3f68";

// Settings of the stand-in.
struct CloudOptions {
  std::vector<std::string> keys;        // accepted API keys; empty: kDemoCloudKey
  std::string workspace = "Demo farm";  // workspace name the key check answers with
  int64_t first_id = 1001;              // identifier of the first registered miner
  size_t log_limit = 2000;              // request records kept, oldest dropped first
};

// A failure injected on one operation; `count` requests are affected (-1: until cleared).
struct CloudFault {
  int status = 0;      // answer this status with `body` instead of serving (0: serve)
  std::string body;    // body of the injected status; empty: {"message":"Injected failure"}
  int delay_ms = 0;    // answer after this delay
  bool close = false;  // close the connection without answering (request not served)
  int count = -1;
};

// One miner registered with the stand-in.
struct CloudDevice {
  int64_t id = 0;
  std::string type;   // cloud type code from the registration path
  std::string token;  // connection token issued for the real-time server
  int64_t created_ms = 0;
  int64_t updated_ms = 0;
  uint64_t updates = 0;
  std::string last_payload;  // body of the registration or of the latest update
};

// The stand-in itself.
class CloudStandIn {
 public:
  // Called with a token when a registration issues it (true) or a removal revokes it (false).
  using TokenListener = std::function<void(const std::string& token, bool issued)>;

  explicit CloudStandIn(CloudOptions options);

  // Answers one request to the cloud address and records it.
  [[nodiscard]] ServiceAnswer Serve(const HttpRequest& request, const std::string& peer);
  // Answers a control request whose path starts with /cloud (see README.md).
  [[nodiscard]] HttpResponse Control(const HttpRequest& request);
  // Installs the token listener.
  void OnToken(TokenListener listener);

  // Names of the operations faults can be set on, in the hub's order of use.
  [[nodiscard]] static const std::vector<std::string>& Endpoints();

 private:
  struct Outcome {
    int status = 200;
    nlohmann::json body;
  };

  Outcome Handle(const std::string& endpoint, const HttpRequest& r, const std::string& rest);
  [[nodiscard]] bool KeyAccepted(const HttpRequest& r) const;
  [[nodiscard]] std::string IssueToken(int64_t id, const std::string& type);
  [[nodiscard]] nlohmann::json Summary() const;
  [[nodiscard]] HttpResponse Patch(const HttpRequest& r);

  CloudOptions options_;
  nlohmann::json miner_types_;
  std::map<std::string, CloudFault> faults_;
  std::map<int64_t, CloudDevice> devices_;
  int64_t next_id_;
  std::string secret_;  // signs the issued tokens
  std::deque<nlohmann::json> log_;
  uint64_t next_seq_ = 1;
  uint64_t dropped_ = 0;
  TokenListener token_listener_;
};

// The miner-type list the stand-in starts with: Antminer models the stock simulator plays, an
// Avalon, and Whatsminer titles that the hub leaves out.
[[nodiscard]] nlohmann::json DefaultMinerTypes();

}  // namespace velmora::farmsim
