// Names of functions and variables of a program file, from its ELF symbol
// table: a thread is named by its start function ("tf1"), a mutex by its
// variable ("m1").
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace trace {

class Symbols {
  public:
    // The symbol that holds address addr of the program file at path, mapped
    // at base; "" when none does. Names are demangled, without their
    // parameter lists: "tf1", not "_ZL3tf1Pv" or "tf1(void*)".
    std::string name_at(const std::string &path, uint64_t base, uint64_t addr);

    // The symbol that holds an address, with where in it the address lies.
    struct Hit {
        std::string name;      // as name_at says it
        std::string full;      // demangled with its parameter list ("" if not mangled)
        uint64_t offset = 0;   // of the address from the symbol's start
        bool function = false; // code, not a variable
    };
    bool find(const std::string &path, uint64_t base, uint64_t addr, Hit &hit);

  private:
    struct Sym {
        uint64_t size;
        std::string name;
        std::string raw;
        bool function;
    };
    struct File {
        bool relocatable = true;      // a position-independent file: values are offsets
        std::map<uint64_t, Sym> syms; // by value
    };
    const File &load(const std::string &path);
    std::map<std::string, File> files_;
};

} // namespace trace
