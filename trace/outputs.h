// The outputs of a run, each made from the model alone.
#pragma once

#include "model/model.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace trace {

// The story in words, one line per event in time order, e.g.
//   2.000 s  pidpipe-relay 4321 writes "4322\n" into pipe 1
struct StoryLine {
    double t = 0;
    int tid = 0;
    std::string text; // without the time
};
std::vector<StoryLine> story_lines(const Model &model);
std::string story(const Model &model);                       // the lines with their times
std::string story_text(const std::vector<StoryLine> &lines); // the same, of lines made already
// What the story says after its lines: the lock orders that could have
// deadlocked ("" when there are none).
std::string story_notes(const Model &model);

std::string svg(const Model &model);          // the picture
std::string chrome_trace(const Model &model); // trace-event JSON for Perfetto UI
// The same written as it is made, never held whole in memory.
void write_chrome_trace(std::ostream &out, const Model &model);
// The self-contained replay page: the model and the story as its data.
std::string page(const Model &model, const std::vector<StoryLine> &story);

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StoryLine, t, tid, text)

} // namespace trace
