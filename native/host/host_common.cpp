// host_common.cpp: the platform-free parts of the host interface: responder,
// emitter, menu validation and the command-line flag.
#include <cstring>
#include <set>

#include "host/emitter_core.h"
#include "host/page_bridge.h"
#include "host/tray_icon.h"

namespace kmr::host {

// ---------------------------------------------------------------- Responder

Responder::Responder(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

// The exchange empties the source's sink, so its destructor stays silent. A plain move would not
// promise that, since a moved-from std::function may still hold something.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // Assigning over a responder that still owes an answer rejects that call first, while its
        // own command name and sink are still here.
        if (sink_) answer(false, "command " + command_ + " gave no answer");
        command_ = std::move(other.command_);
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (sink_) answer(false, "command " + command_ + " gave no answer");
}

void Responder::answer(bool ok, Json value) {
    if (!sink_) return;
    // The sink leaves the member before it runs, so a second answer, even one made from inside the
    // sink, returns early.
    auto sink = std::exchange(sink_, nullptr);
    sink(ok, std::move(value));
}

void Responder::resolve(Json result) { answer(true, std::move(result)); }

void Responder::reject(std::string error) { answer(false, std::move(error)); }

void Responder::no_such_command() { answer(false, "unknown command " + command_); }

// ------------------------------------------------------------------ Emitter

void EmitterCore::attach(Poster poster) {
    std::lock_guard lock(mutex_);
    poster_ = std::move(poster);
}

void EmitterCore::detach() {
    std::lock_guard lock(mutex_);
    poster_ = nullptr;
}

void EmitterCore::emit(std::string event, nlohmann::json payload) {
    // The poster is copied under the lock and called outside it, so it may itself call attach(),
    // detach() or emit() without deadlock. A copy taken just before detach() can still run
    // afterwards, so posters must tolerate a late call.
    Poster poster;
    {
        std::lock_guard lock(mutex_);
        poster = poster_;
    }
    if (poster) poster(std::move(event), std::move(payload));
}

Emitter::Emitter() : core_(std::make_shared<EmitterCore>()) {}

void Emitter::emit(std::string event, Json payload) const {
    core_->emit(std::move(event), std::move(payload));
}

// --------------------------------------------------------------------- tray

Expected<MenuItem> make_menu_item(std::string id, std::string text, bool enabled) {
    if (id.empty()) return Error{"menu item id is empty"};
    if (text.empty()) return Error{"menu item text is empty"};
    return MenuItem{std::move(id), std::move(text), enabled};
}

Expected<Menu> make_menu(std::vector<MenuItem> items) {
    if (items.empty()) return Error{"menu has no items"};
    std::set<std::string> ids;
    // The ids "open", "quit", "open" fail at the third item, where insert() reports that the id is
    // already there.
    for (const auto& item : items)
        if (!ids.insert(item.id).second) return Error{"duplicate menu item id " + item.id};
    return Menu{std::move(items)};
}

// ------------------------------------------------------------- command line

bool automation_requested(int argc, const char* const* argv) {
    // Starts at 1 because argv[0] is the program name. The whole argument must match:
    // "--automation=1" does not count.
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "--automation") == 0) return true;
    return false;
}

}  // namespace kmr::host
