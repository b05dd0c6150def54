// make install as a user meets it: the tree installed under a temporary
// DESTDIR, the example clients (C99 and C++) built against the installed
// headers and runtime found through pkg-config, the installed module
// registered in a private registry; their streams decode and equal the
// in-tree build's. make uninstall then leaves no file behind nor a registration
// of the deleted module; make test announces the soak.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "krelcom/version.h"
#include "tests/support/command.h"
#include "tests/support/decoder.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/wav.h"

#ifndef KREL_CLIENT_FLAGS
#define KREL_CLIENT_FLAGS ""  // what a client of this build must compile with
#endif

namespace {

namespace fs = std::filesystem;

const std::string SRC = KREL_SOURCE_DIR;
const std::string BIN = KREL_BINARY_DIR;
const std::string PREFIX = "/usr/local";

using Command = krel::test::CommandResult;
Command run(const std::string& cmd) { return krel::test::run_command(cmd); }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::vector<unsigned char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

// Files and links under root, relative to it.
std::vector<std::string> files_under(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (!it->is_directory() || it->is_symlink())
            found.push_back(fs::relative(it->path(), root).string());
    return found;
}

TEST(Install, ClientsBuiltAgainstTheInstalledTreeEncodeAsTheBuildDoes) {
    krel::test::RegistrySandbox sandbox;  // the temporary directory of it all
    ASSERT_TRUE(sandbox.ok());
    const std::string dir = sandbox.dir();
    const std::string stage = dir + "/stage";  // DESTDIR
    const std::string root = stage + PREFIX;

    const Command install =
        run("DESTDIR='" + stage + "' cmake --install '" + BIN + "' --prefix " + PREFIX);
    ASSERT_EQ(install.status, 0) << install.output;
    std::vector<std::string> expected = {"bin/krelenc",
                                         "bin/krelreg",
                                         "lib/krelcom/KrelCom.so",
                                         "lib/libkrelcom-runtime.so",
                                         "include/krelcom/krelcom.h",
                                         "include/krelcom/comtypes.h",
                                         "include/krelcom/comruntime.h",
                                         "include/krelcom/krelparams.h",
                                         "include/krelcom/version.h",
                                         "lib/pkgconfig/krelcom.pc"};
    for (const auto& page : fs::directory_iterator(SRC + "/doc"))
        if (page.path().extension() == ".1")
            expected.push_back("share/man/man1/" + page.path().filename().string());
#ifdef KREL_PYTHON
    const std::string python_package = std::string(KREL_PYTHON_INSTALL_DIR) + "/krelcom";
    for (const char* f : {"__init__.py", "__init__.pyi", "py.typed", "_location.py"})
        expected.push_back(python_package + "/" + f);
#endif
    for (const std::string& f : expected) EXPECT_TRUE(fs::exists(root + "/" + f)) << f;

    // One version: the project's, in the .pc file and the installed tool.
    const std::string pkg = "PKG_CONFIG_LIBDIR='" + root + "/lib/pkgconfig' pkg-config ";
    EXPECT_EQ(trimmed(run(pkg + "--modversion krelcom").output), KRELCOM_VERSION);
    EXPECT_EQ(run(root + "/bin/krelreg --version").output, "krelreg " KRELCOM_VERSION "\n");
    const Command flags = run(pkg + "--cflags --libs krelcom");
    ASSERT_EQ(flags.status, 0) << flags.output;
    const std::string moduledir = trimmed(run(pkg + "--variable=moduledir krelcom").output);
    EXPECT_TRUE(fs::equivalent(moduledir, root + "/lib/krelcom")) << moduledir;

    // The clients see the installed headers and runtime only.
    const std::string client_flags = trimmed(flags.output) + " " KREL_CLIENT_FLAGS;
    const Command c_build = run("gcc -std=c99 -pedantic -Wall -Wextra -Werror '" + SRC +
                                "/examples/c_client.c' -o '" + dir + "/c_client' " + client_flags);
    ASSERT_EQ(c_build.status, 0) << c_build.output;
    // The sample client reads its input with the readers of audioio/, which
    // it compiles in from the source tree (they are no part of the installed SDK).
    const std::string readers = "'" + SRC + "/audioio/audio_input.cpp' '" + SRC +
                                "/audioio/text.cpp' '" + SRC + "/audioio/portableio.cpp' -I'" +
                                SRC + "' $(pkg-config --cflags --libs flac)";
    const Command cpp_build =
        run("g++ -std=c++17 -Wall -Wextra -Werror '" + SRC + "/examples/sample_client.cpp' -o '" +
            dir + "/cpp_client' " + client_flags + " " + readers);
    ASSERT_EQ(cpp_build.status, 0) << cpp_build.output;

    // Two private registries: the installed module, and the build's for the
    // reference stream.
    const std::string installed = "KRELCOM_REGISTRY='" + dir + "/installed.reg' ";
    const std::string in_tree = "KRELCOM_REGISTRY='" + dir + "/tree.reg' ";
    const Command reg = run(installed + root + "/bin/krelreg " + moduledir + "/KrelCom.so");
    ASSERT_EQ(reg.status, 0) << reg.output;
    std::ifstream registry(dir + "/installed.reg");
    const std::string entries((std::istreambuf_iterator<char>(registry)),
                              std::istreambuf_iterator<char>());
    EXPECT_NE(entries.find(fs::canonical(root + "/lib/krelcom/KrelCom.so").string()),
              std::string::npos)
        << entries;
    ASSERT_EQ(run(in_tree + BIN + "/krelreg " + BIN + "/KrelCom.so").status, 0);

    struct Case {
        const char* options;  // before the file names
        int channels, rate, frames;
        const char* bitrate;
    };
    const Case cases[] = {
        {"", 2, 44100, 30000, ""}, {"", 1, 22050, 12000, "32"}, {"--vbr=4", 2, 44100, 30000, ""}};
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.channels) + " channel(s) at " +
                                 std::to_string(c.rate) + " Hz " + c.options;
        std::ofstream(dir + "/in.wav", std::ios::binary | std::ios::trunc)
            << krel::test::sine_wav(c.channels, c.rate, c.frames);
        const std::string args = std::string(" ") + c.options + " '" + dir + "/in.wav' '" + dir +
                                 "/%s.mp3' " + c.bitrate;
        auto with_output = [&](const char* out) {
            std::string a = args;
            return a.replace(a.find("%s"), 2, out);
        };
        const Command tree = run(in_tree + BIN + "/sample_client" + with_output("tree"));
        ASSERT_EQ(tree.status, 0) << name << ": " << tree.output;
        const std::vector<unsigned char> reference = read_bytes(dir + "/tree.mp3");
        for (const char* client : {"c_client", "cpp_client"}) {
            const Command r = run(installed + dir + "/" + client +
                                  with_output(client));  // the rpath finds the runtime
            ASSERT_EQ(r.status, 0) << name << ", " << client << ": " << r.output;
            const std::vector<unsigned char> stream = read_bytes(dir + "/" + client + ".mp3");
            const krel::test::Decoded d = krel::test::decode_mpg123(stream);
            EXPECT_TRUE(d.ok) << name << ", " << client << ": " << d.error;
            EXPECT_EQ(d.channels, c.channels) << name << ", " << client;
            EXPECT_GE(d.samples_per_channel(), static_cast<size_t>(c.frames)) << name;
            EXPECT_EQ(stream, reference) << name << ", " << client;
        }
    }

