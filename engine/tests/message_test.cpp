#include "vorn/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vorn/error.hpp"

namespace {

using vorn::MediaBuffer;

std::span<std::byte> span_of(std::string& s) {
  return {reinterpret_cast<std::byte*>(s.data()), s.size()};
}

TEST(MediaBuffer, OverViewSharesAndCopies) {
  auto view = vorn::own_bytes("abc");
  auto buffer = MediaBuffer::over(view);
  EXPECT_EQ(buffer->byte_size(), 3u);
  EXPECT_EQ(buffer->contiguous(), view.data);  // shared, not copied
  EXPECT_EQ(buffer->to_bytes(), "abc");
  std::string out(3, '\0');
  buffer->copy_into(span_of(out));
  EXPECT_EQ(out, "abc");
}

TEST(MediaBuffer, CopyIntoRefusesAWrongSizedDestinationBeforeWriting) {
  int calls = 0;
  auto buffer = MediaBuffer::from_storage(
      3, [&](std::span<std::byte> d) { ++calls; std::memset(d.data(), 'x', d.size()); }, nullptr);
  for (std::size_t size : {0u, 2u, 4u}) {
    std::string out(size, '-');
    try {
      buffer->copy_into(span_of(out));
      FAIL() << size;
    } catch (const vorn::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "media buffer destination size " + std::to_string(size) + " does not match byte_size 3");
    }
    EXPECT_EQ(out, std::string(size, '-'));
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(buffer->to_bytes(), "xxx");  // storage without a contiguous range copies itself out
}

TEST(MediaBuffer, EmptyBuffer) {
  auto buffer = MediaBuffer::over(vorn::own_bytes(""));
  EXPECT_EQ(buffer->byte_size(), 0u);
  EXPECT_EQ(buffer->to_bytes(), "");
  std::string out;
  buffer->copy_into(span_of(out));
}

TEST(MediaBuffer, OwnerOutlivesTheViewItWasMadeFrom) {
  std::weak_ptr<const void> watch;
  {
    vorn::MediaBufferPtr buffer;
    {
      auto view = vorn::copy_bytes(std::as_bytes(std::span("xyz", 3)));
      watch = view.owner;
      buffer = MediaBuffer::over(std::move(view));
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(buffer->to_bytes(), "xyz");
  }
  EXPECT_TRUE(watch.expired());
}

TEST(TensorRules, Kinds) {
  for (char kind : std::string("biufc")) EXPECT_NO_THROW(vorn::check_tensor_kind(kind)) << kind;
  for (char kind : std::string("OSUVMmaB\0", 9)) {
    try {
      vorn::check_tensor_kind(kind);
      FAIL() << kind;
    } catch (const vorn::TypeError& e) {
      EXPECT_STREQ(e.what(), "tensor arrays must have a boolean or numeric dtype");
    }
  }
}

TEST(TensorRules, Shape) {
  EXPECT_NO_THROW(vorn::check_tensor_shape(std::vector<std::int64_t>{}));
  EXPECT_NO_THROW(vorn::check_tensor_shape(std::vector<std::int64_t>{0, 2, INT64_MAX}));
  for (auto shape : {std::vector<std::int64_t>{-1, 2}, std::vector<std::int64_t>{2, INT64_MIN}}) {
    try {
      vorn::check_tensor_shape(shape);
      FAIL();
    } catch (const vorn::ValueError& e) {
      EXPECT_STREQ(e.what(), "tensor dimensions must be non-negative");
    }
  }
}

TEST(RawImageShape, SupportedEncodings) {
  using Shape = std::vector<std::int64_t>;
  struct Case {
    const char* encoding;
    Shape shape;
  };
  for (const auto& c : {Case{"mono8", {480, 640}}, Case{"rgb24", {480, 640, 3}},
                        Case{"bgr24", {480, 640, 3}}, Case{"yuyv", {480, 640, 2}},
                        Case{"uyvy", {480, 640, 2}}})
    EXPECT_EQ(vorn::raw_image_shape(c.encoding, 640, 480), c.shape) << c.encoding;
  EXPECT_EQ(vorn::raw_image_shape("mono8", 1, 1), (Shape{1, 1}));
  EXPECT_EQ(vorn::raw_image_shape("rgb24", 641, 1), (Shape{1, 641, 3}));
}

TEST(RawImageShape, Refusals) {
  struct Case {
    std::string encoding;
    std::int64_t width, height;
    std::string text;
  };
  const std::string unsupported = " is not a supported raw image encoding; use to_bytes() for encoded images";
  const Case cases[] = {
      {"mono8", 0, 480, "raw image dimensions must be positive"},
      {"jpeg", 640, -1, "raw image dimensions must be positive"},  // dimensions come first
      {"yuyv", INT64_MIN, 1, "raw image dimensions must be positive"},
      {"yuyv", 641, 480, "yuyv requires an even image width"},
      {"uyvy", 1, 480, "uyvy requires an even image width"},
      {"MONO8", 640, 480, "'MONO8'" + unsupported},
      {"jpeg", 640, 480, "'jpeg'" + unsupported},
      {"", 640, 480, "''" + unsupported},
      {"it's", 1, 1, "\"it's\"" + unsupported},
      {"a'\"b", 1, 1, "'a\\'\"b'" + unsupported},
      {"tab\tnl\n\x01\\", 1, 1, "'tab\\tnl\\n\\x01\\\\'" + unsupported},
  };
  for (const auto& c : cases) {
    try {
      vorn::raw_image_shape(c.encoding, c.width, c.height);
      ADD_FAILURE() << c.encoding;
    } catch (const vorn::ValueError& e) {
      EXPECT_EQ(e.what(), c.text) << c.encoding;
    }
  }
  try {
    vorn::raw_image_shape("png", 2, 2);
    FAIL();
  } catch (const vorn::RawImageEncodingError& e) {
    EXPECT_EQ(e.encoding(), "png");
  }
}

TEST(Payload, SetKeepsPositionAndFindsByName) {
  vorn::Payload payload;
  payload.set("b", std::int64_t{1});
  payload.set("a", std::string("x"));
  payload.set("b", true);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload.entries()[0].first, "b");
  EXPECT_EQ(std::get<bool>(*payload.find("b")), true);
  EXPECT_EQ(std::get<std::string>(*payload.find("a")), "x");
  EXPECT_EQ(payload.find("c"), nullptr);
}

}  // namespace
