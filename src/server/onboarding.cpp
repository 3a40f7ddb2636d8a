// The miner routes: list, scan, miner types, append, remove and change of credentials.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/controller.hpp"
#include "database/store.hpp"
#include "device/device.hpp"
#include "device/device_types/device_types.hpp"
#include "logger/logger.hpp"
#include "scanner/find_device.hpp"
#include "server/command.hpp"
#include "util/bounded.hpp"
#include "util/event_loop.hpp"
#include "util/gofmt.hpp"
#include "util/json_writer.hpp"
#include "util/secrets.hpp"
#include "util/text.hpp"
#include "util/worker_pool.hpp"

namespace velmora::server {
namespace {

using ojson = nlohmann::ordered_json;
using database::kSecretMask;

// Settings of the wrapper built to check a miner before it is registered.
constexpr std::chrono::seconds kAddRequestTimeout{300};
constexpr std::chrono::seconds kAddCacheTimeout{300};
void Message(Response& w, std::string_view text) {
  WriteJSON(w, ojson{{"message", text}});
}

// Diagnostics that go to standard output rather than the log.
void PrintText(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Error texts of miners and the cloud may quote what was sent; secrets never go further.
std::string Scrub(std::string text, std::initializer_list<std::string_view> secrets) {
  return util::ScrubSecrets(std::move(text), secrets);
}

// ---- scan ------------------------------------------------------------------------------------

std::vector<scanner::IPRangeFormat> DecodeTargets(const Request& r) {
  std::vector<scanner::IPRangeFormat> targets;
  Status decoded = [&]() -> Status {
    auto body = DecodeBody(r.body, "scanNetworkRequest");
    if (!body) return Fail(body.error());
    FieldReader f(&*body, "scanNetworkRequest");
    for (const nlohmann::json* item : f.Objects("Ips", "scanner.IPRangeFormat")) {
      scanner::IPRangeFormat t;
      FieldReader g(item, "scanNetworkRequest.Ips");
      g.String("Type", t.Type);
      g.String("Value", t.Value);
      if (auto s = g.status(); !s) return s;
      targets.push_back(std::move(t));
    }
    return f.status();
  }();
  if (!decoded) {
    LOG_DEBUG(decoded.error());
    targets.clear();
  }
  return targets;
}

// "[{ip 10.0.0.1} {CIDR 10.0.0.0/24}]"
std::string TargetsText(const std::vector<scanner::IPRangeFormat>& targets) {
  std::string out = "[";
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += ' ';
    out += '{' + targets[i].Type + ' ' + targets[i].Value + '}';
  }
  return out + ']';
}

// ---- append ----------------------------------------------------------------------------------

// One entry of an append request.
struct appendDevice {
  std::string IP;
  std::string Login;
  std::string Password;
  std::string TypeCode;
  std::string Token;
};

std::vector<appendDevice> DecodeAppend(const std::string& body) {
  std::vector<appendDevice> devices;
  Status decoded = [&]() -> Status {
    auto v = DecodeBody(body, "appendDevicesRequest");
    if (!v) return Fail(v.error());
    FieldReader f(&*v, "appendDevicesRequest");
    for (const nlohmann::json* item : f.Objects("devices", "server.appendDevice")) {
      appendDevice d;
      FieldReader g(item, "appendDevicesRequest.devices");
      g.String("ip", d.IP);
      g.String("login", d.Login);
      g.String("password", d.Password);
      g.String("type_code", d.TypeCode);
      g.String("token", d.Token);
      if (auto s = g.status(); !s) return s;
      devices.push_back(std::move(d));
    }
    return f.status();
  }();
  if (!decoded) {
    LOG_DEBUG(decoded.error());
    devices.clear();
  }
  return devices;
}

// "[{ip login ****** type_code ******} ...]"
std::string EntriesText(const std::vector<appendDevice>& devices) {
  std::string out = "[";
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    if (i > 0) out += ' ';
    out += util::Sprintf("{%s %s %s %s %s}", d.IP, d.Login, kSecretMask, d.TypeCode, kSecretMask);
  }
  return out + ']';
}

// The payload registered with the cloud: the telemetry object marked as coming from a hub.
Result<std::string> HubPayload(const std::string& payload) {
  auto v = util::ParseGoJson(payload);
  if (!v) return Fail(v.error());
  if (!v->is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + v->type_name() +
                " into Go value of type map[string]interface {}");
  }
  (*v)["hub"] = true;
  return util::ToGoJson(*v);
}

