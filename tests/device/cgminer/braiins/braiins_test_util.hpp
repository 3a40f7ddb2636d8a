#pragma once
// A scripted Braiins OS endpoint for the driver's tests: every document the driver sends is
// checked against the simulated miner's schema (selections, fragments, variable names and types)
// before it is answered by operation name.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/cgminer/braiins/braiins_api.hpp"
#include "device/cgminer/driver_harness.hpp"
#include "farmsim/families/braiins/graphql_schema.hpp"
#include "support/fixture_transport.hpp"

namespace velmora::device::cgminer::test {

using Call = velmora::testing::FakeGraphQLClient::Call;

// Answers of the scripted endpoint by operation name; the login succeeds unless told otherwise.
class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(DriverHarness& h) {
    h.graphql->SetHandler([this](const Call& call) { return Answer(call); });
  }

  void Set(const std::string& operation, Result<nlohmann::json> answer) {
    std::lock_guard lock(mu_);
    answers_[operation] = std::move(answer);
  }
  // The operation names received, in order.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  Result<nlohmann::json> Answer(const Call& call) {
    const std::string name = velmora::testing::GraphQLOperationName(call.document);
    auto op = farmsim::braiins::ParseGraphQL(call.document);
    if (!op) {
      ADD_FAILURE() << name << ": " << op.error().message();
    } else {
      EXPECT_EQ(op->kind, call.mutation ? "mutation" : "query") << name;
      auto st =
          farmsim::braiins::CheckGraphQL(farmsim::braiins::EndpointSchema(), *op, call.variables);
      EXPECT_TRUE(st.has_value()) << name << ": " << st.error().message();
    }
    std::lock_guard lock(mu_);
    names_.push_back(name);
    if (auto it = answers_.find(name); it != answers_.end()) return it->second;
    if (name == "authMutation") {
      return nlohmann::json{{"auth", {{"login", {{"__typename", "AuthResult"}}}}}};
    }
    return Fail("no answer scripted for " + name);
  }

  mutable std::mutex mu_;
  std::map<std::string, Result<nlohmann::json>> answers_;
  std::vector<std::string> names_;
};

}  // namespace velmora::device::cgminer::test
