/*
 * Ties a mkdtemp folder's lifetime to an object.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qm::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
  // Fills in the X's in place, so pattern becomes the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps failures from throwing here.
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace qm::test
