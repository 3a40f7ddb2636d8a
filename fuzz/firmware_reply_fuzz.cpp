// Each firmware family's readers over the replies a miner sends. The first input byte picks what
// runs; the rest is the reply:
// - 0: the Avalon status text ("Key[value] ..."), parsed directly;
// - 1..6: one family's readers, with every cgminer command, HTTP request and GraphQL operation
//   answered with the reply (the stock, Avalon, Braiins, Luxor, MSK and Vnish families).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/avalon/avalon_api.hpp"
#include "device/cgminer/avalon/avalon_utility.hpp"
#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/cgminer.hpp"
#include "device/cgminer/factory/factory_api.hpp"
#include "device/cgminer/luxor/luxor_api.hpp"
#include "device/cgminer/msk/msk_api.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"
#include "fuzz_support.hpp"
#include "util/async_graphql_client.hpp"
#include "util/gofmt.hpp"

namespace vc = velmora::device::cgminer;
namespace vf = velmora::fuzz;

namespace {

using Reader = void (*)(vc::Cgminer&);

// Runs one reader to its end; what it answers does not matter here, only that it gets there.
template <auto F>
void Read(vc::Cgminer& c) {
  (void)vf::RunTask(F(c));
}

const std::vector<std::vector<Reader>>& Families() {
  static const std::vector<std::vector<Reader>> families = {
      {Read<vc::factoryIsTypeFirmware>, Read<vc::factoryGetFirmwareVersion>,
       Read<vc::factoryGetDeviceType>, Read<vc::factoryGetChains>, Read<vc::factoryGetNetworkStats>,
       Read<vc::factoryGetMacAddress>, Read<vc::factoryGetChips>, Read<vc::factoryGetChipsTemp>,
       Read<vc::factoryGetKernelLog>, Read<vc::factoryGetSystemLog>, Read<vc::factoryGetErrorCodes>,
       Read<vc::factoryGetFans>, Read<vc::factoryGetPSUInfo>, Read<vc::factoryPools>,
       Read<vc::factoryGetUptime>, Read<vc::factoryGetCMGStatus>, Read<vc::factoryGetLedInfo>,
       Read<vc::factoryGetCooling>, Read<vc::factoryGetProfileOverclocking>},
      {Read<vc::avalonIsTypeFirmware>,
       Read<vc::avalonGetFirmwareVersion>,
       Read<vc::avalonGetChains>,
       Read<vc::avalonGetNetworkStats>,
       Read<vc::avalonGetDeviceType>,
       Read<vc::avalonGetMacAddress>,
       Read<vc::avalonGetChips>,
       Read<vc::avalonGetChipsTemp>,
       Read<vc::avalonGetKernelLog>,
       Read<vc::avalonGetSystemLog>,
       Read<vc::avalonGetErrorCodes>,
       Read<vc::avalonGetFans>,
       Read<vc::avalonGetPSUInfo>,
       Read<vc::avalonPools>,
       Read<vc::avalonGetUptime>,
       Read<vc::avalonGetCMGStatus>,
       Read<vc::avalonGetLedInfo>,
       Read<vc::avalonGetCooling>,
       Read<vc::avalonGetProfileOverclocking>,
       Read<vc::avalonGetOperatingMode>},
      {Read<vc::braiinsIsTypeFirmware>, Read<vc::braiinsGetFirmwareVersion>,
       Read<vc::braiinsGetChains>, Read<vc::braiinsGetNetworkStats>, Read<vc::braiinsGetDeviceType>,
       Read<vc::braiinsGetMacAddress>, Read<vc::braiinsGetChips>, Read<vc::braiinsGetChipsTemp>,
       Read<vc::braiinsGetKernelLog>, Read<vc::braiinsGetSystemLog>, Read<vc::braiinsGetErrorCodes>,
       Read<vc::braiinsGetFans>, Read<vc::braiinsGetPSUInfo>, Read<vc::braiinsGetUptime>,
       Read<vc::braiinsGetCMGStatus>, Read<vc::braiinsGetLedInfo>, Read<vc::braiinsGetCooling>,
       Read<vc::braiinsGetProfileOverclocking>},
      {Read<vc::luxorIsTypeFirmware>, Read<vc::luxorGetFirmwareVersion>, Read<vc::luxorGetChains>,
       Read<vc::luxorGetNetworkStats>, Read<vc::luxorGetMacAddress>, Read<vc::luxorGetKernelLog>,
       Read<vc::luxorGetSystemLog>, Read<vc::luxorGetFans>, Read<vc::luxorGetLedInfo>,
       Read<vc::luxorGetCooling>, Read<vc::luxorGetProfileOverclocking>},
      {Read<vc::mskIsTypeFirmware>, Read<vc::mskGetDeviceType>, Read<vc::mskGetChainsL>,
       Read<vc::mskGetChainsS>, Read<vc::mskGetNetworkStats>, Read<vc::mskGetMacAddress>,
       Read<vc::mskGetChips>, Read<vc::mskGetKernelLog>, Read<vc::mskGetSystemLog>,
       Read<vc::mskGetPSUInfo>, Read<vc::mskPools>, Read<vc::mskGetCMGStatus>,
       Read<vc::mskGetLedInfo>, Read<vc::mskGetProfileOverclocking>},
      {Read<vc::vnishGetDeviceType>, Read<vc::vnishGetFirmwareVersion>, Read<vc::vnishGetChains>,
       Read<vc::vnishGetNetworkStats>, Read<vc::vnishGetMacAddress>, Read<vc::vnishGetChips>,
       Read<vc::vnishGetChipsTemp>, Read<vc::vnishGetKernelLog>, Read<vc::vnishGetSystemLog>,
       Read<vc::vnishGetErrorCodes>, Read<vc::vnishGetFans>, Read<vc::vnishGetPSUInfo>,
       Read<vc::vnishPools>, Read<vc::vnishGetUptime>, Read<vc::vnishGetCMGStatus>,
       Read<vc::vnishGetLedInfo>, Read<vc::vnishGetCooling>, Read<vc::vnishGetProfileOverclocking>},
  };
  return families;
}

// The status text reaches the parser from a decoded reply, so it is valid UTF-8; every member
// of the result is then text the hub can send on.
void StatusText(const std::string& raw) {
  const std::string text = velmora::util::SanitizeUtf8(raw);
  const nlohmann::json parsed = vc::avalonEncoder(text);
  if (!parsed.is_object()) vf::Broken("a status text did not become an object");
  if (!vf::Dumps(parsed)) vf::Broken("a status text became invalid UTF-8");
}

void FamilyReplies(const std::vector<Reader>& readers, const std::string& reply) {
  auto http = std::make_shared<vf::ReplyHttp>(reply);
  vc::Seams seams;
  seams.dialer = std::make_shared<vf::ReplyDialer>(reply, reply.size() + 1);
  seams.client = http;
  seams.digest = http;
  seams.graphql =
      std::make_shared<velmora::util::HttpAsyncGraphQLClient>(http, "http://127.0.0.1/graphql");
  auto driver = std::make_shared<vc::Cgminer>(
      "127.0.0.1", 4028, "fuzz", "fuzz", std::chrono::seconds(5), std::chrono::seconds(5), seams);
  for (Reader read : readers) read(*driver);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vf::Quiet();
  if (size == 0) return 0;
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t pick = data[0] % (Families().size() + 1);
  if (pick == 0) {
    StatusText(reply);
  } else {
    FamilyReplies(Families()[pick - 1], reply);
  }
  return 0;
}
