/*
 * Checks that the codec writes payloads and messages as expected, reads them back unchanged and
 * refuses bad input with a given error type and text, both in the plain form (one protobuf record)
 * and in the packed form (metadata beside one buffer). Input the encoder would refuse to write is
 * built through the generated protobuf classes, so that the decoder's own checks are reached.
 * Several tests are tables walked by a loop, where SCOPED_TRACE names the row that failed. The
 * packed tests also compare buffer pointers and count copies, because sharing memory is part of
 * what they check. The last tests feed mutated and random bytes drawn from fixed seeds.
 */
#include "vorn/codec.hpp"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include "../fuzz/codec_fuzz.hpp"
#include "v1/port_message.pb.h"
#include "support.hpp"

namespace {

using vorn::test::error_text;
using vorn::test::hex;

using namespace vorn;
using namespace vorn::codec;
namespace wire = vorn::node::v1;
using vorn::codec::fuzz::same_payload;
using vorn::codec::fuzz::same_value;

// ---- fixtures ----

std::string unhex(std::string_view text) {
  std::string out;
  // Holds the first digit of a pair until the second arrives. -1 means that none is waiting; 0
  // could not mean that, because it is a digit itself. For "0a" the first digit sets high to 0 and
  // the second appends 0 * 16 + 10 = 10. A digit left without a partner at the end is dropped
  // silently.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    // Takes lower-case hex only: 'a' becomes 10 and 'f' becomes 15, while an upper-case 'A' would
    // come out as 65 - 97 + 10 = -22.
    int digit = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

// Tests that check for sharing compare the returned pointer by identity, so they must make the
// buffer once and pass the same pointer on, not build an equal one again.
MediaBufferPtr media(std::string bytes) { return MediaBuffer::over(own_bytes(std::move(bytes))); }

// Shape and bytes are taken as given and not compared here. The round-trip test relies on that
// when it passes a 4 by 4 float32 tensor holding three bytes.
Value tensor(std::string dtype, std::vector<std::uint64_t> shape, std::string bytes) {
  return std::make_shared<const TensorValue>(TensorValue{std::move(dtype), std::move(shape), own_bytes(std::move(bytes))});
}

// Width and height are signed 64-bit and unchecked, so a case can hand the encoder 0, -1 or 2^32
// and see the encoder refuse it, rather than this helper.
Value image(std::string encoding, std::int64_t width, std::int64_t height, MediaBufferPtr data) {
  return std::make_shared<const ImageValue>(ImageValue{std::move(encoding), width, height, std::move(data)});
}

// Rate and channels are signed, as for images, but the frame count is unsigned, because it has to
// reach 2^64 - 1 in the range test.
Value audio(std::string encoding, std::int64_t rate, std::int64_t channels, std::uint64_t frames, MediaBufferPtr data) {
  return std::make_shared<const AudioValue>(AudioValue{std::move(encoding), rate, channels, frames, std::move(data)});
}

Payload payload(std::vector<Payload::Entry> entries) { return Payload(std::move(entries)); }

Message message(std::int64_t timestamp, std::uint64_t sequence, Payload p) {
  return Message{timestamp, sequence, std::make_shared<const Payload>(std::move(p))};
}

// A buffer that can only copy itself out and counts how often it does.
struct CountingBuffer {
  MediaBufferPtr buffer;
  // Shared with the copy function inside the buffer, so a test can read the count after decoding.
  // It is atomic because one test reads the buffer from two threads.
  std::shared_ptr<std::atomic<int>> copies;
};

CountingBuffer counting(std::string content) {
  auto copies = std::make_shared<std::atomic<int>>(0);
  auto bytes = std::make_shared<const std::string>(std::move(content));
  // Captures the counter and the content by shared pointer, so both outlive this function for as
  // long as the buffer keeps the callable. The copy length is the size of the destination, which
  // therefore must not exceed the content.
  auto copy = [bytes, copies](std::span<std::byte> destination) {
    ++*copies;
    std::memcpy(destination.data(), bytes->data(), destination.size());
  };
  return {MediaBuffer::from_storage(bytes->size(), copy, bytes), copies};
}

// Neighbouring bytes differ, so a window that starts or ends one byte off shows up in a
// comparison. The letters repeat after 26: a pattern of 28 bytes runs from A to Z and then A, B. A
// shift by exactly 26 would go unnoticed where the shifted range still fits.
std::string pattern(std::size_t size, char first = 'A') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

// What kind of refusal a case expects.
enum class Refusal { Codec, Unsupported, Range };

// Runs the call and checks both the kind of exception and its full text. The order of the handlers
// matters: an unsupported value can also be caught as MessageCodecError, as FirstBadFieldDecides
// does, so with that handler first it would be taken for Refusal::Codec. An exception of another
// type leaves this function and fails the test through gtest.
template <class F>
void expect_refusal(F&& call, Refusal kind, const std::string& text) {
  try {
    call();
    // Reached when the call returned normally. The failure is not fatal, so the remaining rows of
    // a table still run.
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const UnsupportedWireValueError& e) {
    EXPECT_EQ(kind, Refusal::Unsupported) << e.what();
    EXPECT_EQ(e.what(), text);
  } catch (const MessageCodecError& e) {
    EXPECT_EQ(kind, Refusal::Codec) << e.what();
    EXPECT_EQ(e.what(), text);
  } catch (const WireRangeError& e) {
    EXPECT_EQ(kind, Refusal::Range) << e.what();
    EXPECT_EQ(e.what(), text);
  }
}

// ---- plain form ----

struct BytesCase {
  const char* name;
  Message message;
  const char* wire;
};

// Pins the format to literal bytes, which a round trip cannot do: an encoder and decoder that were
// wrong in the same way would still agree. A zero timestamp and sequence are left out, so the
// empty message has no bytes, but a zero inside a value is written, as "int 0" shows with its
// closing 10 00, because it also says which kind the value is. Value integers are zigzag coded: -1
// becomes 01 and 1 becomes 02, while a timestamp of -1 takes ten bytes.
TEST(CodecPlain, WritesTheWireBytes) {
  const BytesCase cases[] = {
      {"empty", message(0, 0, {}), ""},
      {"header", message(1, 2, {}), "08 01 10 02"},
      {"bool true", message(1, 2, payload({{"a", true}})), "08 01 10 02 1a 07 0a 01 61 12 02 08 01"},
      {"negative timestamp", message(-1, 0, {}), "08 ff ff ff ff ff ff ff ff ff 01"},
      {"bool false", message(0, 0, payload({{"a", false}})), "1a 07 0a 01 61 12 02 08 00"},
      {"int 0", message(0, 0, payload({{"a", std::int64_t{0}}})), "1a 07 0a 01 61 12 02 10 00"},
      {"int -1", message(0, 0, payload({{"a", std::int64_t{-1}}})), "1a 07 0a 01 61 12 02 10 01"},
      {"int 1", message(0, 0, payload({{"a", std::int64_t{1}}})), "1a 07 0a 01 61 12 02 10 02"},
      {"int min", message(0, 0, payload({{"a", std::numeric_limits<std::int64_t>::min()}})),
       "1a 10 0a 01 61 12 0b 10 ff ff ff ff ff ff ff ff ff 01"},
      {"int max", message(0, 0, payload({{"a", std::numeric_limits<std::int64_t>::max()}})),
       "1a 10 0a 01 61 12 0b 10 fe ff ff ff ff ff ff ff ff 01"},
      {"float 0", message(0, 0, payload({{"a", 0.0}})), "1a 0e 0a 01 61 12 09 19 00 00 00 00 00 00 00 00"},
      {"float -0", message(0, 0, payload({{"a", -0.0}})), "1a 0e 0a 01 61 12 09 19 00 00 00 00 00 00 00 80"},
      {"float 1.5", message(0, 0, payload({{"a", 1.5}})), "1a 0e 0a 01 61 12 09 19 00 00 00 00 00 00 f8 3f"},
      {"empty string", message(0, 0, payload({{"a", std::string()}})), "1a 07 0a 01 61 12 02 22 00"},
      {"tensor shape", message(0, 0, payload({{"a", tensor("", {2, 3}, "")}})),
       "1a 0b 0a 01 61 12 06 2a 04 12 02 02 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encode_message(c.message);
    // Compares hex text so that a failure prints readable bytes. This line also tells -0.0 from
    // 0.0 beyond doubt: their encodings differ in the last byte, 80 against 00.
    EXPECT_EQ(hex(bytes), c.wire);
    Message decoded = decode_message(bytes);
    EXPECT_EQ(decoded.timestamp_ns, c.message.timestamp_ns);
    EXPECT_EQ(decoded.sequence, c.message.sequence);
    EXPECT_TRUE(same_payload(*decoded.payload, *c.message.payload));
  }
}

// No bytes at all is a valid protobuf record with every field at its default, so decoding must
// succeed rather than refuse. The payload pointer of the message must still be set, since it is
// dereferenced here without a test.
TEST(CodecPlain, EmptyBytesDecodeToEmptyRecords) {
  Message decoded = decode_message(std::string_view());
  EXPECT_EQ(decoded.timestamp_ns, 0);
  EXPECT_EQ(decoded.sequence, 0u);
  EXPECT_TRUE(decoded.payload->empty());
  EXPECT_TRUE(decode_payload(std::string_view()).empty());
  EXPECT_EQ(encode_payload({}), "");
}

// Every kind keeps its kind and content through all four forms.
TEST(Codec, EveryValueKindRoundTrips) {
  const double inf = std::numeric_limits<double>::infinity();
  // Several rows sit where a careless comparison or codec would slip. NaN is not equal to itself
  // under ==, so same_payload has to accept it as the same value. 3.0 and 0.0 must come back as
  // floats, not as integers. The tensor and the image whose bytes do not fit their dimensions must
  // pass, because the codec does not compare the two.
  const std::vector<std::pair<const char*, Value>> values = {
      {"true", true},
      {"false", false},
      {"zero", std::int64_t{0}},
      {"one", std::int64_t{1}},
      {"int min", std::numeric_limits<std::int64_t>::min()},
      {"int max", std::numeric_limits<std::int64_t>::max()},
      {"integral float", 3.0},
      {"float zero", 0.0},
      {"negative zero", -0.0},
      {"nan", std::nan("")},
      {"inf", inf},
      {"minus inf", -inf},
      {"empty string", std::string()},
      {"text", std::string("h\xc3\xa9llo")},
      {"empty tensor", tensor("", {}, "")},
      {"mismatched tensor", tensor("float32", {4, 4}, "abc")},
      {"tensor", tensor("uint8", {2, 3}, "abcdef")},
      {"image", image("rgb24", 2, 1, media("rgbrgb"))},
      {"image of any size", image("mono8", 4, 4, media("abc"))},
      {"audio", audio("pcm_s16le", 48000, 2, 1, media("LLRR"))},
      {"empty audio", audio("pcm_s16le", 16000, 1, 0, media(""))},
  };
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    const Payload p = payload({{"v", value}});
    const Message m = message(-7, 11, p);
    // The form of the bytes is checked apart from the round trips below, because decoding gives
    // the same value for more than one encoding of it.
    EXPECT_TRUE(fuzz::canonical<wire::PortPayload>(encode_payload(p)));
    EXPECT_TRUE(fuzz::canonical<wire::PortMessage>(encode_message(m)));
    EXPECT_TRUE(same_payload(decode_payload(encode_payload(p)), p));
    EXPECT_TRUE(same_payload(*decode_message(encode_message(m)).payload, p));
    EXPECT_TRUE(same_payload(decode_shared_memory_payload(encode_shared_memory_payload(p)), p));
    const Message packed = decode_shared_memory_message(encode_shared_memory_message(m));
    EXPECT_EQ(packed.timestamp_ns, -7);
    EXPECT_EQ(packed.sequence, 11u);
    EXPECT_TRUE(same_payload(*packed.payload, p));
  }
  // All kinds in one payload.
  std::vector<Payload::Entry> all;
  // The case names become the field names, so a new row needs a name of its own. The list is not
  // in name order, which makes the packed form rearrange it.
  for (const auto& [name, value] : values) all.emplace_back(name, value);
  const Payload p(all);
  EXPECT_TRUE(fuzz::canonical<wire::PortPayload>(encode_payload(p)));
  EXPECT_TRUE(same_payload(decode_payload(encode_payload(p)), p));
  EXPECT_TRUE(same_payload(decode_shared_memory_payload(encode_shared_memory_payload(p)), p));
}

TEST(Codec, EntryOrderDoesNotChangeTheBytes) {
  const Value t = tensor("uint8", {3}, "xyz");
  const Value i = image("mono8", 1, 1, media("q"));
  // This order is already sorted when names are compared as unsigned bytes: the two-byte name
  // starts with c3 and follows the ASCII ones. Compared as signed characters it would come first.
  // The second payload holds the same entries in reverse.
  const Payload forward = payload({{"a", std::int64_t{1}}, {"b", t}, {"c", i}, {"\xc3\xa9", true}});
  const Payload backward = payload({{"\xc3\xa9", true}, {"c", i}, {"b", t}, {"a", std::int64_t{1}}});
  EXPECT_EQ(encode_payload(forward), encode_payload(backward));
  EXPECT_EQ(encode_message(message(1, 2, forward)), encode_message(message(1, 2, backward)));
  const auto f = encode_shared_memory_payload(forward);
  const auto b = encode_shared_memory_payload(backward);
  EXPECT_EQ(f.metadata, b.metadata);
  EXPECT_EQ(f.buffer->to_bytes(), b.buffer->to_bytes());
  // Equal buffers alone could both be wrong, so the content is pinned too: field b gives the three
  // tensor bytes xyz, then field c gives the one image byte q. The integer and the boolean add
  // nothing.
  EXPECT_EQ(f.buffer->to_bytes(), "xyzq");
}

// Payloads of numbers only take their own way to the wire; it must give the runtime's bytes, and the
// buffer a sender reuses must hold exactly the new message whatever it held before.
TEST(CodecPlain, ScalarPayloadsAreTheRuntimesBytesInAReusedBuffer) {
  // Builds forty fields from f40 down to f1, so they arrive out of order. Text order is not number
  // order either: f10 sorts before f2. The values run from -39080 to -977, so their varints have
  // more than one length.
  std::vector<Payload::Entry> many;
  for (int i = 40; i > 0; --i) many.emplace_back(std::string("f").append(std::to_string(i)), std::int64_t{i} * -977);
  const std::string long_name(200, 'n');  // its length takes two varint bytes
  const std::pair<const char*, Payload> cases[] = {
      {"out of order", payload({{"z", 1.25}, {"b", false}, {"a", std::numeric_limits<std::int64_t>::min()},
                                {"\xc3\xa9", true}, {"", std::int64_t{5}}})},
      {"long name", payload({{long_name, -0.0}, {"a", std::int64_t{300}}})},
      {"more fields than the stack holds", Payload(many)},
      {"one text among numbers", payload({{"b", std::int64_t{2}}, {"a", std::string("x")}})},
  };
  // The fill is longer than any message below, so an encoder that overwrote the front without
  // shrinking the string would leave a visible tail. The string is not reset between rows: the
  // first shrinks it from 4096 bytes, the next two need more room than the row before, and the
  // last needs less again.
  std::string reused(4096, '\x7f');
  for (const auto& [name, p] : cases) {
    SCOPED_TRACE(name);
    const Message m = message(-3, 9, p);
    const std::string bytes = encode_message(m);
    EXPECT_TRUE(fuzz::canonical<wire::PortMessage>(bytes));
    EXPECT_TRUE(fuzz::canonical<wire::PortPayload>(encode_payload(p)));
    EXPECT_TRUE(same_payload(*decode_message(bytes).payload, p));
    encode_message(m, reused);
    EXPECT_EQ(reused, bytes);
  }
}

TEST(CodecPlain, DecodedValuesOwnTheirBytes) {
  const Payload p = payload({{"t", tensor("uint8", {2}, "tt")},
                             {"i", image("mono8", 1, 2, media("ii"))},
                             {"a", audio("pcm", 1, 1, 2, media("aa"))}});
  std::string input = encode_payload(p);
  const Payload decoded = decode_payload(input);
  // Overwriting the input, rather than freeing it, makes a value that still points into it compare
  // unequal in a defined way instead of reading freed memory. Plain decoding must copy; the packed
  // form is allowed to keep views into its buffer.
  std::fill(input.begin(), input.end(), '\0');
  EXPECT_TRUE(same_payload(decoded, p));
}

// Serializes a hand-built value as field "a" through the generated classes, because encode_payload
// would refuse these values before any bytes existed.
std::string wire_payload(const wire::PortValue& value) {
  wire::PortPayload record;
  (*record.mutable_values())["a"] = value;
  return record.SerializeAsString();
}

struct WireValueCase {
  const char* name;
  // Fills the value in place. One that does nothing leaves the oneof unset, which is how the "no
  // member" row is made.
  std::function<void(wire::PortValue&)> build;
  Refusal kind;
  const char* text;
};

TEST(CodecPlain, RefusesWireValuesThatBreakTheRules) {
  // Calling the mutable accessor selects the image member even if each field then keeps its
  // default, so a row of zeros is still an image and not a value without a member.
  auto image_value = [](wire::PortValue& v, const char* encoding, std::uint32_t w, std::uint32_t h,
                        std::uint64_t size, std::string data) {
    auto* m = v.mutable_image_value();
    m->set_encoding(encoding);
    m->set_width(w);
    m->set_height(h);
    m->set_byte_size(size);
    m->set_data(data);
  };
  auto audio_value = [](wire::PortValue& v, const char* encoding, std::uint32_t rate, std::uint32_t ch,
                        std::uint64_t frames, std::uint64_t size, std::string data) {
    auto* m = v.mutable_audio_value();
    m->set_encoding(encoding);
    m->set_sample_rate(rate);
    m->set_channels(ch);
    m->set_frame_count(frames);
    m->set_byte_size(size);
    m->set_data(data);
  };
  // Rows with more than one broken rule fix the order of the checks. An image without data is
  // refused first, as Unsupported, although its encoding and sizes are bad too. A declared size of
  // 0 with one byte of data gives the positive-integer text and not a mismatch of 0 against 1.
  // Audio has no rule against missing data: the audio rows with no bytes fail on the encoding,
  // rate or channels they name.
  const WireValueCase cases[] = {
      {"no member", [](auto&) {}, Refusal::Codec, "PortValue does not contain a value"},
      {"image without data, before any rule", [&](auto& v) { image_value(v, "", 0, 0, 0, ""); },
       Refusal::Unsupported, "ImageMetadata without inline data requires a shared-memory envelope"},
      {"image size mismatch", [&](auto& v) { image_value(v, "mono8", 1, 1, 10, pattern(12)); },
       Refusal::Codec, "image byte_size mismatch: metadata=10, media=12"},
      {"image encoding", [&](auto& v) { image_value(v, "", 1, 1, 1, "x"); }, Refusal::Codec,
       "image encoding must not be empty"},
      {"image width", [&](auto& v) { image_value(v, "mono8", 0, 1, 1, "x"); }, Refusal::Codec,
       "image width must be a positive integer"},
      {"image height", [&](auto& v) { image_value(v, "mono8", 1, 0, 1, "x"); }, Refusal::Codec,
       "image height must be a positive integer"},
      {"image byte_size rule before the size test", [&](auto& v) { image_value(v, "mono8", 1, 1, 0, "x"); },
       Refusal::Codec, "image byte_size must be a positive integer"},
      {"audio size mismatch", [&](auto& v) { audio_value(v, "pcm", 1, 1, 0, 10, pattern(12)); },
       Refusal::Codec, "audio byte_size mismatch"},
      {"audio encoding", [&](auto& v) { audio_value(v, "", 1, 1, 0, 0, ""); }, Refusal::Codec,
       "audio encoding must not be empty"},
      {"audio sample_rate", [&](auto& v) { audio_value(v, "pcm", 0, 1, 0, 0, ""); }, Refusal::Codec,
       "audio sample_rate must be a positive integer"},
      {"audio channels", [&](auto& v) { audio_value(v, "pcm", 1, 0, 0, 0, ""); }, Refusal::Codec,
       "audio channels must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::PortValue value;
    c.build(value);
    const std::string bytes = wire_payload(value);
    expect_refusal([&] { decode_payload(bytes); }, c.kind, c.text);
    // PortMessage holds its values in a map of its own and not in a PortPayload, so the same value
    // needs a second record to go through decode_message.
    wire::PortMessage record;
    (*record.mutable_payload())["a"] = value;
    expect_refusal([&] { decode_message(record.SerializeAsString()); }, c.kind, c.text);
  }
}

// A host's metadata fields: no integer at all (nullopt) and a negative or saturated one, besides the
// rules the engine's own records meet; the first broken field, in field order, gives the text.
TEST(CodecMetadataRules, HostFieldsAreRefusedInFieldOrder) {
  constexpr HostInteger none = std::nullopt;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    bool audio;
    std::string_view encoding;
    // Width, height and byte_size for an image; sample_rate, channels and frame_count for audio.
    // HostInteger can be empty, which stands for a host value that is no integer.
    HostInteger a, b, c;
    std::string text;  // "" when the fields pass
  };
  // Rows that break several fields at once show which is reported: with an empty encoding and
  // three missing integers the encoding is named. The passing rows use the largest signed 64-bit
  // value, so this check sets no upper limit; the 32-bit limit of the wire fields shows up when
  // encoding, as a range error. Frame count is the one integer here that may be 0.
  const Case cases[] = {
      {"image passes, however large", false, "rgb24", kMax, 1, kMax, ""},
      {"image encoding before the dimensions", false, "", none, none, none, "image encoding must not be empty"},
      {"image width no integer", false, "mono8", none, 1, 1, "image width must be a positive integer"},
      {"image width negative", false, "mono8", kMin, 1, 1, "image width must be a positive integer"},
      {"image height zero", false, "mono8", 1, 0, 1, "image height must be a positive integer"},
      {"image byte_size", false, "mono8", 1, 1, none, "image byte_size must be a positive integer"},
      {"audio passes with no frames", true, "pcm", kMax, 1, 0, ""},
      {"audio encoding first", true, "", none, none, none, "audio encoding must not be empty"},
      {"audio sample_rate", true, "pcm", 0, none, none, "audio sample_rate must be a positive integer"},
      {"audio channels", true, "pcm", 1, -1, none, "audio channels must be a positive integer"},
      {"audio frame_count no integer", true, "pcm", 1, 1, none, "audio frame_count must be a non-negative integer"},
      {"audio frame_count negative", true, "pcm", 1, 1, kMin, "audio frame_count must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that pass and rows that fail share this comparison, because error_text also yields a
    // string when nothing was thrown.
    EXPECT_EQ(error_text<MessageCodecError>([&] {
                if (c.audio) validate_audio_metadata(c.encoding, c.a, c.b, c.c);
                else validate_image_metadata(c.encoding, c.a, c.b, c.c);
              }),
              c.text);
  }
}

TEST(CodecPlain, BytesCutShortKeepTheDecodeErrorAsCause) {
  const std::string whole = encode_message(message(1, 2, payload({{"abc", std::string("text")}})));
  // The whole message is 19 bytes, so 17 remain. The length prefixes inside still announce the
  // full text, which makes the protobuf runtime refuse the record instead of reading a shorter
  // string.
  const std::string cut = whole.substr(0, whole.size() - 2);
  try {
    decode_message(cut);
    ADD_FAILURE();
  } catch (const MessageCodecError& e) {
    EXPECT_STREQ(e.what(), "invalid PortMessage protobuf");
    EXPECT_EQ(e.decode_error(), "Error parsing message with type 'vorn.node.v1.PortMessage'");
  }
  try {
    // Skips the four header bytes of timestamp and sequence. What follows announces an entry of 13
    // bytes and has 11, so parsing it as a payload fails as well, and the error must name the
    // payload record.
    decode_payload(cut.substr(4));
    ADD_FAILURE();
  } catch (const MessageCodecError& e) {
    EXPECT_STREQ(e.what(), "invalid PortPayload protobuf");
    EXPECT_EQ(e.decode_error(), "Error parsing message with type 'vorn.node.v1.PortPayload'");
  }
}

// Dimensions and frame counts use the whole unsigned 64-bit range of their wire fields: the bytes
// carry the value itself (not a signed reading of it) and it comes back unchanged in both forms.
TEST(Codec, DimensionsAndFrameCountsSpanTheirUnsignedRange) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t half = std::uint64_t{1} << 63;
  // The three edges are the largest value that fits a signed 64-bit integer, the first that would
  // turn negative if read as signed, and the largest unsigned one.
  for (const std::uint64_t edge : {half - 1, half, top}) {
    SCOPED_TRACE(edge);
    // The shapes are chosen so that multiplying them out is no help: with edge at 2^63, edge *
    // edge wraps to 0 in 64 bits. A codec that derived a byte count from the shape would go wrong
    // here.
    const Payload p = payload({{"a", audio("pcm", 1, 1, edge, media("ab"))},
                               {"t", tensor("uint8", {0, edge}, "")},
                               {"u", tensor("uint8", {edge, edge, 1}, "xyz")}});
    // Reads the bytes back with the protobuf runtime before using the codec's own decoder. If both
    // halves of the codec misread the sign alike, the round trips below would not show it.
    wire::PortPayload record;
    ASSERT_TRUE(record.ParseFromString(encode_payload(p)));
    EXPECT_EQ(record.values().at("a").audio_value().frame_count(), edge);
    EXPECT_EQ(record.values().at("t").tensor_value().shape(1), edge);
    EXPECT_EQ(record.values().at("u").tensor_value().shape(0), edge);
    const Payload plain = decode_payload(encode_payload(p));
    EXPECT_TRUE(same_payload(plain, p));
    EXPECT_EQ(std::get<AudioPtr>(*plain.find("a"))->frame_count, edge);
    EXPECT_EQ(std::get<TensorPtr>(*plain.find("u"))->shape, (std::vector<std::uint64_t>{edge, edge, 1}));
    const Message packed = decode_shared_memory_message(encode_shared_memory_message(message(0, 0, p)));
    EXPECT_TRUE(same_payload(*packed.payload, p));
    EXPECT_EQ(std::get<AudioPtr>(*packed.payload->find("a"))->frame_count, edge);
    EXPECT_EQ(std::get<TensorPtr>(*packed.payload->find("t"))->shape, (std::vector<std::uint64_t>{0, edge}));
    EXPECT_TRUE(same_payload(decode_shared_memory_payload(encode_shared_memory_payload(p)), p));
  }
}

// ---- encoding refusals, the same in every form ----

struct EncodeCase {
  const char* name;
  Value value;
  Refusal kind;
  const char* text;
};

TEST(Codec, RefusesValuesWithoutAWireForm) {
  // 2^32 is the first value that does not fit an unsigned 32-bit field. Cut to 32 bits it would
  // become 0, so the range test has to come before the narrowing.
  const std::int64_t beyond_u32 = std::int64_t{1} << 32;
  // The flag in ForeignValue picks the error: false gives an unsupported value, true gives a range
  // error. An image needs at least one byte, while audio may be empty, so the audio rows can use
  // an empty buffer and still fail on the field they name.
  const EncodeCase cases[] = {
      {"foreign object", ForeignValue{std::make_shared<int>(1), false}, Refusal::Unsupported,
       "unsupported wire value: foreign value"},
      {"foreign integer", ForeignValue{std::make_shared<int>(1), true}, Refusal::Range,
       "Value out of range: foreign integer"},
      {"empty image", image("mono8", 1, 1, media("")), Refusal::Codec, "image byte_size must be a positive integer"},
      {"image encoding", image("", 1, 1, media("x")), Refusal::Codec, "image encoding must not be empty"},
      {"image width zero", image("mono8", 0, 1, media("x")), Refusal::Codec, "image width must be a positive integer"},
      {"image width negative", image("mono8", -1, 1, media("x")), Refusal::Codec,
       "image width must be a positive integer"},
      {"image height", image("mono8", 1, 0, media("x")), Refusal::Codec, "image height must be a positive integer"},
      {"image width beyond 32 bits", image("mono8", beyond_u32, 1, media("x")), Refusal::Range,
       "Value out of range: 4294967296"},
      {"image height beyond 32 bits", image("mono8", 1, beyond_u32, media("x")), Refusal::Range,
       "Value out of range: 4294967296"},
      {"audio encoding", audio("", 1, 1, 0, media("")), Refusal::Codec, "audio encoding must not be empty"},
      {"audio sample_rate", audio("pcm", 0, 1, 0, media("")), Refusal::Codec,
       "audio sample_rate must be a positive integer"},
      {"audio channels", audio("pcm", 1, -5, 0, media("")), Refusal::Codec, "audio channels must be a positive integer"},
      {"audio sample_rate beyond 32 bits", audio("pcm", beyond_u32, 1, 0, media("")), Refusal::Range,
       "Value out of range: 4294967296"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid field beside it changes nothing: no bytes come out.
    const Payload p = payload({{"ok", std::int64_t{1}}, {"v", c.value}});
    // The same refusal is expected from all four encoders, so a rule added to one of the forms has
    // to be added to the other as well.
    expect_refusal([&] { encode_payload(p); }, c.kind, c.text);
    expect_refusal([&] { encode_message(message(0, 0, p)); }, c.kind, c.text);
    expect_refusal([&] { encode_shared_memory_payload(p); }, c.kind, c.text);
    expect_refusal([&] { encode_shared_memory_message(message(0, 0, p)); }, c.kind, c.text);
  }
}

TEST(Codec, ForeignValuesTravelInTheirRefusal) {
  // The tests below compare pointers and not the number 5: the exception must carry this very
  // object, so that whoever catches it can get back the value that was refused.
  auto object = std::make_shared<int>(5);
  try {
    encode_payload(payload({{"v", ForeignValue{object, false}}}));
    ADD_FAILURE();
  } catch (const UnsupportedWireValueError& e) {
    ASSERT_NE(e.foreign(), nullptr);
    EXPECT_EQ(e.foreign()->object, object);
  }
  try {
    encode_payload(payload({{"v", ForeignValue{object, true}}}));
    ADD_FAILURE();
  } catch (const WireRangeError& e) {
    ASSERT_NE(e.foreign(), nullptr);
    EXPECT_EQ(e.foreign()->object, object);
  }
}

TEST(Codec, FirstBadFieldDecides) {
  // The plain form goes in payload order, the packed form in field-name order.
  const Payload p = payload({{"b", image("mono8", 0, 1, media("x"))}, {"a", ForeignValue{nullptr, false}}});
  // Field b stands first in the payload and a comes first by name, so the two forms report
  // different fields for the same input. The bytes written do not depend on payload order, but the
  // error of the plain form does.
  EXPECT_EQ(error_text<MessageCodecError>([&] { encode_payload(p); }), "image width must be a positive integer");
  EXPECT_EQ(error_text<MessageCodecError>([&] { encode_shared_memory_payload(p); }),
            "unsupported wire value: foreign value");
}

// ---- packed form: encoding ----

wire::SharedMemoryPayloadMetadata parse_payload_metadata(const EncodedSharedMemoryEnvelope& envelope) {
  wire::SharedMemoryPayloadMetadata record;
  // The check is not fatal, since a helper that returns a value cannot use ASSERT. After a failure
  // the caller goes on with whatever was parsed.
  EXPECT_TRUE(record.ParseFromString(envelope.metadata));
  return record;
}

std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> descriptors(
    const wire::SharedMemoryPayloadMetadata& record) {
  // Keeps the order in which the descriptors are listed, because that order is part of the format.
  // The tuples hold name, offset and size, in the order the expected lists use.
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> out;
  for (const auto& d : record.buffers()) out.emplace_back(d.field_name(), d.offset(), d.byte_size());
  return out;
}

using Descriptors = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>;

TEST(CodecPacked, LaysBinaryFieldsOutInNameOrder) {
  const auto envelope = encode_shared_memory_payload(
      payload({{"b", image("mono8", 10, 10, media(pattern(100, 'a')))},
               {"a", tensor("float64", {1}, "TTTTTTTT")},
               {"c", std::int64_t{3}}}));
  const auto record = parse_payload_metadata(envelope);
  // The payload lists b first, but a is laid out first: its 8 bytes start at 0 and the 100 bytes
  // of b start at 8, where a ends. The integer c has no descriptor, as it stays in the metadata.
  EXPECT_EQ(descriptors(record), (Descriptors{{"a", 0, 8}, {"b", 8, 100}}));
  EXPECT_EQ(record.payload().values().at("c").int_value(), 3);
  EXPECT_TRUE(record.payload().values().at("a").tensor_value().data().empty());
  EXPECT_TRUE(record.payload().values().at("b").image_value().data().empty());
  EXPECT_EQ(record.payload().values().at("b").image_value().byte_size(), 100u);
  EXPECT_EQ(envelope.buffer->to_bytes(), "TTTTTTTT" + pattern(100, 'a'));
}

TEST(CodecPacked, WritesTheMetadataBytes) {
  const std::string data = "\x01\x02\x03\x04";
  const ByteView view = own_bytes(data);
  const Payload p = payload(
      {{"a", std::make_shared<const TensorValue>(TensorValue{"uint8", {4}, view})}});
  const auto m = encode_shared_memory_message(message(1, 2, p));
  // The last seven bytes are the descriptor: the field name and the size 4. Its offset of 0 does
  // not appear, because protobuf leaves out zero scalars of this kind. The tensor's data is
  // missing from the record for the same reason: it stays empty there and travels in the buffer.
  EXPECT_EQ(hex(m.metadata),
            "0a 17 08 01 10 02 1a 11 0a 01 61 12 0c 2a 0a 0a 05 75 69 6e 74 38 12 01 04 12 05 0a 01 61 18 04");
  // The buffer is the tensor's own bytes, not a copy.
  EXPECT_EQ(m.buffer->contiguous(), view.data);
  EXPECT_EQ(m.buffer->to_bytes(), data);
  const auto q = encode_shared_memory_payload(p);
  EXPECT_EQ(hex(q.metadata),
            "0a 13 0a 11 0a 01 61 12 0c 2a 0a 0a 05 75 69 6e 74 38 12 01 04 12 05 0a 01 61 18 04");

  // Empty records are still present.
  const auto empty = encode_shared_memory_message(message(0, 0, {}));
  // The two bytes say that a record follows and that it is empty. They must be written even when
  // there is nothing in it, because the decoder refuses an envelope whose record is absent.
  EXPECT_EQ(hex(empty.metadata), "0a 00");
  EXPECT_EQ(hex(encode_shared_memory_payload({}).metadata), "0a 00");
  EXPECT_EQ(empty.buffer->to_bytes(), std::string(1, '\0'));
}

TEST(CodecPacked, FieldsWithoutBytesTakeOneZeroByte) {
  const auto scalars = encode_shared_memory_payload(payload({{"x", 1.5}, {"y", std::string("s")}}));
  EXPECT_TRUE(parse_payload_metadata(scalars).buffers().empty());
  EXPECT_EQ(scalars.buffer->to_bytes(), std::string(1, '\0'));

  // Binary fields of size 0 still get a descriptor, unlike the scalars above. Both sit at offset
  // 0, since the first does not move the second. The sizes add up to 0, yet the buffer holds one
  // zero byte.
  const auto empty_binary = encode_shared_memory_payload(
      payload({{"s", audio("pcm", 8000, 1, 0, media(""))}, {"t", tensor("uint8", {0}, "")}}));
  EXPECT_EQ(descriptors(parse_payload_metadata(empty_binary)), (Descriptors{{"s", 0, 0}, {"t", 0, 0}}));
  EXPECT_EQ(empty_binary.buffer->to_bytes(), std::string(1, '\0'));
}

TEST(CodecPacked, OneImageSendsItsOwnBuffer) {
  const MediaBufferPtr frame = media(pattern(64));
  const auto envelope = encode_shared_memory_payload(payload({{"frame", image("mono8", 8, 8, frame)}}));
  // Compares pointers: with a single binary field the envelope must hand over the image's buffer
  // itself, so nothing is copied.
  EXPECT_EQ(envelope.buffer, frame);
}

TEST(CodecPacked, CompositeWritesEachPartIntoItsWindow) {
  const MediaBufferPtr frame = media(pattern(50));
  auto envelope = encode_shared_memory_payload(
      payload({{"a", image("mono8", 5, 10, frame)}, {"b", audio("pcm", 8000, 1, 0, media(""))}}));
  // The empty audio is still a second part, so a composite is built although the frame alone holds
  // all 50 bytes. The second descriptor starts at 50, the very end of the buffer, with size 0.
  EXPECT_NE(envelope.buffer, frame);
  EXPECT_EQ(descriptors(parse_payload_metadata(envelope)), (Descriptors{{"a", 0, 50}, {"b", 50, 0}}));
  std::string destination(50, '\0');
  envelope.buffer->copy_into(std::as_writable_bytes(std::span(destination)));
  EXPECT_EQ(destination, pattern(50));

  // Three parts, one empty in the middle; the composite keeps them alive on its own.
  MediaBufferPtr packed = pack_buffers({media("abc"), media(""), media("de")});
  EXPECT_EQ(packed->byte_size(), 5u);
  EXPECT_EQ(packed->to_bytes(), "abcde");
  std::string five(5, '\0');
  packed->copy_into(std::as_writable_bytes(std::span(five)));
  EXPECT_EQ(five, "abcde");
  // One byte short of the five that are packed. The size must be tested before the first part is
  // copied: the check after the throw expects the destination to be still all zeros.
  std::string wrong(4, '\0');
  EXPECT_THROW(packed->copy_into(std::as_writable_bytes(std::span(wrong))), ValueError);
  EXPECT_EQ(wrong, std::string(4, '\0'));

  const MediaBufferPtr single = media("zz");
  // One part comes back as the same pointer. No parts, or parts that are all empty, give a buffer
  // of one zero byte instead of an empty one.
  EXPECT_EQ(pack_buffers({single}), single);
  EXPECT_EQ(pack_buffers({})->to_bytes(), std::string(1, '\0'));
  EXPECT_EQ(pack_buffers({media(""), media("")})->to_bytes(), std::string(1, '\0'));
}

// ---- packed form: decoding ----

struct Layout {
  std::vector<std::pair<std::string, std::function<void(wire::PortValue&)>>> values;
  // Name, offset and size of each descriptor. A list, so a case can name a field twice or list the
  // descriptors in the wrong order.
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> buffers;
};

// Takes the map and the list by pointer because the message record and the payload record keep
// them in different places. One layout can then be tried in both.
void fill(const Layout& layout, google::protobuf::Map<std::string, wire::PortValue>* values,
          google::protobuf::RepeatedPtrField<wire::SharedMemoryBuffer>* buffers) {
  // Indexing the map creates the entry before the builder runs, so a builder that does nothing
  // leaves a field whose value has no member.
  for (const auto& [name, build] : layout.values) build((*values)[name]);
  for (const auto& [name, offset, size] : layout.buffers) {
    auto* d = buffers->Add();
    d->set_field_name(name);
    d->set_offset(offset);
    d->set_byte_size(size);
  }
}

std::string message_metadata(const Layout& layout) {
  // Reaching the payload through mutable_message marks the message as present, so these layouts
  // get past the test for a missing record and meet the layout checks.
  wire::SharedMemoryMetadata record;
  fill(layout, record.mutable_message()->mutable_payload(), record.mutable_buffers());
  return record.SerializeAsString();
}

std::string payload_metadata(const Layout& layout) {
  wire::SharedMemoryPayloadMetadata record;
  fill(layout, record.mutable_payload()->mutable_values(), record.mutable_buffers());
  return record.SerializeAsString();
}

// Sets no byte size, unlike the image and audio builders: for a tensor the descriptor alone says
// how many bytes belong to it. The inline data is empty unless a case wants it refused.
auto tensor_meta(std::string inline_data = "") {
  return [inline_data](wire::PortValue& v) {
    v.mutable_tensor_value()->set_dtype("uint8");
    v.mutable_tensor_value()->set_data(inline_data);
  };
}
// The size is what the record claims and need not agree with the descriptor, so a case can set the
// two against each other. Width and height are fixed at 1, whatever the size.
auto image_meta(std::uint64_t size, std::string inline_data = "") {
  return [=](wire::PortValue& v) {
    auto* m = v.mutable_image_value();
    m->set_encoding("mono8");
    m->set_width(1);
    m->set_height(1);
    m->set_byte_size(size);
    m->set_data(inline_data);
  };
}
auto audio_meta(std::uint64_t size, std::string inline_data = "") {
  return [=](wire::PortValue& v) {
    auto* m = v.mutable_audio_value();
    m->set_encoding("pcm");
    m->set_sample_rate(8000);
    m->set_channels(1);
    m->set_byte_size(size);
    m->set_data(inline_data);
  };
}
auto int_meta() {
  return [](wire::PortValue& v) { v.set_int_value(4); };
}

struct LayoutCase {
  const char* name;
  Layout layout;
  std::size_t buffer_size;
  const char* error;  // nullptr: decodes
};

TEST(CodecPacked, ChecksTheLayoutBeforeAnyValue) {
  // The largest 64-bit value tests the additions. In "sizes that wrap" the offsets 0 and max
  // follow on correctly, and max + 2 wraps to 1, exactly the size of the buffer, so an unchecked
  // sum would accept it. In "offset near 2^64" the end max - 1 + 4 wraps to 2, but the first
  // offset is not 0 and that decides.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Several rows break one rule while keeping the others. The row with a gap still ends at 12, the
  // buffer's size, and the row listed out of order would fill its 12 bytes exactly if sorted. The
  // row with a duplicate also has wrong offsets, to show that the duplicate is reported first.
  // Without binary fields the buffer must be exactly one byte, matching what the encoder sends.
  const LayoutCase cases[] = {
      {"scalars in one byte", {{{"n", int_meta()}}, {}}, 1, nullptr},
      {"scalars in no byte", {{{"n", int_meta()}}, {}}, 0, "shared-memory buffer byte_size mismatch"},
      {"scalars in two bytes", {{{"n", int_meta()}}, {}}, 2, "shared-memory buffer byte_size mismatch"},
      {"duplicate, also with wrong offsets", {{{"a", tensor_meta()}}, {{"a", 3, 4}, {"a", 9, 4}}}, 8,
       "duplicate shared-memory buffer field"},
      {"descriptor for a string", {{{"n", [](auto& v) { v.set_string_value("s"); }}}, {{"n", 0, 1}}}, 1,
       "shared-memory buffers must match the binary payload fields"},
      {"descriptor for no field", {{{"a", tensor_meta()}}, {{"a", 0, 1}, {"z", 1, 1}}}, 2,
       "shared-memory buffers must match the binary payload fields"},
      {"image without descriptor", {{{"a", image_meta(1)}}, {}}, 1,
       "shared-memory buffers must match the binary payload fields"},
      {"listed out of order", {{{"a", tensor_meta()}, {"b", tensor_meta()}}, {{"b", 8, 4}, {"a", 0, 8}}}, 12,
       "shared-memory buffers must be contiguous and non-overlapping"},
      {"gap", {{{"a", tensor_meta()}, {"b", tensor_meta()}}, {{"a", 0, 8}, {"b", 10, 2}}}, 12,
       "shared-memory buffers must be contiguous and non-overlapping"},
      {"sizes that wrap", {{{"a", tensor_meta()}, {"b", tensor_meta()}}, {{"a", 0, max}, {"b", max, 2}}}, 1,
       "shared-memory buffer byte_size mismatch"},
      {"size near 2^64", {{{"a", image_meta(max)}}, {{"a", 0, max}}}, 5, "shared-memory buffer byte_size mismatch"},
      {"offset near 2^64", {{{"a", tensor_meta()}}, {{"a", max - 1, 4}}}, 4,
       "shared-memory buffers must be contiguous and non-overlapping"},
      {"tensor with inline bytes", {{{"a", tensor_meta("x")}}, {{"a", 0, 1}}}, 1,
       "shared-memory tensor must not contain inline data"},
      {"image with inline bytes", {{{"a", image_meta(1, "x")}}, {{"a", 0, 1}}}, 1,
       "shared-memory image must not contain inline data"},
      {"audio with inline bytes", {{{"a", audio_meta(1, "x")}}, {{"a", 0, 1}}}, 1,
       "shared-memory audio must not contain inline data"},
      {"image size against its descriptor", {{{"a", image_meta(10)}}, {{"a", 0, 12}}}, 12,
       "image byte_size mismatch: metadata=10, media=12"},
      {"image size against its range", {{{"a", image_meta(10)}, {"b", tensor_meta()}}, {{"a", 0, 12}, {"b", 12, 1}}},
       13, "image byte_size mismatch: metadata=10, media=12"},
      {"entry without member", {{{"a", [](auto&) {}}}, {}}, 1, "PortValue does not contain a value"},
      {"binary fields", {{{"a", tensor_meta()}, {"b", image_meta(3)}, {"c", audio_meta(0)}}, {{"a", 0, 2}, {"b", 2, 3}, {"c", 5, 0}}},
       5, nullptr},
  };
  for (const auto& c : cases) {
    // Runs each layout against memory that can be read in place and against a buffer that can only
    // be copied out. The result must not depend on which of them arrived.
    for (bool contiguous : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (contiguous ? " (contiguous)" : " (copy-out only)"));
      const MediaBufferPtr received = fuzz::received_buffer(c.buffer_size, contiguous);
      const EncodedSharedMemoryEnvelope m{message_metadata(c.layout), received};
      const EncodedSharedMemoryEnvelope p{payload_metadata(c.layout), received};
      if (c.error == nullptr) {
        // Images from a copy-out buffer are not copied while decoding, as a later test shows, so
        // the decoded values are touched inside the check as well.
        EXPECT_NO_THROW(fuzz::touch(*decode_shared_memory_message(m).payload));
        EXPECT_NO_THROW(fuzz::touch(decode_shared_memory_payload(p)));
      } else {
        EXPECT_EQ(error_text<MessageCodecError>([&] { decode_shared_memory_message(m); }), c.error);
        EXPECT_EQ(error_text<MessageCodecError>([&] { decode_shared_memory_payload(p); }), c.error);
      }
    }
  }
}

TEST(CodecPacked, RefusesMetadataThatDoesNotParseOrLacksItsRecord) {
  const MediaBufferPtr one = media(std::string(1, '\0'));
  // The payload holds just a boolean, so the metadata has no descriptors. Without its last byte,
  // the outer length announces 15 bytes and 14 are there. That breaks the payload record in the
  // same way, so both decoders below can use the one envelope.
  const std::string cut = encode_shared_memory_message(message(1, 2, payload({{"abc", true}}))).metadata;
  const EncodedSharedMemoryEnvelope bad{cut.substr(0, cut.size() - 1), one};
  try {
    decode_shared_memory_message(bad);
    ADD_FAILURE();
  } catch (const MessageCodecError& e) {
    EXPECT_STREQ(e.what(), "invalid SharedMemoryMetadata protobuf");
    EXPECT_EQ(e.decode_error(), "Error parsing message with type 'vorn.node.v1.SharedMemoryMetadata'");
  }
  try {
    decode_shared_memory_payload(bad);
    ADD_FAILURE();
  } catch (const MessageCodecError& e) {
    EXPECT_STREQ(e.what(), "invalid SharedMemoryPayloadMetadata protobuf");
    EXPECT_EQ(e.decode_error(), "Error parsing message with type 'vorn.node.v1.SharedMemoryPayloadMetadata'");
  }
  // Empty metadata does parse, so this case passes the protobuf step and is refused by the test
  // for the record itself. Compare the two bytes 0a 00 further down, which hold an empty record
  // and decode.
  const EncodedSharedMemoryEnvelope empty{"", one};
  EXPECT_EQ(error_text<MessageCodecError>([&] { decode_shared_memory_message(empty); }),
            "shared-memory envelope is missing its message");
  EXPECT_EQ(error_text<MessageCodecError>([&] { decode_shared_memory_payload(empty); }),
            "shared-memory envelope is missing its payload");

  const EncodedSharedMemoryEnvelope bare{unhex("0a 00"), one};
  const Message m = decode_shared_memory_message(bare);
  EXPECT_EQ(m.timestamp_ns, 0);
  EXPECT_EQ(m.sequence, 0u);
  EXPECT_TRUE(m.payload->empty());
  EXPECT_TRUE(decode_shared_memory_payload(bare).empty());
}

TEST(CodecPacked, WholeBufferValuesAreTheReceivedBuffer) {
  const MediaBufferPtr received = media(pattern(100));
  const Payload one = decode_shared_memory_payload({payload_metadata({{{"a", image_meta(100)}}, {{"a", 0, 100}}}), received});
  EXPECT_EQ(std::get<ImagePtr>(*one.find("a"))->data, received);

  // An empty audio field at offset 100 sits at the very end of the buffer and is allowed. The
  // image still covers all 100 bytes, so it must remain the received buffer itself, even though
  // the payload now has two binary fields.
  const Payload two = decode_shared_memory_payload(
      {payload_metadata({{{"a", image_meta(100)}, {"b", audio_meta(0)}}, {{"a", 0, 100}, {"b", 100, 0}}}), received});
  EXPECT_EQ(std::get<ImagePtr>(*two.find("a"))->data, received);
  const MediaBufferPtr silence = std::get<AudioPtr>(*two.find("b"))->data;
  EXPECT_NE(silence, received);
  EXPECT_EQ(silence->byte_size(), 0u);
  EXPECT_EQ(silence->to_bytes(), "");

  // A lone empty audio value gets an empty range, not the one-byte buffer.
  const MediaBufferPtr zero = media(std::string(1, '\0'));
  const Payload alone = decode_shared_memory_payload({payload_metadata({{{"s", audio_meta(0)}}, {{"s", 0, 0}}}), zero});
  EXPECT_NE(std::get<AudioPtr>(*alone.find("s"))->data, zero);
  EXPECT_EQ(std::get<AudioPtr>(*alone.find("s"))->data->byte_size(), 0u);
}

TEST(CodecPacked, ContiguousBufferIsViewedInPlaceAndKeptAlive) {
  const std::string bytes = pattern(20);
  auto owner = std::make_shared<const std::string>(bytes);
  MediaBufferPtr received = MediaBuffer::over(ByteView{reinterpret_cast<const std::byte*>(owner->data()), owner->size(), owner});
  const std::byte* storage = received->contiguous();
  // Watches the received buffer without keeping it alive, so the test can see who else does.
  std::weak_ptr<const MediaBuffer> watch = received;

  Payload decoded = decode_shared_memory_payload(
      {payload_metadata({{{"s", tensor_meta()}, {"t", tensor_meta()}, {"u", image_meta(4)}},
                         {{"s", 0, 8}, {"t", 8, 8}, {"u", 16, 4}}}),
       received});
  // Drops both handles of the test. From here on the storage lives through the decoded values
  // alone, and the comparisons with the raw pointer below depend on that.
  received.reset();
  owner.reset();
  ASSERT_FALSE(watch.expired());
  // This reference and the next point into values owned by decoded, so they must not be used once
  // decoded is replaced below. The image buffer u is a shared pointer of its own and outlives
  // that.
  const auto& s = std::get<TensorPtr>(*decoded.find("s"))->data;
  const auto& t = std::get<TensorPtr>(*decoded.find("t"))->data;
  EXPECT_EQ(s.data, storage);
  EXPECT_EQ(t.data, storage + 8);
  EXPECT_EQ(t.chars(), bytes.substr(8, 8));
  const MediaBufferPtr u = std::get<ImagePtr>(*decoded.find("u"))->data;
  EXPECT_EQ(u->contiguous(), storage + 16);
  EXPECT_EQ(u->to_bytes(), bytes.substr(16, 4));
  decoded = Payload();
  EXPECT_FALSE(watch.expired());  // the image still holds it
}

TEST(CodecPacked, CopyOutOnlyBufferIsCopiedOncePerEnvelope) {
  const std::string bytes = pattern(16);
  {
    CountingBuffer received = counting(bytes);
    Payload decoded = decode_shared_memory_payload(
        {payload_metadata({{{"s", tensor_meta()}, {"t", tensor_meta()}}, {{"s", 0, 8}, {"t", 8, 8}}}), received.buffer});
    // Tensors expose plain memory, so the copy is made during decoding. Two tensors share one copy
    // of the whole buffer rather than taking one each.
    EXPECT_EQ(*received.copies, 1);
    EXPECT_EQ(std::get<TensorPtr>(*decoded.find("s"))->data.chars(), bytes.substr(0, 8));
    EXPECT_EQ(std::get<TensorPtr>(*decoded.find("t"))->data.chars(), bytes.substr(8, 8));
  }
  {
    CountingBuffer received = counting(bytes);
    Payload decoded = decode_shared_memory_payload(
        {payload_metadata({{{"a", image_meta(6)}, {"b", image_meta(10)}}, {{"a", 0, 6}, {"b", 6, 10}}}), received.buffer});
    // Images hold a buffer and not a view, so decoding copies nothing; the copy waits until
    // someone reads.
    EXPECT_EQ(*received.copies, 0);
    const MediaBufferPtr a = std::get<ImagePtr>(*decoded.find("a"))->data;
    const MediaBufferPtr b = std::get<ImagePtr>(*decoded.find("b"))->data;
    EXPECT_EQ(a->owner(), received.buffer->owner());
    // Readers on several threads share the one copy.
    std::string from_a, from_b;
    std::thread first([&] { from_a = a->to_bytes(); });
    // Reads the second window while the other thread reads the first. Either may ask for the copy
    // first, and the count below must be 1 whichever it is. Each thread writes its own string, so
    // the results need no lock.
    std::thread second([&] {
      from_b.resize(10);
      b->copy_into(std::as_writable_bytes(std::span(from_b)));
    });
    // Both threads must have ended before the strings and the count are compared; otherwise the
    // strings would be read while they are written.
    first.join();
    second.join();
    EXPECT_EQ(*received.copies, 1);
    EXPECT_EQ(from_a, bytes.substr(0, 6));
    EXPECT_EQ(from_b, bytes.substr(6, 10));
    EXPECT_EQ(a->to_bytes(), bytes.substr(0, 6));
    // The read just above must use the copy already made, so the count stays at 1.
    EXPECT_EQ(*received.copies, 1);
  }
}

// ---- fuzz cases, deterministic and bounded ----

class CodecFuzz : public ::testing::Test {
 protected:
  // Invalid UTF-8 in a string field makes the protobuf runtime log each refusal.
  void SetUp() override { previous_ = google::protobuf::SetLogHandler(nullptr); }
  // The log handler is global to the process. Without putting the old one back, tests that run
  // after this group would lose their protobuf log output.
  void TearDown() override { google::protobuf::SetLogHandler(previous_); }

 private:
  google::protobuf::LogHandler* previous_ = nullptr;
};

// Handed to fuzz_once as its way to report a problem. It records the failure and returns, so the
// remaining rounds still run.
void fail(const char* what) { ADD_FAILURE() << what; }

void run(const std::string& input) {
  fuzz::fuzz_once({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}, &fail);
}

TEST_F(CodecFuzz, MutatedValidInputsNeverEscapeTheCodecErrors) {
  // The seed is fixed, so runs of one build see the same inputs. The standard leaves the algorithm
  // of uniform_int_distribution open, so another standard library may draw different ones.
  std::mt19937 random(20240611);
  // Gives a number from 0 to n - 1. n must not be 0: n - 1 would wrap to the largest size. The
  // loops that call it test the input's length first.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  // Ten bytes, the longest form a varint may take, with the value 2^64 - 1. Inserted where a
  // length or an offset is read, it puts the overflow checks to the test.
  const std::string huge_varint = unhex("ff ff ff ff ff ff ff ff ff 01");
  for (const std::string& seed : fuzz::seeds()) {
    run(seed);
    for (int round = 0; round < 400; ++round) {
      std::string input = seed;
      const int edits = 1 + static_cast<int>(below(3));
      for (int e = 0; e < edits && input.size() > 3; ++e) {
        // Cases 0 to 4 work from offset 3 onwards, case 5 overwrites offset 1 or 2, and offset 0
        // stays as the seed had it. For an input of 10 bytes this gives 3 to 9. The loop condition
        // requires more than 3 bytes, so the range is not empty; cutting the input to 3 ends the
        // edits.
        const std::size_t at = 3 + below(input.size() - 3);
        switch (below(6)) {
          case 0: input[at] = static_cast<char>(input[at] ^ (1 << below(8))); break;
          case 1: input[at] = static_cast<char>(below(256)); break;
          case 2: input.resize(at); break;
          case 3: input.insert(at, 1, static_cast<char>(below(256))); break;
          case 4: input.insert(at, huge_varint); break;
          case 5: input[1 + below(2)] = static_cast<char>(below(256)); break;
        }
      }
      run(input);
    }
  }
}

// What the protobuf runtime makes of the bytes, for records whose values are all scalars.
std::optional<Message> runtime_scalars(const std::string& bytes, bool* parsed) {
  wire::PortMessage record;
  *parsed = record.ParseFromString(bytes);
  // An empty result has two meanings: the runtime refused the bytes, or it read a value that is
  // not a scalar. The caller tells them apart by *parsed.
  if (!*parsed) return std::nullopt;
  std::vector<Payload::Entry> entries;
  for (const auto& [name, value] : record.payload()) {
    switch (value.value_case()) {
      case wire::PortValue::kBoolValue: entries.emplace_back(name, Value(value.bool_value())); break;
      case wire::PortValue::kIntValue: entries.emplace_back(name, Value(std::int64_t{value.int_value()})); break;
      case wire::PortValue::kFloatValue: entries.emplace_back(name, Value(value.float_value())); break;
      case wire::PortValue::kStringValue: entries.emplace_back(name, Value(value.string_value())); break;
      // Taken for a binary member and also for a value without any, which the codec refuses
      // although the runtime parses it. Neither is compared by the caller.
      default: return std::nullopt;
    }
  }
  // A protobuf map gives its entries in no fixed order, so they are sorted by name to make the
  // expected payload the same on every run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return Message{record.timestamp_ns(), record.sequence(), std::make_shared<const Payload>(std::move(entries))};
}

TEST_F(CodecFuzz, ScalarRecordsDecodeAsTheRuntimeParsesThem) {
  // Scalar-only records are read without the runtime; mutations of them must still decode to what
  // the runtime parses, or be refused where it refuses.
  const auto entry = [](const std::string& name, const std::string& value) {
    // Writes one map entry by hand: key, value, then the outer length. Lengths are written as a
    // single byte, which is correct for less than 128 bytes. For the name k and a two-byte value
    // the inner part is 7 bytes: two of tag and length and one of name, then two of tag and length
    // and two of value.
    std::string inner = "\x0a" + std::string(1, static_cast<char>(name.size())) + name + "\x12" +
                        std::string(1, static_cast<char>(value.size())) + value;
    return "\x1a" + std::string(1, static_cast<char>(inner.size())) + inner;
  };
  // The first two come from the encoder. The others are put together by hand, as they hold forms
  // it has no reason to write, such as a repeated key or a header field given twice.
  const std::string seeds[] = {
      encode_message(message(5, 7, payload({{"a", true}, {"b", std::int64_t{-3}}, {"c", 2.5}, {"d", std::string("hé")}}))),
      encode_message(message(-1, 0, payload({{"z", false}, {"y", std::numeric_limits<std::int64_t>::min()}}))),
      entry("k", "\x10\x02") + entry("k", "\x10\x04"),  // a repeated key: the runtime keeps the last
      entry("k", "\x22\x02\xc3\x28"),                    // a text that is not UTF-8
      entry("\xff", "\x08\x01"),                           // a key that is not UTF-8
      entry("k", "\x08\x01\x10\x02"),                      // two members of the oneof: the last holds
      entry("k", "\x08\x80\x80\x00"),                      // a varint longer than it needs
      "\x08\x01\x08\x02" + entry("k", "\x19" + std::string(8, '\0')),  // a header field twice
  };
  std::mt19937 random(99);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 500; ++round) {
      std::string input = seed;
      // Round 0 runs the seed unchanged. In later rounds the limit is drawn again at each pass:
      // the first edit always happens, the second in about half the rounds and a third never. The
      // emptiness test comes before the offset is drawn, because a cut at offset 0 leaves nothing
      // to pick from.
      for (int e = 0; round > 0 && e < 1 + static_cast<int>(below(2)) && !input.empty(); ++e) {
        const std::size_t at = below(input.size());
        switch (below(4)) {
          case 0: input[at] = static_cast<char>(input[at] ^ (1 << below(8))); break;
          case 1: input[at] = static_cast<char>(below(256)); break;
          case 2: input.resize(at); break;
          case 3: input.insert(at, 1, static_cast<char>(below(256))); break;
        }
      }
      bool parsed = false;
      const std::optional<Message> expected = runtime_scalars(input, &parsed);
      // The runtime is the reference. Where it refuses, the codec must throw its own error type;
      // where it reads scalars, the codec must return the same header and values. The input is
      // printed in hex with a failure, since the round alone does not show which bytes were used.
      if (!parsed) {
        EXPECT_THROW(decode_message(input), MessageCodecError) << hex(input);
        continue;
      }
      if (!expected) continue;  // a binary value: the runtime's own path
      // An exception is caught here so that a refusal of bytes the runtime accepts is reported
      // with its input, and the remaining rounds still run.
      try {
        const Message decoded = decode_message(input);
        EXPECT_EQ(decoded.timestamp_ns, expected->timestamp_ns) << hex(input);
        EXPECT_EQ(decoded.sequence, expected->sequence) << hex(input);
        EXPECT_TRUE(same_payload(*decoded.payload, *expected->payload)) << hex(input);
      } catch (const std::exception& e) {
        ADD_FAILURE() << hex(input) << ": " << e.what();
      }
    }
  }
}

TEST_F(CodecFuzz, RandomBytesNeverEscapeTheCodecErrors) {
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    // Draws a length from 0 to 64, both included, so the empty input can occur. Such bytes rarely
    // form a valid record, unlike the mutated seeds, so they mainly test the early refusals.
    std::string input(std::uniform_int_distribution<std::size_t>(0, 64)(random), '\0');
    for (char& c : input) c = static_cast<char>(random());
    run(input);
  }
}

}  // namespace
