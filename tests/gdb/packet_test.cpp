// GDB remote-protocol framing, escaping, run-length decoding and the
// stream decoder, checked against hand-computed wire bytes.
#include <gtest/gtest.h>

#include "gdb/packet.h"

namespace gdb = tovrask::gdb;
using gdb::protocol_error;
using kind = gdb::event::kind;

TEST(GdbFraming, FramesPayloadsWithChecksumAndEscapes) {
  struct row {
    std::string payload;
    std::string wire;
  };
  // The checksum is the sum of the body's bytes modulo 256, as two hex digits: 'O' 0x4f and 'K'
  // 0x4b give 9a. For "a$b" the wire bytes 0x61, 0x7d, 0x04 and 0x62 add up to 0x144, hence 44.
  // That literal is split in two because "\x04b" would be read as one longer hex escape.
  const row rows[] = {
      {"", "$#00"},
      {"OK", "$OK#9a"},
      {"g", "$g#67"},
      {"mb8000,20", "$mb8000,20#25"},
      {"Z0,10000c,1", "$Z0,10000c,1#67"},
      // The four reserved bytes go as '}' and the byte XOR 0x20; the
      // checksum covers the escaped form.
      {"a$b", "$a}\x04" "b#44"},
      {"#", "$}\x03#80"},
      {"}", "$}]#da"},
      {"*", "$}\x0a#87"},
      {"\xff\x01", "$\xff\x01#00"},
  };
  for (const auto& r : rows) EXPECT_EQ(gdb::frame(r.payload), r.wire) << "payload '" << r.payload << "'";
}

TEST(GdbFraming, ChecksumIsByteSumModulo256) {
  struct row {
    std::string body;
    unsigned sum;
  };
  // Two bytes of 0x80 sum to 0x100 and wrap to 0; 257 bytes of 1 sum to 0x101 and leave 1.
  const row rows[] = {{"", 0x00}, {"OK", 0x9a}, {"\x80\x80", 0x00}, {"\xff", 0xff}, {std::string(257, '\x01'), 0x01}};
  for (const auto& r : rows) EXPECT_EQ(gdb::checksum(r.body), r.sum) << r.body.size() << " bytes";
}

TEST(GdbFraming, ExpandsRunsThenEscapes) {
  struct row {
    std::string body;
    std::string payload;
  };
  // The count character stands for its code minus 29 further copies, so '~', 126, adds 97 to the
  // one already there and makes 98. Runs are expanded before escapes are undone, which is why in
  // the last row only the first 0x03 turns into '#'.
  const row rows[] = {
      {"plain", "plain"},
      {"0* ", "0000"},           // ' ' is 32: three more copies
      {"x*!", "xxxxx"},          // '!' is 33: four more
      {"ab*\"c", "abbbbbbc"},    // '"' is 34: five more
      {"0*~", std::string(98, '0')},  // the largest printable count
      {"}\x03", "#"},
      {"}]", "}"},
      {"}\x04}\x0a", "$*"},
      {"1*  2", "1111 2"},       // the count is consumed; the next ' ' is data
      {"}\x03*!", "#\x03\x03\x03\x03"},  // a run repeats the raw byte before '*'
  };
  for (const auto& r : rows) EXPECT_EQ(gdb::expand(r.body), r.payload) << "body '" << r.body << "'";
}

TEST(GdbFraming, RejectsMalformedBodies) {
  const std::string rows[] = {
      "*!",      // nothing to repeat
      "a*",      // no count
      "a*\x10",  // count below ' '
      "a*\x7f",  // count above '~'
      "ab}",     // escape at the end
  };
  // Called directly, expand throws; the stream decoder reports the same kind of damage as a
  // bad_packet event, as the "bad run-length" row below shows.
  for (const auto& body : rows) EXPECT_THROW(gdb::expand(body), protocol_error) << "body '" << body << "'";
}

