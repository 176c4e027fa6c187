#include "worker_thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <new>
#include <system_error>
#include <utility>

namespace vtts {

Result<WorkerThread> WorkerThread::spawn(std::string name, std::move_only_function<void()> body) {
  WorkerThread w;
  w.panicked_ = std::make_shared<bool>(false);
  try {
    w.thread_ = std::thread([name = std::move(name), panicked = w.panicked_,
                             body = std::move(body)]() mutable {
      if (name.size() > 15) name.resize(15);
      pthread_setname_np(pthread_self(), name.c_str());
      try {
        // Run a local copy so that everything the body owns is released inside
        // the try, on the way out of a failure as well.
        auto run = std::move(body);
        run();
      } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must finish unwinding
      } catch (...) {
        *panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(
        Error::from_io(tensor::IoError::from_error_code(e.code(), "failed to spawn thread")));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::from_io(tensor::IoError::from_error_code(
        std::make_error_code(std::errc::not_enough_memory), "failed to spawn thread")));
  }
  return w;
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
    panicked_ = std::move(other.panicked_);
  }
  return *this;
}

WorkerThread::~WorkerThread() { join(); }

bool WorkerThread::join() {
  if (!thread_.joinable()) return false;
  thread_.join();
  return panicked_ && *panicked_;
}

}  // namespace vtts
