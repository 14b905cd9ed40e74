// GoogleTest checks over a harness::Run. Every failure message ends with the
// run's whole transcript, so a reader sees what the program really did.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace harness {

// The run ended before its deadline, left no process behind and met no
// harness trouble; the test process has no child left either.
::testing::AssertionResult RanClean(const Run &run);

// The starting process exited normally with this code.
::testing::AssertionResult ExitedWith(const Run &run, int code);

// ... and did so between from and to seconds after the start.
::testing::AssertionResult ExitsWithin(const Run &run, int code, double from, double to);

// How much later than usual the shell commands (listings and banners) of
// one process of the program (a fork path, as in Fault::process; the
// starting process by default) let it go on. A program's timing is its
// whole-second sleeps and the steps between them; its listings are outside
// commands (sh, ps) that take what the machine gives them, and every later
// step waits for them. On two busy cores a listing has taken half a second
// and more, where it takes some 20 ms on an idle machine.
// Only the commands that began before `before` count.
double listing_delay(const Run &run, const std::string &process = "0",
                     double before = std::numeric_limits<double>::infinity());

// How much later than usual the shell commands let the process at path (a
// fork path) reach the moment at: its own commands that began before at,
// and those of each ancestor that began before the fork on the way to it.
// A process starts from its parent's fork, so a parent's slow listing
// before that fork moves the child's whole timeline; one after it does not.
double late_at(const Run &run, const std::string &path,
               double at = std::numeric_limits<double>::infinity());

// The end of a window that the program's own timing puts at `to`, for what
// the process at path does there: to moved on by late_at(run, path, end) at
// the moved end itself, since a command that began late because of the ones
// before it is late by as much again.
double on_time_end(const Run &run, const std::string &path, double to);

// The largest late_at over every process of the run: how much later than
// usual its last process could end, for a program whose processes wait for
// their children.
double run_lateness(const Run &run);

// The moment t of the process at path came, and no later than to on the
// program's own timing: to moved on by late_at(run, path, t). A t below 0
// (a moment that never came) fails. what names the moment in the message.
::testing::AssertionResult OnTimeBy(const Run &run, const std::string &what,
                                    const std::string &path, double t, double to);

// ExitsWithin, on the program's own timing: the window, which holds the
// commands' usual time, moved on by listing_delay.
::testing::AssertionResult ExitsOnTimeWithin(const Run &run, int code, double from, double to);
// ... moved on by `late` instead: run_lateness, say, for a program whose
// end waits for its children's listings too.
::testing::AssertionResult ExitsOnTimeWithin(const Run &run, int code, double from, double to,
                                             double late);

// A stdout line equal to text arrived between from and to seconds.
::testing::AssertionResult ArrivedBetween(const Run &run, const std::string &text, double from,
                                          double to);

// The run's listing rows that arrived in [from, to] are exactly these pids
// (each pid may appear in several listings of the window; see counts below).
::testing::AssertionResult ListingShows(const Run &run, double from, double to,
                                        const std::set<long> &pids);

// Standard output with terminal line ends turned into "\n".
std::string plain(const std::string &bytes);

// A GoogleTest case name from a program's name: "forktree-zombie" gives
// "forktree_zombie" (names may hold letters, digits and '_' only).
std::string case_name(std::string name);

// A message tail: the transcript, for `<< harness::Transcript(run)`.
std::string Transcript(const Run &run);

} // namespace harness
