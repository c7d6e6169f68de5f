// Random ids for assets, albums and temporary folders.
#pragma once

#include <string>

namespace lumetto::library {

// A version 4 UUID from the system's entropy source (getrandom), in its 36-character
// hyphenated lower-case form. Aborts if the entropy source fails.
std::string new_uuid_v4();

}  // namespace lumetto::library
