#pragma once
// A fresh directory under the temporary directory ($TMPDIR or /tmp), removed
// with everything in it when the test ends.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::test_support {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ostrel-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The data directory the stores of a test share.
    std::filesystem::path data() const { return path_ / "data"; }

private:
    std::filesystem::path path_;
};

}  // namespace ostrel::test_support
