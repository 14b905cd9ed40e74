// ELF symbol lookup with libelf (see symbols.h).
#include "symbols.h"

#include "model/names.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>

namespace trace {

namespace {

// Only a mangled name goes through the demangler (names.h).
std::string plain(const char *raw) {
    return names::readable(raw);
}

} // namespace

const Symbols::File &Symbols::load(const std::string &path) {
    auto it = files_.find(path);
    if (it != files_.end())
        return it->second;
    // The entry is made before the file is opened, so a file that cannot be read is remembered as
    // empty and not tried again. References into a std::map stay valid as other paths are added.
    File &f = files_[path];
    elf_version(EV_CURRENT);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return f;
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    GElf_Ehdr eh;
    if (elf && gelf_getehdr(elf, &eh)) {
        f.relocatable = eh.e_type == ET_DYN;
        // The full table when it is there; the dynamic one of a stripped file
        // otherwise.
        for (Elf64_Word want : {SHT_SYMTAB, SHT_DYNSYM}) {
            for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf, scn));) {
                GElf_Shdr sh;
                if (!gelf_getshdr(scn, &sh) || sh.sh_type != want || sh.sh_entsize == 0)
                    continue;
                Elf_Data *data = elf_getdata(scn, nullptr);
                size_t count = sh.sh_size / sh.sh_entsize;
                for (size_t i = 0; data && i < count; ++i) {
                    GElf_Sym s;
                    // Value 0 marks symbols without an address here, such as the empty first entry
                    // and plain imports.
                    if (!gelf_getsym(data, static_cast<int>(i), &s) || s.st_value == 0)
                        continue;
                    int type = GELF_ST_TYPE(s.st_info);
                    if (type != STT_FUNC && type != STT_OBJECT)
                        continue;
                    const char *n = elf_strptr(elf, sh.sh_link, s.st_name);
                    // Of several names at one address, emplace keeps the first. The strings are
                    // copied, as n points into memory that elf_end releases.
                    if (n && *n)
                        f.syms.emplace(s.st_value, Sym{s.st_size, plain(n), n, type == STT_FUNC});
                }
            }
            // The dynamic table is read only if the full one gave no usable symbol, so the two are
            // never mixed.
            if (!f.syms.empty())
                break;
        }
    }
    if (elf)
        elf_end(elf);
    close(fd);
    return f;
}

std::string Symbols::name_at(const std::string &path, uint64_t base, uint64_t addr) {
    Hit hit;
    return find(path, base, addr, hit) ? hit.name : "";
}

bool Symbols::find(const std::string &path, uint64_t base, uint64_t addr, Hit &hit) {
    const File &f = load(path);
    // With base 0x555555554000, address 0x555555555139 becomes 0x1139, the form in which a
    // position-independent file's symbols are kept.
    uint64_t value = f.relocatable ? addr - base : addr;
    // upper_bound finds the first symbol past the value, so the one before it is the only
    // candidate; at begin() there is none.
    auto it = f.syms.upper_bound(value);
    if (it == f.syms.begin())
        return false;
    --it;
    // A symbol at 0x1130 of size 0x20 holds 0x1139, at offset 9, but not 0x1150. One of size 0
    // counts as one byte, so it matches only its exact address. On false, hit is left untouched.
    if (value >= it->first + std::max<uint64_t>(it->second.size, 1))
        return false;
    hit.name = it->second.name;
    hit.full = names::demangled(it->second.raw);
    hit.offset = value - it->first;
    hit.function = it->second.function;
    return true;
}

} // namespace trace
