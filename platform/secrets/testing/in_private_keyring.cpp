// in_private_keyring PROGRAM [ARG...]: runs a test program that is not C++ (a node suite)
// inside its own D-Bus session with a fresh gnome-keyring and a private HOME.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/secrets/testing/private_keyring.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: in_private_keyring PROGRAM [ARG...]\n");
    return 2;
  }
  return lumetto::secrets::testing::run_in_private_keyring(
      std::vector<std::string>(argv + 1, argv + argc));
}
