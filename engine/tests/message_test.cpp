/*
 * Checks media buffers, tensor and raw image rules, and the ordered payload. A buffer either
 * shares existing bytes and keeps their owner alive, or wraps a callback that fills a destination
 * on demand. The shape and constructor checks are tested through tables that fix both the error
 * text and which check comes first when several would fail.
 */
#include "vorn/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/error.hpp"

namespace {

using vorn::MediaBuffer;

// The span points into the string, so the string must outlive it and must not be resized while it
// is in use.
std::span<std::byte> span_of(std::string& s) {
  return {reinterpret_cast<std::byte*>(s.data()), s.size()};
}

TEST(MediaBuffer, OverViewSharesAndCopies) {
  auto view = vorn::own_bytes("abc");
  auto buffer = MediaBuffer::over(view);
  EXPECT_EQ(buffer->byte_size(), 3u);
  // The same address proves that the buffer refers to the original bytes.
  EXPECT_EQ(buffer->contiguous(), view.data);  // shared, not copied
  EXPECT_EQ(buffer->to_bytes(), "abc");
  // copy_into() needs a destination of exactly the buffer's size, so the string is given its full
  // length beforehand.
  std::string out(3, '\0');
  buffer->copy_into(span_of(out));
  EXPECT_EQ(out, "abc");
}

TEST(MediaBuffer, CopyIntoRefusesAWrongSizedDestinationBeforeWriting) {
  int calls = 0;
  // Storage given as a callback: the buffer knows its size, 3, but the bytes exist only once the
  // callback writes them. Counting the calls shows whether a refused copy touched the storage at
  // all.
  auto buffer = MediaBuffer::from_storage(
      3, [&](std::span<std::byte> d) { ++calls; std::memset(d.data(), 'x', d.size()); }, nullptr);
  // Too small, empty and too large are all refused; a larger destination is not filled partly.
  for (std::size_t size : {0u, 2u, 4u}) {
    std::string out(size, '-');
    try {
      buffer->copy_into(span_of(out));
      FAIL() << size;
    } catch (const vorn::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "media buffer destination size " + std::to_string(size) + " does not match byte_size 3");
    }
    // The dashes are intact, so the size was checked before any byte was written.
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
  // An empty destination matches a size of 0, so this copy must not throw.
  buffer->copy_into(span_of(out));
}

TEST(MediaBuffer, OwnerOutlivesTheViewItWasMadeFrom) {
  // A weak pointer observes the owner without keeping it alive, so the buffer alone decides how
  // long the bytes last.
  std::weak_ptr<const void> watch;
  {
    vorn::MediaBufferPtr buffer;
    {
      // The length 3 leaves out the literal's terminating zero.
      auto view = vorn::copy_bytes(std::as_bytes(std::span("xyz", 3)));
      watch = view.owner;
      buffer = MediaBuffer::over(std::move(view));
    }
    // The view is gone by now, so the owner can be alive only through the buffer.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(buffer->to_bytes(), "xyz");
  }
  // Destroying the buffer releases the last reference, so nothing else has kept the bytes.
  EXPECT_TRUE(watch.expired());
}

TEST(TensorRules, Kinds) {
  for (char kind : std::string("biufc")) EXPECT_NO_THROW(vorn::check_tensor_kind(kind)) << kind;
  // The explicit length 9 includes the zero character at the end, which a plain conversion from
  // the literal would cut off.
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
  // An empty shape, that of a scalar, is accepted.
  EXPECT_NO_THROW(vorn::check_tensor_shape(std::vector<std::int64_t>{}));
  // Zero is a valid dimension, and a very large one is accepted as well: only the sign of each
  // dimension is checked here.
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
  // The function takes width before height, but the shape is height first: 640 by 480 gives (480,
  // 640). mono8 has no channel dimension; the others end in their bytes per pixel, 3 or 2.
  for (const auto& c : {Case{"mono8", {480, 640}}, Case{"rgb24", {480, 640, 3}},
                        Case{"bgr24", {480, 640, 3}}, Case{"yuyv", {480, 640, 2}},
                        Case{"uyvy", {480, 640, 2}}})
    EXPECT_EQ(vorn::raw_image_shape(c.encoding, 640, 480), c.shape) << c.encoding;
  EXPECT_EQ(vorn::raw_image_shape("mono8", 1, 1), (Shape{1, 1}));
  // An odd width is refused only for yuyv and uyvy, so 641 is fine for rgb24.
  EXPECT_EQ(vorn::raw_image_shape("rgb24", 641, 1), (Shape{1, 641, 3}));
}

TEST(RawImageShape, Refusals) {
  struct Case {
    std::string encoding;
    std::int64_t width, height;
    std::string text;
  };
  const std::string unsupported = " is not a supported raw image encoding; use to_bytes() for encoded images";
  // Encoding names are matched by case and quoted as the host would show them: an apostrophe alone
  // switches to double quotes, while a name holding both kinds stays in single quotes with the
  // apostrophe escaped.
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
    // The error carries the refused encoding, so a handler need not take it out of the message.
    EXPECT_EQ(e.encoding(), "png");
  }
}

