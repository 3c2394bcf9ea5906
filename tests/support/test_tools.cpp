// Scratch folders and the look-up of independent programs.
#include "test_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

// Looks up programs through access or the shell's exit status, and ties a scratch folder's life to
// an object.
bool haveTool(const char* name) {
    if (name[0] == '/') return access(name, X_OK) == 0;
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TempDir::TempDir(const char* stem) {
    std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real name only afterwards.
    if (mkdtemp(tmpl.data()))
        dir = tmpl;
    else
        ADD_FAILURE() << "cannot make a folder " << tmpl;
}

TempDir::~TempDir() {
    // Empty means creation failed, so there is nothing to remove.
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> v;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty list.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}