#ifdef KREL_PYTHON
    // The Python package with PYTHONPATH alone: it finds the installed module
    // beside it, and its stream is the C++ client's for the same samples
    // (VBR, so that both complete the information frame).
    {
        const std::string script = dir + "/encode.py";
        std::ofstream(script) << "import sys, wave, krelcom\n"
                                 "w = wave.open(sys.argv[1])\n"
                                 "pcm = w.readframes(w.getnframes())\n"
                                 "mp3 = krelcom.encode(pcm, w.getframerate(), "
                                 "channels=w.getnchannels(), vbr=True, vbr_quality=3)\n"
                                 "open(sys.argv[2], 'wb').write(mp3)\n"
                                 "print(krelcom.module_path())\n";
        std::ofstream(dir + "/in.wav", std::ios::binary | std::ios::trunc)
            << krel::test::sine_wav(2, 44100, 30000);
        ASSERT_EQ(run(in_tree + BIN + "/sample_client --vbr=3 '" + dir + "/in.wav' '" + dir +
                      "/tree.mp3'")
                      .status,
                  0);
        const Command py = run("env -i PATH=/usr/bin:/bin " KREL_PYTHON_ENV " PYTHONPATH='" + root +
                               "/" + KREL_PYTHON_INSTALL_DIR + "' " KREL_PYTHON " '" + script +
                               "' '" + dir + "/in.wav' '" + dir + "/python.mp3'");
        ASSERT_EQ(py.status, 0) << py.output;
        EXPECT_TRUE(fs::equivalent(trimmed(py.output), root + "/lib/krelcom/KrelCom.so"))
            << py.output;
        EXPECT_EQ(read_bytes(dir + "/python.mp3"), read_bytes(dir + "/tree.mp3"));
    }
