/*
 * Reads files through their stream buffer and fills strings from a seeded generator, so test data
 * repeats exactly.
 */
#include "support/file_contents.h"

#include <fstream>
#include <random>
#include <sstream>

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  // The cast keeps the low 8 bits of each draw.
  for (char& c : out) c = static_cast<char>(random());
  return out;
}
