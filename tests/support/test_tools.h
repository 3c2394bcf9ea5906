// Helpers of every kind of suite: scratch folders and the independent programs that check our
// files. Nothing here depends on the imaging library, so the runs of the binary use it too.
#pragma once

#include <string>
#include <vector>

// True when a program can be run: an absolute path that is executable, or a name on the PATH.
bool haveTool(const char* name);

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
  public:
    // The folder is named /tmp/<stem>-XXXXXX.
    explicit TempDir(const char* stem = "lumatic-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder's path; empty when it could not be made (the test then fails).
    const std::string& path() const { return dir; }
    // The path of an entry of the folder.
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // The entries of the folder, sorted, without "." and "..".
    std::vector<std::string> names() const;

  private:
    std::string dir;
};
