// operations.cpp: the table of host operations and their dispatch.
#include "host/operations.h"

#include <algorithm>
#include <cmath>

namespace kmr::host {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kWidth = "width";
constexpr std::string_view kHeight = "height";
constexpr std::string_view kOn = "on";
constexpr std::string_view kUrl = "url";

// A window size in logical pixels.
Expected<int> size_arg(const CallArgs& args, std::string_view key) {
    auto value = args.number(key);
    if (!value) return value.error();
    if (!(*value >= 1 && *value <= 100000)) return args.invalid(key, "out of range");
    return static_cast<int>(std::lround(*value));
}

// An operation that answers null once done.
template <void (OperationTarget::*act)()>
Expected<Json> done(OperationTarget& target, const CallArgs&) {
    (target.*act)();
    return Json(nullptr);
}

// An operation that answers with what `ask` gives.
template <auto ask>
Expected<Json> query(OperationTarget& target, const CallArgs&) {
    return Json((target.*ask)());
}

Expected<Json> set_size(OperationTarget& target, const CallArgs& args) {
    auto width = size_arg(args, kWidth);
    if (!width) return width.error();
    auto height = size_arg(args, kHeight);
    if (!height) return height.error();
    target.set_size(*width, *height);
    return Json(nullptr);
}

Expected<Json> set_always_on_top(OperationTarget& target, const CallArgs& args) {
    auto on = args.boolean(kOn);
    if (!on) return on.error();
    target.set_always_on_top(*on);
    return Json(nullptr);
}

Expected<Json> open_url(OperationTarget& target, const CallArgs& args) {
    auto url = args.string(kUrl);
    if (!url) return url.error();
    if (Status opened = target.open_url(*url); !opened) return opened.error();
    return Json(nullptr);
}

using T = OperationTarget;
using enum Offered;

const Operation kOperations[] = {
    // window changes
    {"window.close", CurrentWindow, "close", {}, done<&T::close>},
    {"window.hide", CurrentWindow, "hide", {}, done<&T::hide>},
    {"window.minimize", CurrentWindow, "minimize", {}, done<&T::minimize>},
    {"window.set_always_on_top", CurrentWindow, "setAlwaysOnTop", {kOn}, set_always_on_top},
    {"window.set_focus", ByNameOnly, "", {}, done<&T::set_focus>},
    {"window.set_size", CurrentWindow, "setSize", {kWidth, kHeight}, set_size},
    {"window.show", CurrentWindow, "show", {}, done<&T::show>},
    {"window.start_dragging", DragRegion, "startDragging", {}, done<&T::start_dragging>},
    {"window.toggle_maximize", DragRegion, "toggleMaximize", {}, done<&T::toggle_maximize>},
    // window queries
    {"window.inner_size", ByNameOnly, "", {}, query<&T::inner_size>},
    {"window.outer_position", ByNameOnly, "", {}, query<&T::outer_position>},
    {"window.scale_factor", ByNameOnly, "", {}, query<&T::scale_factor>},
    {"window.title", ByNameOnly, "", {}, query<&T::title>},
    {"window.is_visible", ByNameOnly, "", {}, query<&T::is_visible>},
    {"window.is_minimized", ByNameOnly, "", {}, query<&T::is_minimized>},
    {"window.is_maximized", ByNameOnly, "", {}, query<&T::is_maximized>},
    {"window.is_always_on_top", ByNameOnly, "", {}, query<&T::is_always_on_top>},
    // external URLs, within the opening scope
    {"opener.open_url", Bridge, "openExternal", {kUrl}, open_url},
};

const char* offered_name(Offered offered) {
    switch (offered) {
        case CurrentWindow: return "currentWindow";
        case Bridge: return "bridge";
        case DragRegion: return "dragRegion";
        case ByNameOnly: return "byName";
    }
    return "byName";
}

}  // namespace

std::span<const Operation> operations() { return kOperations; }

Expected<Json> run_operation(OperationTarget& target, std::string_view name, const Json& args) {
    auto row = std::find_if(std::begin(kOperations), std::end(kOperations),
                            [&](const Operation& operation) { return operation.name == name; });
    if (row == std::end(kOperations)) return Error{"unknown operation " + std::string(name)};
    return row->run(target, CallArgs(args, std::string(name)));
}

Json bridge_operations() {
    Json table = Json::array();
    for (const Operation& operation : kOperations) {
        Json params = Json::array();
        for (std::string_view key : operation.params)
            if (!key.empty()) params.push_back(key);
        table.push_back({{"name", operation.name},
                         {"offered", offered_name(operation.offered)},
                         {"method", operation.method},
                         {"params", params}});
    }
    return table;
}

}  // namespace kmr::host