// The sweep runs on the shared event loop (found through its friend declaration).
boost::asio::io_context& SweepContext() {
  return IoContext(velmora::util::EventLoop::Default());
}

Status ControllerAdd(int64_t id) {
  auto c = controller::ControllerObj();
  if (!c) return Fail("controller is not running");
  return util::BlockOn(c->AddDevice(id));
}

Status ControllerRestart(int64_t id) {
  auto c = controller::ControllerObj();
  if (!c) return Fail("controller is not running");
  return util::BlockOn(c->RestartDeviceByID(id));
}

}  // namespace

// ---- list ------------------------------------------------------------------------------------

void listDevicesHandler(const Request&, Response& w) {
  // A query that cannot run throws and drops this request only.
  ojson list = ojson::array();
  for (const auto& d : database::GetDevices()) {
    list.push_back(ojson{
        {"id", d.ID},
        {"ip", d.IP},
        {"model", d.Model},
        {"mac", d.MacAddress},
        {"correct_password", d.CorrectPassword},
        // Which key a miner is registered under shows as present or absent, never in clear.
        {"token", d.TokenKey.empty() ? "" : std::string(kSecretMask)},
    });
  }
  WriteJSON(w, ojson{{"result", ojson{{"devices", ListOrNull(list)}}}});
}

// ---- scan ------------------------------------------------------------------------------------

void scanNetwork(const Request& r, Response& w, serverTransportInterface& transport,
                 scanner::Dialer& dialer) {
  const auto targets = DecodeTargets(r);

  device::MinerTypesResult types;
  if (auto t = transport.GetMinerTypes()) {
    types = std::move(*t);
  } else {
    RecordStatus(w, 404);
  }

  PrintText(TargetsText(targets));

  auto found = scanner::ScanNetwork(targets, dialer, SweepContext());
  if (!found) {
    LOG_ERROR("scan network: ", found.error());
    // Refused before anything was probed: the targets are too large.
    const bool refused = found.error().message() == scanner::TooManyAddressesText();
    RecordStatus(w, refused ? 400 : 500);
    return Message(w, found.error().message());
  }

  std::vector<std::string> stored;
  for (const auto& d : database::GetDevices()) stored.push_back(d.IP);
  std::vector<std::string> fresh;
  for (const auto& ip : *found) {
    if (std::find(stored.begin(), stored.end(), ip) == stored.end()) fresh.push_back(ip);
  }

  // Each identification waits on its miner's time-outs; a bounded number run at once, on the
  // event loop.
  auto infos =
      util::BlockOn(util::BoundedMap(fresh, kScanIdentifyParallel, [](const std::string& ip) {
        return device::GetDeviceInfo(ip);
      }));

  ojson list = ojson::array();
  for (size_t i = 0; i < fresh.size(); ++i) {
    auto& info = infos[i];
    if (info.Err) {
      PrintText(util::SprintLine("problem in load info:", *info.Err));
      if (info.Model.empty()) info.Model = "undefined";
    }
    const std::string code = device::device_types::FindBestMatch(info.Model, types);
    int64_t typeId = 0;
    for (const auto& t : types) {
      if (t.Code == code) typeId = t.ID;
    }
    list.push_back(ojson{{"ip", fresh[i]},
                         {"model", info.Model},
                         {"mac", info.Mac},
                         {"type_code", code},
                         {"typeId", typeId}});
  }
  WriteJSON(w, ojson{{"result", ojson{{"devices", ListOrNull(list)}}}});
}

void scanNetworkHandler(const Request& r, Response& w) {
  static scanner::NetDialer dialer(SweepContext());
  auto transport = serverTransport();
  scanNetwork(r, w, *transport, dialer);
}

// ---- miner types -----------------------------------------------------------------------------

void getDeviceTypes(const Request&, Response& w, serverTransportInterface& transport) {
  auto types = transport.GetMinerTypes();
  if (!types) {
    RecordStatus(w, 404);
    LOG_ERROR("authorization not performed");
    return WriteJSON(w, ojson{{"result", nullptr}, {"status", "Not Found"}});
  }
  ojson list = ojson::array();
  for (const auto& t : *types) {
    list.push_back(ojson{{"id", t.ID}, {"title", t.Title}, {"code", t.Code}});
  }
  RecordStatus(w, 200);
  WriteJSON(w, ojson{{"result", ListOrNull(list)}, {"status", "OK"}});
}

