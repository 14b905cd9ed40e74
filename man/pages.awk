# Writes the manual pages' sources (scdoc) from the README, so that the two
# never say different things: the README's program table gives each
# program's page, its killer section the killer page, and the paragraphs
# around them the text the pages share.
#
#   awk -v out=DIR -v version=V -f pages.awk README.md whatis.txt TEMPLATE...
#
# whatis.txt: "name<TAB>short description" for the NAME line of each page.
# A template (NAME.SECTION.scd.in) becomes DIR/NAME.SECTION.scd, its lines
# @VERSION@, @PROGRAMS@, @KILLER@ and @INSTALLING@ replaced by the version
# and the README's parts.

# Markdown inline text to scdoc: `code` and **strong** become bold; scdoc's
# own markup characters are escaped.
function inline(s,    r, i, c, bold, code) {
    r = ""
    bold = 0
    code = 0
    for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "*" && substr(s, i + 1, 1) == "*" && !code) {
            bold = !bold
            r = r "*"
            i++
        } else if (c == "`") {
            code = !code
            if (!bold)
                r = r "*"
        } else if (c == "*" || c == "_" || c == "\\") {
            r = r "\\" c
        } else {
            r = r c
        }
    }
    return r
}

# A block of README lines to scdoc: paragraphs and lists pass through,
# four-space code blocks become literal blocks.
function block(text,    n, lines, i, r, l, literal) {
    n = split(text, lines, "\n")
    r = ""
    literal = 0
    for (i = 1; i <= n; i++) {
        l = lines[i]
        if (l ~ /^    / && (literal || i == 1 || lines[i - 1] == "")) {
            if (!literal)
                r = r "```\n"
            literal = 1
            r = r substr(l, 5) "\n"
            continue
        }
        if (literal) {
            r = r "```\n"
            literal = 0
        }
        r = r inline(l) "\n"
    }
    if (literal)
        r = r "```\n"
    return r
}

function trim(s) {
    sub(/^[ \t]+/, "", s)
    sub(/[ \t]+$/, "", s)
    return s
}

function fail(msg) {
    print "pages.awk: " msg > "/dev/stderr"
    failed = 1
    exit 1
}

FNR == 1 {
    file++
}

# The README, by its sections; a subsection is a part of its own.
file == 1 && /^##+ / {
    section = $0
    next
}
file == 1 && section == "## The programs" && /^\|/ {
    if ($0 ~ /^\|---/ || $0 ~ /^\| Program /)
        next
    n = split($0, cell, "|")
    name = trim(cell[2])
    programs[++count] = name
    shows[name] = trim(cell[3])
    start[name] = trim(cell[4])
    next
}
file == 1 && section == "## The programs" && count == 0 {
    common = common $0 "\n"
    next
}
file == 1 && section == "## The `killer` contract" {
    killer = killer $0 "\n"
    next
}
# The section's opening commands build and install: a manual page, read
# once the suite is installed, has no use for them.
file == 1 && section == "## Installing" {
    if (installing == "" && ($0 == "" || $0 ~ /^    /))
        next
    installing = installing $0 "\n"
    next
}
file == 1 {
    next
}

# The short descriptions.
file == 2 {
    split($0, w2, "\t")
    whatis[w2[1]] = w2[2]
    next
}

# The templates: the README's parts in their places.
FNR == 1 {
    page = FILENAME
    sub(/.*\//, "", page)
    sub(/\.in$/, "", page)
    pages[page] = 1
}
{
    line = $0
    gsub(/@VERSION@/, version, line)
    if (line == "@KILLER@")
        line = block(trim_blank(killer))
    else if (line == "@INSTALLING@")
        line = block(trim_blank(installing))
    else if (line == "@PROGRAMS@")
        line = program_list()
    else if (line == "@COMMON@")
        line = block(trim_blank(common))
    printf "%s\n", line > (out "/" page)
}

function trim_blank(s) {
    sub(/^\n+/, "", s)
    sub(/\n+$/, "", s)
    return s
}

# Every program with its short description, for the overview.
function program_list(    i, r) {
    r = ""
    for (i = 1; i <= count; i++)
        r = r "*" programs[i] "*(1)\n\t" inline(whatis[programs[i]]) "\n\n"
    return trim_blank(r) "\n"
}

# The command line of a program, from the first code span of its "how to
# start it" cell, as an installed command: the folder it is run from is the
# page's DESCRIPTION's business.
function synopsis(name, cell,    s, n, w, i, r) {
    s = cell
    sub(/^[^`]*`/, "", s)
    sub(/`.*$/, "", s)
    sub(/^cd [^&]*&& \.\//, "", s)
    n = split(s, w, " ")
    r = "*" w[1] "*"
    for (i = 2; i <= n; i++)
        r = r " _" w[i] "_"
    return r
}

END {
    if (failed)
        exit 1
    if (count != 20)
        fail("the README's program table has " count " rows, not 20")
    if (killer == "" || installing == "" || common == "")
        fail("a README section the pages take text from is missing")
    for (i = 1; i <= count; i++) {
        name = programs[i]
        if (!(name in whatis))
            fail("no short description for " name " in whatis.txt")
        text = shows[name]
        # "As above" in the table means the row before it.
        if (text ~ /^As above/)
            sub(/^As above/, "As `" programs[i - 1] "`(1)", text)
        f = out "/" name ".1.scd"
        printf "%s(1) \"proc-visible %s\" \"proc-visible\"\n\n", toupper(name), version > f
        printf "# NAME\n\n%s - %s\n\n", name, whatis[name] > f
        printf "# SYNOPSIS\n\n%s\n\n", synopsis(name, start[name]) > f
        printf "# DESCRIPTION\n\n%s\n\n", inline(text) > f
        printf "How to start it, and for how long it runs: %s.\n\n", inline(start[name]) > f
        printf "%s\n", block(trim_blank(common)) > f
        if (name ~ /^pidpipe-/)
            printf "The package installs *killer* as _/usr/libexec/proc-visible/killer_; " \
                   "*killer*(1) tells how to give the relay programs a folder that links it, " \
                   "and what it signals and answers.\n\n" > f
        if (name ~ /^pidpipe-/)
            printf "# SEE ALSO\n\n*killer*(1), *proc-visible*(7), *tracetree*(1)\n" > f
        else
            printf "# SEE ALSO\n\n*proc-visible*(7), *tracetree*(1)\n" > f
        close(f)
    }
}
