/*
 * Builds small protobuf models by hand and checks what the scan says about external tensors in
 * them. The helpers nest: varint makes key, key and varint make message and group, and those make
 * the tensors, graphs and models used as test data. Each model goes through walk_in_all_pieces,
 * which feeds a fresh scan for every piece size and expects one outcome from them all. The tests
 * then compare that outcome with a found flag and an exact error text, where an empty text means
 * the walk met no fault.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "morvane/external_data_scan.hpp"

namespace {

// Protobuf wire format, written by hand; `pad` adds continuation bytes to a
// varint (an overlong but valid encoding).
std::string varint(std::uint64_t value, int pad = 0) {
  // Seven bits go out per byte, lowest first, with the top bit set on every byte but the last: 300
  // becomes AC 02. Zero skips the first loop and still gives one byte.
  std::string out;
  while (value > 0x7f) {
    out += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += static_cast<char>(value);
  // Each round turns the last byte into a continuation and appends seven zero bits, so the value
  // stays the same: varint(1, 2) is 81 80 00.
  for (int i = 0; i < pad; ++i) {
    out.back() = static_cast<char>(out.back() | 0x80);
    out += '\0';
  }
  return out;
}

// The shift binds tighter than the OR, so key(14, 0) is 14 * 8 + 0 = 0x70. Widening to 64 bits
// first keeps the high bits of a large field number.
std::string key(std::uint32_t field, unsigned wire, int pad = 0) { return varint(std::uint64_t{field} << 3 | wire, pad); }

// The padding lengthens the key and the length but not the body, and the length counts body bytes
// only.
std::string message(std::uint32_t field, const std::string& body, int pad = 0) {
  return key(field, 2, pad) + varint(body.size(), pad) + body;
}

// A group has no length; it ends at an end key with the same field number, so a reader must walk
// its content to find where it stops.
std::string group(std::uint32_t field, const std::string& body) { return key(field, 3) + body + key(field, 4); }

// These constants build on one another, and initialisation within a file follows definition order,
// so kTensor has to stay below the others.
const std::string kExternal = key(14, 0) + varint(1);                  // data_location: EXTERNAL
const std::string kLocation = message(13, message(1, "location") + message(2, "w.bin"));
// name, external_data, data_location, and a doc_string long enough that the
// fields before it are walked whole.
const std::string kTensor = message(8, "w") + kLocation + kExternal + message(12, std::string(24, 'd'));

struct Outcome {
  bool found;
  std::string error;
};

// The walk of `data` fed in pieces of `piece` bytes.
Outcome walk(const std::string& data, std::size_t piece) {
  // A scan keeps its state between feeds, so each walk needs its own. Feeding goes on after a
  // verdict, which makes the scan responsible for ignoring later bytes. Empty data is never fed
  // and goes straight to finish, which is where input that ends too early can be noticed.
  morvane::ExternalDataScan scan;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (std::size_t offset = 0; offset < data.size(); offset += piece) {
    scan.feed(bytes + offset, std::min(piece, data.size() - offset));
  }
  scan.finish();
  return {scan.found(), scan.error()};
}

// The same outcome whatever the pieces the data arrives in.
Outcome walk_in_all_pieces(const std::string& data) {
  // For n bytes this makes n walks, the whole and then pieces of 1 to n - 1, so the cost grows
  // with the square of the size and models here should stay short. Every key, length and value
  // gets split at each possible point.
  const Outcome whole = walk(data, std::max<std::size_t>(data.size(), 1));
  for (std::size_t piece = 1; piece < data.size(); ++piece) {
    const Outcome split = walk(data, piece);
    EXPECT_EQ(split.found, whole.found) << "pieces of " << piece;
    EXPECT_EQ(split.error, whole.error) << "pieces of " << piece;
  }
  return whole;
}

// The field before the graph takes 4 bytes, which counts towards the byte positions in expected
// errors.
std::string graph_with(const std::string& body) { return message(1, "ir") + message(7, body); }

}  // namespace

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Placement {
  const char* name;
  std::string model;
};

class ExternalTensorPlacement : public ::testing::TestWithParam<Placement> {};

TEST_P(ExternalTensorPlacement, IsFoundInEveryEncoding) {
  const Outcome outcome = walk_in_all_pieces(GetParam().model);
  EXPECT_TRUE(outcome.found);
  EXPECT_EQ(outcome.error, "");
}

const std::string kNode = message(1, "x") + message(2, "y");
const std::string kSubgraph = message(2, "branch") + message(5, kTensor);

// Two cases mark limits of the value. In overlong_value, varint(1, 9) takes 10 bytes, the longest
// varint the scan accepts. In value_beyond_32_bits, only the low 32 bits count, so (7 << 32) | 1
// reads as 1 and the tensor is external.
INSTANTIATE_TEST_SUITE_P(
    Models, ExternalTensorPlacement,
    ::testing::Values(
        Placement{"initializer", graph_with(message(2, "g") + message(5, kTensor))},
        Placement{"initializer_after_nodes", graph_with(message(1, kNode) + message(5, message(8, "a")) + message(5, kTensor))},
        Placement{"overlong_keys_and_lengths",
                  message(7, message(5, message(8, "w", 3) + message(13, message(1, "location", 2), 4) + key(14, 0, 4) + varint(1), 2), 1)},
        Placement{"overlong_value", graph_with(message(5, key(14, 0) + varint(1, 9)))},
        Placement{"value_beyond_32_bits", graph_with(message(5, key(14, 0) + varint((std::uint64_t{7} << 32) | 1)))},
        Placement{"sparse_initializer_values", graph_with(message(15, message(1, kTensor)))},
        Placement{"sparse_initializer_indices", graph_with(message(15, message(2, kTensor)))},
        Placement{"attribute_t", graph_with(message(1, kNode + message(5, message(1, "value") + message(5, kTensor))))},
        Placement{"attribute_tensors", graph_with(message(1, message(5, message(10, message(8, "a")) + message(10, kTensor))))},
        Placement{"attribute_sparse_tensor", graph_with(message(1, message(5, message(22, message(1, kTensor)))))},
        Placement{"attribute_sparse_tensors", graph_with(message(1, message(5, message(23, message(2, kTensor)))))},
        Placement{"subgraph_g", graph_with(message(1, message(5, message(6, kSubgraph))))},
        Placement{"subgraphs_graphs", graph_with(message(1, message(5, message(11, message(2, "a")) + message(11, kSubgraph))))},
        Placement{"nested_subgraph",
                  graph_with(message(1, message(5, message(6, message(1, message(5, message(6, kSubgraph)))))))},
        Placement{"function_node", message(25, message(1, "F") + message(7, message(5, message(5, kTensor))))},
        Placement{"after_unknown_fields",
                  key(99, 0) + varint(5) + key(98, 1) + "12345678" + key(97, 5) + "1234" + message(96, "zz") +
                      group(95, key(1, 0) + varint(1) + group(2, message(3, "q"))) + graph_with(message(5, kTensor))},
        Placement{"second_graph_field", graph_with(message(2, "g")) + graph_with(message(5, kTensor))}),
    [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// These models are well formed, so the error must stay empty: a scan that merely gave up would not
// pass. The value 257 has a low byte of 1 and catches a comparison of one byte only.
TEST(ExternalDataScan, TensorsWithoutExternalDataAndLookalikesOutsideTensors) {
  const std::vector<std::string> models = {
      "",
      graph_with(message(5, message(8, "w") + key(14, 0) + varint(0) + message(9, "raw"))),
      graph_with(message(5, key(14, 0) + varint(2))),
      graph_with(message(5, key(14, 0) + varint(257))),
      graph_with(message(5, message(14, varint(1)))),           // data_location with the wrong wire type
      graph_with(kExternal + message(5, message(8, "w"))),      // data_location in the graph itself
      kExternal + message(7, message(2, "g")),                  // in the model
      graph_with(message(10, kTensor)),                         // doc_string holding a tensor's bytes
      graph_with(message(11, kTensor)),                         // a graph input
      message(20, message(1, message(5, kTensor))),             // training_info, not followed
      message(25, message(11, message(5, kTensor))),            // a function's attribute defaults
      graph_with(message(1, message(5, message(14, kTensor)))), // type proto of an attribute
      graph_with(group(5, kTensor)),                            // initializer as a group: an unknown field
      graph_with(message(5, message(13, kExternal))),           // within an external_data entry
  };
  for (std::size_t i = 0; i < models.size(); ++i) {
    const Outcome outcome = walk_in_all_pieces(models[i]);
    EXPECT_FALSE(outcome.found) << "model " << i;
    EXPECT_EQ(outcome.error, "") << "model " << i;
  }
}

TEST(ExternalDataScan, MalformedInputStopsWithItsReason) {
  // The start key of field 50 is 403, two bytes long, so the expected position of 2 * kMaxDepth
  // falls right after the start key of the innermost group. The tensor inside is never reached.
  const std::string too_deep = [] {
    std::string body = kTensor;
    for (std::size_t i = 0; i < morvane::ExternalDataScan::kMaxDepth; ++i) body = group(50, body);
    return body;
  }();
  // Positions count the bytes consumed when the fault shows. In 3a 02 12 05 the graph ends at byte
  // 4 while the inner field claims 5 more, so the error comes at byte 4, before any of its
  // content. The key 1 << 35 needs 6 bytes, hence byte 6. Data starting with a zero byte is given
  // its length, since a plain literal would end there.
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {"\x3a", "the data ends inside a field at byte 1"},
      {"\x3a\x05\x08\x01", "the data ends inside a message at byte 4"},
      {graph_with(message(5, "\x70")), "the data ends inside a field at byte 9"},
      {"\x3a\x02\x12\x05", "field runs past the end of its message at byte 4"},
      {"\x3a\x01\x70\x01", "field runs past the end of its message at byte 3"},      // a value past the graph's end
      {"\x3a\x02\x0d\x00", "field runs past the end of its message at byte 3"},      // fixed32 past the end
      {"\x09\x01\x02", "the data ends inside a field at byte 3"},                    // fixed64 cut short
      {std::string("\x00\x01", 2), "field number 0 at byte 1"},
      {"\x0e", "invalid wire type at byte 1"},
      {"\x0f", "invalid wire type at byte 1"},
      {"\x0c", "end of a group that was not started at byte 1"},
      {key(5, 3) + key(6, 4), "end of a group that was not started at byte 2"},
      {key(5, 3) + key(6, 0) + varint(1), "the data ends inside a group at byte 3"},
      {"\x3a\x01" + key(5, 3) + key(5, 4), "field runs past the end of its message at byte 3"},  // a group past the graph's end
      {key(1, 0) + std::string(10, '\x81') + '\x01', "varint longer than 10 bytes at byte 11"},
      {varint(std::uint64_t{1} << 35) + varint(1), "field key out of range at byte 6"},
      {too_deep, "messages nested too deep at byte " + std::to_string(2 * morvane::ExternalDataScan::kMaxDepth)},
  };
  for (const auto& c : cases) {
    const Outcome outcome = walk_in_all_pieces(c.data);
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST(ExternalDataScan, StopsAtTheFirstExternalTensor) {
  // What follows the tensor is not walked: no error for it.
  const Outcome outcome = walk_in_all_pieces(graph_with(message(5, kTensor)) + "\x0f\x0f");
  // The byte 0f has an invalid wire type and is an error on its own, as the malformed cases show,
  // so an empty error proves that the walk ended at the tensor.
  EXPECT_TRUE(outcome.found);
  EXPECT_EQ(outcome.error, "");
}
