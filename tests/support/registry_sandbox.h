// A private registry for a test: a fresh directory under /tmp whose registry
// file KRELCOM_REGISTRY names while the sandbox lives; the directory goes
// with everything in it when the sandbox does.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace krel::test {

class RegistrySandbox {
  public:
    // file: the registry file's path inside the directory (it may name a
    // subdirectory that does not exist yet).
    explicit RegistrySandbox(const std::string& file = "registry.reg") {
        char dir_template[] = "/tmp/krelcom-registry-XXXXXX";
        if (mkdtemp(dir_template) == nullptr) return;
        dir_ = dir_template;
        file_ = dir_ + "/" + file;
        setenv("KRELCOM_REGISTRY", file_.c_str(), 1);
    }
    ~RegistrySandbox() {
        unsetenv("KRELCOM_REGISTRY");
        if (dir_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    RegistrySandbox(const RegistrySandbox&) = delete;
    RegistrySandbox& operator=(const RegistrySandbox&) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }
    const std::string& file() const { return file_; }

  private:
    std::string dir_, file_;
};

}  // namespace krel::test
