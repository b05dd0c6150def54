// KrelResultText: every result the component and the runtime return has a
// text of its own. The codes are found in the sources themselves, so a code
// returned tomorrow without a text fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "krelcom/krelcom.h"

namespace {

namespace fs = std::filesystem;

// The result names the sources may use, with their values.
const std::map<std::string, HRESULT> KNOWN = {
    {"S_OK", S_OK},
    {"S_FALSE", S_FALSE},
    {"E_NOTIMPL", E_NOTIMPL},
    {"E_NOINTERFACE", E_NOINTERFACE},
    {"E_POINTER", E_POINTER},
    {"E_FAIL", E_FAIL},
    {"E_UNEXPECTED", E_UNEXPECTED},
    {"E_OUTOFMEMORY", E_OUTOFMEMORY},
    {"E_INVALIDARG", E_INVALIDARG},
    {"CLASS_E_NOAGGREGATION", CLASS_E_NOAGGREGATION},
    {"REGDB_E_READREGDB", REGDB_E_READREGDB},
    {"REGDB_E_CLASSNOTREG", REGDB_E_CLASSNOTREG},
    {"HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
    {"HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)", HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
    {"HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)",
     HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
    {"HRESULT_FROM_WIN32(ERROR_BUSY)", HRESULT_FROM_WIN32(ERROR_BUSY)},
    {"KREL_E_BUSY", KREL_E_BUSY},
    {"KREL_E_INSUFFICIENT_BUFFER", KREL_E_INSUFFICIENT_BUFFER},
};

// The text of a code that has none of its own, obtained by asking for one outside KNOWN. Both
// tests compare against it, and the second one pins its wording.
const std::string GENERIC = KrelResultText(static_cast<HRESULT>(0x8BADF00Du));

// Every result name in the server's, the runtime's and the platform's sources.
std::set<std::string> results_in_sources() {
    // The leading \b keeps E_BUSY from being found inside KREL_E_BUSY, because an underscore
    // counts as a word character. The match runs over the plain text of a file, so a name in a
    // comment or a string counts as used too.
    const std::regex code(
        R"(\b(S_OK|S_FALSE|[A-Z]+_E_[A-Z_]+|E_[A-Z]+|HRESULT_FROM_WIN32\(\s*[A-Z_]+\s*\)))");
    std::set<std::string> found;
    for (const char* dir : {"krelcom", "runtime", "platform"}) {
        // The iterator does not descend, so only files directly in the three directories are read.
        for (const auto& entry : fs::directory_iterator(fs::path(KREL_SOURCE_DIR) / dir)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            for (auto m = std::sregex_iterator(s.begin(), s.end(), code);
                 m != std::sregex_iterator(); ++m) {
                std::string name = (*m)[1].str();
                // Spaces and line breaks inside the parentheses go, so that "HRESULT_FROM_WIN32(
                // ERROR_BUSY )" becomes the spelling KNOWN has as its key.
                name.erase(std::remove_if(name.begin(), name.end(), ::isspace), name.end());
                found.insert(name);
            }
        }
    }
    return found;
}

TEST(ResultText, EveryResultTheSourcesUseHasItsOwnText) {
    const std::set<std::string> used = results_in_sources();
    // An empty set would let the loop below pass without checking anything; a name sure to be in
    // the sources rules that out.
    ASSERT_TRUE(used.count("E_INVALIDARG")) << "the sources were not read";
    for (const std::string& name : used) {
        const auto k = KNOWN.find(name);
        // This has to stop the test, since k is dereferenced below.
        ASSERT_NE(k, KNOWN.end()) << name << " is used in the sources: add it to KrelResultText "
                                  << "and to this table";
        const std::string text = KrelResultText(k->second);
        EXPECT_NE(text, GENERIC) << name;
        EXPECT_FALSE(text.empty()) << name;
    }
}

TEST(ResultText, DistinctCodesHaveDistinctTextsAndUnknownCodesTheGenericOne) {
    // Keyed by text, with the code that first gave it, so that a repeated text leads back to its
    // earlier code.
    std::map<std::string, HRESULT> seen;
    for (const auto& k : KNOWN) {
        const std::string text = KrelResultText(k.second);
        EXPECT_NE(text, GENERIC) << k.first;
        EXPECT_EQ(text.back(), '.') << k.first << ": a sentence";
        const auto before = seen.find(text);
        if (before != seen.end()) {
            // Two names in KNOWN may have the same value and then rightly share a text; only a
            // text shared by different codes fails.
            EXPECT_EQ(before->second, k.second) << k.first << " shares its text";
        }
        seen[text] = k.second;
    }
    EXPECT_EQ(GENERIC, "Unknown result code.");
    // None of these is in KNOWN. A lookup that answered for a whole range of codes, such as
    // everything negative, would show up here.
    for (HRESULT other : {static_cast<HRESULT>(2), static_cast<HRESULT>(-1),
                          static_cast<HRESULT>(0x80070005u), static_cast<HRESULT>(0x80004004u)})
        EXPECT_STREQ(KrelResultText(other), GENERIC.c_str()) << std::hex << other;
}

}  // namespace
