// Every registered family's table is called slot by slot: no slot is empty, and a slot a family
// has not written yet (one that answers "not supported yet") says so in the one form, naming its
// family and its own operation, without a word to the miner.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/cgminer/driver_harness.hpp"
#include "device/cgminer/family.hpp"
#include "device/cgminer/operations.hpp"
#include "support/fake_miner_seams.hpp"
#include "util/event_loop.hpp"

namespace velmora::device::cgminer::test {
namespace {

// What one slot answered and how many exchanges it started on the way.
struct SlotCall {
  std::string_view op;
  std::optional<std::string> error;  // nullopt: the call succeeded
  size_t exchanges = 0;
};

template <class T>
Task<std::optional<std::string>> ErrorOf(Task<Result<T>> call) {
  auto r = co_await std::move(call);
  if (r) co_return std::nullopt;
  co_return r.error().message();
}

// A slot's call whatever its kind: a read, an action, or an action on a cloud command.
template <class T>
Task<Result<T>> Invoke(Task<Result<T>> (*fn)(Cgminer&), Cgminer& c, const ControlRequest&) {
  return fn(c);
}
template <class T>
Task<Result<T>> Invoke(Task<Result<T>> (*fn)(Cgminer&, const ControlRequest&), Cgminer& c,
                       const ControlRequest& request) {
  return fn(c, request);
}

// Calls every slot of `ops` once on `c`, in slot order.
Task<std::vector<SlotCall>> CallEverySlot(const Operations& ops, Cgminer& c,
                                          const velmora::testing::ExchangeJournal& journal) {
  ControlRequest request;
  request.Action = "command";
  request.Config = Json::object();
  std::vector<SlotCall> out;
#define VELMORA_CALL_SLOT(op, ...)                                                     \
  if (ops.internal##op == nullptr) {                                                   \
    out.push_back(SlotCall{#op, std::string("empty slot"), 0});                        \
  } else {                                                                             \
    const size_t before = journal.Entries().size();                                    \
    auto error = co_await ErrorOf(Invoke(ops.internal##op, c, request));               \
    out.push_back(SlotCall{#op, std::move(error), journal.Entries().size() - before}); \
  }
  VELMORA_CGMINER_OPERATIONS(VELMORA_CALL_SLOT, VELMORA_CALL_SLOT, VELMORA_CALL_SLOT)
#undef VELMORA_CALL_SLOT
  co_return out;
}

constexpr std::string_view kPendingTail = " is not supported yet";
constexpr std::string_view kFirmware = " firmware: ";

TEST(PendingOperations, EachSaysSoWithItsFamilyAndItsOwnName) {
  std::map<std::string, std::string> families_by_text;  // "<Family>" -> the family's folder
  for (const Family* family : Families()) {
    SCOPED_TRACE(std::string(family->name));
    // Every exchange fails: nothing a pending slot could need is there.
    DriverHarness h;
    auto c = h.Unclaimed();
    const auto calls = util::BlockOn(CallEverySlot(*family->operations, *c, *h.journal));
    ASSERT_EQ(calls.size(), kOperationNames.size());

    std::optional<std::string> text;  // the family's name as its pending errors give it
    for (const SlotCall& call : calls) {
      EXPECT_NE(call.error, std::optional<std::string>("empty slot")) << call.op;
      if (!call.error || call.error->find("not supported yet") == std::string::npos) continue;
      const std::string& got = *call.error;
      const size_t at = got.find(kFirmware);
      ASSERT_NE(at, std::string::npos) << call.op << ": " << got;
      const std::string name = got.substr(0, at);
      EXPECT_EQ(got,
                name + std::string(kFirmware) + std::string(call.op) + std::string(kPendingTail))
          << call.op;
      EXPECT_EQ(call.exchanges, 0u) << call.op << " talks to the miner";
      if (!text) text = name;
      EXPECT_EQ(name, *text) << call.op << ": one family, one name";
    }
    if (text) {
      const auto [other, fresh] = families_by_text.emplace(*text, family->name);
      EXPECT_TRUE(fresh) << "\"" << *text << "\" also names " << other->second;
    }
  }
}

}  // namespace
}  // namespace velmora::device::cgminer::test
