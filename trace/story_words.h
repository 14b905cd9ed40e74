// The words of the story in pieces: what one mark says (story_marks.cpp),
// and the small forms that the story's own lines share with it.
#pragma once

#include "model.h"

#include <string>

namespace trace::words {

std::string num(double v);                 // 0.5, 1, 20: as short as it goes
std::string after(double from, double to); // " after 1.000 s", or "" for no time
// The name a process had at time t: the one of its last exec before then.
std::string name_at(const Lane &l, double t);
std::string result_text(const nlohmann::json &a); // "ok", or the error's name
std::string mark_text(const Model &model, const Lane &l, const Mark &m);
// Why a Lane's unseen hides its threads and locks, and the story's line.
std::string unseen_reason(const std::string &why);
std::string unseen_text(const std::string &why);

} // namespace trace::words
