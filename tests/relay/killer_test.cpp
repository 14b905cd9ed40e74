// The suite's own ./killer: where it takes the id from, what it refuses,
// what it signals and what it answers. Its answer is judged as bytes, with
// its standard output in a file.
#include "relay_run.h"
#include "suite_version.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using harness::In;
using harness::Options;
using harness::Out;

std::string word(int value) {
    std::string w(sizeof value, '\0');
    std::memcpy(w.data(), &value, sizeof value);
    return w;
}

// killer itself, from the program folder, its answer into a file.
Options killer(std::vector<std::string> args, In in = In::null, std::string input = "") {
    Options o;
    o.program = "killer";
    o.args = std::move(args);
    o.out = Out::file;
    o.in = in;
    o.input = std::move(input);
    o.cwd = relay::program_folder();
    o.deadline = 20;
    return o;
}

// A shell line run in the program folder, so that it finds ./killer.
Options shell(const std::string &line, In in = In::null, std::string input = "") {
    Options o = killer({"-c", line}, in, std::move(input));
    o.program = "/bin/sh";
    return o;
}

::testing::AssertionResult OneErrorLine(const harness::Run &run) {
    if (run.err_lines.size() == 1 && run.err_lines[0].text.rfind("killer: ", 0) == 0)
        return ::testing::AssertionSuccess();
    if (run.err_lines.size() == 1 && run.err_lines[0].text.rfind("usage: ", 0) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "not one killer line on stderr" << harness::Transcript(run);
}

struct Bad {
    const char *name;
    std::vector<std::string> args;
    In in;
    std::string input;
    int exit;
};

class KillerRejects : public ::testing::TestWithParam<Bad> {};

TEST_P(KillerRejects, ClearErrorNoAnswer) {
    const auto &p = GetParam();
    auto run = harness::start(killer(p.args, p.in, p.input));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, p.exit, 0, 0.5));
    EXPECT_EQ(run.out, "") << harness::Transcript(run);
    EXPECT_TRUE(OneErrorLine(run));
}

const Bad bad[] = {
    {"Letters", {"abc"}, In::null, "", 2},
    {"DigitsThenLetters", {"12x"}, In::null, "", 2},
    {"Empty", {""}, In::null, "", 2},
    {"LeadingBlank", {" 12"}, In::null, "", 2},
    {"TrailingBlank", {"12 "}, In::null, "", 2},
    {"PlusSign", {"+5"}, In::null, "", 2},
    {"LoneMinus", {"-"}, In::null, "", 2},
    {"Hex", {"0x10"}, In::null, "", 2},
    {"TooLarge", {"99999999999"}, In::null, "", 2},
    {"TwoArguments", {"5", "6"}, In::null, "", 2},
    {"HelpAndAnId", {"--help", "5"}, In::null, "", 2},
    {"LongOptionOfItsOwn", {"--kill"}, In::null, "", 2},
    {"NoInput", {}, In::null, "", 1},
    {"OneByte", {}, In::bytes, std::string("\x05", 1), 1},
    {"ThreeBytes", {}, In::bytes, std::string("\x05\x00\x00", 3), 1},
};

INSTANTIATE_TEST_SUITE_P(Inputs, KillerRejects, ::testing::ValuesIn(bad),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Killer, GivesUpOnSilentInputAfterTenSeconds) {
    auto run = harness::start(killer({}, In::terminal));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 1, 9.9, 11.0));
    EXPECT_EQ(run.out, "") << harness::Transcript(run);
    EXPECT_TRUE(OneErrorLine(run));
}

// --help and --version, each alone, print on standard output and answer
// nothing; with anything beside them they are a bad command line.
struct Info {
    const char *name;
    const char *arg;
    std::string first_line;
};

class KillerInforms : public ::testing::TestWithParam<Info> {};

TEST_P(KillerInforms, OnStandardOutputWithStatusZero) {
    const auto &p = GetParam();
    auto run = harness::start(killer({p.arg}, In::bytes, word(1)));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 0, 0, 0.5));
    EXPECT_EQ(run.err, "") << harness::Transcript(run);
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), p.first_line) << harness::Transcript(run);
}

