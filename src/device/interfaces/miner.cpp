#include "device/interfaces/miner.hpp"

#include "util/gofmt.hpp"

namespace velmora::device::interfaces {

void to_json(nlohmann::ordered_json& j, const ControlRequest& r) {
  j = nlohmann::ordered_json::object();
  j["action"] = r.Action;
  if (r.Config) j["config"] = nlohmann::ordered_json(*r.Config);
}

void to_json(nlohmann::ordered_json& j, const NetworkConfig& n) {
  j = nlohmann::ordered_json::object();
  j["hostname"] = n.Hostname;
  j["dhcp"] = n.DHCP;
  j["ipaddress"] = n.Ipaddress;
  j["netmask"] = n.Netmask;
  j["gateway"] = n.Gateway;
  j["dnsservers"] = n.DNSServers;
}

void to_json(nlohmann::ordered_json& j, const Chain& c) {
  j = nlohmann::ordered_json::object();
  j["index"] = static_cast<int64_t>(c.Index);
  j["rate"] = util::Float32AsDouble(c.Rate);
  j["voltage"] = util::Float32AsDouble(c.Voltage);
  j["freq"] = util::Float32AsDouble(c.Freq);
  j["consumption"] = util::Float32AsDouble(c.Consumption);
  j["HWErrors"] = c.HWErrors;
  j["tempBoard"] = static_cast<int64_t>(c.TempBoard);
  j["tempChip"] = static_cast<int64_t>(c.TempChip);
}

void to_json(nlohmann::ordered_json& j, const Pool& p) {
  j = nlohmann::ordered_json::object();
  j["accepted"] = p.Accepted;
  j["acceptedDiff"] = p.AcceptedDiff;
  j["priority"] = p.Priority;
  j["rejected"] = p.Rejected;
  j["rejectedDiff"] = p.RejectedDiff;
  j["diff"] = p.Diff;
  j["status"] = p.Status;
  j["stratumURL"] = p.StratumURL;
  j["url"] = p.URL;
  j["user"] = p.User;
}

}  // namespace velmora::device::interfaces
