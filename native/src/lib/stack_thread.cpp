// stack_thread.cpp: a joined pthread with an explicit stack size.
#include "stack_thread.h"

#include <pthread.h>

#include <exception>

namespace kmr::shell {
namespace {

// Owner of an initialised pthread_attr_t.
class ThreadAttributes {
public:
    // Remembers whether the initialisation worked, because an attribute object that was never
    // initialised must be neither set nor destroyed.
    ThreadAttributes() { ok_ = pthread_attr_init(&attr_) == 0; }
    ~ThreadAttributes() {
        if (ok_) pthread_attr_destroy(&attr_);
    }
    // A copy would destroy the same attributes a second time.
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    // Also false when the system refuses the size, for example one below its minimum.
    bool set_stack_size(std::size_t size) { return ok_ && pthread_attr_setstacksize(&attr_, size) == 0; }
    const pthread_attr_t* get() const { return &attr_; }

private:
    pthread_attr_t attr_;
    bool ok_ = false;
};

struct Job {
    const std::function<void()>& run;
    std::exception_ptr failure;
};

void* run_job(void* raw) {
    auto* job = static_cast<Job*>(raw);
    try {
        job->run();
    } catch (...) {
        // An exception must not leave a thread's start function, so it is parked in the job for
        // the joining thread.
        job->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& job) {
    ThreadAttributes attributes;
    if (!attributes.set_stack_size(stack_size)) return false;
    Job state{job, nullptr};
    pthread_t thread;
    if (pthread_create(&thread, attributes.get(), run_job, &state) != 0) return false;
    // `state` lives in this stack frame and the thread points into it, so the join must come
    // before any return; after it, `failure` can be read without a lock.
    pthread_join(thread, nullptr);
    if (state.failure) std::rethrow_exception(state.failure);
    return true;
}

}  // namespace kmr::shell
