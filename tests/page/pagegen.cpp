// Writes the replay page of a run given as its data, {"model": ..,
// "story": [..]}, the way tracetree makes it from a live run: the browser
// tests open pages of hand-made runs through this.
//
//   pagegen RUN.json PAGE.html

#include "outputs.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: pagegen RUN.json PAGE.html\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in) {
            std::cerr << "pagegen: cannot read " << argv[1] << "\n";
            return 1;
        }
        const nlohmann::json data = nlohmann::json::parse(in);
        // Every field of the model must be there: the page reads them all.
        const auto model = data.at("model").get<trace::Model>();
        const auto story = data.at("story").get<std::vector<trace::StoryLine>>();
        std::ofstream out(argv[2], std::ios::binary);
        out << trace::page(model, story);
        if (!out.flush()) {
            std::cerr << "pagegen: cannot write " << argv[2] << "\n";
            return 1;
        }
    } catch (const std::exception &e) {
        std::cerr << "pagegen: " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
