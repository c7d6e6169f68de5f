// File helpers of the credential code: capped reads, the home folder, the
// environment, and whole-file replacement through a private temporary file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vesk/error.h"

namespace lumetto::vesk {

inline constexpr std::size_t kSignInFileLimit = 1 << 20;

// The whole file; a longer one than `limit` fails.
Expected<std::string> read_file(const std::string& path, std::size_t limit = kSignInFileLimit);
// Whether a read failure means the file does not exist.
bool is_not_found(const Error& error);
// $HOME, or "$HOME is not defined".
Expected<std::string> home_dir();
// The variable's value, trimmed; empty when unset.
std::string env(const char* name);
// "no such file or directory" for ENOENT and so on.
std::string errno_text(int code);

}  // namespace lumetto::vesk
