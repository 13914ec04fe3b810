// page_bridge.h: the page bridge as the program sees it: the answer to a page
// command and the events sent to the page. Main thread only, except
// Emitter::emit (any thread).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kmr::host {

using Json = nlohmann::json;

class App;
class EmitterCore;

// The one answer to one page command. Exactly one of the calls below should
// be made, once; a Responder dropped without an answer rejects the call with
// "command <name> gave no answer", so every page call is answered.
// Move-only; main thread only.
class Responder {
public:
    using Sink = std::function<void(bool ok, Json value)>;
    Responder(std::string command, Sink sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Resolves the page's promise with `result` (null when there is none).
    void resolve(Json result);
    // Rejects the page's promise with the JSON string `error`.
    void reject(std::string error);
    // Rejects with "unknown command <name>".
    void no_such_command();

    const std::string& command() const { return command_; }

private:
    void answer(bool ok, Json value);
    std::string command_;
    Sink sink_;  // empty once answered
};

// Called on the main thread for each `__BRIDGE__.invoke(name, args)` from a
// page of our origin. `args` is always a JSON object (an absent or non-object
// argument arrives as {}). The handler answers through the responder before
// returning (commands are synchronous).
using CommandHandler =
    std::function<void(App& app, const std::string& name, const Json& args, Responder responder)>;

// Sends events to the page: emit(name, payload) calls every handler registered
// in the page with `__BRIDGE__.listen(name, handler)` with the payload as its
// one argument (listen returns a function that unsubscribes). Copyable; emit may be called from
// ANY thread: the event is handed to the main thread and delivered, in emit
// order, to the pages of our origin then loaded. Events emitted while no
// application is attached, or no page is loaded, are dropped. The payload
// reaches the page as data (parsed JSON), never as script.
class Emitter {
public:
    Emitter();  // a new channel, not yet attached to an application
    void emit(std::string event, Json payload) const;

private:
    friend class App;
    friend class Builder;
    std::shared_ptr<EmitterCore> core_;
};

}  // namespace kmr::host
