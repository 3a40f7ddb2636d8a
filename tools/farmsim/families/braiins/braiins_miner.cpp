// The Braiins OS family: a cgminer-compatible API on port 4028 ("version", "fans", "summary",
// "pools", "tunerstatus") and a GraphQL endpoint at POST /graphql on port 80 behind a login
// session kept in a cookie. Every document is checked against the endpoint's schema before it
// is answered; a document that does not fit is refused and counted.

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "braiins_state.hpp"
#include "families/stock/stock_state.hpp"
#include "family_registry.hpp"
#include "graphql_schema.hpp"
#include "sim_core.hpp"

namespace velmora::farmsim::braiins {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kCookie = "session_id";

// The answers of the hub's reading documents, for the fixture folder: the path each keeps of
// the full answer (fragment type names are not selected there).
struct Reading {
  const char* name;
  std::vector<std::vector<std::string>> keep;
  const char* log_target;
};

const std::vector<Reading>& Readings() {
  static const std::vector<Reading> kReadings = {
      {"typesDev", {{"bosminer", "info", "modelName"}}, nullptr},
      {"chainsQuery", {{"bosminer", "info", "workSolver"}}, nullptr},
      {"network", {{"bos", "hostname"}, {"bos", "network"}}, nullptr},
      {"macAddress", {{"bos", "macAddress"}}, nullptr},
      {"bosminerLog", {{"bos", "log"}}, "BOSMINER"},
      {"sysLog", {{"bos", "log"}}, "SYSLOG"},
      {"errorCodes", {{"bos", "errors"}}, nullptr},
      {"fan", {{"bosminer", "config", "fanControl"}}, nullptr},
      {"faultLigh", {{"bos", "faultLight"}}, nullptr},
  };
  return kReadings;
}

// `v` without "__typename" members at any depth.
json WithoutTypenames(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items()) {
      if (k != "__typename") out[k] = WithoutTypenames(e);
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(WithoutTypenames(e));
    return out;
  }
  return v;
}

std::string CookieValue(const HttpRequest& r) {
  const std::string header = r.Header("Cookie");
  size_t i = 0;
  while (i < header.size()) {
    size_t end = header.find(';', i);
    if (end == std::string::npos) end = header.size();
    std::string pair = stock::Trim(std::string_view(header).substr(i, end - i));
    if (pair.size() > kCookie.size() && pair.compare(0, kCookie.size(), kCookie) == 0 &&
        pair[kCookie.size()] == '=') {
      return pair.substr(kCookie.size() + 1);
    }
    i = end + 1;
  }
  return "";
}

// The leaf fields a selection reaches, as dotted paths (fragments looked through).
void LeafPaths(const std::vector<GqlNode>& nodes, const std::string& prefix,
               std::vector<std::string>& out) {
  for (const GqlNode& n : nodes) {
    if (!n.on.empty()) {
      LeafPaths(n.children, prefix, out);
    } else if (n.children.empty()) {
      out.push_back(prefix + n.name);
    } else {
      LeafPaths(n.children, prefix + n.name + ".", out);
    }
  }
}

// The model name is readable without a login, as the hub reads it while scanning.
bool PublicOnly(const GqlOperation& op) {
  if (op.kind != "query") return false;
  std::vector<std::string> leaves;
  LeafPaths(op.selection, "", leaves);
  return std::all_of(leaves.begin(), leaves.end(),
                     [](const std::string& p) { return p == "bosminer.info.modelName"; });
}

HttpResponse GraphQLErrors(int status, const std::string& message) {
  return HttpResponse::Json(status, json{{"errors", {{{"message", message}}}}}.dump());
}

class BraiinsMiner : public SimMiner {
 public:
  explicit BraiinsMiner(BraiinsState state) : s_(std::move(state)) {}

  std::string Family() const override { return "braiins"; }

  std::vector<ListenerDef> Listeners() const override {
    return {{"api", Protocol::kCgminer, 4028}, {"web", Protocol::kHttp, 80}};
  }

