// Runs the lumatic binary and captures its exit status, standard output and standard error.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    int status = -1;   // exit status; -1 when the program did not exit normally
    int signal = 0;    // terminating signal, if any
    std::string out;   // standard output
    std::string err;   // standard error
};

// Run lumatic with the given arguments (argv[0] is the program's path), standard input empty,
// in the working directory dir (the current one when empty).
RunResult runLumatic(const std::vector<std::string>& args, const std::string& dir = "");

// Path of the lumatic binary under test.
const char* lumaticPath();
