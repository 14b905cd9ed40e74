// A program file's imports and a library's exports, with libelf (see
// imports.h).
#include "imports.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

namespace trace {

namespace {

// Calls f(elf, section header, data) for each section of the type.
template <typename F> void each_section(Elf *elf, Elf64_Word type, F f) {
    for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != type || sh.sh_entsize == 0)
            continue;
        if (Elf_Data *data = elf_getdata(scn, nullptr))
            f(sh, data);
    }
}

// Opens the file for libelf; f(elf) runs on it, and both are closed after.
template <typename F> bool with_elf(const std::string &path, F f) {
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    bool ok = elf && elf_kind(elf) == ELF_K_ELF;
    if (ok)
        f(elf);
    if (elf)
        elf_end(elf);
    close(fd);
    return ok;
}

// The dynamic symbols: f(name, symbol) for each named one.
template <typename F> bool each_dynamic_symbol(Elf *elf, F f) {
    bool any = false;
    each_section(elf, SHT_DYNSYM, [&](const GElf_Shdr &sh, Elf_Data *data) {
        any = true;
        size_t count = sh.sh_size / sh.sh_entsize;
        for (size_t i = 1; i < count; ++i) {
            GElf_Sym s;
            if (!gelf_getsym(data, static_cast<int>(i), &s))
                continue;
            const char *n = elf_strptr(elf, sh.sh_link, s.st_name);
            if (n && *n)
                f(std::string(n), s);
        }
    });
    return any;
}

} // namespace

Imports imports_of(const std::string &path) {
    Imports out;
    bool dynamic = false, symbols = false;
    with_elf(path, [&](Elf *elf) {
        each_section(elf, SHT_DYNAMIC, [&](const GElf_Shdr &sh, Elf_Data *data) {
            dynamic = true;
            size_t count = sh.sh_size / sh.sh_entsize;
            for (size_t i = 0; i < count; ++i) {
                GElf_Dyn d;
                if (!gelf_getdyn(data, static_cast<int>(i), &d) || d.d_tag == DT_NULL)
                    break;
                if (d.d_tag == DT_NEEDED)
                    if (const char *n = elf_strptr(elf, sh.sh_link, d.d_un.d_val))
                        out.needed.emplace_back(n);
            }
        });
        symbols = each_dynamic_symbol(elf, [&](std::string name, const GElf_Sym &s) {
            if (s.st_shndx == SHN_UNDEF)
                out.undefined.push_back(std::move(name));
        });
    });
    // A file without section headers (they are not needed to run it) tells
    // nothing here.
    out.read = dynamic && symbols;
    return out;
}

std::vector<std::string> exports_of(const std::string &path) {
    std::vector<std::string> out;
    with_elf(path, [&](Elf *elf) {
        each_dynamic_symbol(elf, [&](std::string name, const GElf_Sym &s) {
            int bind = GELF_ST_BIND(s.st_info);
            if (s.st_shndx != SHN_UNDEF && GELF_ST_TYPE(s.st_info) == STT_FUNC &&
                (bind == STB_GLOBAL || bind == STB_WEAK))
                out.push_back(std::move(name));
        });
    });
    return out;
}

} // namespace trace
