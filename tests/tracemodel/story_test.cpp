// The story in words: the lines a reader needs, in time order, bytes shown
// as C writes them.
#include "fixture.h"
#include "model/text.h"
#include "outputs.h"

#include <gtest/gtest.h>

namespace {

// The limit of 40 bounds how many bytes are shown. A longer string gets an ellipsis before its
// closing quote and its full length after it, so 4096 times 'a' becomes 40 of them and "(4096
// bytes)".
TEST(StoryText, BytesAreEscapedAndLongOnesCutWithTheirLength) {
    struct Case {
        std::string bytes;
        // With 0, the length of bytes itself is the whole size. A larger total marks bytes as a
        // prefix, so even three bytes, far below the limit, end in an ellipsis and are told as
        // 4100.
        std::size_t total;
        std::string want;
    };
    // The case with a zero byte passes its length, 3, because a std::string built from a plain C
    // string would stop at that byte and be empty.
    const Case cases[] = {
        {"4322\n", 0, R"("4322\n")"},
        {std::string("\0\x01\xff", 3), 0, R"("\x00\x01\xff")"},
        {"a\"b\\c\r\t", 0, R"("a\"b\\c\r\t")"},
        {std::string(4096, 'a'), 0, "\"" + std::string(40, 'a') + "\xe2\x80\xa6\" (4096 bytes)"},
        // a prefix of what was written: the rest is not shown, its size is
        {"abc", 4100, "\"abc\xe2\x80\xa6\" (4100 bytes)"},
        {"", 0, R"("")"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trace::quoted_bytes(c.bytes, 40, c.total), c.want);
}

TEST(StoryText, TellsEachFamilysRunInTimeOrder) {
    struct Case {
        const char *fixture;
        std::vector<std::string> lines; // each must be in the story
    };
    // Each line is looked up by itself, so a fixture's lines may stand here in any order, as those
    // of cut do. In relay the bytes \xcb\x00\x00\x00 are the number 203 with its low byte first,
    // the process that killer then signals.
    const Case cases[] = {
        {"fanout",
         {"0.001 s  forktree-fanout 100 waitpid WNOHANG: no child has ended (0)",
          "0.003 s  forktree-fanout 102 adopted by 1 (systemd)",
          "1.002 s  forktree-fanout 100 banner prints \"============================== 1 second "
          "passed\"",
          "1.003 s  forktree-fanout 100 runs listing \"ps -e -o pid,ppid,pgid,sess,comm | grep "
          "forktree\" (0.015 s, status 0)",
          "4.500 s  forktree-fanout 104 collected by 1 (systemd)",
          "5.001 s  forktree-fanout 100 wait: no child (ECHILD)"}},
        {"relay",
         {"0.005 s  pidpipe-relay 201 writes \"\\xcb\\x00\\x00\\x00\" into pipe 1",
          "1.005 s  killer 202 execs ./killer [\"./killer\"] with 0: pipe 1 read end, 1: pipe 2 "
          "write end, 2: /dev/pts/3",
          "1.008 s  killer 202 sends SIGTERM to 203 (pidpipe-relay): ok",
          "1.009 s  pidpipe-relay 203 ended by SIGTERM",
          "1.009 s  pidpipe-relay 203 its exit closes fd 4 (pipe 1 write end): the last write "
          "end, end of file possible",
          "1.011 s  killer 202 reads end of file from pipe 1",
          "1.012 s  pidpipe-relay 200 reads \"\\xcb\\x00\\x00\\x00\" from pipe 2 after 1.008 s",
          "1.013 s  killer 202 write into pipe 2 fails: EPIPE (no reader left)",
          "1.013 s  killer 202 ended by SIGPIPE"}},
        {"lockpair",
         {"0.001 s  lockpair-backoff 300 creates thread tf1 301",
          "1.002 s  tf2 302 trylock m1: busy, releases m2, sleeps 1 s",
          "3.003 s  tf2 302 locks m2 after waiting 1.000 s",
          "3.003 s  tf2 302 locks m1", // a wait of 0.1 ms is no wait worth telling
          "5.000 s  decr 303 cancels tf1 301: ok", "5.000 s  tf2 302 cleanup handler unlocks m1",
          "5.000 s  tf1 301 ends: cancelled",
          "5.001 s  lockpair-backoff 300 joins tf1 301: ok, cancelled after 2.999 s"}},
        {"forkhello",
         {"0.001 s  forkhello 400 forks 401", "0.001 s  forkhello 400 prints \"Parent 400\"",
          "0.004 s  forkhello 401 prints \"Child 401\""}},
        {"cut",
         {"1.001 s  forktree-late 501 sleeps 5 s (still at it when the trace ends)",
          "0.007 s  forktree-late 500 exits (status not recorded)",
          "0.003 s  forktree-late 503 sleeps 3 s (cut short by its end at 0.900 s)",
          "2.500 s  forktree-late 502 first seen (its creation is not in the trace)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        auto m = fixture::model(c.fixture);
        std::string text = trace::story(m);
        // The added newline ties a match to the end of a story line, so an expected ": ok" does
        // not pass when more words follow it. The start of the line is not tied in the same way.
        for (const auto &line : c.lines)
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n-- story:\n" << text;
        auto lines = trace::story_lines(m);
        // Neighbours may share a time, as the lockpair lines at 5.000 s do, so only a step back in
        // time fails. Counting from 1 means an empty story is never indexed.
        for (std::size_t i = 1; i < lines.size(); ++i)
            EXPECT_LE(lines[i - 1].t, lines[i].t) << lines[i].text;
    }
}

TEST(StoryText, ABackOffMergesOnlyWhatFollowsAtOnce) {
    // A failed trylock with nothing after it stays a line of its own, and
    // the unlock seconds later is not pulled into it.
    auto m = trace::build_model(fixture::inline_events(
        R"({"t":0,"pid":9,"kind":"start","name":"lp"}
{"t":0.1,"pid":9,"kind":"lock","mutex":"m2","since":0.1,"result":0}
{"t":1,"pid":9,"kind":"trylock","mutex":"m1","result":"EBUSY"}
{"t":3,"pid":9,"kind":"unlock","mutex":"m2"})"));
    std::string text = trace::story(m);
    // The newline right after "busy" shows that nothing was joined to this line, unlike in
    // lockpair, where the release and the sleep are told together with the trylock.
    EXPECT_NE(text.find("1.000 s  lp 9 trylock m1: busy\n"), std::string::npos) << text;
    EXPECT_NE(text.find("3.000 s  lp 9 unlocks m2\n"), std::string::npos) << text;
}

} // namespace
