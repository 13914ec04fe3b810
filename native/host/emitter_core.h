// emitter_core.h: the shared channel behind host::Emitter. Any thread may
// emit; the application attaches a poster that hands each event to its main
// thread, and detaches it before it goes away.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kmr::host {

class EmitterCore {
public:
    using Poster = std::function<void(std::string event, nlohmann::json payload)>;

    void attach(Poster poster);
    void detach();
    // Drops the event when no application is attached.
    void emit(std::string event, nlohmann::json payload);

private:
    std::mutex mutex_;
    Poster poster_;  // guarded by mutex_; called after unlocking
};

}  // namespace kmr::host
