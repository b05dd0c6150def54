// The README's table of parameters is the client header's list: every
// parameter once, in id order, with its name, front-end name, default and
// range as the list gives them.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "krelcom/krelcom.h"

namespace {

// Holds one parameter as both sides of the comparison write it, one side expanded from
// KREL_PARAMETER_TABLE and the other parsed out of README.md by a regular expression. The rows are
// then compared by position, so a swapped pair fails as a wrong value does. Ranges are compared as
// text, which ties the README's spelling to what range_text produces.
struct Row {
    uint32_t id;
    std::string name, key;
    int32_t default_value;
    std::string range;
};

// The range as the table writes it.
std::string range_text(int kind, int32_t minimum, int32_t maximum) {
    // Only both limits together make "any"; with 0 and INT32_MAX the next case gives "0..".
    if (minimum == INT32_MIN && maximum == INT32_MAX)
        return kind == KREL_SWITCH ? "any (0 off, else on)" : "any";
    if (maximum == INT32_MAX) return std::to_string(minimum) + "..";
    return std::to_string(minimum) + ".." + std::to_string(maximum);
}

std::vector<Row> listed() {
#define LISTED_ROW(name, id, field, kind, default_value, minimum, maximum, key, meaning) \
    {id, #name, key, default_value, range_text(kind, minimum, maximum)},
    return {KREL_PARAMETER_TABLE(LISTED_ROW)};
#undef LISTED_ROW
}

std::vector<Row> readme_rows() {
    std::ifstream in(std::string(KREL_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    // The search starts at the newline, so a deeper heading such as "###" does not match.
    const size_t section = s.find("\n## Using the component");
    EXPECT_NE(section, std::string::npos) << "the README has no \"Using the component\"";
    // Starting at section + 1 keeps this search from finding the same heading again. If no heading
    // follows, npos minus section still exceeds what is left, and substr runs to the end.
    const size_t next = s.find("\n## ", section + 1);
    const std::string part = s.substr(section, next - section);
    // | id | `PARAM_...` | `key` or - | default | range | meaning |
    const std::regex row(
        R"(\n\| (\d+) \| `(PARAM_\w+)` \| (?:`(\w+)`|-) \| (-?\d+) \| ([^|]+) \| [^|\n]+ \|)");
    std::vector<Row> rows;
    for (auto m = std::sregex_iterator(part.begin(), part.end(), row); m != std::sregex_iterator();
         ++m) {
        std::string range = (*m)[5].str();
        while (!range.empty() && range.back() == ' ') range.pop_back();
        // A "-" in the key column leaves group 3 unmatched, which reads as an empty string, so it
        // equals only a listed key of "".
        rows.push_back({static_cast<uint32_t>(std::stoul((*m)[1].str())), (*m)[2].str(),
                        (*m)[3].str(), static_cast<int32_t>(std::stol((*m)[4].str())), range});
    }
    return rows;
}

TEST(ParameterTable, TheReadmesTableIsTheList) {
    const std::vector<Row> want = listed();
    const std::vector<Row> got = readme_rows();
    // The sizes must agree before the loop, which indexes got by want's length.
    ASSERT_EQ(got.size(), want.size()) << "one README row per listed parameter";
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].key, want[i].key);
        EXPECT_EQ(got[i].default_value, want[i].default_value);
        EXPECT_EQ(got[i].range, want[i].range);
    }
}

}  // namespace
