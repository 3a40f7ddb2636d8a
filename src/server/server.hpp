#pragma once
// The local web service's lifetime: Run on an address, Close gracefully, and the restart signal.

#include <memory>
#include <string>

#include "util/channel.hpp"

namespace velmora::server {

// The restart signal: one true per settings change; a send completes when the entry point takes it.
util::Rendezvous<bool>& RestartChannel();

// Starts serving on "host:port" in a background task and returns at once. A failure to listen or
// to serve is fatal.
void Run(const std::string& address);

// Stops accepting, waits at most 5 s for requests in progress; fatal when that fails.
void Close();

}  // namespace velmora::server
