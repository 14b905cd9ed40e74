// The replay page: one self-contained HTML file per run. Its static parts
// (markup, style, script) are the page sources embedded at build time; the
// run itself goes in as data, the model and the story, which the page's
// script reads and draws from.
//
// The data is the model's JSON in a compact form made for the page alone
// (data.js reads it back into the model's own shape): a lane, a stretch, a
// mark, an arrow, a line and a story line are arrays of values in a fixed
// order, not objects naming every field; times are whole nanoseconds; every
// short text (kinds, labels, names) is written once in a table and named by
// its index, and so is every distinct set of args. A run of 20,000
// processes repeats the same exec and collection args 20,000 times, which
// the tables write once. It is written straight into the page as text:
// the model is never copied into a JSON tree on the way.

#include "outputs.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace trace {

namespace page_assets {
extern const unsigned char page_head[];
extern const std::size_t page_head_size;
extern const unsigned char page_middle[];
extern const std::size_t page_middle_size;
extern const unsigned char page_tail[];
extern const std::size_t page_tail_size;
} // namespace page_assets

namespace {

std::string part(const unsigned char *bytes, std::size_t size) {
    return {reinterpret_cast<const char *>(bytes), size};
}

// Text for the title element: the command line is the user's, so it may
// hold anything.
std::string html_text(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The data sits in a <script type="application/json"> element, whose text
// ends at the first "</script" whatever the JSON means. In JSON text '<',
// '>' and '&' appear only inside strings, where "\u003c" and the like read
// back as the same characters: with them escaped nothing the program wrote
// can end the element or start markup.
void append_script_safe(std::string &out, const std::string &json) {
    for (char c : json) {
        switch (c) {
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        default:
            out += c;
        }
    }
}

// A program's output need not be UTF-8 (a raw binary reply on the
// terminal): such bytes become U+FFFD instead of failing the page.
std::string json_text(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class CompactWriter {
  public:
    explicit CompactWriter(std::string &out) : out_(out) {}

    void raw(const char *text) { out_ += text; }
    void comma() { out_ += ','; }
    void key(const char *name) {
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }

    template <typename Int> void number(Int v) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        out_.append(buf, end);
    }
    void flag(bool v) { out_ += v ? '1' : '0'; }

    // Seconds as whole nanoseconds: the tracer's clock is no finer, and
    // "12222706" is shorter than "0.012222706000102335".
    void time(double t) {
        if (!std::isfinite(t)) {
            out_ += "null";
            return;
        }
        number(std::llround(t * 1e9));
    }

    // Text written in place: output lines and story lines, mostly each of
    // its own.
    void text(const std::string &s) { append_script_safe(out_, json_text(s)); }
    void value(const nlohmann::json &j) { append_script_safe(out_, json_text(j)); }

    // Short texts that repeat: their index in the strings table.
    void str(const std::string &s) {
        const auto [it, added] = strings_.try_emplace(s, strings_.size());
        if (added)
            string_order_.push_back(&it->first);
        number(it->second);
    }
    // A set of args: its index in the args table.
    void args(const nlohmann::json &a) {
        std::string dumped = json_text(a);
        const auto [it, added] = args_.try_emplace(std::move(dumped), args_.size());
        if (added)
            args_order_.push_back(&it->first);
        number(it->second);
    }

    void tables() {
        key("strings");
        out_ += '[';
        for (std::size_t i = 0; i < string_order_.size(); ++i) {
            if (i)
                comma();
            text(*string_order_[i]);
        }
        out_ += "],";
        key("args");
        out_ += '[';
        for (std::size_t i = 0; i < args_order_.size(); ++i) {
            if (i)
                comma();
            append_script_safe(out_, *args_order_[i]);
        }
        out_ += ']';
    }

  private:
    std::string &out_;
    // Node-based maps: the order vectors keep pointers to their keys.
    std::unordered_map<std::string, std::size_t> strings_;
    std::vector<const std::string *> string_order_;
    std::unordered_map<std::string, std::size_t> args_;
    std::vector<const std::string *> args_order_;
};

// A lane: [tid, pid, thread, creator, how, name, [names], depth, born,
// ended, reaped, end, exit_status, signal, cancelled, parent, adopter,
// adopter_name, adopted, collector, collector_name, [stretches], [marks]]
// and, only where it has one, unseen and unseen_at. A stretch is six
// values in the lane's list (kind, label, from, to, open, args), a mark
// four (kind, label, t, args).
void write_lane(CompactWriter &w, const Lane &l) {
    w.raw("[");
    w.number(l.tid);
    w.comma();
    w.number(l.pid);
    w.comma();
    w.flag(l.thread);
    w.comma();
    w.number(l.creator);
    w.comma();
    w.str(l.how);
    w.comma();
    w.str(l.name);
    w.raw(",[");
    for (std::size_t i = 0; i < l.names.size(); ++i) {
        if (i)
            w.comma();
        w.str(l.names[i]);
    }
    w.raw("],");
    w.number(l.depth);
    w.comma();
    w.time(l.born);
    w.comma();
    w.time(l.ended);
    w.comma();
    w.time(l.reaped);
    w.comma();
    w.str(l.end);
    w.comma();
    w.number(l.exit_status);
    w.comma();
    w.str(l.signal);
    w.comma();
    w.flag(l.cancelled);
    w.comma();
    w.number(l.parent);
    w.comma();
    w.number(l.adopter);
    w.comma();
    w.str(l.adopter_name);
    w.comma();
    w.time(l.adopted);
    w.comma();
    w.number(l.collector);
    w.comma();
    w.str(l.collector_name);
    w.raw(",[");
    bool first = true;
    for (const auto &s : l.stretches) {
        if (!first)
            w.comma();
        first = false;
        w.str(s.kind);
        w.comma();
        w.str(s.label);
        w.comma();
        w.time(s.from);
        w.comma();
        w.time(s.to);
        w.comma();
        w.flag(s.open);
        w.comma();
        w.args(s.args);
    }
    w.raw("],[");
    first = true;
    for (const auto &m : l.marks) {
        if (!first)
            w.comma();
        first = false;
        w.str(m.kind);
        w.comma();
        w.str(m.label);
        w.comma();
        w.time(m.t);
        w.comma();
        w.args(m.args);
    }
    w.raw("]");
    if (!l.unseen.empty()) {
        w.comma();
        w.str(l.unseen);
        w.comma();
        w.time(l.unseen_at);
    }
    w.raw("]");
}

void write_data(std::string &out, const Model &model, const std::vector<StoryLine> &story) {
    CompactWriter w(out);
    w.raw("{");
    w.key("page");
    w.raw("1,");
    w.key("model");
    w.raw("{");
    w.key("title");
    w.text(model.title);
    w.comma();
    w.key("t_end");
    w.time(model.t_end);
    w.comma();
    w.key("root");
    w.number(model.root);
    w.comma();
    w.key("adopter");
    w.number(model.adopter);
    w.comma();
    w.key("adopter_name");
    w.text(model.adopter_name);
    w.comma();
    w.key("status");
    w.number(model.status);
    // Only a run whose output did not go to a terminal says where it went:
    // the terminal pane then says whose lines it shows.
    if (!model.output_to.empty()) {
        w.comma();
        w.key("output_to");
        w.text(model.output_to);
    }
    w.comma();
    w.key("lanes");
    w.raw("[");
    for (std::size_t i = 0; i < model.lanes.size(); ++i) {
        if (i)
            w.comma();
        write_lane(w, model.lanes[i]);
    }
    // An arrow is seven values: kind, label, from, from_t, to, to_t, args.
    w.raw("],");
    w.key("arrows");
    w.raw("[");
    bool first = true;
    for (const auto &a : model.arrows) {
        if (!first)
            w.comma();
        first = false;
        w.str(a.kind);
        w.comma();
        w.str(a.label);
        w.comma();
        w.number(a.from);
        w.comma();
        w.time(a.from_t);
        w.comma();
        w.number(a.to);
        w.comma();
        w.time(a.to_t);
        w.comma();
        w.args(a.args);
    }
    // A line is seven values: t, writer, via, writer_pid, writer_name, fd,
    // text.
    w.raw("],");
    w.key("lines");
    w.raw("[");
    first = true;
    for (const auto &line : model.lines) {
        if (!first)
            w.comma();
        first = false;
        w.time(line.t);
        w.comma();
        w.number(line.writer);
        w.comma();
        w.str(line.via);
        w.comma();
        w.number(line.writer_pid);
        w.comma();
        w.str(line.writer_name);
        w.comma();
        w.number(line.fd);
        w.comma();
        w.text(line.text);
    }
    // The rest of the model is small and rare: as the model writes it.
    w.raw("],");
    w.key("pipes");
    w.value(model.pipes);
    w.comma();
    w.key("deadlocks");
    w.value(model.deadlocks);
    w.comma();
    w.key("inversions");
    w.value(model.inversions);
    w.comma();
    w.key("left_held");
    w.value(model.left_held);
    // A story line is three values: t, tid, text.
    w.raw("},");
    w.key("story");
    w.raw("[");
    first = true;
    for (const auto &s : story) {
        if (!first)
            w.comma();
        first = false;
        w.time(s.t);
        w.comma();
        w.number(s.tid);
        w.comma();
        w.text(s.text);
    }
    w.raw("],");
    w.tables();
    w.raw("}");
}

} // namespace

std::string page(const Model &model, const std::vector<StoryLine> &story) {
    std::string out = part(page_assets::page_head, page_assets::page_head_size);
    out += html_text(model.title.empty() ? std::string("tracetree") : model.title);
    out += part(page_assets::page_middle, page_assets::page_middle_size);
    write_data(out, model, story);
    out += part(page_assets::page_tail, page_assets::page_tail_size);
    return out;
}

} // namespace trace
