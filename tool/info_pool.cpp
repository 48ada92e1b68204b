#include "tool/info_pool.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One place in the window of outputs read ahead: output i goes to slot i % window, which is
// free by then, since i is taken only once output i - window has been written.
struct Slot {
  bool done = false;
  InfoOutput output;
  std::exception_ptr error;
};

class ReadAhead {
 public:
  ReadAhead(std::size_t count, unsigned threads, const std::function<InfoOutput(std::size_t)>& read)
      : count_(count), window_(threads * kOutputsAheadPerThread), read_(read), slots_(window_) {}

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Also when write or a rethrown error leaves early: no thread outlives the run.
  ~ReadAhead() { Stop(); }

  // Starts up to threads threads; how many it could start (the system may refuse some).
  unsigned Start(unsigned threads) {
    for (unsigned started = 0; started < threads; ++started) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    return static_cast<unsigned>(workers_.size());
  }

  // Takes every output done in a row, in order, under one hold of the lock, and writes them
  // without it: the threads go on reading meanwhile, and those that wait for room are woken,
  // one for each slot set free.
  void WriteAll(const std::function<bool(InfoOutput& output)>& write) {
    std::vector<Slot> batch;
    batch.reserve(window_);
    while (written_ < count_) {
      std::size_t waiting = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return slots_[written_ % window_].done; });
        for (; written_ < count_ && slots_[written_ % window_].done; ++written_) {
          Slot& slot = slots_[written_ % window_];
          batch.push_back(std::move(slot));
          slot = Slot();
        }
        waiting = waiting_for_room_;
      }
      if (waiting > batch.size()) {
        for (std::size_t freed = 0; freed < batch.size(); ++freed) {
          room_.notify_one();
        }
      } else if (waiting > 0) {
        room_.notify_all();
      }
      for (Slot& slot : batch) {
        if (slot.error) {
          Stop();
          std::rethrow_exception(slot.error);
        }
        if (!write(slot.output)) {
          return;
        }
      }
      batch.clear();
    }
  }

  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    room_.notify_all();
    for (std::thread& worker : workers_) {
      if (worker.joinable()) {
        worker.join();
      }
    }
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const auto ready = [this] {
        return stopped_ || taken_ == count_ || taken_ < written_ + window_;
      };
      if (!ready()) {
        ++waiting_for_room_;
        room_.wait(lock, ready);
        --waiting_for_room_;
      }
      if (stopped_ || taken_ == count_) {
        return;
      }
      const std::size_t index = taken_++;
      lock.unlock();
      InfoOutput output;
      std::exception_ptr error;
      try {
        output = read_(index);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      Slot& slot = slots_[index % window_];
      slot.output = std::move(output);
      slot.error = std::move(error);
      slot.done = true;
      if (index == written_) {
        done_.notify_one();
      }
    }
  }

  const std::size_t count_;
  const std::size_t window_;
  const std::function<InfoOutput(std::size_t)>& read_;
  std::mutex mutex_;
  std::condition_variable room_;  // a thread waits for room in the window
  std::condition_variable done_;  // the writer waits for the next output in order
  std::vector<Slot> slots_;
  std::size_t taken_ = 0;    // the next index to read
  std::size_t written_ = 0;  // the next index to write
  std::size_t waiting_for_room_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

// Each movie's decoders take and free buffers of tens of kilobytes (kCodecBufferLength, an LZMA
// dictionary as long as the movie). glibc gives freed memory above 128 KiB back to the system at
// once, and takes it anew for the next movie: on several threads each such return stops every
// processor the run uses to flush its address cache, which left 15 threads slower than one.
// Memory is kept up to these bounds instead, each thread's no more than it took for one movie.
void HoldFreedMemory() {
#if defined(__GLIBC__)
  constexpr int kKeptAtTheTop = 32 << 20;  // freed memory at the top of a heap
  constexpr int kMappedAbove = 4 << 20;    // a block this long gets pages of its own
  (void)mallopt(M_TRIM_THRESHOLD, kKeptAtTheTop);
  (void)mallopt(M_MMAP_THRESHOLD, kMappedAbove);
#endif
}

void ReadOnThisThread(std::size_t count, const std::function<InfoOutput(std::size_t)>& read,
                      const std::function<bool(InfoOutput& output)>& write) {
  for (std::size_t i = 0; i < count; ++i) {
    InfoOutput output = read(i);
    if (!write(output)) {
      return;
    }
  }
}

}  // namespace

void ReadInOrder(std::size_t count, unsigned threads,
                 const std::function<InfoOutput(std::size_t)>& read,
                 const std::function<bool(InfoOutput& output)>& write) {
  HoldFreedMemory();
  if (threads <= 1 || count <= 1) {
    ReadOnThisThread(count, read, write);
    return;
  }
  ReadAhead pool(count, threads, read);
  if (pool.Start(threads) == 0) {
    ReadOnThisThread(count, read, write);
    return;
  }
  pool.WriteAll(write);
}
