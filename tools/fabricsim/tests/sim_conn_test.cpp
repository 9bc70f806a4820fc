// A control connection's streams: lines cut across reads, consumption that
// keeps what is held small, and the nesting scan that guards the parser.
#include <gtest/gtest.h>

#include <string>

#include "tools/fabricsim/sim_conn.h"

namespace sim {
namespace {

TEST(ByteStream, LinesComeWholeAcrossAppendsAndInOrder) {
  byte_stream s;
  s.append("{\"cmd\":\"st");
  EXPECT_FALSE(s.take_line());
  s.append("atus\"}\n\n{\"cmd\":");
  EXPECT_EQ(s.take_line(), "{\"cmd\":\"status\"}");
  EXPECT_EQ(s.take_line(), "");
  EXPECT_FALSE(s.take_line());
  EXPECT_EQ(s.pending(), "{\"cmd\":");
  s.append("\"list\"}\n");
  EXPECT_EQ(s.take_line(), "{\"cmd\":\"list\"}");
  EXPECT_TRUE(s.empty());
}

TEST(ByteStream, ConsumedBytesAreDroppedSoAFloodHoldsLittle) {
  // Many small lines in, taken one by one with more arriving meanwhile: what
  // is held stays near what waits, never the whole history.
  byte_stream s;
  const std::string line(99, 'x');
  size_t taken = 0;
  size_t most = 0;
  for (int burst = 0; burst < 200; ++burst) {
    for (int i = 0; i < 1000; ++i) s.append(line + "\n");
    for (int i = 0; i < 990; ++i) {
      ASSERT_EQ(s.take_line(), line);
      ++taken;
    }
    most = std::max(most, s.held());
  }
  EXPECT_EQ(taken, 198000u);
  EXPECT_EQ(s.size(), 2000u * 100);  // ten lines a burst left
  EXPECT_LT(most, size_t{1} << 20);  // 20 MB went through

  // Written answers leave the same way.
  byte_stream out;
  out.append(std::string(300000, 'a'));
  out.consume(200000);
  EXPECT_EQ(out.size(), 100000u);
  EXPECT_EQ(out.held(), 100000u);  // compacted once the written part outweighed the rest
  out.consume(200000);             // more than there is: all of it
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.held(), 0u);
}

TEST(JsonDepth, CountsNestingOutsideStrings) {
  struct row {
    const char* text;
    size_t depth;
  } const rows[] = {
      {"", 0},
      {"7", 0},
      {"{\"cmd\":\"status\"}", 1},
      {"{\"cmd\":\"vsan-create\",\"switches\":[{\"switch\":\"a\"}]}", 3},
      {"{\"id\":\"[[[[{{{{\"}", 1},               // brackets in a string
      {"{\"id\":\"\\\"[[[\",\"x\":[1]}", 2},      // an escaped quote does not end the string
      {"{\"id\":\"\\\\\",\"x\":[[1]]}", 3},        // an escaped backslash does
      {"]]]}}}[", 1},                             // stray closers never go below zero
      {"[[[],[[]]],[]]", 4},
  };
  for (const row& r : rows) EXPECT_EQ(json_depth(r.text, 100), r.depth) << r.text;

  // A hostile text is scanned only up to the limit.
  const std::string deep = "{\"cmd\":\"status\",\"id\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(json_depth(deep, k_max_request_depth), k_max_request_depth + 1);
}

}  // namespace
}  // namespace sim
