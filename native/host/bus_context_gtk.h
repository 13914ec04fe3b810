// bus_context_gtk.h: the main context that a tray indicator's bus traffic
// runs in, so that the indicator's two bus lookups are both in before either
// is dispatched. Kept apart because it rests on an undocumented detail of
// GLib (see bus_context_gtk.cpp). Main thread only.
#pragma once

#include <glib.h>

namespace kmr::host {

// An indicator looks up the tray host (g_bus_watch_name) and the session bus
// (g_bus_get) with two separate asynchronous calls, and uses the bus as soon
// as the host's lookup answers; if that answer comes before the bus, it never
// makes its proxy to the host (GLib reports a failed G_IS_DBUS_CONNECTION
// assertion) and never registers its item. Made in a context of its own, the
// indicator's two calls complete into it, and the context is dispatched only
// once both have: the host's lookup then goes out in the same dispatch that
// hands the indicator its bus.
class BusContext {
public:
    BusContext();
    ~BusContext();
    BusContext(const BusContext&) = delete;
    BusContext& operator=(const BusContext&) = delete;

    // Runs `make` with this context as the thread default, then waits
    // (without dispatching anything) until the `lookups` bus lookups it
    // started have completed, at most 2 s, and from then on dispatches this
    // context from the main loop.
    template <class Make>
    auto make(Make make, int lookups) {
        g_main_context_push_thread_default(context_);
        auto made = make();
        g_main_context_pop_thread_default(context_);
        await_completions(static_cast<guint>(lookups));
        forward_to_main_loop();
        return made;
    }

private:
    void await_completions(guint count) const;
    void forward_to_main_loop();

    GMainContext* context_;
    GSource* forward_ = nullptr;
};

}  // namespace kmr::host