TEST(GdbStream, CutsBytesIntoEvents) {
  struct row {
    std::string name;
    std::string wire;
    std::vector<gdb::event> events;
  };
  // The checksum covers the body as sent, before expansion: "0* " is 0x30 + 0x2a + 0x20 = 7a. The
  // bad run-length row has a correct checksum, 4b, so only the count can be at fault. After a
  // damaged packet the decoder must find the next '$', so the OK behind it still arrives.
  const row rows[] = {
      {"ack then packet", "+$OK#9a", {{kind::ack, ""}, {kind::packet, "OK"}}},
      {"nack", "-", {{kind::nack, ""}}},
      {"interrupt byte", "\x03", {{kind::interrupt, ""}}},
      {"noise skipped", "xyz\r\n$OK#9a", {{kind::packet, "OK"}}},
      {"upper-case checksum", "$T05thread:01;#07", {{kind::packet, "T05thread:01;"}}},
      {"wrong checksum", "$OK#9b", {{kind::bad_packet, "checksum 9b, body sums to 9a"}}},
      {"checksum not hex", "$OK#zz", {{kind::bad_packet, "checksum is not hex"}}},
      {"run-length in a packet", "$0* #7a", {{kind::packet, "0000"}}},
      {"bad run-length", "$*!#4b", {{kind::bad_packet, "run-length count with nothing to repeat"}}},
      {"cut short", "$O$OK#9a", {{kind::bad_packet, "packet cut short by a new '$'"}, {kind::packet, "OK"}}},
      {"two packets", "$OK#9a$E14#aa", {{kind::packet, "OK"}, {kind::packet, "E14"}}},
      {"notification", "%Stop:T05#99", {{kind::packet, "Stop:T05", true}}},
      {"notification cut short", "%Stop$OK#9a", {{kind::bad_packet, "packet cut short by a new '$'"}, {kind::packet, "OK", false}}},
      {"too long", "$" + std::string(17, 'm') + "#" + "1d" + "$OK#9a",
       {{kind::bad_packet, "packet longer than 16 bytes"}, {kind::packet, "OK"}}},
      {"longest", "$" + std::string(16, 'm') + "#d0", {{kind::packet, std::string(16, 'm')}}},
  };
  for (const auto& r : rows) {
    // Whole, and one byte at a time: the slicing must not matter.
    for (bool bytewise : {false, true}) {
      // The limit of 16 is inclusive: the row with 16 bytes passes and the one with 17 is reported
      // as too long.
      gdb::stream_decoder d(16);
      if (bytewise)
        for (char c : r.wire) d.feed(std::string_view(&c, 1));
      else
        d.feed(r.wire);
      // Events are taken out only after all the bytes went in, so the decoder has to hold several
      // and return them in wire order.
      std::vector<gdb::event> got;
      while (auto e = d.next()) got.push_back(*e);
      EXPECT_EQ(got, r.events) << r.name << (bytewise ? " (byte by byte)" : "");
      // No row may leave a half-read packet behind, not even those that end in a bad one.
      EXPECT_TRUE(d.idle()) << r.name;
    }
  }
}

TEST(GdbStream, HoldsAnUnfinishedPacket) {
  gdb::stream_decoder d;
  d.feed("$O");
  EXPECT_FALSE(d.next());
  // One checksum digit is not enough: the packet comes out only with the second, and until then
  // idle() stays false.
  d.feed("K#9");
  EXPECT_FALSE(d.next());
  EXPECT_FALSE(d.idle());
  d.feed("a");
  EXPECT_EQ(d.next(), (gdb::event{kind::packet, "OK"}));
}

TEST(GdbHex, RoundTripsAndRejectsBadDigits) {
  // The length is given because the literal starts with a zero byte; without it the string would
  // be empty.
  EXPECT_EQ(gdb::to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(gdb::from_hex("007FfF"), std::string("\x00\x7f\xff", 3));
  // An odd number of digits leaves half a byte, which is refused rather than padded; the next line
  // has a full pair with a digit that is not hex.
  EXPECT_THROW(gdb::from_hex("abc"), protocol_error);
  EXPECT_THROW(gdb::from_hex("0g"), protocol_error);
}
