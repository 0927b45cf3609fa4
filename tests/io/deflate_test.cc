// The memory decompressors on streams made by the real tools (gzip, pigz,
// Python, zlib's own deflate), compared with what zlib decodes, and on
// hand-built streams for each kind of corruption.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vesk/err.h>
#include <vesk/gzio.h>

#include "../fixtures/fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes read_fixture(const std::string &name)
{
  return vesk_fixture_bytes("deflate/" + name);
}

// What zlib makes of the stream (window_bits as for inflateInit2), up to its
// end or its first error.
bytes zlib_inflate(const bytes &in, int window_bits, bool *complete = nullptr, std::string *msg = nullptr)
{
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, window_bits), Z_OK);
  bytes out;
  uint8_t buf[65536];
  zs.next_in = const_cast<uint8_t *>(in.data());
  zs.avail_in = (uInt)in.size();
  int rc;
  do {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
  } while (rc == Z_OK);
  if (complete)
    *complete = rc == Z_STREAM_END;
  if (msg)
    *msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  return out;
}

bytes zlib_deflate(const bytes &in, int level, int strategy, int window_bits)
{
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 9, strategy), Z_OK);
  bytes out(deflateBound(&zs, in.size()));
  zs.next_in = const_cast<uint8_t *>(in.data());
  zs.avail_in = (uInt)in.size();
  zs.next_out = out.data();
  zs.avail_out = (uInt)out.size();
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The raw deflate data of a gzip file: past its header, before its trailer.
bytes gzip_payload(const bytes &gz)
{
  size_t p = 10;
  uint8_t flags = gz[3];
  if (flags & 4)
    p += 2 + (gz[p] | gz[p + 1] << 8);
  if (flags & 8)
    while (gz[p++])
      ;
  if (flags & 16)
    while (gz[p++])
      ;
  if (flags & 2)
    p += 2;
  return bytes(gz.begin() + (ptrdiff_t)p, gz.end() - 8);
}

struct Decoded {
  int64_t result;
  bytes out;
  int err;
  std::string msg;
};

// Runs a decompressor into exactly `size` bytes on the heap (so the
// sanitizer sees any write past them).
template <class F>
Decoded decoded_by(uint64_t size, F fn)
{
  vesk_errno = 0;
  Decoded d{0, bytes(size), 0, {}};
  d.result = fn(d.out.data());
  d.err = vesk_errno;
  d.msg = vesk_errmsg;
  if (d.result >= 0)
    d.out.resize((size_t)d.result);
  vesk_errno = 0;
  return d;
}

Decoded decode(const bytes &in, uint64_t off, uint64_t size, bool zlib)
{
  auto fn = zlib ? vesk_zlib_decompress : vesk_deflate_decompress;
  return decoded_by(size, [&](uint8_t *out) { return fn(in.data(), in.size(), off, out, size); });
}

// The whole stream in `room` bytes.
Decoded decode_whole(const bytes &in, uint64_t room, bool zlib)
{
  auto fn = zlib ? vesk_zlib_decompress_whole : vesk_deflate_decompress_whole;
  return decoded_by(room, [&](uint8_t *out) { return fn(in.data(), in.size(), out, room); });
}

