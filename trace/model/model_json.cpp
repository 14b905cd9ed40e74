// A lane in JSON (the replay page's data): every field by its name, and the
// reason its program's threads and locks are unseen only where there is one.
#include "model.h"

namespace trace {

// The json library finds this overload and from_json by argument-dependent lookup, so both must
// stay in Lane's namespace. The assignment replaces whatever j held before.
void to_json(nlohmann::json &j, const Lane &l) {
    j = {{"tid", l.tid},
         {"pid", l.pid},
         {"thread", l.thread},
         {"creator", l.creator},
         {"how", l.how},
         {"name", l.name},
         {"names", l.names},
         {"depth", l.depth},
         {"born", l.born},
         {"ended", l.ended},
         {"reaped", l.reaped},
         {"end", l.end},
         {"exit_status", l.exit_status},
         {"signal", l.signal},
         {"cancelled", l.cancelled},
         {"parent", l.parent},
         {"adopter", l.adopter},
         {"adopter_name", l.adopter_name},
         {"adopted", l.adopted},
         {"collector", l.collector},
         {"collector_name", l.collector_name},
         {"stretches", l.stretches},
         {"marks", l.marks}};
    // A time without a reason is not written: with unseen empty and unseen_at 2.5, neither key
    // appears, and the lane reads back with 0.0.
    if (!l.unseen.empty()) {
        j["unseen"] = l.unseen;
        j["unseen_at"] = l.unseen_at;
    }
}

// Each key read with at() is required: a missing one throws, leaving l filled only up to that
// field. A field added here this way must also be written by to_json.
void from_json(const nlohmann::json &j, Lane &l) {
    j.at("tid").get_to(l.tid);
    j.at("pid").get_to(l.pid);
    j.at("thread").get_to(l.thread);
    j.at("creator").get_to(l.creator);
    j.at("how").get_to(l.how);
    j.at("name").get_to(l.name);
    j.at("names").get_to(l.names);
    j.at("depth").get_to(l.depth);
    j.at("born").get_to(l.born);
    j.at("ended").get_to(l.ended);
    j.at("reaped").get_to(l.reaped);
    j.at("end").get_to(l.end);
    j.at("exit_status").get_to(l.exit_status);
    j.at("signal").get_to(l.signal);
    j.at("cancelled").get_to(l.cancelled);
    j.at("parent").get_to(l.parent);
    j.at("adopter").get_to(l.adopter);
    j.at("adopter_name").get_to(l.adopter_name);
    j.at("adopted").get_to(l.adopted);
    j.at("collector").get_to(l.collector);
    j.at("collector_name").get_to(l.collector_name);
    j.at("stretches").get_to(l.stretches);
    j.at("marks").get_to(l.marks);
    // These two keys may be absent, so defaults stand in and overwrite what l held; a key present
    // with the wrong type still throws.
    l.unseen = j.value("unseen", std::string());
    l.unseen_at = j.value("unseen_at", 0.0);
}

} // namespace trace