void getDeviceTypesHandler(const Request& r, Response& w) {
  auto transport = serverTransport();
  getDeviceTypes(r, w, *transport);
}

// ---- append ----------------------------------------------------------------------------------

Status addDevice(const std::string& apiKey, const std::string& ip, const std::string& user,
                 const std::string& password, const std::string& minerType,
                 serverTransportInterface& transport) {
  auto scrub = [&](const Error& e) { return Scrub(e.message(), {password, apiKey}); };

  auto dev = util::BlockOn(
      device::NewDevice(ip, user, password, 0, kAddRequestTimeout, kAddCacheTimeout, true, true));
  if (!dev) {
    LOG_ERROR("server addDevice NewDevice", scrub(dev.error()));
    return Fail("server addDevice NewDevice" + scrub(dev.error()));
  }
  auto& wrapper = **dev;

  auto ok = util::BlockOn(wrapper.GetCheckPassword());
  if (!ok) LOG_WARNLN("server addDevice CheckPassword", scrub(ok.error()));
  if (!ok || !*ok) return Fail("invalid credentials");

  std::string payload;
  if (auto p = util::BlockOn(wrapper.GetPayload())) {
    payload = std::move(*p);
  } else {
    LOG_WARNLN("server addDevice GetPayload", scrub(p.error()));
  }
  LOG_DEBUG(" payload loaded ");

  auto encoded = HubPayload(payload);
  if (!encoded) {
    LOG_ERROR(encoded.error());
    return Fail(encoded.error());
  }

  auto created = transport.CreateDevice(apiKey, minerType, *encoded);
  if (!created) {
    const std::string err = scrub(created.error());
    LOG_WARNLN("error in HTTP where create device ", err);
    LOG_WARN(*encoded + "\n\n" + std::string(kSecretMask) + "\n\n" + minerType + "\n\n");
    return Fail(err);
  }
  if (created->DeviceID < 0) return Fail("error in create device on server device id < 0");

  // From here the cloud holds the miner: a failure before it is stored takes the registration
  // back, so the cloud keeps no orphan and a retry registers no duplicate.
  auto undo = [&](const std::string& why) -> Status {
    auto removed = transport.RemoveDevice(apiKey, created->DeviceID);
    if (!removed) {
      LOG_ERRORF("server addDevice: miner %d stays registered with the cloud: %v",
                 created->DeviceID, scrub(removed.error()));
      return Fail(why + "; the cloud registration could not be removed: " + scrub(removed.error()));
    }
    return Fail(why);
  };

  auto mac = util::BlockOn(wrapper.GetMacAddress());
  if (!mac) {
    PrintText(util::SprintLine("error in get mac address ", scrub(mac.error())));
    return undo(scrub(mac.error()));
  }

  if (auto s = database::AppendDevice(created->DeviceID, ip, user, password, created->JWToken,
                                      minerType, *mac, apiKey);
      !s) {
    PrintText(util::SprintLine("error in append device to database ", s.error()));
    return undo(s.error().message());
  }

  if (auto s = ControllerAdd(created->DeviceID); !s) {
    PrintText(util::SprintLine("error in add device to controller ", scrub(s.error())));
    return Fail(scrub(s.error()));
  }
  LOG_DEBUG(" device added to controller ", created->DeviceID);
  return Ok();
}

void appendDevices(const Request& r, Response& w, serverTransportInterface& transport) {
  LOG_DEBUG(util::MaskedBodyText(r.body));
  const auto devices = DecodeAppend(r.body);
  LOG_DEBUG(EntriesText(devices));

  ojson lines = ojson::array();
  for (const auto& d : devices) {
    auto s = addDevice(d.Token, d.IP, d.Login, d.Password, d.TypeCode, transport);
    if (s) {
      lines.push_back(ojson{{"ip", d.IP}, {"status", "OK"}, {"message", ""}});
      continue;
    }
    const std::string err = Scrub(s.error().message(), {d.Password, d.Token});
    LOG_ERROR("problem in add device:", err);
    lines.push_back(ojson{{"ip", d.IP}, {"status", "ERROR"}, {"message", err}});
  }
  RecordStatus(w, 200);
  WriteJSON(w, ojson{{"result", ojson{{"devices", ListOrNull(lines)}}}});
}

