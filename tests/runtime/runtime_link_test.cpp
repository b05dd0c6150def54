// The installed runtime library keeps what its header promises: every
// function comruntime.h declares is exported by libkrelcom-runtime.so, and
// two clients (C and C++) built against that library alone call each of them
// and get the answers the header documents.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/command.h"
#include "tests/support/registry_sandbox.h"

namespace {

const std::string BIN = KREL_BINARY_DIR;
const std::string SRC = KREL_SOURCE_DIR;

std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names of the functions comruntime.h declares: every declaration at
// file scope, whatever it is marked with (comments removed first).
std::set<std::string> declared_functions() {
    std::string header = text_of(SRC + "/include/krelcom/comruntime.h");
    header = std::regex_replace(header, std::regex(R"(/\*[\s\S]*?\*/)"), "");
    header = std::regex_replace(header, std::regex(R"(//[^\n]*)"), "");
    header = std::regex_replace(header, std::regex(R"(#[^\n]*)"), "");
    std::set<std::string> names;
    const std::regex declaration(R"(\b([A-Za-z_]\w*)\s*\([^()]*\)\s*;)");
    for (auto m = std::sregex_iterator(header.begin(), header.end(), declaration);
         m != std::sregex_iterator(); ++m)
        names.insert((*m)[1].str());
    return names;
}

int run(const std::string& cmd) { return krel::test::run_command(cmd).status; }

TEST(RuntimeLibrary, ExportsEveryFunctionItsHeaderDeclares) {
    const std::set<std::string> declared = declared_functions();
    ASSERT_TRUE(declared.count("CoCreateInstance")) << "the header was not read";
    const std::string exported =
        krel::test::run_command("nm -D --defined-only '" + BIN + "/libkrelcom-runtime.so'", false)
            .output;
    ASSERT_FALSE(exported.empty()) << "nm read nothing";
    for (const std::string& name : declared) {
        EXPECT_TRUE(std::regex_search(exported, std::regex(" T " + name + "\\b")))
            << name << " is declared in comruntime.h but not exported";
        for (const char* client : {"runtime_client.c", "runtime_client_cpp.cpp"})
            EXPECT_NE(text_of(SRC + "/tests/runtime/programs/" + client).find(name + "("),
                      std::string::npos)
                << client << " does not call " << name;
    }
}

TEST(RuntimeLibrary, ClientsOfTheSharedLibraryAloneCallEveryFunction) {
    for (const char* client : {"runtime_client", "runtime_client_cpp"}) {
        SCOPED_TRACE(client);
        // Linked against the shared library, not the static runtime.
        const std::string needed =
            krel::test::run_command("readelf -d '" + BIN + "/" + client + "'", false).output;
        EXPECT_NE(needed.find("libkrelcom-runtime.so"), std::string::npos) << needed;
        krel::test::RegistrySandbox registry;
        ASSERT_TRUE(registry.ok());
        EXPECT_EQ(run(BIN + "/" + client + " unregistered"), 0);
        ASSERT_EQ(run(BIN + "/krelreg " + BIN + "/KrelCom.so > /dev/null"), 0);
        EXPECT_EQ(run(BIN + "/" + client + " registered"), 0);
        // Told the wrong state, each client notices: its checks can fail.
        EXPECT_EQ(run(BIN + "/" + client + " unregistered > /dev/null"), 1);
    }
}

}  // namespace
