// The Debian package, as made by `cpack -G DEB` into the tests' package
// folder: what it holds, that every command's manual page is found by man
// once it is unpacked, that lintian has nothing to say about it, and that
// its programs are stripped with their symbols in the -dbgsym package.
#include "harness.h"
#include "pass.h"
#include "shell.h"
#include "suite_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using install::programs;
using install::shell;
using install::slurp;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

const std::string version = SUITE_VERSION;

class Package : public ::testing::Test {
  protected:
    static std::string deb, ddeb, root, symbols, logs;

    // Both packages unpacked where nothing else looks: this machine's own
    // /usr is never touched.
    static void SetUpTestSuite() {
        std::string dir = SUITE_PACKAGE_DIR;
        deb = dir + "/proc-visible_" + version + "_amd64.deb";
        ddeb = dir + "/proc-visible-dbgsym_" + version + "_amd64.ddeb";
        logs = harness::fresh_dir();
        root = harness::fresh_dir();
        symbols = harness::fresh_dir();
        ASSERT_EQ(shell("dpkg-deb -x " + deb + " " + root, logs + "/x"), 0) << slurp(logs + "/x");
        ASSERT_EQ(shell("dpkg-deb -x " + ddeb + " " + symbols, logs + "/x"), 0)
            << slurp(logs + "/x");
    }

    // Every command: the twenty programs, tracetree and killer.
    static std::vector<std::string> commands() {
        std::vector<std::string> all(std::begin(programs), std::end(programs));
        all.push_back("tracetree");
        all.push_back("killer");
        return all;
    }

    static std::string binary(const std::string &name) {
        return root + (name == "killer" ? "/usr/libexec/proc-visible/" : "/usr/bin/") + name;
    }

    // What a command prints, with its standard error apart.
    struct Said {
        int status;
        std::string out, err;
    };
    static Said run(const std::string &cmd) {
        static int n = 0;
        std::string out = logs + "/out" + std::to_string(n),
                    err = logs + "/err" + std::to_string(n);
        ++n;
        int status = shell(cmd, out, err);
        return {status, slurp(out), slurp(err)};
    }
};

std::string Package::deb, Package::ddeb, Package::root, Package::symbols, Package::logs;

TEST_F(Package, HoldsTheCommandsAndKillerApart) {
    Said list = run("dpkg-deb -c " + deb);
    ASSERT_EQ(list.status, 0) << list.err;
    for (const char *p : programs)
        EXPECT_NE(list.out.find(std::string("./usr/bin/") + p + "\n"), std::string::npos) << p;
    EXPECT_NE(list.out.find("./usr/libexec/proc-visible/killer\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("./usr/bin/killer"), std::string::npos) << list.out;
    Said depends = run("dpkg-deb -f " + deb + " Depends");
    EXPECT_NE(depends.out.find("lib32stdc++6"), std::string::npos) << depends.out;
}

TEST_F(Package, ManShowsThePageOfEveryCommandOnceInstalled) {
    // man searches the unpacked tree as it would /usr/share/man.
    std::string env = "MANPATH=" + root + "/usr/share/man MANWIDTH=80 LC_ALL=C.UTF-8 ";
    auto pages = commands();
    pages.push_back("proc-visible");
    for (const auto &name : pages) {
        SCOPED_TRACE(name);
        std::string section = name == "proc-visible" ? "7" : "1";
        Said where = run(env + "man -w " + section + " " + name);
        EXPECT_EQ(where.status, 0) << where.err;
        EXPECT_EQ(where.out,
                  root + "/usr/share/man/man" + section + "/" + name + "." + section + ".gz\n");
        // Rendered without a complaint from man or groff, with its name
        // and a one-line summary where whatis and apropos look for them.
        Said page = run(env + "man --warnings -P cat " + section + " " + name);
        EXPECT_EQ(page.status, 0) << page.err;
        EXPECT_EQ(page.err, "");
        EXPECT_TRUE(std::regex_search(page.out, std::regex("NAME\n +" + name + " - [a-z]")))
            << page.out;
        EXPECT_NE(page.out.find("proc-visible " + version), std::string::npos) << page.out;
    }
}

TEST_F(Package, LintianHasNothingToSay) {
    if (shell("command -v lintian", logs + "/which") != 0)
        GTEST_SKIP() << "lintian is not installed (tools/packages.sh installs it)";
    // lintian leaves a file of its own in its temporary folder at every
    // run (mldbm-elf-*): that folder is one of ours, removed with the rest.
    Said said = run("TMPDIR=" + harness::fresh_dir() + " lintian " + deb + " " + ddeb);
    // As root lintian says so once on standard error; that is about us,
    // not about the package.
    std::string err = std::regex_replace(
        said.err, std::regex("running with root privileges is not recommended!\n"), "");
    EXPECT_EQ(said.status, 0) << said.out << said.err;
    EXPECT_EQ(said.out, "");
    EXPECT_EQ(err, "");
}

TEST_F(Package, ProgramsAreStrippedAndTheirSymbolsShipApart) {
    Said depends = run("dpkg-deb -f " + ddeb + " Package Depends");
    EXPECT_EQ(depends.out,
              "Package: proc-visible-dbgsym\nDepends: proc-visible (= " + version + ")\n");
    for (const auto &name : commands()) {
        SCOPED_TRACE(name);
        Said sections = run("readelf -S -W " + binary(name));
        ASSERT_EQ(sections.status, 0) << sections.err;
        EXPECT_EQ(sections.out.find(".symtab"), std::string::npos);
        EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos);
        // The symbols are found by the build id, as debuggers look for them.
        Said notes = run("readelf -n " + binary(name));
        std::smatch id;
        ASSERT_TRUE(
            std::regex_search(notes.out, id, std::regex("Build ID: ([0-9a-f]{2})([0-9a-f]+)")))
            << notes.out;
        std::string debug =
            symbols + "/usr/lib/debug/.build-id/" + id[1].str() + "/" + id[2].str() + ".debug";
        ASSERT_TRUE(exists(debug)) << debug;
        Said held = run("readelf -S -W " + debug);
        EXPECT_NE(held.out.find(".debug_info"), std::string::npos) << held.out;
    }
    // The symbol package's checksums name its own files, from the root.
    Said sums = run("cd " + symbols + " && dpkg-deb --ctrl-tarfile " + ddeb +
                    " | tar -xO ./md5sums | md5sum --check --quiet");
    EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
}

} // namespace