  std::string OnCgminer(std::string_view, const CgminerRequest& r) override {
    if (r.json && !r.valid) return ApiStatus("E", 23, "Invalid JSON").dump();
    ojson reply;
    if (r.command == "version") {
      reply = ApiStatus("S", 22, "BOSer versions");
      reply["VERSION"] = ojson::array({{{"BOSer", s_.firmware}, {"API", "3.7"}}});
    } else if (r.command == "fans") {
      reply = ApiStatus("S", 202, std::to_string(s_.fans.size()) + " Fan(s)");
      ojson fans = ojson::array();
      for (size_t i = 0; i < s_.fans.size(); ++i) {
        fans.push_back({{"FAN", i}, {"ID", i}, {"RPM", s_.fans[i]}, {"Speed", 60}});
      }
      reply["FANS"] = fans;
    } else if (r.command == "summary") {
      reply = ApiStatus("S", 11, "Summary");
      double mhs = 0;
      for (const auto& b : Running()) mhs += b.mhs5S;
      reply["SUMMARY"] = ojson::array({{{"Elapsed", Elapsed()}, {"MHS 5s", mhs}}});
    } else if (r.command == "pools") {
      reply = ApiStatus("S", 7, "Pools");
      ojson pools = ojson::array();
      int n = 0;
      for (const auto& g : s_.groups) {
        for (const auto& p : g.pools) {
          pools.push_back({{"POOL", n},
                           {"URL", p.url},
                           {"Status", s_.mining && p.enabled ? "Alive" : "Dead"},
                           {"Priority", n},
                           {"Accepted", p.accepted},
                           {"Rejected", p.rejected},
                           {"Stratum Difficulty", 65536.0},
                           {"Difficulty Accepted", 65536.0 * static_cast<double>(p.accepted)},
                           {"Difficulty Rejected", 65536.0 * static_cast<double>(p.rejected)},
                           {"User", p.user},
                           {"Stratum URL", p.url}});
          ++n;
        }
      }
      reply["POOLS"] = pools;
    } else if (r.command == "tunerstatus") {
      reply = ApiStatus("S", 58, "Tuner");
      ojson chains = ojson::array();
      for (size_t i = 0; i < s_.boards.size(); ++i) {
        chains.push_back({{"HashchainIndex", i}, {"Status", s_.tuner_status}});
      }
      reply["TUNERSTATUS"] = ojson::array({{{"PowerLimit", 3250}, {"TunerChainStatus", chains}}});
    } else {
      return ApiStatus("E", 14, "Invalid command").dump();
    }
    reply["id"] = 1;
    return reply.dump();
  }

