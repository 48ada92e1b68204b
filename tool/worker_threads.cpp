/*
 * Provides the threads that the deflate asks for through the ThreadStarter interface, over
 * pthreads or the Windows calls. The starter hands out an object that owns one running thread, and
 * destroying that object waits for the thread to finish. What the context points to must therefore
 * outlive the object.
 */
#include "tool/worker_threads.h"

#include <cstdint>
#include <memory>
#include <new>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

// A thread that runs run(context) once; destroying it waits for the run to return.
class SystemThread final : public StartedThread {
 public:
  SystemThread(void (*run)(void*), void* context) : run_(run), context_(context) {}
  // The thread reaches run_ and context_ through this object, so the members may not go before it
  // has returned. For the same reason the object cannot be copied.
  ~SystemThread() override { Join(); }
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  // false when the system refuses the thread.
  bool Start(std::size_t stack_length) {
#ifdef _WIN32
    // The size is the stack's reservation, not only what is committed at first.
    const std::uintptr_t handle =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_length), &Enter, this,
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // _beginthreadex returns 0 on failure, so a null handle also tells Join that there is nothing
    // to wait for.
    handle_ = reinterpret_cast<HANDLE>(handle);
    return handle_ != nullptr;
#else
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
      return false;
    }
    // A system whose least stack is larger than this keeps its default.
    static_cast<void>(pthread_attr_setstacksize(&attributes, stack_length));
    started_ = pthread_create(&thread_, &attributes, &Enter, this) == 0;
    // The attributes are only read while the thread is created, so they can go whether or not that
    // worked.
    pthread_attr_destroy(&attributes);
    return started_;
#endif
  }

 private:
  void Join() {
#ifdef _WIN32
    if (handle_ != nullptr) {
      WaitForSingleObject(handle_, INFINITE);
      CloseHandle(handle_);
      handle_ = nullptr;
    }
#else
    // A pthread_t has no portable value for "no thread", so the flag decides; joining one that was
    // never created would be undefined.
    if (started_) {
      pthread_join(thread_, nullptr);
      started_ = false;
    }
#endif
  }

#ifdef _WIN32
  static unsigned __stdcall Enter(void* self) {
    const auto* thread = static_cast<const SystemThread*>(self);
    thread->run_(thread->context_);
    return 0;
  }
  HANDLE handle_ = nullptr;
#else
  // Reads only the two members set before the thread exists, because the starting thread may still
  // be writing started_.
  static void* Enter(void* self) {
    const auto* thread = static_cast<const SystemThread*>(self);
    thread->run_(thread->context_);
    return nullptr;
  }
  pthread_t thread_{};
  bool started_ = false;
#endif
  void (*run_)(void*);
  void* context_;
};

class SystemThreadStarter final : public ThreadStarter {
 public:
  std::unique_ptr<StartedThread> Start(void (*run)(void*), void* context,
                                       std::size_t stack_length) const override {
    // Lack of memory for the object and a refused thread both come back as null, without an
    // exception. After a refusal the unique_ptr destroys the object, whose Join then does nothing.
    std::unique_ptr<SystemThread> thread(new (std::nothrow) SystemThread(run, context));
    if (!thread || !thread->Start(stack_length)) {
      return nullptr;
    }
    return thread;
  }
};

}  // namespace

const ThreadStarter& SystemThreads() {
  static const SystemThreadStarter starter;
  return starter;
}
