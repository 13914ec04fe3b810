// thread_priority.cpp: the kernel's scheduler first, then RealtimeKit over
// the system bus; every failure falls back quietly to ordinary scheduling.
#include "output/thread_priority.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace kmr::audio {

namespace {

// Below the sound servers' own threads (PulseAudio's 5, PipeWire's 20 and
// more), within RealtimeKit's default ceiling of 20.
constexpr int kRealtimePriority = 3;
// RealtimeKit's default floor for a raised nice level is -15.
constexpr int kNiceLevel = -11;
// RealtimeKit hands real-time scheduling only to a process whose real-time
// threads are bounded in CPU time without sleeping; the kernel then ends
// one that spins. The render work never comes near it.
constexpr rlim_t kRealtimeBudgetMicros = 200000;
constexpr int kBusTimeoutMillis = 1000;

struct ConnectionDeleter {
    void operator()(DBusConnection* connection) const { dbus_connection_unref(connection); }
};
struct MessageDeleter {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageDeleter>;

class BusError {
public:
    BusError() { dbus_error_init(&error_); }
    ~BusError() { dbus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    DBusError* get() { return &error_; }

private:
    DBusError error_;
};

std::uint64_t this_thread_id() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

// One call of RealtimeKit's `method` for this thread with `value` (a
// `value_type`), waiting for its answer; a refusal changes nothing.
void ask_realtime_kit(const char* method, int value_type, const void* value) {
    BusError error;
    // A private connection: the process's shared one belongs to whoever
    // else uses libdbus in it.
    std::unique_ptr<DBusConnection, ConnectionDeleter> bus(dbus_bus_get_private(DBUS_BUS_SYSTEM, error.get()));
    if (!bus) return;
    dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
    Message call(dbus_message_new_method_call("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                              "org.freedesktop.RealtimeKit1", method));
    const dbus_uint64_t thread = this_thread_id();
    if (call && dbus_message_append_args(call.get(), DBUS_TYPE_UINT64, &thread, value_type, value, DBUS_TYPE_INVALID)) {
        Message answer(dbus_connection_send_with_reply_and_block(bus.get(), call.get(), kBusTimeoutMillis, error.get()));
    }
    dbus_connection_close(bus.get());
}

bool bound_realtime_cpu_time() {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= kRealtimeBudgetMicros) return true;
    limit.rlim_cur = limit.rlim_max = kRealtimeBudgetMicros;
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

}  // namespace

void make_this_thread_realtime() {
    if (!bound_realtime_cpu_time()) return;
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    // Reset on fork, so that no child starts real-time.
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return;
    const dbus_uint32_t priority = kRealtimePriority;
    ask_realtime_kit("MakeThreadRealtime", DBUS_TYPE_UINT32, &priority);
}

void raise_this_thread_priority() {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(this_thread_id()), kNiceLevel) == 0) return;
    const dbus_int32_t nice_level = kNiceLevel;
    ask_realtime_kit("MakeThreadHighPriority", DBUS_TYPE_INT32, &nice_level);
}

}  // namespace kmr::audio
