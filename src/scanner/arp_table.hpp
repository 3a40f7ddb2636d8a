#pragma once
// One reading of the host's ARP table, shared by every lookup for a short while, so that
// telemetry for thousands of miners does not start a process per lookup.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/command.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace velmora::scanner {

// The program that prints the table.
inline constexpr std::string_view kArpProgram = "arp";
// "-n": addresses stay numeric, so no reading waits on the farm's name server (the table prints
// the same columns either way).
inline constexpr std::string_view kArpNumeric = "-n";
// How long one reading answers lookups.
inline constexpr std::chrono::seconds kArpTableLifetime{1};
// How long the program may run; past it, it is ended and the lookups waiting for it fail.
inline constexpr std::chrono::seconds kArpReadTimeout{5};

// The table as `command` (in production `arp -a`) prints it. The program runs at most once per
// lifetime however many lookups ask: a lookup takes the last reading while it is fresh, and
// lookups that come while the program runs wait for that run. Any number of threads and
// coroutines may use one table at once.
class ArpTable {
 public:
  explicit ArpTable(Command command, std::chrono::nanoseconds lifetime = kArpTableLifetime,
                    std::chrono::nanoseconds timeout = kArpReadTimeout);
  ~ArpTable();
  ArpTable(const ArpTable&) = delete;
  ArpTable& operator=(const ArpTable&) = delete;

  // The table's text, or the error of the run that read it. A new run, when one is needed,
  // goes on the caller's executor; waiting for it holds no thread.
  [[nodiscard]] Task<Result<std::string>> Read();
  // Blocking form, for threads that run no event loop.
  [[nodiscard]] Result<std::string> ReadBlocking();

  // GetMacAddress over this table: the MAC on the first line that holds `ip` as a whole
  // address. Prints "outputString: " and the lines that hold it.
  [[nodiscard]] Task<Result<std::string>> MacAddress(std::string ip);
  [[nodiscard]] Result<std::string> MacAddressBlocking(const std::string& ip);
  // FindIPInNetwork over this table. Prints "find mac: <mac>" and "outputString: <table>".
  [[nodiscard]] Task<Result<std::vector<std::string>>> FindIPs(std::string mac);
  [[nodiscard]] Result<std::vector<std::string>> FindIPsBlocking(const std::string& mac);

  // Programs started so far.
  [[nodiscard]] uint64_t Runs() const;

 private:
  using Reading = std::shared_ptr<const Result<std::string>>;
  [[nodiscard]] Task<Reading> Take();
  [[nodiscard]] Reading TakeBlocking();

  struct State;
  std::shared_ptr<State> state_;
};

// The command that lists the whole table: `<program> -a -n`.
[[nodiscard]] Command ArpListCommand(std::string program = std::string(kArpProgram));

// The process's table, read with `arp -a -n`.
ArpTable& SharedArpTable();

// GetMacAddress and FindIPInNetwork as coroutines over the process's table.
[[nodiscard]] Task<Result<std::string>> GetMacAddressAsync(std::string ip);
[[nodiscard]] Task<Result<std::vector<std::string>>> FindIPInNetworkAsync(std::string mac);

}  // namespace velmora::scanner
