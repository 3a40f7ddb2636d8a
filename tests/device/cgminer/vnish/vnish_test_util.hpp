#pragma once
// A Vnish miner's REST answers for the unit tests: documented replies by path, a token that the
// miner checks, and every request recorded by the harness.

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/vnish/vnish_api.hpp"

namespace velmora::device::cgminer::test {

inline constexpr const char* kToken = "tok-7f3a";

// Serves GET by path from `replies`, a path without a reply getting the firmware's 404; a POST
// without a reply gets {}.
// The unlock request answers kToken; any other request without it gets 401.
class VnishMinerTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    c_->setOperations(&kVnishFamily, &kVnishOperations);
  }
  void Serve(std::map<std::string, std::string> replies) {
    h_.http->SetHandler(
        [replies = std::move(replies)](const util::HttpRequest& r) -> Result<util::HttpResponse> {
          const std::string path = velmora::testing::UrlPath(r.url);
          if (path == "/api/v1/unlock") {
            return velmora::testing::Answer(200, std::string(R"({"token":")") + kToken + "\"}");
          }
          const bool logs = path.rfind("/api/v1/logs/", 0) == 0;
          if (!logs &&
              util::FindHeader(r.headers, "Authorization") != std::string("Bearer ") + kToken) {
            return velmora::testing::Answer(401, R"({"err":"unauthorized"})");
          }
          auto it = replies.find(path);
          if (it == replies.end() && r.method == "POST") return velmora::testing::Answer(200, "{}");
          if (it == replies.end()) return velmora::testing::Answer(404, R"({"err":"not found"})");
          return velmora::testing::Answer(200, it->second);
        });
  }
  void Unreachable() {
    h_.http->SetHandler([](const util::HttpRequest&) -> Result<util::HttpResponse> {
      return Fail("connection refused");
    });
  }
  void SetToken(const std::string& token) { c_->State<VnishState>().session->setToken(token); }
  std::string Token() { return c_->State<VnishState>().session->token(); }
};

}  // namespace velmora::device::cgminer::test