// Reads the whole stream and a set of pieces that cross window boundaries,
// start inside it, run past its end or start beyond it.
void check_against(const bytes &in, const bytes &expected, bool zlib, const std::string &what)
{
  SCOPED_TRACE(what);
  Decoded all = decode(in, 0, expected.size() + 100, zlib);
  ASSERT_EQ(all.result, (int64_t)expected.size()) << all.msg;
  EXPECT_TRUE(all.out == expected);

  const uint64_t n = expected.size();
  const uint64_t pieces[][2] = {
      {0, 1},         {1, 100},       {32767, 2},  {32768, 40000}, {50000, 32768},
      {n - 10, 100},  {n - 1, 1},     {n, 10},     {n + 5, 10},    {3, 0},
  };
  for (auto &pc : pieces) {
    uint64_t off = pc[0], len = pc[1];
    if (off > n + 5)
      continue;
    Decoded d = decode(in, off, len, zlib);
    uint64_t want = off >= n ? 0 : std::min(len, n - off);
    ASSERT_EQ(d.result, (int64_t)want) << "piece " << off << "+" << len << ": " << d.msg;
    EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), expected.begin() + (ptrdiff_t)std::min(off, n)))
        << "piece " << off << "+" << len;
  }
  // Whole: in room to spare, in exactly its size, and a byte short.
  for (uint64_t room : {n + 100, n}) {
    Decoded w = decode_whole(in, room, zlib);
    ASSERT_EQ(w.result, (int64_t)n) << "whole in " << room << ": " << w.msg;
    EXPECT_TRUE(w.out == expected) << "whole in " << room;
  }
  if (n > 0) {
    Decoded w = decode_whole(in, n - 1, zlib);
    EXPECT_EQ(w.result, -1);
    EXPECT_EQ(w.err, vesk_err_decompress);
    EXPECT_EQ(w.msg, "uncompressed data longer than the " + std::to_string(n - 1) + " bytes of room");
  }
}

TEST(DeflateMemory, StreamsOfTheRealTools)
{
  const char *gzip_files[] = {"text-1.gz", "text-2.gz", "text-3.gz",    "text-4.gz",    "text-5.gz",
                              "text-6.gz", "text-7.gz", "text-8.gz",    "text-9.gz",    "text-name.gz",
                              "random-1.gz", "text-python.gz", "text-all.gz", "text-hcrc.gz"};
  for (const char *name : gzip_files) {
    bytes gz = read_fixture(name);
    bytes expected = zlib_inflate(gz, 16 + 15);
    ASSERT_GT(expected.size(), 20000u) << name;
    check_against(gzip_payload(gz), expected, false, name);
  }
  for (const char *name : {"text-6.zz", "text-11.zz", "text-stored.zz"}) {
    bytes zz = read_fixture(name);
    check_against(zz, zlib_inflate(zz, 15), true, name);
  }
}

// zlib's encoder under every strategy gives fixed blocks, run-length matches
// of distance 1, literal-only blocks and the usual dynamic blocks.
TEST(DeflateMemory, StreamsOfZlibStrategies)
{
  std::mt19937 rng(42);
  bytes data;
  for (int part = 0; part < 60; part++) {
    int kind = part % 4;
    size_t len = 500 + rng() % 3000;
    if (kind == 0) {
      for (size_t i = 0; i < len; i++)
        data.push_back((uint8_t)rng());
    } else if (kind == 1) {
      uint8_t period = 1 + rng() % 9;
      for (size_t i = 0; i < len; i++)
        data.push_back((uint8_t)('a' + i % period));
    } else if (kind == 2) {
      for (size_t i = 0; i < len; i++)
        data.push_back("deflate "[rng() % 8]);
    } else if (data.size() > 40000) {
      size_t from = data.size() - 32768 + rng() % 1000;
      for (size_t i = 0; i < len; i++)
        data.push_back(data[from + i]);
    }
  }
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (int strategy : strategies)
    for (int level : {0, 1, 6, 9}) {
      std::string what = "strategy " + std::to_string(strategy) + " level " + std::to_string(level);
      check_against(zlib_deflate(data, level, strategy, -15), data, false, what + " raw");
      check_against(zlib_deflate(data, level, strategy, 15), data, true, what + " zlib");
    }
}

TEST(DeflateMemory, ZlibHeaderChecks)
{
  const bytes stream = read_fixture("text-6.zz");
  struct Case {
    const char *name;
    bytes in;
  } cases[] = {
      {"preset dictionary", read_fixture("text-fdict.zz")},
      {"method 7", [&] { bytes b = stream; b[0] = 0x77; return b; }()},
      {"check value", [&] { bytes b = stream; b[1] ^= 1; return b; }()},
      {"empty input", {}},
      {"one byte", {0x78}},
  };
  for (auto &c : cases) {
    Decoded d = decode(c.in, 0, 10, true);
    EXPECT_EQ(d.result, -1) << c.name;
    EXPECT_EQ(d.err, vesk_err_decompress) << c.name;
    EXPECT_EQ(d.msg, "unsupported gzip format") << c.name;
  }
  // The window size bits are not looked at: 0x08 declares a 256-byte window.
  bytes small = stream;
  small[0] = 0x08;
  small[1] = (uint8_t)(31 - (0x08 * 256) % 31);
  EXPECT_EQ(decode(small, 0, 100, true).result, 100);
}

