// Events to and from JSON lines: the form in which a run is kept for tests
// and for later drawing.
#include "event.h"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace trace {

Events read_events(std::istream &in) {
    Events out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(line);
        } catch (const nlohmann::json::parse_error &e) {
            throw std::runtime_error("event line " + std::to_string(number) + ": " + e.what());
        }
        if (!j.is_object() || !j.contains("t") || !j.contains("pid") || !j.contains("kind") ||
            !j["t"].is_number() || !j["pid"].is_number_integer() || !j["kind"].is_string())
            throw std::runtime_error("event line " + std::to_string(number) +
                                     ": needs t, pid and kind");
        Event e;
        e.t = j["t"].get<double>();
        e.pid = j["pid"].get<int>();
        e.tid = j.contains("tid") ? j["tid"].get<int>() : e.pid;
        e.kind = j["kind"].get<std::string>();
        j.erase("t");
        j.erase("pid");
        j.erase("tid");
        j.erase("kind");
        e.args = std::move(j);
        out.push_back(std::move(e));
    }
    return out;
}

void write_events(std::ostream &out, const Events &events) {
    for (const auto &e : events) {
        nlohmann::json j = {{"t", e.t}, {"pid", e.pid}, {"tid", e.tid}, {"kind", e.kind}};
        for (const auto &[k, v] : e.args.items())
            j[k] = v;
        out << j.dump() << '\n';
    }
}

std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bytes_of(const std::string &hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::runtime_error("not a hex digit in event data");
    };
    if (hex.size() % 2)
        throw std::runtime_error("odd length of event data");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    return out;
}

} // namespace trace
