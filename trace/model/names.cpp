// The naming rules (see names.h).
#include "names.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace trace::names {

namespace {

// The four bracket kinds are counted alike in one depth, so a comma or bracket inside template
// arguments, a lambda or an array bound is seen as nested.
bool opens(char c) {
    return c == '<' || c == '(' || c == '{' || c == '[';
}

bool closes(char c) {
    return c == '>' || c == ')' || c == '}' || c == ']';
}

// Where the bracket that closes at `end` (one of ) > } ]) was opened, or
// npos.
std::size_t opening_of(const std::string &s, std::size_t end) {
    int depth = 0;
    // The test comes before the decrement, so the scan takes in both `end` and index 0 without the
    // unsigned index wrapping. The bracket at `end` itself brings the depth to 1.
    for (std::size_t i = end + 1; i-- > 0;) {
        if (closes(s[i]))
            ++depth;
        else if (opens(s[i]) && --depth == 0)
            return i;
    }
    return std::string::npos;
}

// The parameter list's opening bracket at the end of a demangled name
// ("f(int) const" too), or npos.
std::size_t parameters_at(const std::string &name) {
    std::size_t end = name.rfind(')');
    if (end == std::string::npos)
        return end;
    // Only qualifiers may follow the list: "f() const", "f() &&".
    std::string tail = name.substr(end + 1);
    // One pass in this order strips "const &" whole. " &&" must come before " &", which would
    // match its first half and leave a stray "&".
    for (const char *q : {" const", " volatile", " &&", " &"})
        if (tail.rfind(q, 0) == 0)
            tail.erase(0, std::string(q).size());
    if (!tail.empty())
        return std::string::npos;
    std::size_t open = opening_of(name, end);
    // A list at index 0 has no name before it, as in "(anonymous namespace)"; cutting there would
    // leave nothing.
    return open == 0 ? std::string::npos : open;
}

} // namespace

std::string demangled(const std::string &raw) {
    if (raw.rfind("_Z", 0) != 0)
        return "";
    int status = 0;
    // The demangler returns a malloc'd buffer, so it has to be released with free, not delete.
    std::unique_ptr<char, decltype(&std::free)> d(
        abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string();
}

std::string readable(const std::string &raw) {
    std::string name = demangled(raw);
    // Empty stands for both an unmangled name and a failed demangling; either way the raw symbol
    // is kept.
    if (name.empty())
        return raw;
    if (std::size_t open = parameters_at(name); open != std::string::npos)
        name.erase(open);
    return name;
}

std::string parameters(const std::string &name) {
    std::size_t open = parameters_at(name);
    if (open == std::string::npos)
        return "";
    // parameters_at started from this same last bracket, so trailing qualifiers are left out:
    // "f(int) const" has open 1 and end 5, giving "(int)".
    std::size_t end = name.rfind(')');
    return name.substr(open, end - open + 1);
}

std::string place(const std::string &symbol, uint64_t offset) {
    return offset == 0 ? symbol : symbol + "+" + std::to_string(offset);
}

std::string thread_callable(const std::string &vtable) {
    const std::string head = "std::thread::_State_impl<std::thread::_Invoker<std::tuple<";
    std::size_t at = vtable.find(head);
    if (vtable.rfind("vtable for ", 0) != 0 || at == std::string::npos)
        return "";
    at += head.size();
    int depth = 0;
    for (std::size_t i = at; i < vtable.size(); ++i) {
        char c = vtable[i];
        if (opens(c)) {
            ++depth;
        } else if (closes(c) && depth > 0) {
            // Only nested closers are taken here; at depth 0 a '>' falls through and ends the
            // callable, as the tuple's own.
            --depth;
        } else if (depth == 0 && (c == ',' || c == '>')) {
            std::string callable = vtable.substr(at, i - at);
            // In "Box<int> > >" the tuple's '>' follows a space, which would otherwise stay on the
            // name.
            while (!callable.empty() && callable.back() == ' ')
                callable.pop_back();
            return callable;
        }
    }
    return "";
}

std::string callable_text(const std::string &callable) {
    // "main::{lambda(int)#1}", "Pool::run()::{lambda()#2}"
    const std::string lambda = "{lambda(";
    if (std::size_t at = callable.rfind(lambda);
        at != std::string::npos && callable.back() == '}') {
        // The 2 drops the "::" before the lambda: "Pool::run()::{lambda()#2}" gives scope
        // "Pool::run()", then "Pool::run", and in the end "lambda 2 in Pool::run".
        std::string scope = at >= 2 ? callable.substr(0, at - 2) : "";
        if (std::size_t open = parameters_at(scope); open != std::string::npos)
            scope.erase(open);
        std::string nth;
        if (std::size_t hash = callable.rfind('#'); hash != std::string::npos && hash > at)
            nth = callable.substr(hash + 1, callable.size() - hash - 2);
        std::string which = nth.empty() || nth == "1" ? "lambda" : "lambda " + nth;
        return scope.empty() ? which : which + " in " + scope;
    }
    // "void (*)(int)": the type alone does not say which function.
    if (std::size_t star = callable.find("(*)"); star != std::string::npos) {
        std::string result = callable.substr(0, star);
        while (!result.empty() && result.back() == ' ')
            result.pop_back();
        return "function " + result + callable.substr(star + 3);
    }
    // A class (a function object): its name without its template arguments.
    std::string name = callable;
    // A name that starts with '<' is kept whole, since erasing from 0 would empty it.
    if (std::size_t lt = name.find('<'); lt != std::string::npos && lt > 0)
        name.erase(lt);
    return name;
}

std::string Numbered::name(uint64_t addr, const std::string &word) {
    auto it = names_.find(addr);
    // A known address keeps its first name, even if `word` differs this time.
    if (it != names_.end())
        return it->second;
    std::string name = word + " " + std::to_string(++counts_[word]);
    names_.emplace(addr, name);
    return name;
}

} // namespace trace::names