// Writes deflate bit streams by hand: fields least significant bit first,
// Huffman codes most significant bit first.
struct BitWriter {
  bytes out;
  unsigned nbits = 0;
  BitWriter &bits(uint32_t v, unsigned n)
  {
    for (unsigned i = 0; i < n; i++, nbits++) {
      if (nbits % 8 == 0)
        out.push_back(0);
      out.back() |= (uint8_t)(((v >> i) & 1) << (nbits % 8));
    }
    return *this;
  }
  BitWriter &code(uint32_t c, unsigned len)
  {
    for (unsigned i = len; i-- > 0;)
      bits(c >> i & 1, 1);
    return *this;
  }
  // A symbol of the fixed literal/length code.
  BitWriter &fixed(unsigned sym)
  {
    if (sym < 144)
      return code(0x30 + sym, 8);
    if (sym < 256)
      return code(0x190 + sym - 144, 9);
    if (sym < 280)
      return code(sym - 256, 7);
    return code(0xc0 + sym - 280, 8);
  }
  // A dynamic block header. The code-length code gives lengths 0-14 four
  // bits (code = the length) and 17, 18 five bits (11110, 11111).
  BitWriter &dynamic(bool final, const std::vector<uint8_t> &lit, const std::vector<uint8_t> &dist)
  {
    bits(final, 1).bits(2, 2).bits((uint32_t)lit.size() - 257, 5).bits((uint32_t)dist.size() - 1, 5).bits(14, 4);
    const uint8_t order_lens[18] = {0, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    for (uint8_t l : order_lens)
      bits(l, 3);
    for (auto *v : {&lit, &dist})
      for (uint8_t l : *v)
        code(l, 4);
    return *this;
  }
};

// Canonical code of symbol sym under the given lengths.
uint32_t canonical(const std::vector<uint8_t> &lens, unsigned sym)
{
  uint32_t code = 0;
  for (unsigned len = 1; len <= 15; len++) {
    for (unsigned s = 0; s < lens.size(); s++)
      if (lens[s] == len) {
        if (s == sym)
          return code;
        code++;
      }
    code <<= 1;
  }
  return ~0u;
}

std::vector<uint8_t> lengths(size_t n, std::initializer_list<std::pair<unsigned, uint8_t>> set)
{
  std::vector<uint8_t> v(n, 0);
  for (auto [s, l] : set)
    v[s] = l;
  return v;
}

bytes literals_then(const std::vector<uint8_t> &dist, bool with_length)
{
  // 'a' one bit, end of block and length 3 (symbol 257) two bits each.
  auto lit = lengths(258, {{'a', 1}, {256, 2}, {257, 2}});
  BitWriter w;
  w.dynamic(true, lit, dist);
  w.code(canonical(lit, 'a'), 1).code(canonical(lit, 'a'), 1);
  if (with_length)
    w.code(canonical(lit, 257), 2).code(0, dist[0]);
  w.code(canonical(lit, 256), 2);
  return w.out;
}

TEST(DeflateMemory, HandBuiltStreams)
{
  struct Case {
    const char *name;
    bytes in;
    const char *error;  // null: decodes to `out`
    std::string out;
  } cases[] = {
      {"stored block", {0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'}, nullptr, "abc"},
      {"stored length check", {0x01, 0x05, 0x00, 0x00, 0x00}, "the length of a stored block does not match", ""},
      {"block type 3", {0x07}, "unknown block type 3", ""},
      {"fixed literals", BitWriter().bits(1, 1).bits(1, 2).fixed('h').fixed(0xe9).fixed(256).out, nullptr,
       "h\xe9"},
      {"fixed code 286", BitWriter().bits(1, 1).bits(1, 2).fixed('h').fixed(286).out, "an unused code found", ""},
      {"fixed distance 30", BitWriter().bits(1, 1).bits(1, 2).fixed('h').fixed(257).code(30, 5).out,
       "an unused code found", ""},
      // A match reaching before the start of the data: nothing is there.
      {"distance before the start", BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed(257).code(3, 5).fixed(256).out,
       "invalid distance too far back (4, only 1 bytes before it)", ""},
      {"distance at the start", BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed('b').fixed(257).code(1, 5)
                                    .fixed(256).out,
       nullptr, "ababa"},
      {"overlapping match", BitWriter().bits(1, 1).bits(1, 2).fixed('x').fixed('y').fixed(265).bits(1, 1).code(1, 5)
                                .fixed(256).out,
       nullptr, "xyxyxyxyxyxyxy"},
      {"two blocks", BitWriter().bits(0, 1).bits(1, 2).fixed('a').fixed(256).bits(1, 1).bits(1, 2).fixed('b')
                         .fixed(256).out,
       nullptr, "ab"},
      {"too many literal codes", BitWriter().bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(0, 4).out,
       "too much data", ""},
      {"too many distance codes", BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(30, 5).bits(0, 4).out,
       "too much data", ""},
      {"no code-length code", BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(0, 12).out,
       "NULL gzio->tl", ""},
      {"over-subscribed code-length code",
       BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(1, 3).bits(1, 3).bits(1, 3).out,
       "failed in building a Huffman code table", ""},
      {"repeat past the declared lengths",
       [] {
         BitWriter w;
         w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(14, 4);
         for (uint8_t l : {0, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4})
           w.bits(l, 3);
         for (int i = 0; i < 250; i++)
           w.code(8, 4);
         return w.code(31, 5).bits(0, 7).out;  // 11 zeros where 8 remain
       }(),
       "too many codes found", ""},
      {"over-subscribed literal code",
       BitWriter().dynamic(true, lengths(257, {{'a', 1}, {'b', 1}, {256, 1}}), {1}).out,
       "failed in building a Huffman code table", ""},
      {"incomplete literal code", BitWriter().dynamic(true, lengths(257, {{256, 1}}), {1}).out,
       "failed in building a Huffman code table", ""},
      {"literals without distance code", literals_then({0}, false), nullptr, "aa"},
      {"length without distance code", literals_then({0}, true), "NULL gzio->td", ""},
      {"one distance code of one bit", literals_then({1}, true), nullptr, "aaaaa"},
      {"one-bit distance code among unused ones", literals_then({1, 0}, true),
       "failed in building a Huffman code table", ""},
  };
  for (auto &c : cases) {
    Decoded d = decode(c.in, 0, 100, false);
    if (c.error) {
      EXPECT_EQ(d.result, -1) << c.name;
      EXPECT_EQ(d.err, vesk_err_decompress) << c.name;
      EXPECT_EQ(d.msg, c.error) << c.name;
    } else {
      EXPECT_EQ(d.result, (int64_t)c.out.size()) << c.name << ": " << d.msg;
      EXPECT_EQ(std::string(d.out.begin(), d.out.end()), c.out) << c.name;
    }
  }
}

// A cut stream reads as if zero bytes followed: the decoder gives what was
// asked or a decoding error, and what it gives starts with what zlib could
// decode from the same bytes.
TEST(DeflateMemory, TruncatedStreams)
{
  bytes full = gzip_payload(read_fixture("text-6.gz"));
  bytes expected = zlib_inflate(read_fixture("text-6.gz"), 16 + 15);
  for (size_t cut : {0ul, 1ul, 2ul, 100ul, 5000ul, full.size() / 2, full.size() - 3, full.size() - 1}) {
    bytes in(full.begin(), full.begin() + (ptrdiff_t)cut);
    bytes partial = zlib_inflate(in, -15);
    for (uint64_t off : {0ul, 40000ul}) {
      Decoded d = decode(in, off, expected.size(), false);
      if (d.result < 0) {
        EXPECT_EQ(d.err, vesk_err_decompress) << cut;
        continue;
      }
      EXPECT_EQ(d.result, (int64_t)expected.size()) << cut;
      for (size_t i = off; i < partial.size(); i++)
        ASSERT_EQ(d.out[i - off], partial[i]) << "cut " << cut << " byte " << i;
    }
  }
}

// The Adler-32 after a zlib stream is compared by every call that decodes
// the stream to its end, wherever the call starts and however much room it
// gives, also when the room ends exactly where the data do. A call that
// stops before the end cannot check and still works.
TEST(DeflateMemory, ZlibStreamsCheckTheirAdler32)
{
  for (const char *name : {"text-6.zz", "text-stored.zz"}) {
    SCOPED_TRACE(name);
    const bytes good = read_fixture(name);
    const bytes expected = zlib_inflate(good, 15);
    const uint64_t n = expected.size();
    const uint32_t adler = (uint32_t)adler32(1, expected.data(), (uInt)n);
    for (size_t at = good.size() - 4; at < good.size(); at++) {
      bytes bad = good;
      bad[at] ^= 0x40;
      char msg[64];
      uint32_t stored = (uint32_t)bad[good.size() - 4] << 24 | bad[good.size() - 3] << 16 |
                        bad[good.size() - 2] << 8 | bad[good.size() - 1];
      snprintf(msg, sizeof msg, "checksum mismatch %08x/%08x", stored, adler);
      const uint64_t to_end[][2] = {{0, n}, {0, n + 100}, {n / 2, n - n / 2}, {n - 1, 1}, {n, 10}, {n + 7, 1}};
      for (auto &c : to_end) {
        Decoded d = decode(bad, c[0], c[1], true);
        EXPECT_EQ(d.result, -1) << c[0] << "+" << c[1];
        EXPECT_EQ(d.msg, msg) << c[0] << "+" << c[1];
      }
      for (auto [off, len] : {std::pair<uint64_t, uint64_t>{0, n - 1}, {n / 2, 100}, {n - 2, 1}}) {
        Decoded d = decode(bad, off, len, true);
        EXPECT_EQ(d.result, (int64_t)len) << off << "+" << len << ": " << d.msg;
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), expected.begin() + (ptrdiff_t)off));
      }
    }
    // The trailer cut, wholly or in part: decoding to the end fails.
    for (size_t cut : {1ul, 3ul, 4ul}) {
      bytes in(good.begin(), good.end() - (ptrdiff_t)cut);
      Decoded d = decode(in, 0, n, true);
      EXPECT_EQ(d.result, -1) << cut;
      EXPECT_EQ(d.msg, "premature end of compressed") << cut;
      EXPECT_EQ(decode(in, 0, n - 1, true).result, (int64_t)n - 1) << cut;
    }
  }
}

