// Reading the facts of an event (or of a mark made from one) whatever shape
// they came in: a missing key, a value of another type, or args that are
// not an object at all give the fallback, never an exception. A trace is
// outside input; a wrong field in it must not cost the whole run's outputs.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace trace {

int int_arg(const nlohmann::json &args, const char *key, int fallback = 0);
long long_arg(const nlohmann::json &args, const char *key, long fallback = 0);
double num_arg(const nlohmann::json &args, const char *key, double fallback = 0);
bool bool_arg(const nlohmann::json &args, const char *key, bool fallback = false);
std::string str_arg(const nlohmann::json &args, const char *key, const std::string &fallback = "");
// args[key] if it is an object, else an empty object.
nlohmann::json obj_arg(const nlohmann::json &args, const char *key);
bool is_ok(const nlohmann::json &result); // 0 or "0"

} // namespace trace