void appendDevicesHandler(const Request& r, Response& w) {
  auto transport = serverTransport();
  appendDevices(r, w, *transport);
}

// ---- remove ----------------------------------------------------------------------------------

void removeDevice(const Request& r, Response& w, serverTransportInterface& transport) {
  int64_t id = 0;
  auto body = DecodeBody(r.body, "removeDeviceRequest");
  if (!body) {
    LOG_DEBUG(body.error());
  } else {
    FieldReader f(&*body, "removeDeviceRequest");
    f.Int("id", id);
    if (auto s = f.status(); !s) {
      LOG_DEBUG(s.error());
      id = 0;
    }
  }

  auto dev = database::GetDevice(id);
  if (!dev) {
    PrintText(util::SprintLine("don't have device:", dev.error()));
    return;
  }
  // An id the store does not hold has no key to ask the cloud with.
  const bool known = !(dev->ID == 0 && dev->IP.empty());

  std::optional<Result<RemoveDeviceResult>> cloud;
  if (known) {
    cloud = transport.RemoveDevice(dev->TokenKey, id);
    if (!*cloud) LOG_ERROR("deletion error");
  }
  if (auto s = database::RemoveDevice(id); !s) LOG_ERROR("deletion from database error");

  // Stopping the routines waits for a miner request in progress; the answer does not.
  if (auto c = controller::ControllerObj()) {
    util::EventLoop::Default().Spawn(
        [](std::shared_ptr<controller::DeviceController> ctl, int64_t miner) -> Task<void> {
          co_await ctl->RemoveDevice(miner);
        }(std::move(c), id));
  }

  if (!known) {
    RecordStatus(w, 404);
    return WriteJSON(w, ojson{{"result", ""}, {"message", "device not found"}});
  }
  if (!*cloud) {
    // Gone from the hub but still registered in the cloud: the operator has to finish there.
    RecordStatus(w, 502);
    return WriteJSON(w,
                     ojson{{"result", ""},
                           {"message", "removed from the hub, but the cloud did not remove it: " +
                                           Scrub(cloud->error().message(), {dev->TokenKey})}});
  }
  WriteJSON(w, ojson{{"result", (*cloud)->Message}});
}

void removeDeviceHandler(const Request& r, Response& w) {
  auto transport = serverTransport();
  removeDevice(r, w, *transport);
}

// ---- change of credentials -------------------------------------------------------------------

void updatePassword(const Request& r, Response& w) {
  int64_t id = 0;
  std::string password;
  std::string login;
  Status decoded = [&]() -> Status {
    auto body = DecodeBody(r.body, "changePasswordRequest");
    if (!body) return Fail(body.error());
    FieldReader f(&*body, "changePasswordRequest");
    f.Int("id", id);
    f.String("password", password);
    f.String("login", login);
    return f.status();
  }();
  if (!decoded) {
    RecordStatus(w, 404);
    LOG_DEBUG(decoded.error());
    return;
  }

  auto dev = database::GetDevice(id);
  if (!dev || (dev->ID == 0 && dev->IP.empty())) {
    RecordStatus(w, 400);
    if (!dev) LOG_DEBUG(dev.error());
    return Message(w, "not found database");
  }

  auto ok = util::BlockOn(device::CheckPassword(dev->IP, password));
  if (!ok || !*ok) {
    if (!ok) LOG_WARNLN("server addDevice CheckPassword", Scrub(ok.error().message(), {password}));
    RecordStatus(w, 400);
    return Message(w, "Invalid credentials");
  }

  if (auto s = database::ChangeDevicePassword(id, login, password); !s) {
    RecordStatus(w, 400);
    LOG_ERROR("don't change password:", s.error());
    return Message(w, "error change password in database");
  }
  if (auto s = database::ChangeCorrectPassword(id, true); !s) {
    RecordStatus(w, 400);
    LOG_ERROR("don't change  correct password:", s.error());
    return Message(w, "error correct password in database");
  }
  if (auto s = ControllerRestart(id); !s) {
    RecordStatus(w, 400);
    LOG_ERROR("restart error");
    return Message(w, "error restart device");
  }
  Message(w, "OK");
}

}  // namespace velmora::server
