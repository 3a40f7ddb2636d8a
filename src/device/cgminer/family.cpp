#include "device/cgminer/family.hpp"

#include <algorithm>
#include <mutex>

#include "device/cgminer/cgminer.hpp"

namespace velmora::device::cgminer {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<const Family*> families;  // detection order
  Operations unknown;                   // the fallback's table, device type failing
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

FamilyRegistration::FamilyRegistration(const Family& family) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto at = std::upper_bound(r.families.begin(), r.families.end(), family.order,
                             [](int order, const Family* f) { return order < f->order; });
  r.families.insert(at, &family);
  if (family.fallback) {
    r.unknown = *family.operations;
    r.unknown.internalGetDeviceType = getDeviceTypeForUnknown;
  }
}

const std::vector<const Family*>& Families() {
  // Registrations all happen during static initialisation, before anyone asks.
  return TheRegistry().families;
}

const Operations& UnknownOperations() {
  return TheRegistry().unknown;
}

}  // namespace velmora::device::cgminer
