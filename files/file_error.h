// What is wrong with a file, in words for the user (the caller adds the
// file's name), and the words the messages share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace keltrix::files {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// errno in words, as strerror gives it.
std::string reasonOf(int error);

// Sizes in words: "80 bytes", "8.0 GiB".
std::string bytesInWords(std::uint64_t bytes);

}  // namespace keltrix::files
