// libFuzzer entry: every codec decoder on each input (see codec_fuzz.hpp for the input layout).
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <cstdlib>

#include "codec_fuzz.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "codec fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 would be logged on every refusal
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn::codec::fuzz::fuzz_once({data, size}, &fail);
  return 0;
}
