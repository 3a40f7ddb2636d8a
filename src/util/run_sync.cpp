#include "util/run_sync.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace velmora::util {

namespace asio = boost::asio;

struct StartedTask::State {
  explicit State(asio::io_context& io) : io(io), strand(asio::make_strand(io)) {}

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ended{false};
  std::exception_ptr error;
};

void RefuseOnLoopThread(asio::io_context& io) {
  if (io.get_executor().running_in_this_thread()) {
    throw std::logic_error("blocking wait on a thread of the event loop");
  }
}

StartedTask StartTask(asio::io_context& io, Task<void> task) {
  auto state = std::make_shared<StartedTask::State>(io);
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   std::lock_guard<std::mutex> lock(state->mu);
                   state->error = std::move(e);
                   state->ended = true;
                   state->cv.notify_all();
                 }));
  return StartedTask(std::move(state));
}

void StartedTask::Cancel() {
  asio::post(state_->strand, [state = state_] {
    if (!state->ended) state->signal.emit(asio::cancellation_type::terminal);
  });
}

void StartedTask::Wait() {
  RefuseOnLoopThread(state_->io);
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->ended.load(); });
  if (state_->error) std::rethrow_exception(state_->error);
}

bool StartedTask::done() const {
  return state_->ended;
}

}  // namespace velmora::util
