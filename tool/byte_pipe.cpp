/*
 * Hands bytes from one thread to another through a bounded queue of buffers guarded by one mutex.
 * RunThroughPipe starts the producer on a new thread, where Put queues copies, while the consumer
 * drains them with Get on the calling thread. Each end is closed once its side has finished, which
 * wakes the other from its wait. The two results are compared only after the join.
 */
#include "tool/byte_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

class BytePipe {
 public:
  // Blocks while the pipe is full. False once the reading side has closed.
  bool Put(const std::uint8_t* data, std::size_t length) {
    // Copied before the lock is taken, so that the allocation does not hold up the reading side.
    std::vector<std::uint8_t> buffer(data, data + length);
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return buffers_.size() < kPipeBuffers || reading_closed_; });
    if (reading_closed_) {
      return false;
    }
    buffers_.push_back(std::move(buffer));
    ready_.notify_one();
    return true;
  }

  // Blocks while the pipe is empty and the writing side open; got 0 once it has closed.
  bool Get(std::uint8_t* data, std::size_t capacity, std::size_t& got) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !buffers_.empty() || writing_closed_; });
    got = 0;
    // Tested instead of writing_closed_, so that buffers queued before the close are still read
    // out.
    if (buffers_.empty()) {
      return true;
    }
    const std::vector<std::uint8_t>& front = buffers_.front();
    // A buffer may be taken in parts: with 10 bytes in front and a capacity of 4, three calls give
    // 4, 4 and 2, and the last one frees the slot.
    got = std::min(capacity, front.size() - front_taken_);
    std::memcpy(data, front.data() + front_taken_, got);
    front_taken_ += got;
    if (front_taken_ == front.size()) {
      buffers_.pop_front();
      front_taken_ = 0;
      room_.notify_one();
    }
    return true;
  }

  void CloseWriting() {
    const std::lock_guard<std::mutex> lock(mutex_);
    writing_closed_ = true;
    ready_.notify_all();
  }

  void CloseReading() {
    const std::lock_guard<std::mutex> lock(mutex_);
    reading_closed_ = true;
    buffers_.clear();
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::vector<std::uint8_t>> buffers_;
  std::size_t front_taken_ = 0;
  bool writing_closed_ = false;
  bool reading_closed_ = false;
};

}  // namespace

CodecResult RunThroughPipe(const Producer& produce, const Consumer& consume) {
  BytePipe pipe;
  CodecResult produced = CodecResult::kOk;
  const ByteWriter write = [&pipe](const std::uint8_t* data, std::size_t length) {
    return pipe.Put(data, length);
  };
  std::thread producer;
  try {
    producer = std::thread([&] {
      try {
        produced = produce(write);
      } catch (const std::bad_alloc&) {
        produced = CodecResult::kOutOfMemory;
      }
      pipe.CloseWriting();
    });
  } catch (const std::system_error&) {
    return CodecResult::kOutOfMemory;
  }
  CodecResult consumed = CodecResult::kOutOfMemory;
  // An allocation failure is caught here so that the join below is still reached: destroying a
  // joinable std::thread terminates the process.
  try {
    consumed = consume([&pipe](std::uint8_t* data, std::size_t capacity, std::size_t& got) {
      return pipe.Get(data, capacity, got);
    });
  } catch (const std::bad_alloc&) {
    consumed = CodecResult::kOutOfMemory;
  }
  // Must come before the join: a producer waiting in Put on a full pipe would otherwise never
  // return.
  pipe.CloseReading();
  producer.join();
  // The decoder's write fails only where the encoder stopped reading: then the encoder's own
  // result says why.
  if (produced != CodecResult::kOk && produced != CodecResult::kWriteFailed) {
    return produced;
  }
  return consumed != CodecResult::kOk ? consumed : produced;
}
