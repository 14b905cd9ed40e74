// How a learner recognises the things of a program in a trace: a variable
// by the name they gave it ("m", "accounts+96"), a thread by the name they
// gave it or the function it runs, and whatever has no name of its own by
// the order it was first seen ("mutex 2", "thread 3"), never by a bare
// address. These are the rules on names alone; the tracer finds the names
// (the program's symbols, its memory) and applies them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace trace::names {

// A symbol as its source code says it: a mangled C++ name ("_Z...")
// demangled, without its parameter list ("tf1", not "_ZL3tf1Pv" or
// "tf1(void*)"); any other name as it is. A plain C name is never handed to
// the demangler, which would read "m" as the type "unsigned long".
std::string readable(const std::string &raw);

// The demangled name with its parameter list, "" for a name that is not
// mangled.
std::string demangled(const std::string &raw);

// The parameter list at the end of a demangled function name or of a
// function pointer type: "worker(int)" and "void (*)(int)" both give
// "(int)"; "" when there is none.
std::string parameters(const std::string &name);

// An address offset bytes into the variable `symbol`: "m", "accounts+96".
std::string place(const std::string &symbol, uint64_t offset);

// The callable a std::thread (or std::jthread) runs, from the demangled
// name of its state's vtable, "vtable for std::thread::_State_impl<
// std::thread::_Invoker<std::tuple<CALLABLE, ARGS...> > >": CALLABLE, such
// as "main::{lambda(int)#1}" or "void (*)(int)"; "" for any other name.
std::string thread_callable(const std::string &vtable);

// That callable as a learner reads it: "lambda in main", "Worker", or for a
// function pointer whose target is not known "function void(int)".
std::string callable_text(const std::string &callable);

// Names by order of first sight, for objects that have none of their own:
// the first unnamed mutex of a process is "mutex 1", the next "mutex 2";
// each word counts on its own.
class Numbered {
  public:
    std::string name(uint64_t addr, const std::string &word);

  private:
    std::map<uint64_t, std::string> names_;
    std::map<std::string, int> counts_;
};

} // namespace trace::names
