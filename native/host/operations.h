// operations.h: the host operations a page may call, as one table. A row
// names the operation (as the page calls it and the grant names it), says
// where the page-side bridge offers it and under which method name, and
// holds its handler. The grant (native/config), the dispatcher
// (run_operation) and the bridge script's list are all made from it.
// Platform-free; any thread, the handlers on the thread of their target.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "host/call_args.h"

namespace kmr::host {

// The window a page call acts on. Main thread only.
class OperationTarget {
public:
    virtual ~OperationTarget() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void set_focus() = 0;
    virtual void minimize() = 0;
    // Closes the window once the call that asked has been answered.
    virtual void close() = 0;
    virtual void set_size(int width, int height) = 0;  // logical pixels
    virtual void set_always_on_top(bool on) = 0;
    // Both act on the primary-button press that the page is handling.
    virtual void start_dragging() = 0;
    virtual void toggle_maximize() = 0;

    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_always_on_top() const = 0;
    virtual nlohmann::json inner_size() const = 0;      // {"width", "height"}
    virtual nlohmann::json outer_position() const = 0;  // {"x", "y"}
    virtual int scale_factor() const = 0;
    virtual std::string title() const = 0;

    // Hands `url` to the desktop when it is within the opening scope.
    virtual Status open_url(const std::string& url) = 0;
};

// Where the page-side bridge offers an operation: as a method of
// `__BRIDGE__.currentWindow()`, of `__BRIDGE__`, on a press in a drag region,
// or only by name through `__BRIDGE_INTERNALS__.invoke`.
enum class Offered { CurrentWindow, Bridge, DragRegion, ByNameOnly };

struct Operation {
    std::string_view name;       // "window.set_size"
    Offered offered;
    std::string_view method;     // "setSize"; empty when offered by name only
    std::array<std::string_view, 2> params;  // the method's arguments, as keys of the call's args
    Expected<nlohmann::json> (*run)(OperationTarget& target, const CallArgs& args);
};

// Every operation, each once.
std::span<const Operation> operations();

// Runs the operation `name` on `target`; fails with "unknown operation
// <name>", with the error of an ill-typed or out-of-range argument
// (CallArgs), or with the operation's own.
Expected<nlohmann::json> run_operation(OperationTarget& target, std::string_view name,
                                       const nlohmann::json& args);

// The table as the bridge script reads it: one object per operation, with
// "name", "offered" ("currentWindow", "bridge", "dragRegion" or "byName"),
// "method" and "params".
nlohmann::json bridge_operations();

}  // namespace kmr::host
