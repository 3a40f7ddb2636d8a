#pragma once
// Stock firmware: the Digest-authenticated HTTP transport to the miner's CGI pages.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/cgminer/cgminer.hpp"
#include "util/async_http_client.hpp"
#include "util/result.hpp"

namespace velmora::device::cgminer {

// Limit of one call of the Digest transport. libcurl's limit covers the whole call, so both legs
// of the Digest exchange (the 401 challenge and the authorised request) share it.
inline constexpr std::chrono::seconds kFactoryRequestTimeout{30};

// The client to keep in factoryDigestTransport: libcurl answering Digest challenges with these
// credentials, limited to kFactoryRequestTimeout per call whatever the driver's request time-out.
std::shared_ptr<util::AsyncHttpClient> NewFactoryDigestTransport(const std::string& username,
                                                                 const std::string& password);

// The stock family's session state: the Digest transport, holding the driver's credentials (the
// one given as a seam, if any).
struct FactoryState final : FamilyState {
  explicit FactoryState(Cgminer& c);
  const std::shared_ptr<util::AsyncHttpClient> factoryDigestTransport;
};

// Request body for a payload: none (or null) gives an empty body, a "text" member is sent as it
// stands (it must be a text), any other map goes as its JSON encoding with sorted keys.
[[nodiscard]] Result<std::string> FactoryRequestBody(const std::optional<Json>& payload);

// Decodes a body as Go decodes JSON into a map: null gives an empty object, another non-object
// fails with "json: cannot unmarshal <kind> into Go value of type map[string]interface {}".
[[nodiscard]] Result<Json> DecodeJsonObject(std::string_view body);

}  // namespace velmora::device::cgminer
