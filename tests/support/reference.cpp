/*
 * Reads three text listings of reference tables (Huffman codes, band boundaries and the analysis
 * window) into one ReferenceListings that lives as long as the process. each_line does the file
 * work and hands the fields of a line to a parser, which returns false for a line it cannot
 * accept; that becomes an exception naming file and line. A listing that is absent is not an
 * error: the caller gets null and can report reference_missing_message.
 */
#include "tests/support/reference.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace krel::test {

namespace {

const char* const LISTINGS[] = {"huffman.txt", "sfb_bands.txt", "analysis_window.txt"};

[[noreturn]] void malformed(const std::string& file, int line_number, const std::string& line) {
    throw std::runtime_error(reference_dir() + "/" + file + ":" + std::to_string(line_number) +
                             ": malformed line: " + line);
}

// Calls take(fields, line) for every line that is neither empty nor a comment.
template <typename Take>
void each_line(const std::string& file, Take take) {
    std::ifstream in(reference_dir() + "/" + file);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before the skip, so the number in an error matches what an editor shows,
        // comments and blank lines included.
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        if (!take(fields)) malformed(file, number, line);
    }
}

// Reads a hexadecimal code, with or without 0x, and its length in bits: "0x1a 5" gives code 26 of
// length 5. A bare "0x" is refused, as is a length outside 1 to 32.
bool read_code(std::istringstream& fields, ReferenceCode* out) {
    std::string hex;
    if (!(fields >> hex >> out->length)) return false;
    if (hex.rfind("0x", 0) == 0) hex.erase(0, 2);
    if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    out->code = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    return out->length > 0 && out->length <= 32;
}

std::unique_ptr<ReferenceListings> load() {
    // All files are probed before any is parsed, so an incomplete set gives null rather than
    // half-filled tables.
    for (const char* file : LISTINGS)
        if (!std::ifstream(reference_dir() + "/" + file)) return nullptr;
    auto r = std::make_unique<ReferenceListings>();

    each_line("huffman.txt", [&](std::istringstream& fields) {
        std::string first;
        fields >> first;
        if (first == "linbits") {
            int t = 0, n = 0;
            if (!(fields >> t >> n) || t < 16 || t > 31) return false;
            r->linbits[t] = n;
            return true;
        }
        if (first == "A" || first == "B") {
            int v, w, x, y;
            ReferenceCode c;
            if (!(fields >> v >> w >> x >> y) || !read_code(fields, &c)) return false;
            // The four values form a binary index with v on top: 1 0 1 1 goes to 8 + 2 + 1 = 11.
            r->count1[first == "A" ? 0 : 1][8 * v + 4 * w + 2 * x + y] = c;
            return true;
        }
        int x, y;
        ReferenceCode c;
        const int t = std::atoi(first.c_str());
        // atoi gives 0 for a word that is not a number, so the range check also catches unknown
        // keywords.
        if (t < 1 || t > 31 || !(fields >> x >> y) || !read_code(fields, &c)) return false;
        r->big[t][{x, y}] = c;
        return true;
    });
    // Tables 16 to 23 share one set of codes, and 24 to 31 another; within a set they differ in
    // linbits, which is read per table.
    for (int t = 17; t <= 23; ++t) r->big[t] = r->big[16];
    for (int t = 25; t <= 31; ++t) r->big[t] = r->big[24];

    // Points at the list opened by the latest heading. Numbers before the first heading have
    // nowhere to go and count as malformed.
    std::vector<int>* bands = nullptr;
    each_line("sfb_bands.txt", [&](std::istringstream& fields) {
        std::string word;
        fields >> word;
        if (word == "long" || word == "short") {
            int rate = 0;
            if (!(fields >> rate)) return false;
            bands = word == "long" ? &r->long_bands[rate] : &r->short_bands[rate];
            return true;
        }
        if (bands == nullptr || word.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bands->push_back(std::atoi(word.c_str()));
        return true;
    });

    // Marks the indexes read, so that a repeated one is refused at its line and a gap is found
    // after the last line.
    std::vector<bool> seen(512, false);
    r->analysis_window.assign(512, 0.0);
    each_line("analysis_window.txt", [&](std::istringstream& fields) {
        int i;
        std::string value;
        if (!(fields >> i >> value) || i < 0 || i >= 512 || seen[static_cast<size_t>(i)])
            return false;
        seen[static_cast<size_t>(i)] = true;
        r->analysis_window[static_cast<size_t>(i)] = std::strtod(value.c_str(), nullptr);
        return true;
    });
    for (bool s : seen)
        if (!s) throw std::runtime_error(reference_dir() + "/analysis_window.txt: not 512 values");
    return r;
}

}  // namespace

std::string reference_dir() {
    const char* env = std::getenv("KREL_REFERENCE_DIR");
    // An empty variable counts as unset and falls back to the compiled-in directory.
    return env != nullptr && env[0] != '\0' ? env : KREL_REFERENCE_DIR;
}

// Loads on the first call and keeps the result, null included, so files added later go unnoticed.
// If load throws, the next call tries again.
const ReferenceListings* reference_listings() {
    static const std::unique_ptr<ReferenceListings> listings = load();
    return listings.get();
}

std::string reference_missing_message() {
    return "the reference listings (huffman.txt, sfb_bands.txt, analysis_window.txt) are not in " +
           reference_dir() + "; see README.md, \"Test data\"";
}

}  // namespace krel::test
