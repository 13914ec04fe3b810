// bus_context_gtk.cpp: waiting for an indicator's bus lookups, and
// dispatching their context from the main loop.
#include "host/bus_context_gtk.h"

#include <algorithm>

namespace kmr::host {

namespace {
constexpr gint64 kLookupTimeoutUs = 2 * G_USEC_PER_SEC;
}  // namespace

BusContext::BusContext() : context_(g_main_context_new()) { g_main_context_acquire(context_); }

BusContext::~BusContext() {
    if (forward_) {
        g_source_destroy(forward_);
        g_source_unref(forward_);
    }
    g_main_context_release(context_);
    g_main_context_unref(context_);
}

// Each completion is a source attached to this (fresh) context, and its
// sources are numbered from 1 in attachment order. That numbering is GLib's
// own and not documented, but nothing more public tells that the lookups are
// in: they complete from GLib's thread pool in either order, a context offers
// no count of its sources, and the indicator shows nothing when its bus
// arrives. If the numbering ever differs, this waits out the timeout and the
// tray host may answer first again.
void BusContext::await_completions(guint count) const {
    const gint64 deadline = g_get_monotonic_time() + kLookupTimeoutUs;
    while (!g_main_context_find_source_by_id(context_, count) && g_get_monotonic_time() < deadline)
        g_usleep(1000);
}

// Sources attached from other threads (the bus worker's replies) wake this
// context, which the main thread owns; its wake-up descriptor is polled by a
// source in the main loop that dispatches the context.
void BusContext::forward_to_main_loop() {
    gint priority = 0;
    gint timeout = 0;
    GPollFD fds[4] = {};
    g_main_context_prepare(context_, &priority);
    const gint count = g_main_context_query(context_, priority, &timeout, fds, 4);
    for (GPollFD& fd : fds) fd.revents = 0;
    g_main_context_check(context_, priority, fds, std::min(count, 4));
    static GSourceFuncs funcs = {nullptr, nullptr,
                                 [](GSource* source, GSourceFunc, gpointer context) -> gboolean {
                                     g_source_set_ready_time(source, -1);
                                     auto* inner = static_cast<GMainContext*>(context);
                                     g_main_context_push_thread_default(inner);
                                     while (g_main_context_iteration(inner, FALSE)) {
                                     }
                                     g_main_context_pop_thread_default(inner);
                                     return G_SOURCE_CONTINUE;
                                 },
                                 nullptr, nullptr, nullptr};
    forward_ = g_source_new(&funcs, sizeof(GSource));
    for (gint i = 0; i < std::min(count, 4); ++i)
        g_source_add_unix_fd(forward_, fds[i].fd, static_cast<GIOCondition>(fds[i].events));
    g_source_set_callback(forward_, nullptr, context_, nullptr);
    g_source_attach(forward_, nullptr);
    // Whatever completed before the source existed is dispatched now.
    g_source_set_ready_time(forward_, 0);
}

}  // namespace kmr::host