  HttpResponse OnHttp(std::string_view, const HttpRequest& r) override {
    if (r.path != "/graphql") return HttpResponse::Text(404, "404 page not found\n");
    if (r.method != "POST") return HttpResponse::Text(405, "method not allowed\n");
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("query") || !body["query"].is_string()) {
      return Refuse("the body must be a JSON object with a text \"query\"");
    }
    const json variables = body.value("variables", json());
    auto op = ParseGraphQL(body["query"].get<std::string>());
    if (!op) return Refuse(op.error().message());
    if (auto st = CheckGraphQL(EndpointSchema(), *op, variables); !st) {
      return Refuse(st.error().message());
    }
    ++accepted_;
    if (op->kind == "mutation" && HasGraphQLField(op->selection, "auth.login")) {
      return Login(*op, variables);
    }
    if (!PublicOnly(*op) && sessions_.count(CookieValue(r)) == 0) {
      return HttpResponse::Json(200,
                                R"({"errors":[{"message":"Unauthorized access"}],"data":null})");
    }
    HttpResponse res;
    json value;
    if (op->kind == "query") {
      const json target = GraphQLArgument(op->selection, "log", "target", variables);
      value = Everything(target.is_string() ? target.get<std::string>() : "");
    } else {
      value = Mutate(*op, variables, res);
    }
    res.status = 200;
    res.headers.emplace_back("Content-Type", "application/json");
    const std::string root = op->kind == "query" ? "Query" : "Mutation";
    res.body = json{{"data", ProjectGraphQL(EndpointSchema(), root, op->selection, value)}}.dump();
    return res;
  }

  void Describe(json& out) const override {
    out = DescribeState(s_, Now());
    out["sessions"] = sessions_.size();
    out["documents_accepted"] = accepted_;
    out["documents_refused"] = refused_;
    out["last_refusal"] = last_refusal_;
  }

  Status Patch(const json& patch) override {
    BraiinsState next = s_;
    json keys = patch;
    bool drop = false;
    if (auto it = keys.find("drop_sessions"); it != keys.end()) {
      if (!it->is_boolean()) return Fail("drop_sessions must be true or false");
      drop = it->get<bool>();
      keys.erase(it);
    }
    if (auto st = ApplyKeys(next, keys, Now()); !st) return st;
    if (drop) EndSessions();
    s_ = std::move(next);
    return Ok();
  }

  std::vector<std::pair<std::string, std::string>> FixtureFiles() override {
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* command : {"version", "fans", "summary", "pools", "tunerstatus"}) {
      const std::string request = std::string("{\"command\":\"") + command + "\"}";
      files.emplace_back(
          std::string(command) + ".json",
          FrameCgminerReply(OnCgminer("api", ParseCgminerRequest(request)), nullptr));
    }
    for (const Reading& reading : Readings()) {
      const json all =
          WithoutTypenames(Everything(reading.log_target != nullptr ? reading.log_target : ""));
      json data = json::object();
      for (const auto& path : reading.keep) {
        const json* v = &all;
        for (const auto& key : path) v = &v->at(key);
        json* slot = &data;
        for (const auto& key : path) slot = &(*slot)[key];
        *slot = *v;
      }
      files.emplace_back("graphql__" + std::string(reading.name) + ".json",
                         json{{"data", data}}.dump(2) + "\n");
    }
    files.emplace_back(
        "graphql__authMutation.json",
        json{{"data",
              {{"auth",
                {{"login", {{"__typename", "AuthResult"}}}, {"__typename", "AuthMutation"}}}}}}
                .dump(2) +
            "\n");
    return files;
  }

  std::string FixtureReadme(std::string_view folder) const override {
    return "# " + s_.model_name + ", BOSer " + s_.firmware +
           ", default state\n\n"
           "Derived from the documented replies. These files are exactly what the farm simulator "
           "serves\nfor a Braiins OS miner of preset `" +
           s_.model +
           "` in its default state, written by\n\n    farmsim --dump-fixture "
           "tests/fixtures/braiins/" +
           std::string(folder) + " --family braiins --model " + s_.model +
           "\n\n"
           "- `<command>.json`: the cgminer API reply to {\"command\":\"<command>\"}, ending with "
           "the NUL\n  byte the miner writes after the JSON object.\n"
           "- `graphql__<operation>.json`: the answer of POST /graphql to the hub's document of "
           "that\n  operation name, after the login (user root, password root); "
           "`graphql__authMutation.json`\n  is the login's answer.\n\n"
           "The clock is fixed at " +
           std::to_string(Now()) + " (the \"When\" members), the uptime is " +
           std::to_string(Elapsed()) + " s, the address " + ip() +
           ".\n\n"
           "`expected_payload.json` is the one file the simulator does not write: the hub's "
           "telemetry\npayload for these replies, derived by hand from them, for a miner with ID "
           "1001 at 127.0.0.2\nwhose ARP lookup answers the MAC 02:00:5E:10:00:01 (hub version "
           "v1.8.0). Keep it when\nregenerating; the device tests compare the payload with it byte "
           "for byte.\n";
  }

 private:
  [[nodiscard]] long long Now() const { return s_.fixed_time ? *s_.fixed_time : stock::RealNow(); }
  [[nodiscard]] long long Elapsed() const { return std::max(0LL, Now() - s_.boot_epoch); }
  // The boards that hash: none while mining is stopped.
  [[nodiscard]] std::vector<Board> Running() const {
    return s_.mining ? s_.boards : std::vector<Board>{};
  }

  ojson ApiStatus(const char* status, int code, const std::string& msg) const {
    return {{"STATUS", ojson::array({{{"STATUS", status},
                                      {"When", Now()},
                                      {"Code", code},
                                      {"Msg", msg},
                                      {"Description", "BOSer " + s_.firmware}}})}};
  }

  HttpResponse Refuse(const std::string& why) {
    ++refused_;
    last_refusal_ = why;
    std::cerr << "farmsim: " << id() << " refused a GraphQL document: " << why << "\n";
    return GraphQLErrors(400, "invalid document: " + why);
  }

  HttpResponse Login(const GqlOperation& op, const json& variables) {
    const json user = GraphQLArgument(op.selection, "login", "username", variables);
    const json pass = GraphQLArgument(op.selection, "login", "password", variables);
    json login;
    HttpResponse res;
    if (user == s_.user && pass == s_.password) {
      ++s_.logins;
      const std::string token = id() + "-" + std::to_string(++session_counter_);
      sessions_.insert(token);
      res.headers.emplace_back("Set-Cookie",
                               std::string(kCookie) + "=" + token + "; Path=/; HttpOnly");
      login = {{"__typename", "AuthResult"}};
    } else {
      ++s_.failed_logins;
      login = {{"__typename", "AuthError"}, {"message", "Invalid username or password"}};
    }
    res.status = 200;
    res.headers.emplace_back("Content-Type", "application/json");
    const json value = {{"auth", {{"__typename", "AuthMutation"}, {"login", login}}}};
    res.body =
        json{{"data", ProjectGraphQL(EndpointSchema(), "Mutation", op.selection, value)}}.dump();
    return res;
  }

  // Everything a query may select; the log is the one of `log_target`.
  json Everything(const std::string& log_target) const {
    json boards = json::array();
    for (const auto& b : Running()) {
      json temps = json::array();
      for (size_t i = 0; i < b.temps.size(); ++i) {
        temps.push_back({{"name", i == 0 ? "board" : "chip"}, {"degreesC", b.temps[i]}});
      }
      boards.push_back({{"name", "hashchain " + std::to_string(boards.size() + 1)},
                        {"hwErrorMhs15M", b.hwErrorMhs15M},
                        {"hwDetails", {{"frequencyMhz", b.frequencyMhz}, {"voltageV", b.voltageV}}},
                        {"temperatures", temps},
                        {"realHashrate", {{"mhs5S", b.mhs5S}}}});
    }
    json groups = json::array();
    for (const auto& g : s_.groups) {
      json pools = json::array();
      for (const auto& p : g.pools) {
        pools.push_back({{"id", p.id},
                         {"enabled", p.enabled},
                         {"url", p.url},
                         {"user", p.user},
                         {"password", p.password}});
      }
      groups.push_back({{"id", g.id}, {"pools", pools}});
    }
    json network;
    if (s_.network.dhcp) {
      network = {{"__typename", "Dhcp"}, {"void", ""}};
    } else {
      network = {{"__typename", "StaticIp"},
                 {"address", s_.network.address},
                 {"netmask", s_.network.netmask},
                 {"gateway", s_.network.gateway},
                 {"dnsServers", s_.network.dns}};
    }
    json codes = json::array();
    for (const auto& c : s_.error_codes) codes.push_back({{"code", c}});
    json errors = json::array();
    if (!codes.empty()) errors.push_back({{"errorCodes", codes}});
    const auto& log = log_target == "SYSLOG" ? SystemLog() : KernelLog();
    return {{"bosminer",
             {{"info",
               {{"modelName", s_.model_name},
                {"workSolver",
                 {{"childSolvers", boards},
                  {"power", {{"approxConsumptionW", s_.mining ? s_.consumption : 0.0}}}}}}},
              {"config",
               {{"__typename", "BosminerConfig"},
                {"fanControl", {{"immersionModeEnabled", s_.immersion}}},
                {"groups", groups}}}}},
            {"bos",
             {{"hostname", s_.hostname},
              {"network", network},
              {"macAddress", s_.mac},
              {"log", log},
              {"errors", errors},
              {"faultLight", s_.led}}}};
  }

  std::vector<std::string> KernelLog() const {
    if (!s_.kernel_log.empty()) return s_.kernel_log;
    return {"bosminer: starting " + s_.firmware,
            "bosminer: " + std::to_string(s_.boards.size()) + " hashboards detected",
            "bosminer: tuner status " + s_.tuner_status};
  }
  std::vector<std::string> SystemLog() const {
    if (!s_.system_log.empty()) return s_.system_log;
    return {"system: booted", "system: network up on " + ip()};
  }

  // Ends every login session, as the miner's restart does.
  void EndSessions() { sessions_.clear(); }

  json Outcome(const char* error_type) const {
    if (s_.action_error.empty()) return {{"__typename", "VoidResult"}, {"void", ""}};
    return {{"__typename", error_type}, {"message", s_.action_error}};
  }

  json Mutate(const GqlOperation& op, const json& variables, HttpResponse& res) {
    const auto& sel = op.selection;
    auto arg = [&](std::string_view field, std::string_view name) {
      return GraphQLArgument(sel, field, name, variables);
    };
    if (HasGraphQLField(sel, "bos.reboot")) {
      json out = Outcome("BosError");
      if (s_.action_error.empty()) {
        ++s_.reboots;
        s_.boot_epoch = Now();
        s_.mining = true;
      }
      EndSessions();
      return {{"bos", {{"__typename", "BosMutation"}, {"reboot", out}}}};
    }
    for (const char* action : {"restart", "start", "stop"}) {
      if (!HasGraphQLField(sel, std::string("bosminer.") + action)) continue;
      json out = Outcome("BosminerError");
      if (s_.action_error.empty()) {
        if (std::string_view(action) == "restart") ++s_.restarts;
        s_.mining = std::string_view(action) != "stop";
      }
      if (std::string_view(action) != "start") EndSessions();
      return {{"bosminer", {{"__typename", "BosminerMutation"}, {action, out}}}};
    }
    if (HasGraphQLField(sel, "bos.setPassword")) {
      const std::string next = arg("setPassword", "newPassword").get<std::string>();
      json out;
      if (next.empty()) {
        out = {{"__typename", "BosError"}, {"message", "the password must not be empty"}};
      } else {
        s_.password = next;
        ++s_.password_changes;
        out = {{"__typename", "VoidResult"}, {"void", ""}};
      }
      EndSessions();
      return {{"bos", {{"setPassword", out}}}};
    }
    if (HasGraphQLField(sel, "bos.setFaultLight")) {
      s_.led = arg("setFaultLight", "enable").get<bool>();
      return {{"bos", {{"setFaultLight", {{"enabled", s_.led}}}}}};
    }
    if (HasGraphQLField(sel, "bos.network.setDhcp")) {
      s_.network = Network{};
      return {{"bos", {{"network", {{"setDhcp", {{"__typename", "VoidResult"}, {"void", ""}}}}}}}};
    }
    if (HasGraphQLField(sel, "bos.network.setStaticIp")) {
      return {{"bos", {{"network", {{"setStaticIp", SetStatic(arg, res)}}}}}};
    }
    if (HasGraphQLField(sel, "bosminer.config.group")) {
      return {{"bosminer", {{"config", {{"group", Group(sel, arg)}}}}}};
    }
    if (HasGraphQLField(sel, "bosminer.config.updateAutotuning")) {
      if (arg("updateAutotuning", "apply").get<bool>()) {
        s_.autotuning = arg("updateAutotuning", "input");
      }
      return {{"bosminer",
               {{"config", {{"updateAutotuning", {{"__typename", "VoidResult"}, {"void", ""}}}}}}}};
    }
    return json::object();
  }

  template <class Arg>
  json SetStatic(const Arg& arg, HttpResponse& res) {
    Network n;
    n.dhcp = false;
    n.address = arg("setStaticIp", "address").template get<std::string>();
    n.netmask = arg("setStaticIp", "netmask").template get<std::string>();
    n.gateway = arg("setStaticIp", "gateway").template get<std::string>();
    n.dns = arg("setStaticIp", "dnsServers").template get<std::vector<std::string>>();
    if (!stock::IsIPv4(n.address) || !stock::IsIPv4(n.netmask) ||
        (!n.gateway.empty() && !stock::IsIPv4(n.gateway))) {
      return {{"__typename", "StaticIpError"}, {"message", "invalid network settings"},
              {"address", n.address},          {"netmask", n.netmask},
              {"gateway", n.gateway},          {"dnsServers", n.dns}};
    }
    s_.network = n;
    // A static loopback address moves the simulated miner there once the answer is out.
    if (n.address != ip() && IsLoopbackV4(n.address) && host() != nullptr) {
      Host* h = host();
      std::string id_copy = id(), target = n.address;
      res.after = [h, id_copy, target] {
        if (auto st = h->MoveMiner(id_copy, target); !st) {
          std::cerr << "farmsim: " << id_copy << " cannot move to " << target << ": "
                    << st.error().message() << "\n";
        }
      };
    }
    return {{"__typename", "VoidResult"}, {"void", ""}};
  }

  template <class Arg>
  json Group(const std::vector<GqlNode>& sel, const Arg& arg) {
    const json gid = arg("group", "id");
    const std::string group_id = gid.is_string() ? gid.get<std::string>() : gid.dump();
    auto g = std::find_if(s_.groups.begin(), s_.groups.end(),
                          [&](const PoolGroup& x) { return x.id == group_id; });
    if (g == s_.groups.end()) {
      if (group_id != "0") return {{"__typename", "AttributeError"}, {"message", "no such group"}};
      s_.groups.push_back({"0", {}});
      g = std::prev(s_.groups.end());
    }
    json out = {{"__typename", "GroupConfigurator"}};
    if (HasGraphQLField(sel, "bosminer.config.group.removePool")) {
      const json pid = arg("removePool", "id");
      const std::string pool_id = pid.is_string() ? pid.get<std::string>() : pid.dump();
      auto p = std::find_if(g->pools.begin(), g->pools.end(),
                            [&](const PoolConfig& x) { return x.id == pool_id; });
      if (p == g->pools.end()) {
        out["removePool"] = {{"__typename", "PoolListError"}, {"message", "no such pool"}};
      } else {
        g->pools.erase(p);
        out["removePool"] = {{"__typename", "VoidResult"}, {"void", ""}};
      }
    } else {
      PoolConfig pool;
      pool.id = std::to_string(++pool_counter_);
      pool.url = arg("addPool", "url").template get<std::string>();
      pool.user = arg("addPool", "user").template get<std::string>();
      pool.password = arg("addPool", "password").template get<std::string>();
      pool.enabled = arg("addPool", "enabled").template get<bool>();
      out["addPool"] = {{"__typename", "PoolConfig"}, {"id", pool.id}};
      g->pools.push_back(std::move(pool));
    }
    return out;
  }

  BraiinsState s_;
  std::set<std::string> sessions_;
  long long session_counter_ = 0;
  long long pool_counter_ = 100;
  long long accepted_ = 0;
  long long refused_ = 0;
  std::string last_refusal_;
};

Result<std::shared_ptr<SimMiner>> BuildBraiins(const json& config) {
  BraiinsState s;
  if (auto st = ApplyPreset(s, "s19j_pro"); !st) return Fail(st.error());
  s.groups = FreshGroups();
  long long now = stock::RealNow();
  if (auto it = config.find("fixed_time"); it != config.end() && it->is_number_integer()) {
    now = it->get<long long>();
  }
  s.boot_epoch = now - 93784;  // 1d 2h 3m 4s
  json keys = json::object();
  for (const auto& [k, v] : config.items()) {
    if (!IsCoreKey(k)) keys[k] = v;
  }
  if (auto st = ApplyKeys(s, keys, now); !st) return Fail(st.error());
  if (s.hostname.empty()) s.hostname = "bos-" + s.model;
  if (s.mac.empty()) s.mac = stock::DefaultMac(config.value("ip", std::string("127.0.0.1")));
  return std::shared_ptr<SimMiner>(std::make_shared<BraiinsMiner>(std::move(s)));
}

const FamilyRegistrar kBraiins("braiins", BuildBraiins);

}  // namespace

}  // namespace velmora::farmsim::braiins
