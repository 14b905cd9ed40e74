// The words of the story in pieces: what one mark says (story_marks.cpp),
// and the small forms that the story's own lines share with it.
#pragma once

#include "model/model.h"

#include <string>
#include <utility>
#include <vector>

namespace trace::words {

std::string num(double v);                 // 0.5, 1, 20: as short as it goes
std::string after(double from, double to); // " after 1.000 s", or "" for no time
// The wait of the call a mark ends, from its start (the mark's since) to the
// mark: " after waiting 1.000 s", or "" when it took no time worth telling;
// and the same as after() tells it.
std::string waited_text(const Mark &m);
std::string waited_after_text(const Mark &m);
// The name a process had at time t: the one of its last exec before then.
std::string name_at(const Lane &l, double t);
// The same for many moments of one lane: its names found once, each moment
// then a search, not a pass over every mark.
struct Names {
    std::string first;
    std::vector<std::pair<double, std::string>> execs; // time, name, in time order
};
Names names_of(const Lane &l);
std::string name_at(const Names &n, double t);
std::string who(const Model &model, int tid);     // "worker 101", or the tid alone
std::string result_text(const nlohmann::json &a); // "ok", or the error's name
std::string count_text(long n);                   // 25000 -> "25,000"
std::string span_text(double d);                  // "0.213 s", or "0.300 ms" below a second
std::string mark_text(const Model &model, const Lane &l, const Mark &m);
std::string exec_failed_text(const Mark &m);                          // story_calls.cpp
std::string file_write_text(const Mark &m);                           // story_calls.cpp
std::string unread_text(const Mark &m);                               // story_calls.cpp
std::string group_kill_text(const Model &model, const Mark &m);       // story_calls.cpp
std::string sleep_suffix(const Stretch &s);                           // story_calls.cpp
std::string sigwait_text(const Stretch &s, const std::string &still); // story_calls.cpp
std::string socketpair_text(const Mark &m);                           // story_calls.cpp

// Synchronisation objects (story_sync.cpp): a mark's words, or "" when the
// mark is not theirs to tell; a stretch's lines (time, words), false when
// the stretch is not theirs.
std::string sync_mark_text(const Model &model, const Mark &m);
bool sync_stretch_lines(const Stretch &s, std::vector<std::pair<double, std::string>> &out);
// A blocking call (story_calls.cpp): what it was ("joins one 301"), whether
// it returned, and if not how it ended, in a story line's words (" (still
// waiting when the run ended)"), as a phrase ("ended with the process"), and
// a tooltip's whole title.
std::string call_text(const Stretch &s);
bool returned(const Stretch &s);
std::string ending_text(const Stretch &s);
std::string ending_words(const Stretch &s);
std::string stretch_title(const Stretch &s);
// A thread's long run of the same round of calls, told as one
// (story_rounds.cpp): the story's line, and the words of one call of it.
std::string rounds_text(const Stretch &s);
std::string round_call_text(const nlohmann::json &call);

// Threads stuck on one another (story_deadlock.cpp): a deadlock's line, a
// mutex left held, and the paragraph on lock orders after the run's lines.
std::string cycle_text(const Deadlock &d); // "one 101 holds a and waits for b; ..."
std::string deadlock_text(const Deadlock &d);
std::string lock_result_text(const std::string &result); // "" for ok, else ": ..." or ", but ..."
std::string left_held_text(const LeftHeld &h);
std::string notes(const Model &model);
// Why a Lane's unseen hides its threads and locks, and the story's line.
std::string unseen_reason(const std::string &why);
std::string unseen_text(const std::string &why);

} // namespace trace::words
