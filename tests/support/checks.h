// GoogleTest checks over a harness::Run. Every failure message ends with the
// run's whole transcript, so a reader sees what the program really did.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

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
double listing_delay(const Run &run, const std::string &process = "0");

// ExitsWithin, on the program's own timing: the window, which holds the
// commands' usual time, moved on by listing_delay.
::testing::AssertionResult ExitsOnTimeWithin(const Run &run, int code, double from, double to);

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
