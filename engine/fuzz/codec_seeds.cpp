// Writes the valid inputs of every codec form into a corpus directory for the fuzz target.
#include <cstdio>
#include <fstream>
#include <string>

#include "codec_fuzz.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const std::string& seed : vorn::codec::fuzz::seeds()) {
    std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
  return 0;
}