// zlib's verdict on a stream with one changed bit is ours: what zlib
// rejects (often with "incorrect data check": data that still decode, to
// other bytes) we reject, and what it reads to the end we read to the same
// bytes. Only a stream that goes on past the size asked for (where zlib
// finds the fault) gives that many bytes, as zlib does up to there; asked
// for the whole stream in that room, it fails.
TEST(DeflateMemory, ChangedBitsGetZlibsVerdict)
{
  const bytes good = read_fixture("text-6.zz");
  const uint64_t n = zlib_inflate(good, 15).size();
  int data_checks = 0;
  for (size_t at = 2; at < good.size(); at += 5) {
    bytes bad = good;
    bad[at] ^= (uint8_t)(1 << at % 8);
    bool complete;
    std::string zmsg;
    bytes ref = zlib_inflate(bad, 15, &complete, &zmsg);
    Decoded d = decode(bad, 0, n, true);
    if (complete) {
      EXPECT_EQ(d.result, (int64_t)ref.size()) << at << ": " << d.msg;
      EXPECT_TRUE(d.out == ref) << at;
    } else if (d.result >= 0) {
      EXPECT_EQ(d.result, (int64_t)n) << at;
      EXPECT_GE(ref.size(), n) << at << ": " << zmsg;
      EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + (ptrdiff_t)n, d.out.begin())) << at;
      EXPECT_EQ(decode_whole(bad, n, true).result, -1) << at;
    } else {
      data_checks += d.msg.starts_with("checksum mismatch");
    }
  }
  EXPECT_GT(data_checks, 0);
}

