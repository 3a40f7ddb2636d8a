#pragma once
// Every read and write on the store, each one statement through dbc.

#include <cstdint>
#include <string>
#include <vector>

#include "database/connector.hpp"
#include "util/result.hpp"
#include "util/secrets.hpp"

namespace velmora::database {

// Stands in the log for every password, device token and API key.
inline constexpr std::string_view kSecretMask = util::kSecretMask;

// Stores a cloud API key with its workspace name (a new row every time).
[[nodiscard]] Status InsertToken(const std::string& token, const std::string& name);
// All stored keys; unreadable rows are logged and skipped.
[[nodiscard]] Result<std::vector<Token>> GetTokens();
// Deletes one key; an unknown id is no error.
[[nodiscard]] Status DeleteToken(int64_t id);

// Stores a new miner with its password marked correct; an id already stored fails.
[[nodiscard]] Status AppendDevice(int64_t id, const std::string& ip, const std::string& user,
                                  const std::string& password, const std::string& token,
                                  const std::string& model, const std::string& mac,
                                  const std::string& tokenkey);
// Removes one miner; an unknown id is no error.
[[nodiscard]] Status RemoveDevice(int64_t id);
// Moves a miner to a new address.
[[nodiscard]] Status UpdateDeviceIP(int64_t id, const std::string& ip);
// One miner; an unknown id gives an empty record (ID 0) and no error.
[[nodiscard]] Result<Device> GetDevice(int64_t id);
// All miners; unreadable rows are logged and skipped. Throws QueryFault when the query fails.
std::vector<Device> GetDevices();
// Stores new credentials of a miner.
[[nodiscard]] Status ChangeDevicePassword(int64_t id, const std::string& user,
                                          const std::string& password);
// Flags whether a miner's stored credentials still work.
[[nodiscard]] Status ChangeCorrectPassword(int64_t id, bool correctPassword);
// As ChangeCorrectPassword, but only while the miner's stored credentials are still `user` and
// `password`, the ones the check was made with; false when they were replaced meanwhile.
[[nodiscard]] Result<bool> ChangeCorrectPasswordFor(int64_t id, const std::string& user,
                                                    const std::string& password,
                                                    bool correctPassword);

// The settings row; all zero when it is missing. Throws QueryFault when the query fails.
[[nodiscard]] Result<Config> GetConfig();
// Writes the settings row; a missing row is left missing, without error.
[[nodiscard]] Status UpdateConfig(const Config& cfg);

}  // namespace velmora::database
