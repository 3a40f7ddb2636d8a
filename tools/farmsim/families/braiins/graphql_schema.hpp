#pragma once
// The schema of the simulated miner's GraphQL endpoint: exactly the types, fields, arguments and
// fragments the hub's documents may use, with their GraphQL types.

#include "graphql_check.hpp"

namespace velmora::farmsim::braiins {

inline const GqlSchema& EndpointSchema() {
  static const GqlSchema kSchema = [] {
    GqlSchema s;
    auto obj = [&](const std::string& name, std::map<std::string, GqlField> fields) {
      s.objects[name] = std::move(fields);
    };
    auto message_only = [&](const std::string& name) { obj(name, {{"message", {"String"}}}); };

    // Reading.
    obj("Query", {{"bosminer", {"Bosminer"}}, {"bos", {"Bos"}}});
    obj("Bosminer", {{"info", {"BosminerInfo"}}, {"config", {"BosminerConfigResult"}}});
    obj("BosminerInfo", {{"modelName", {"String"}}, {"workSolver", {"WorkSolver"}}});
    obj("WorkSolver", {{"childSolvers", {"[WorkSolver]"}},
                       {"name", {"String"}},
                       {"hwErrorMhs15M", {"Float"}},
                       {"hwDetails", {"HwDetails"}},
                       {"temperatures", {"[Temperature]"}},
                       {"realHashrate", {"Hashrate"}},
                       {"power", {"Power"}}});
    obj("HwDetails", {{"frequencyMhz", {"Float"}}, {"voltageV", {"Float"}}});
    obj("Temperature", {{"name", {"String"}}, {"degreesC", {"Float"}}});
    obj("Hashrate", {{"mhs5S", {"Float"}}});
    obj("Power", {{"approxConsumptionW", {"Float"}}});
    s.unions["BosminerConfigResult"] = {"BosminerConfig", "BosminerConfigError"};
    obj("BosminerConfig", {{"fanControl", {"FanControl"}}, {"groups", {"[PoolGroup]"}}});
    obj("FanControl", {{"immersionModeEnabled", {"Boolean"}}});
    message_only("BosminerConfigError");
    obj("PoolGroup", {{"id", {"ID"}}, {"pools", {"[PoolConfig]"}}});
    obj("PoolConfig", {{"id", {"ID"}},
                       {"enabled", {"Boolean"}},
                       {"url", {"String"}},
                       {"user", {"String"}},
                       {"password", {"String"}}});
    obj("Bos", {{"hostname", {"String"}},
                {"network", {"NetworkSettings"}},
                {"macAddress", {"String"}},
                {"log", {"[String]", {{"target", "LogTarget!"}}}},
                {"errors", {"[ErrorRecord]"}},
                {"faultLight", {"Boolean"}}});
    s.enums["LogTarget"] = {"BOSMINER", "SYSLOG"};
    s.unions["NetworkSettings"] = {"Dhcp", "StaticIp"};
    obj("Dhcp", {{"void", {"Void"}}});
    obj("StaticIp", {{"address", {"String"}},
                     {"netmask", {"String"}},
                     {"gateway", {"String"}},
                     {"dnsServers", {"[String]"}}});
    obj("ErrorRecord", {{"errorCodes", {"[ErrorCode]"}}});
    obj("ErrorCode", {{"code", {"String"}}});

    // Control.
    obj("Mutation",
        {{"auth", {"AuthMutation"}}, {"bos", {"BosMutation"}}, {"bosminer", {"BosminerMutation"}}});
    obj("AuthMutation",
        {{"login", {"LoginResult", {{"username", "String!"}, {"password", "String!"}}}}});
    s.unions["LoginResult"] = {"AuthResult", "AuthError"};
    obj("AuthResult", {{"void", {"Void"}}});
    message_only("AuthError");
    obj("BosMutation", {{"setPassword", {"SetPasswordResult", {{"newPassword", "String!"}}}},
                        {"network", {"NetworkConfigurator"}},
                        {"setFaultLight", {"FaultLight", {{"enable", "Boolean!"}}}},
                        {"reboot", {"RebootResult"}}});
    s.unions["SetPasswordResult"] = {"VoidResult", "BosError"};
    s.unions["RebootResult"] = {"VoidResult", "BosError"};
    obj("VoidResult", {{"void", {"Void"}}});
    message_only("BosError");
    obj("FaultLight", {{"enabled", {"Boolean"}}});
    obj("NetworkConfigurator", {{"setDhcp", {"DhcpResult"}},
                                {"setStaticIp",
                                 {"StaticIpResult",
                                  {{"address", "String!"},
                                   {"gateway", "String!"},
                                   {"netmask", "String!"},
                                   {"dnsServers", "[String!]!"}}}}});
    s.unions["DhcpResult"] = {"VoidResult", "DhcpError"};
    s.unions["StaticIpResult"] = {"VoidResult", "StaticIpError"};
    message_only("DhcpError");
    obj("StaticIpError", {{"message", {"String"}},
                          {"address", {"String"}},
                          {"netmask", {"String"}},
                          {"gateway", {"String"}},
                          {"dnsServers", {"[String]"}}});
    obj("BosminerMutation", {{"restart", {"BosminerActionResult"}},
                             {"start", {"BosminerActionResult"}},
                             {"stop", {"BosminerActionResult"}},
                             {"config", {"BosminerConfigurator"}}});
    s.unions["BosminerActionResult"] = {"VoidResult", "BosminerError"};
    message_only("BosminerError");
    obj("BosminerConfigurator",
        {{"group", {"GroupResult", {{"id", "ID!"}}}},
         {"updateAutotuning",
          {"AutotuningResult", {{"input", "updateAutotuningInput!"}, {"apply", "Boolean!"}}}}});
    s.unions["GroupResult"] = {"GroupConfigurator", "AttributeError"};
    message_only("AttributeError");
    obj("GroupConfigurator", {{"removePool", {"RemovePoolResult", {{"id", "ID!"}}}},
                              {"addPool",
                               {"AddPoolResult",
                                {{"url", "String!"},
                                 {"user", "String!"},
                                 {"enabled", "Boolean!"},
                                 {"password", "String!"}}}}});
    s.unions["RemovePoolResult"] = {"VoidResult", "PoolListError", "AttributeError"};
    message_only("PoolListError");
    s.unions["AddPoolResult"] = {"PoolConfig", "PoolRecordError"};
    obj("PoolRecordError", {{"index", {"Int"}},
                            {"message", {"String"}},
                            {"invalidUrl", {"Boolean"}},
                            {"invalidUser", {"Boolean"}}});
    s.unions["AutotuningResult"] = {"VoidResult", "AttributeError", "AutotuningError"};
    obj("AutotuningError", {{"message", {"String"}},
                            {"mode", {"String"}},
                            {"powerTarget", {"Float"}},
                            {"hashrateTarget", {"Float"}}});
    s.inputs["updateAutotuningInput"] = {{"mode", "String!"},
                                         {"hashrateTarget", "Float!"},
                                         {"powerTarget", "Float!"},
                                         {"performanceScaling", "performanceScaling!"}};
    s.inputs["performanceScaling"] = {
        {"enabled", "Boolean!"},         {"powerStep", "Int!"},
        {"minPowerTarget", "Int!"},      {"hashrateStep", "Float!"},
        {"minHashrateTarget", "Float!"}, {"shutdownEnabled", "Boolean!"},
        {"shutdownDuration", "Float!"}};
    return s;
  }();
  return kSchema;
}

}  // namespace velmora::farmsim::braiins