// A zlib stream cut inside its data fails when decoding reaches the cut
// (it is not read as if zeros followed, as raw deflate is).
TEST(DeflateMemory, TruncatedZlibStreams)
{
  const bytes good = read_fixture("text-6.zz");
  const bytes expected = zlib_inflate(good, 15);
  for (size_t cut : {3ul, 100ul, good.size() / 2, good.size() - 6}) {
    bytes in(good.begin(), good.begin() + (ptrdiff_t)cut);
    for (uint64_t off : {0ul, 40000ul}) {
      Decoded d = decode(in, off, expected.size() - off, true);
      EXPECT_EQ(d.result, -1) << cut << " " << off;
      EXPECT_EQ(d.msg, "premature end of compressed") << cut << " " << off;
    }
  }
}

TEST(DeflateMemory, OutputIsBoundedByTheCaller)
{
  bytes zeros(4 << 20, 0);
  bytes z = zlib_deflate(zeros, 9, Z_DEFAULT_STRATEGY, 15);
  for (uint64_t size : {0ul, 1ul, 7ul, 100ul, 300ul, 65536ul}) {
    Decoded d = decode(z, 0, size, true);
    EXPECT_EQ(d.result, (int64_t)size);
    EXPECT_EQ(d.out, bytes(size, 0));
  }
  Decoded d = decode(z, (4 << 20) - 5, 100, true);
  EXPECT_EQ(d.result, 5);
}

