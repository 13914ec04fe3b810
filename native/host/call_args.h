// call_args.h: the named arguments of one page call (a page command or a
// window operation), read by key and type; owns the wording of what is wrong
// with them. Platform-free; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kmr::host {

class CallArgs {
public:
    // `call` names the call in the error text, e.g. "command `audio_play`" or
    // "window.set_size". `args` must outlive this object; any value other
    // than a JSON object counts as an object without keys.
    CallArgs(const nlohmann::json& args, std::string call);

    // The argument `key` of that type, or "invalid args `<key>` for <call>:
    // missing required key" / "...: expected a number, found string".
    Expected<std::string> string(std::string_view key) const;
    Expected<bool> boolean(std::string_view key) const;
    Expected<double> number(std::string_view key) const;

    // "invalid args `<key>` for <call>: <problem>", for a check of its value.
    Error invalid(std::string_view key, std::string_view problem) const;

private:
    using HasType = bool (nlohmann::json::*)() const noexcept;
    Expected<const nlohmann::json*> find(std::string_view key, HasType has_type,
                                         std::string_view wanted) const;

    const nlohmann::json& args_;
    std::string call_;
};

}  // namespace kmr::host
