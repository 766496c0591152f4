// The captured and hand-made outputs of tests/fixtures/<screen>/ that the screens' parsers read.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qm::test {

inline std::string fixture_file(const std::string& screen, const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/" + screen + "/" + name,
                   std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.empty()) ADD_FAILURE() << "missing fixture " << screen << "/" << name;
  return text;
}

}  // namespace qm::test
