// What the picture of a recorded run costs: reads an event list (tracetree
// -e), builds the model and draws the picture RUNS times, and prints the
// median milliseconds of each, the picture's bytes and its lane rows.
//
//   picture EVENTS.jsonl PICTURE.svg [RUNS]
//
// Built by bench/bigrun.sh against the build's model library: the picture
// alone, apart from the tracing, whose cost varies far more between runs.
#include "model/model.h"
#include "outputs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fputs("usage: picture EVENTS.jsonl PICTURE.svg [RUNS]\n", stderr);
        return 2;
    }
    int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "picture: cannot read %s\n", argv[1]);
        return 1;
    }
    const trace::Events events = trace::read_events(in);
    std::vector<double> model_ms, picture_ms;
    std::string svg;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        trace::Model model = trace::build_model(events);
        model_ms.push_back(ms_since(t0));
        // The picture as tracetree writes it: drawn, then into its file.
        t0 = std::chrono::steady_clock::now();
        svg = trace::svg(model);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << svg;
        out.close();
        picture_ms.push_back(ms_since(t0));
        if (!out) {
            std::fprintf(stderr, "picture: cannot write %s\n", argv[2]);
            return 1;
        }
    }
    std::size_t rows = 0;
    for (std::size_t at = svg.find("<g class=\"lane"); at != std::string::npos;
         at = svg.find("<g class=\"lane", at + 1))
        ++rows;
    std::printf("%.1f %.1f %zu %zu\n", median(model_ms), median(picture_ms), svg.size(), rows);
    return 0;
}
