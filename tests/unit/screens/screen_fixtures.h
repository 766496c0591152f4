// Captured outputs for the screens' parser tests: tests/fixtures/<screen>/<name>.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qm::test {

// Reads the whole file as raw bytes, so tabs and line endings reach the parser as captured. A
// missing file and an empty one both add a test failure and return "", after which the caller runs
// on.
inline std::string screen_fixture(const std::string& screen, const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/" + screen + "/" + name,
                   std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.empty()) ADD_FAILURE() << "missing fixture " << screen << "/" << name;
  return text;
}

}  // namespace qm::test
