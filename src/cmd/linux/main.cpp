#include "logger/logger.hpp"
#include "util/paths.hpp"
#include "version/version.hpp"

int main(int, char** argv) {
  velmora::util::SetInvocationPath(argv[0]);
  velmora::logger::InitLogger(velmora::logger::Level::kDebug, velmora::version::Version);
  LOG_INFO("starting");
  return 0;
}