#endif

    // Uninstall through the Makefile, as a user would: the installed
    // module's registration goes with it.
    ASSERT_GE(files_under(stage).size(), expected.size());
    const std::string installed_module = fs::canonical(root + "/lib/krelcom/KrelCom.so").string();
    const std::string tree_module = fs::canonical(BIN + "/KrelCom.so").string();
    const auto registry_text = [&](const char* name) {
        std::ifstream in(dir + "/" + name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string uninstall_cmd =
        "make -s -C '" + SRC + "' uninstall DESTDIR='" + stage + "' PREFIX=" + PREFIX;
    ASSERT_NE(registry_text("installed.reg").find(installed_module), std::string::npos);
    Command uninstall = run(installed + uninstall_cmd);
    ASSERT_EQ(uninstall.status, 0) << uninstall.output;
    EXPECT_EQ(files_under(stage), std::vector<std::string>{}) << uninstall.output;
    EXPECT_EQ(registry_text("installed.reg").find(installed_module), std::string::npos)
        << uninstall.output << registry_text("installed.reg");

    // The installed module not registered, the same class registered from
    // the build tree: that registration is not the uninstall's to remove.
    ASSERT_EQ(
        run("DESTDIR='" + stage + "' cmake --install '" + BIN + "' --prefix " + PREFIX).status, 0);
    const std::string tree_before = registry_text("tree.reg");
    ASSERT_NE(tree_before.find(tree_module), std::string::npos);
    uninstall = run(in_tree + uninstall_cmd);
    ASSERT_EQ(uninstall.status, 0) << uninstall.output;
    EXPECT_EQ(files_under(stage), std::vector<std::string>{}) << uninstall.output;
    EXPECT_EQ(registry_text("tree.reg"), tree_before) << uninstall.output;
}

// make test says before ctest starts that the soak will take minutes, and
// only when the soak is among the tests it runs.
TEST(MakeTest, AnnouncesTheSoakOnlyWhenItRuns) {
    const std::string note = "soak: 4.5 h of audio through one object, about 2 minutes\n";
    struct Case {
        const char* ctest_args;
        bool announced;
    };
    const Case cases[] = {
        {"", true}, {"-R Soak", true}, {"-LE soak", false}, {"-R Install", false}};
    for (const Case& c : cases) {
        const Command r = run("make -s -C '" + SRC + "' soak-note BUILD='" + BIN +
                              "' CTEST_ARGS='" + c.ctest_args + "'");
        EXPECT_EQ(r.status, 0) << c.ctest_args << ": " << r.output;
        EXPECT_EQ(r.output, c.announced ? note : "") << c.ctest_args;
    }
}

// The profile-guided tree's training rule is the same whatever the number
// of build jobs: were the count part of its command, another count of cores
// would train, and so compile, everything again.
TEST(MakeBuild, TrainingRuleDoesNotDependOnTheJobs) {
    krel::test::RegistrySandbox sandbox;  // a temporary directory
    ASSERT_TRUE(sandbox.ok());
    const std::string tree = sandbox.dir() + "/pgo";
    std::string rules[2];
    const char* const jobs[2] = {"2", "5"};
    for (int i = 0; i < 2; ++i) {
        // make build's own configure line (make -n prints it without running it).
        const Command configure = run("make -s -n -C '" + SRC + "' build BUILD='" + tree +
                                      "' JOBS=" + jobs[i] + " | grep '^cmake -S' | (cd '" + SRC +
                                      "' && KREL_PROFILE_JOBS=" + jobs[i] + " sh) 2>&1");
        ASSERT_EQ(configure.status, 0) << configure.output;
        std::ifstream in(tree + "/CMakeFiles/krel_profile.dir/build.make");
        rules[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_NE(rules[i].find("train-profile.sh"), std::string::npos) << rules[i];
    }
    // On a difference, the lines that run the training tell where.
    const auto training = [](const std::string& rule) {
        const size_t at = rule.find("train-profile.sh");
        const size_t start = rule.rfind('\n', at) + 1;
        return rule.substr(start, rule.find('\n', at) - start);
    };
    EXPECT_TRUE(rules[0] == rules[1]) << training(rules[0]) << " / " << training(rules[1]);
}

}  // namespace
