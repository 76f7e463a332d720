#pragma once

#include <string>
#include <string_view>

namespace devsim {

// SHA-256 of bytes, as 64 lower-case hex digits: how "image" names a flashed image, so a
// test can compare it with the file it sent without pulling the whole image.
std::string sha256_hex(std::string_view bytes);

}  // namespace devsim
