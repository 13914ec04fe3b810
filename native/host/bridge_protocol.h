// bridge_protocol.h: the messages between the page-side bridge script and
// the host. A page call is a JSON text {id, kind, name, args, token}; kind
// "command" goes to the command handler, kind "op" is a host operation
// checked against the grant. Every answer is a JSON text {ok, value} that the
// bridge parses to resolve or reject the call's promise. Pure functions; any
// thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kmr::host {

// The WebKit script message handler the bridge posts its calls to.
inline constexpr const char* kMessageHandler = "kmr";

struct BridgeCall {
    enum class Kind { Command, Operation };
    Kind kind = Kind::Command;
    std::string name;
    nlohmann::json args;  // always an object
};

// Fails with "malformed bridge message" or, when the token differs,
// "bridge call from outside the page" (a frame that never got the bridge).
Expected<BridgeCall> parse_bridge_call(std::string_view text, std::string_view token);

std::string bridge_reply(bool ok, const nlohmann::json& value);

// A fresh 128-bit random token in hex; known only to the installed bridge.
std::string make_bridge_token();

// The page-side bridge script for pages of `origin` (e.g. "kalimora://app"),
// posting to kMessageHandler and offering the operations of operations.h.
std::string bridge_script(std::string_view origin, std::string_view token);

}  // namespace kmr::host
