// Precision and recall of the local route on the routing corpus, through the real planner.
//   routing_quality [--verbose] [--config FILE] CORPUS_DIR
// Prints one line per part (each sub-folder of CORPUS_DIR) and exits 1 when a target is missed:
// precision >= 0.95 on every part, recall >= 0.7, every local body complete.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "corpus.hpp"

using namespace tollmark;

int main(int argc, char** argv) {
    bool verbose = false;
    std::string config_path;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--verbose" || a == "-v") {
            verbose = true;
        } else if (a == "--config" && i + 1 < argc) {
            config_path = argv[++i];
        } else {
            dir = a;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: routing_quality [--verbose] [--config FILE] CORPUS_DIR\n");
        return 2;
    }
    Config config;
    if (!config_path.empty()) {
        auto loaded = Config::load_from_file(config_path);
        if (!loaded) {
            std::fprintf(stderr, "%s: %s\n", config_path.c_str(), loaded.error().display().c_str());
            return 2;
        }
        config = std::move(*loaded);
    }
    std::vector<std::filesystem::path> parts;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_directory()) parts.push_back(entry.path());
    }
    std::sort(parts.begin(), parts.end());
    bool met = true;
    std::printf("%-10s %7s %9s %9s %6s %10s %7s  %s\n", "part", "bodies", "labelled", "decided", "right",
                "precision", "recall", "local bodies complete");
    for (const auto& part : parts) {
        auto samples = routing_corpus::load_part(part);
        if (!samples) {
            std::fprintf(stderr, "%s\n", samples.error().c_str());
            return 2;
        }
        // A folder without labelled bodies (the raw recordings, say) is not a part.
        if (samples->empty()) continue;
        const auto s = routing_corpus::score(config, *samples);
        std::printf("%-10s %7zu %9zu %9zu %6zu %10.3f %7.3f  %s\n", part.filename().c_str(), s.bodies,
                    s.labelled_local, s.decided_local, s.true_local, s.precision(), s.recall(),
                    s.incomplete == 0 ? "yes" : ("NO: " + std::to_string(s.incomplete)).c_str());
        met = met && s.precision() >= 0.95 && s.recall() >= 0.7 && s.incomplete == 0;
        if (verbose) {
            for (const auto& m : s.misses) {
                std::printf("  %s %s: %s\n", m.labelled_local ? "missed local " : "wrongly local",
                            m.name.c_str(), m.detail.c_str());
            }
        }
    }
    std::printf("targets (precision >= 0.95, recall >= 0.70, every local body complete): %s\n",
                met ? "met" : "MISSED");
    return met ? 0 : 1;
}
