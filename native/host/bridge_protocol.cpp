// bridge_protocol.cpp: parsing page calls, formatting answers, and filling
// in the bridge script.
#include "host/bridge_protocol.h"

#include <random>

#include "host/operations.h"
#include "host/resource_bytes.h"
#include "kmr_bridge_script.h"

namespace kmr::host {

Expected<BridgeCall> parse_bridge_call(std::string_view text, std::string_view token) {
    // With exceptions off, text that is not JSON parses to a discarded value, which is no object,
    // so the test below rejects it too.
    auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Each key is tested before it is indexed, because operator[] on a non-const object inserts a
    // missing key as null. The string tests keep the conversions further down from throwing.
    if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
        !message.contains("kind") || !message["kind"].is_string() || !message.contains("name") ||
        !message["name"].is_string())
        return Error{"malformed bridge message"};
    // Compared before the kind is judged, so a well-formed call with the wrong token gets this
    // error whatever kind it names.
    if (message["token"].get<std::string>() != token)
        return Error{"bridge call from outside the page"};
    std::string kind = message["kind"];
    if (kind != "command" && kind != "op") return Error{"malformed bridge message"};
    BridgeCall call;
    call.kind = kind == "command" ? BridgeCall::Kind::Command : BridgeCall::Kind::Operation;
    call.name = message["name"];
    auto args = message.find("args");
    // Missing args, or args of another type such as an array or null, become {}, so a handler can
    // look up keys without testing the type.
    call.args = args != message.end() && args->is_object() ? *args : nlohmann::json::object();
    return call;
}

std::string bridge_reply(bool ok, const nlohmann::json& value) {
    // With the replace handler, invalid UTF-8 in a value becomes U+FFFD; the default handler would
    // make dump() throw.
    return nlohmann::json{{"ok", ok}, {"value", value}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string make_bridge_token() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> byte(0, 255);
    static const char* digits = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 16; ++i) {
        unsigned b = byte(device);
        // High half first: 167 gives digits[10] and digits[7], "a7". A byte below 16 keeps its
        // leading 0, so the token is always 32 characters.
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

namespace {
void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
    // The search resumes after the inserted value, so a value that contains the placeholder is not
    // expanded again.
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}
}  // namespace

std::string bridge_script(std::string_view origin, std::string_view token) {
    const auto stored = resource_bytes(kmr_bridge_script_get_resource(),
                                       std::string(kmr_bridge_script_prefix) + "/bridge.js");
    std::string script(stored.begin(), stored.end());
    // Each goes in as a JSON literal: data, never code.
    replace_all(script, "\"@KMR_ORIGIN@\"", nlohmann::json(std::string(origin)).dump());
    replace_all(script, "\"@KMR_TOKEN@\"", nlohmann::json(std::string(token)).dump());
    replace_all(script, "\"@KMR_HANDLER@\"", nlohmann::json(kMessageHandler).dump());
    replace_all(script, "\"@KMR_OPERATIONS@\"", bridge_operations().dump());
    return script;
}

}  // namespace kmr::host