const Info infos[] = {
    {"Help", "--help", "usage: ./killer [pid]  (without pid: 4 bytes on standard input)\n"},
    {"Version", "--version", std::string("killer (proc-visible) ") + SUITE_VERSION + "\n"},
};

INSTANTIATE_TEST_SUITE_P(Options, KillerInforms, ::testing::ValuesIn(infos),
                         [](const auto &info) { return std::string(info.param.name); });

// Ids that are never signalled: the answer 0 and a line on stderr.
struct Refused {
    const char *name;
    std::vector<std::string> args;
    std::string input; // four bytes on standard input, when there is no argument
};

class KillerRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(KillerRefuses, AnswersZeroWithOneLine) {
    const auto &p = GetParam();
    auto run = harness::start(killer(p.args, In::bytes, p.input));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 0, 0, 0.5));
    EXPECT_EQ(run.out, word(0)) << harness::Transcript(run);
    EXPECT_TRUE(OneErrorLine(run));
}

const Refused refused[] = {
    {"Zero", {"0"}, ""},          {"MinusOne", {"-1"}, ""},     {"ProcessGroup", {"-5"}, ""},
    {"Init", {"1"}, ""},          {"ZeroOnInput", {}, word(0)}, {"MinusOneOnInput", {}, word(-1)},
    {"InitOnInput", {}, word(1)},
};

INSTANTIATE_TEST_SUITE_P(Ids, KillerRefuses, ::testing::ValuesIn(refused),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Killer, RefusesItsParent) {
    // The shell forks killer (the ":" after it keeps the shell there) and
    // hands it the shell's own id; the shell lives on to exit 0.
    auto run = harness::start(shell("./killer $$; :"));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    EXPECT_EQ(run.out, word(0)) << harness::Transcript(run);
    EXPECT_TRUE(OneErrorLine(run));
}

TEST(Killer, AskedAboutItselfAnswersTwiceItsIdSilently) {
    // exec keeps the shell's id: killer is handed its own.
    auto run = harness::start(shell("exec ./killer $$"));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    EXPECT_EQ(run.out, word(2 * run.starter)) << harness::Transcript(run);
    EXPECT_EQ(run.err, "") << harness::Transcript(run);
}

TEST(Killer, EndsALivingProcessOfItsSession) {
    // The shell tells the sleeper's id on stderr, killer answers on stdout.
    auto run = harness::start(shell("sleep 8 & echo $! >&2; ./killer $!; wait"));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitsWithin(run, 0, 0, 2.0)); // not the 8 s of the sleep
    ASSERT_EQ(run.err_lines.size(), 1u) << harness::Transcript(run);
    int sleeper = std::atoi(run.err_lines[0].text.c_str());
    ASSERT_GT(sleeper, 1) << harness::Transcript(run);
    EXPECT_EQ(run.out, word(sleeper)) << harness::Transcript(run);
}

TEST(Killer, TakesOnlyFourBytesFromItsInput) {
    // What killer leaves on standard input is there for the next reader.
    auto run = harness::start(shell("./killer; cat", In::bytes, word(-7) + "rest"));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_EQ(run.out, word(0) + "rest") << harness::Transcript(run);
}

TEST(Killer, LeavesAProcessOutsideItsSessionAlone) {
    // Our own child, in our session: the run's killer is in a session of its own.
    pid_t outsider = fork();
    if (outsider == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(outsider, 0);
    auto run = harness::start(killer({std::to_string(outsider)}));
    int st = 0;
    pid_t still = waitpid(outsider, &st, WNOHANG);
    kill(outsider, SIGKILL);
    waitpid(outsider, &st, 0);
    EXPECT_EQ(still, 0) << "the outsider ended" << harness::Transcript(run);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    EXPECT_EQ(run.out, word(0)) << harness::Transcript(run);
    EXPECT_TRUE(OneErrorLine(run));
}

TEST(Killer, AnswersZeroForAnIdWithoutProcess) {
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    int st;
    waitpid(gone, &st, 0);
    auto run = harness::start(killer({std::to_string(gone)}));
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, 0));
    EXPECT_EQ(run.out, word(0)) << harness::Transcript(run);
    EXPECT_TRUE(OneErrorLine(run));
}

} // namespace