TEST(RawImageShape, HostIntegersBeyond64Bits) {
  using Shape = std::vector<std::int64_t>;
  // Integers too large for 64 bits arrive cut to the nearest limit, with their real parity passed
  // separately. INT64_MAX is itself odd, so taking the parity from it would wrongly refuse
  // huge_even for yuyv.
  const vorn::HostIntegerView huge_even{INT64_MAX, false, false}, huge_odd{INT64_MAX, false, true};
  const vorn::HostIntegerView huge_negative{INT64_MIN, false, false};
  const auto one = vorn::HostIntegerView::of(1);
  // The cut value goes into the shape as it is, so a caller gets INT64_MAX for the width and not
  // the real number.
  EXPECT_EQ(vorn::raw_image_shape("yuyv", huge_even, one), (Shape{1, INT64_MAX, 2}));
  EXPECT_EQ(vorn::raw_image_shape("mono8", huge_odd, huge_odd), (Shape{INT64_MAX, INT64_MAX}));
  const struct {
    vorn::HostIntegerView width, height;
    const char* text;
  } refusals[] = {
      {huge_odd, one, "yuyv requires an even image width"},  // the parity, not the saturated value's
      {huge_negative, one, "raw image dimensions must be positive"},
      {one, vorn::HostIntegerView::of(0), "raw image dimensions must be positive"},
  };
  for (const auto& c : refusals) {
    try {
      vorn::raw_image_shape("yuyv", c.width, c.height);
      ADD_FAILURE() << c.text;
    } catch (const vorn::ValueError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// The rules of the host's image and media buffer constructors: each case either passes or fails
// with its error type and text.
TEST(MessageChecks, RefuseWithTheirTexts) {
  using Shape = std::vector<std::int64_t>;
  // The expected outcome of a row: no exception, ValueError or TypeError.
  enum Kind { kNone, kValue, kType };
  const std::string positive = "raw image dimensions must be positive";
  const std::string required = "image encoding and positive dimensions are required";
  const std::string byte_size = "media buffer byte_size must be a non-negative integer";
  const std::string array_dims = "raw image arrays must have two or three dimensions";
  // A size of nullopt stands for a host value that is not an integer. In the shape rows the
  // expected shape comes before the received one, and shapes print as host tuples, so a single
  // dimension keeps its comma: (1,). The row with a wrong dtype and four dimensions shows that the
  // dtype is checked first.
  const struct {
    const char* name;
    std::function<void()> check;
    Kind kind;
    std::string text;
  } cases[] = {
      {"byte size 0", [] { vorn::check_media_byte_size(0); }, kNone, ""},
      {"byte size beyond", [] { vorn::check_media_byte_size(INT64_MAX); }, kNone, ""},
      {"byte size -1", [] { vorn::check_media_byte_size(-1); }, kValue, byte_size},
      {"byte size no integer", [] { vorn::check_media_byte_size(std::nullopt); }, kValue, byte_size},
      {"storage read-only", [] { vorn::check_media_storage(true); }, kNone, ""},
      {"storage writable", [] { vorn::check_media_storage(false); }, kValue,
       "media buffer requires read-only storage"},
      {"dimensions positive", [] { vorn::check_raw_image_dimensions(true, true); }, kNone, ""},
      {"width not positive", [] { vorn::check_raw_image_dimensions(false, true); }, kValue, positive},
      {"height not positive", [] { vorn::check_raw_image_dimensions(true, false); }, kValue, positive},
      {"array 2 dims", [] { vorn::check_raw_image_array(true, 2); }, kNone, ""},
      {"array 3 dims", [] { vorn::check_raw_image_array(true, 3); }, kNone, ""},
      {"array 1 dim", [] { vorn::check_raw_image_array(true, 1); }, kValue, array_dims},
      {"array 4 dims", [] { vorn::check_raw_image_array(true, 4); }, kValue, array_dims},
      {"array dtype first", [] { vorn::check_raw_image_array(false, 4); }, kType,
       "raw image arrays must have dtype uint8"},
      {"array shape", [] { vorn::check_raw_image_array_shape("rgb24", Shape{4, 6, 3}, Shape{4, 6, 3}); }, kNone, ""},
      {"array shape short", [] { vorn::check_raw_image_array_shape("rgb24", Shape{480, 640, 3}, Shape{480, 640}); },
       kValue, "rgb24 requires image shape (480, 640, 3), received (480, 640)"},
      {"array shape other", [] { vorn::check_raw_image_array_shape("yuyv", Shape{2, 4, 2}, Shape{2, 4, 3}); },
       kValue, "yuyv requires image shape (2, 4, 2), received (2, 4, 3)"},
      {"array shape one", [] { vorn::check_raw_image_array_shape("mono8", Shape{1, 1}, Shape{1}); },
       kValue, "mono8 requires image shape (1, 1), received (1,)"},
      {"from bytes", [] { vorn::check_image_from_bytes(true, true, true); }, kNone, ""},
      {"from bytes no encoding", [] { vorn::check_image_from_bytes(false, true, true); }, kValue, required},
      {"from bytes width", [] { vorn::check_image_from_bytes(true, false, true); }, kValue, required},
      {"from bytes height", [] { vorn::check_image_from_bytes(true, true, false); }, kValue, required},
  };
  for (const auto& c : cases) {
    try {
      c.check();
      // Reached only when the check did not throw, so a row that expects an error fails here. A
      // row that expects none but throws fails on its kind in a handler below.
      EXPECT_EQ(c.kind, kNone) << c.name;
    } catch (const vorn::ValueError& e) {
      EXPECT_EQ(c.kind, kValue) << c.name;
      EXPECT_EQ(e.what(), c.text) << c.name;
    } catch (const vorn::TypeError& e) {
      EXPECT_EQ(c.kind, kType) << c.name;
      EXPECT_EQ(e.what(), c.text) << c.name;
    }
  }
}

TEST(Payload, SetKeepsPositionAndFindsByName) {
  vorn::Payload payload;
  payload.set("b", std::int64_t{1});
  payload.set("a", std::string("x"));
  // Setting an existing name replaces the value, even with another type, and keeps its place: "b"
  // changes from the integer 1 to true and remains first.
  payload.set("b", true);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload.entries()[0].first, "b");
  EXPECT_EQ(std::get<bool>(*payload.find("b")), true);
  EXPECT_EQ(std::get<std::string>(*payload.find("a")), "x");
  // A name that is not there gives a null pointer, so the result must be checked before it is
  // dereferenced.
  EXPECT_EQ(payload.find("c"), nullptr);
}

}  // namespace
