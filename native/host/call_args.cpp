// call_args.cpp: reading the named arguments of a page call.
#include "host/call_args.h"

#include <utility>

namespace kmr::host {

using Json = nlohmann::json;

CallArgs::CallArgs(const Json& args, std::string call) : args_(args), call_(std::move(call)) {}

Error CallArgs::invalid(std::string_view key, std::string_view problem) const {
    return Error{"invalid args `" + std::string(key) + "` for " + call_ + ": " + std::string(problem)};
}

// Shared by the three typed readers, which pass the type test as a member pointer. The result
// points into args_, so it is valid only while the caller's JSON lives unchanged.
Expected<const Json*> CallArgs::find(std::string_view key, HasType has_type, std::string_view wanted) const {
    if (!args_.is_object()) return invalid(key, "missing required key");
    auto it = args_.find(key);
    if (it == args_.end()) return invalid(key, "missing required key");
    // With is_number and "a number", a value of "5" gives "expected a number, found string";
    // nothing is converted from text.
    if (!((*it).*has_type)())
        return invalid(key, "expected " + std::string(wanted) + ", found " + it->type_name());
    return &*it;
}

Expected<std::string> CallArgs::string(std::string_view key) const {
    auto arg = find(key, &Json::is_string, "a string");
    if (!arg) return arg.error();
    // find() has already checked the type, so get cannot throw a type error here.
    return arg.value()->get<std::string>();
}

Expected<bool> CallArgs::boolean(std::string_view key) const {
    auto arg = find(key, &Json::is_boolean, "a boolean");
    if (!arg) return arg.error();
    return arg.value()->get<bool>();
}

Expected<double> CallArgs::number(std::string_view key) const {
    // is_number accepts integers as well as fractions, so 1 is read as 1.0.
    auto arg = find(key, &Json::is_number, "a number");
    if (!arg) return arg.error();
    return arg.value()->get<double>();
}

}  // namespace kmr::host
