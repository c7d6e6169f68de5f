// The main function of test programs that use the Secret Service. It runs the program
// again inside its own D-Bus session with a fresh gnome-keyring, unlocked with
// kPassword, and a private HOME in a temporary folder, so tests never see the user's
// keyring. Use it as: int main(int argc, char** argv) { return run_tests_in_private_keyring(argc, argv); }
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lumetto::secrets::testing {

inline constexpr const char* kPassword = "lumetto-test";

int run_tests_in_private_keyring(int argc, char** argv);

// Runs the program (looked up on PATH) with its arguments in such a session, for test
// programs that are not C++ (node suites driving a server that reads the keychain); gives
// its exit status, or -1 when it had to be killed after ten minutes.
int run_in_private_keyring(const std::vector<std::string>& program_and_args);

// Runs this test program once more with the given arguments and environment changes
// ("NAME=value" sets, "NAME" alone removes), waiting at most `limit`. Gives the exit
// status, or -1 when the child had to be killed.
int run_self(const std::vector<std::string>& args, const std::vector<std::string>& env,
             std::chrono::milliseconds limit);

}  // namespace lumetto::secrets::testing
