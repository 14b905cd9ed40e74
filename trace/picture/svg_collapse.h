// Which lanes the picture draws one by one, and which alike siblings it
// draws as one lane. A shell loop that starts /bin/true 3,000 times would
// otherwise be 3,000 lanes of the same three marks, and the one lane that
// did something else would be lost among them.
//
// Siblings did the same thing when their lanes have the same shape (see
// svg_collapse.cpp): one parent, the same program names, the same kinds of
// stretches and marks in the same order, the same end, collected by the
// same task, and children of their own of the same shapes. What a learner
// must see stays whole: every sibling whose shape differs (an exit 1 among
// exits 0, a child of its own), every process that a signal reached or
// that had threads, every lane that an arrow other than its own fork
// touches, and the first and last of each alike group, which show what
// each of them did. Fewer than `least` alike siblings are all drawn whole.
//
// Only the picture collapses: the story, the trace-event file and the page
// keep every task.
#pragma once

#include "model/model.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace trace::collapse {

inline constexpr std::size_t least = 8; // alike siblings before any are drawn as one
inline constexpr std::size_t kept = 1;  // drawn whole at each end of an alike group

// Alike siblings drawn as one lane.
struct Group {
    int parent = 0;
    std::string parent_name;
    std::vector<int> members; // lane indices of the collapsed ones, in lane order
    std::size_t alike = 0;    // the collapsed ones and those drawn whole
    std::size_t under = 0;    // lanes under each member (its children, theirs ...), hidden too
    int depth = 0;
    double from = 0, to = 0; // the first member born, the last ended (or the trace's end)
};

// A row of the picture: a lane drawn whole (lane >= 0) or a group.
struct Row {
    int lane = -1;
    int group = -1;
};

struct Plan {
    std::vector<Group> groups;
    std::vector<Row> rows;       // in the picture's order, top to bottom
    std::set<int> hidden;        // tids not drawn: the members and all under them
    std::map<int, int> group_of; // a member's tid: its group
};

Plan plan(const Model &model);

// The group's name in the gutter: "2,998 × true".
std::string lane_name(const Model &model, const Group &g);

// What the picture says under its legend of a group: "collapsed 2,998
// sibling processes that each ran true and exited 0 into one lane: ...".
std::string words(const Model &model, const Group &g);

// 2998 as "2,998".
std::string count(std::size_t n);

} // namespace trace::collapse
