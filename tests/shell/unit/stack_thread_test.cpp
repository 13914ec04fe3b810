// stack_thread_test.cpp: the context thread really gets the stack it asks for.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "stack_thread.h"

namespace kmr::shell {
namespace {

// Checks that `run_on_thread_with_stack` runs its job on another thread with at least the
// requested stack, refuses an impossible size and passes on the job's exception. The helper here
// asks the running thread for its own stack size and gives 0 on failure, which the size check then
// rejects.
std::size_t own_stack_size() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

TEST(StackThread, JobRunsOnAThreadWithAnEightMebibyteStackAndIsJoined) {
    std::size_t seen = 0;
    bool same_thread = true;
    const pthread_t caller = pthread_self();
    // The job writes to locals by reference, so reading them afterwards relies on the thread
    // having been joined.
    ASSERT_TRUE(run_on_thread_with_stack(context_stack_size, [&] {
        seen = own_stack_size();
        same_thread = pthread_equal(caller, pthread_self());
    }));
    EXPECT_FALSE(same_thread);
    EXPECT_EQ(context_stack_size, 8388608u);
    EXPECT_GE(seen, context_stack_size);
}

TEST(StackThread, AnImpossibleStackSizeIsReportedWithoutRunningTheJob) {
    bool ran = false;
    EXPECT_FALSE(run_on_thread_with_stack(1, [&] { ran = true; }));  // below PTHREAD_STACK_MIN
    EXPECT_FALSE(ran);
}

TEST(StackThread, AnExceptionOfTheJobReachesTheCaller) {
    EXPECT_THROW((void)run_on_thread_with_stack(context_stack_size, [] { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace kmr::shell
