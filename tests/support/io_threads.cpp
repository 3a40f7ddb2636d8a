#include "support/io_threads.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::testing {

struct IoThreads::State {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

IoThreads::IoThreads(int threads) : state_(std::make_unique<State>()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { state_->io.run(); });
}

IoThreads::~IoThreads() {
  state_->work.reset();
  state_->io.stop();
  for (auto& t : threads_) t.join();
}

boost::asio::io_context& IoThreads::io() {
  return state_->io;
}

}  // namespace velmora::testing
