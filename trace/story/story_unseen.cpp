// What the story says of a program that tracetree's library cannot be in:
// its threads are drawn (the kernel tells of them), but not what they run
// nor which locks they take, and a learner looking at a lane without locks
// must not take that for a program that takes none.
#include "outputs.h"
#include "story_words.h"

namespace trace::words {

std::string unseen_reason(const std::string &why) {
    std::string reason;
    if (why == "static")
        reason = "it is statically linked, and no library can be loaded into it";
    else if (why == "32-bit")
        reason = "it is a 32-bit program, and tracetree's library is a 64-bit one";
    else if (why == "setuid")
        reason = "it is a set-user-id program, which takes no library from its environment";
    else if (why == "setgid")
        reason = "it is a set-group-id program, which takes no library from its environment";
    else if (why == "capabilities")
        reason = "it has file capabilities, so it takes no library from its environment";
    else
        reason = "tracetree's library could not be loaded into it";
    return reason;
}

std::string unseen_text(const std::string &why) {
    return "its threads and locks are not seen: " + unseen_reason(why);
}

} // namespace trace::words

namespace trace {

std::vector<std::string> unseen_notes(const Model &model) {
    std::vector<std::string> out;
    for (const auto &l : model.lanes)
        if (!l.thread && !l.unseen.empty())
            out.push_back("the threads and locks of " + words::name_at(l, l.unseen_at) + " (pid " +
                          std::to_string(l.pid) +
                          ") are not seen: " + words::unseen_reason(l.unseen));
    return out;
}

} // namespace trace