// A chunk decoded whole into the room its format allows (a SquashFS
// metadata block: 8 KiB) succeeds when its stream ends exactly at the end
// of the room, whatever comes last (the end-of-block code of a block of
// literals, of one whose last match fills the room, a stored block, an
// empty block after a flush), with its Adler-32 compared there; one byte
// more is damage, as is a stream whose input ends first.
TEST(DeflateMemory, WholeChunksEndWithinTheirRoom)
{
  const size_t room = 8192;
  bytes text(room), zeros(room, 0), more(room + 1, 'x');
  for (size_t i = 0; i < room; i++)
    text[i] = (uint8_t)("inode table of a squashfs image "[i % 32] + i / 997);
  auto flushed = [](const bytes &data) {
    z_stream zs{};
    deflateInit(&zs, 6);
    bytes out(data.size() * 2 + 100);
    zs.next_in = const_cast<uint8_t *>(data.data());
    zs.avail_in = (uInt)data.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_SYNC_FLUSH);  // the data end a block; the final one is empty
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  };
  struct Case {
    const char *name;
    bytes data, stream;
  } cases[] = {
      {"dynamic block", text, zlib_deflate(text, 9, Z_DEFAULT_STRATEGY, 15)},
      {"literals only", text, zlib_deflate(text, 6, Z_HUFFMAN_ONLY, 15)},
      {"last match fills the room", zeros, zlib_deflate(zeros, 9, Z_RLE, 15)},
      {"fixed codes", zeros, zlib_deflate(zeros, 9, Z_FIXED, 15)},
      {"stored block", text, zlib_deflate(text, 0, Z_DEFAULT_STRATEGY, 15)},
      {"empty final block after a flush", text, flushed(text)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(zlib_inflate(c.stream, 15) == c.data);
    Decoded d = decode_whole(c.stream, room, true);
    ASSERT_EQ(d.result, (int64_t)room) << d.msg;
    EXPECT_TRUE(d.out == c.data);
    bytes bad = c.stream;
    bad.back() ^= 1;
    d = decode_whole(bad, room, true);
    EXPECT_EQ(d.result, -1);
    EXPECT_TRUE(d.msg.starts_with("checksum mismatch")) << d.msg;
    // Without its Adler-32, or cut in its data.
    EXPECT_EQ(decode_whole(bytes(c.stream.begin(), c.stream.end() - 4), room, true).msg,
              "premature end of compressed");
    bytes raw(c.stream.begin() + 2, c.stream.end() - 4);
    EXPECT_EQ(decode_whole(raw, room, false).result, (int64_t)room);
    EXPECT_EQ(decode_whole(bytes(raw.begin(), raw.end() - 1), room, false).msg, "premature end of compressed");
  }
  for (int level : {0, 1, 9}) {
    Decoded d = decode_whole(zlib_deflate(more, level, Z_DEFAULT_STRATEGY, 15), room, true);
    EXPECT_EQ(d.result, -1) << level;
    EXPECT_EQ(d.err, vesk_err_decompress) << level;
    EXPECT_EQ(d.msg, "uncompressed data longer than the 8192 bytes of room") << level;
    // As a prefix it is what the caller asked for.
    EXPECT_EQ(decode(zlib_deflate(more, level, Z_DEFAULT_STRATEGY, 15), 0, room, true).result, (int64_t)room);
  }
  // A stream of nothing in no room; something in no room.
  const bytes empty = zlib_deflate({}, 6, Z_DEFAULT_STRATEGY, 15);
  EXPECT_EQ(vesk_zlib_decompress_whole(empty.data(), empty.size(), nullptr, 0), 0);
  const bytes one = zlib_deflate({'a'}, 6, Z_DEFAULT_STRATEGY, 15);
  EXPECT_EQ(vesk_zlib_decompress_whole(one.data(), one.size(), nullptr, 0), -1);
  EXPECT_STREQ(vesk_errmsg, "uncompressed data longer than the 0 bytes of room");
  vesk_errno = 0;
}

