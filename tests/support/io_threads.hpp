#pragma once
// An io_context run by a few threads for the duration of a test, kept out of test sources so that
// they do not compile Asio.

#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace velmora::testing {

class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads();  // stops the context and joins its threads
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  [[nodiscard]] boost::asio::io_context& io();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::testing
