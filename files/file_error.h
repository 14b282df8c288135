// What is wrong with a file, in words for the user (the caller adds the
// file's name), and the words the messages share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace keltrix::files {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // `file`: the file it is about, where that is not the one the caller read
  // (a mask read for a map).
  FileError(const std::string& what, std::string file) : std::runtime_error(what), file_(std::move(file)) {}
  const std::string& file() const noexcept { return file_; }

 private:
  std::string file_;
};

// errno in words, as strerror gives it.
std::string reasonOf(int error);

// Sizes in words: "80 bytes", "8.0 GiB".
std::string bytesInWords(std::uint64_t bytes);

}  // namespace keltrix::files