// A match that reaches before the first byte of the output is refused, as
// zlib refuses it, however far into the first window it comes and from any
// starting offset (where the decoder keeps a window of its own).
TEST(DeflateMemory, DistancesBeforeTheStartAreRefused)
{
  // Literals, then a match whose distance is one more than the bytes so far.
  auto stream_with = [](unsigned literals) {
    BitWriter w;
    w.bits(1, 1).bits(1, 2);
    for (unsigned i = 0; i < literals; i++)
      w.fixed('a' + i % 26);
    // Length 3 (code 257); distance literals + 1 in the fixed distance code.
    w.fixed(257);
    unsigned dist = literals + 1, code = 0;
    static const unsigned base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,   97,   129,
                                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    while (code + 1 < 30 && base[code + 1] <= dist)
      code++;
    unsigned extra = code < 4 ? 0 : code / 2 - 1;
    w.code(code, 5).bits(dist - base[code], extra);
    return w.fixed(256).out;
  };
  for (unsigned literals : {1u, 2u, 200u, 4096u}) {
    SCOPED_TRACE(literals);
    bytes in = stream_with(literals);
    std::string zmsg;
    bool complete;
    zlib_inflate(in, -15, &complete, &zmsg);
    EXPECT_EQ(zmsg, "invalid distance too far back");
    std::string msg = "invalid distance too far back (" + std::to_string(literals + 1) + ", only " +
                      std::to_string(literals) + " bytes before it)";
    for (uint64_t off : {0u, 1u, literals}) {
      Decoded d = decode(in, off, 100000, false);
      EXPECT_EQ(d.result, -1) << off;
      EXPECT_EQ(d.msg, msg) << off;
    }
    EXPECT_EQ(decode_whole(in, 100000, false).msg, msg);
    // Up to the match, the bytes before it are served.
    EXPECT_EQ(decode(in, 0, literals, false).result, (int64_t)literals);
  }
}

TEST(DeflateMemory, PendingErrorStopsBeforeDecoding)
{
  bytes z = read_fixture("text-6.zz");
  uint8_t out[16];
  std::memset(out, 0x55, sizeof out);
  vesk_error(vesk_err_range, "earlier");
  EXPECT_EQ(vesk_zlib_decompress(z.data(), z.size(), 0, out, sizeof out), -1);
  EXPECT_EQ(vesk_deflate_decompress(z.data() + 2, z.size() - 2, 5, out, sizeof out), -1);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_EQ(out[0], 0x55);
  vesk_errno = 0;
}

}  // namespace
