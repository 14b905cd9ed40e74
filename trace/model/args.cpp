// Type-safe readers of event args.
#include "args.h"

namespace trace {

namespace {
// The pointer aims into args itself, so it holds only while args lives unchanged. Null covers both
// a missing key and args that are no object, which leaves the readers below one test before their
// type check.
const nlohmann::json *find(const nlohmann::json &args, const char *key) {
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}
} // namespace

int int_arg(const nlohmann::json &args, const char *key, int fallback) {
    const auto *v = find(args, key);
    return v && v->is_number_integer() ? v->get<int>() : fallback;
}

long long_arg(const nlohmann::json &args, const char *key, long fallback) {
    const auto *v = find(args, key);
    return v && v->is_number_integer() ? v->get<long>() : fallback;
}

// Integers count as numbers here, so 2 reads as 2.0; int_arg and long_arg are stricter and give
// the fallback for 2.0.
double num_arg(const nlohmann::json &args, const char *key, double fallback) {
    const auto *v = find(args, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

bool bool_arg(const nlohmann::json &args, const char *key, bool fallback) {
    const auto *v = find(args, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string str_arg(const nlohmann::json &args, const char *key, const std::string &fallback) {
    const auto *v = find(args, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

nlohmann::json obj_arg(const nlohmann::json &args, const char *key) {
    const auto *v = find(args, key);
    return v && v->is_object() ? *v : nlohmann::json::object();
}

// The type is tested before each get, which would throw on a mismatch. An errno name such as
// "EBUSY", a null or false is not ok.
bool is_ok(const nlohmann::json &result) {
    return (result.is_number_integer() && result.get<long>() == 0) ||
           (result.is_string() && result.get<std::string>() == "0");
}

} // namespace trace
