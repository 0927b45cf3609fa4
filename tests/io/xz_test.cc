// The xz stream decoder and the xz file filter on files made by xz and by
// Python's lzma (tests/fixtures/filters): byte-exact through the filter in
// any read order, and through the decoder with 1-byte input and output
// steps; hostile and odd streams as one-field changes of real files, each
// with the status or error it must give and never wrong bytes.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/xz.h>

#include "../fixtures/filters.h"
#include "../fixtures/sha256.h"
#include "memfs.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using memfs::bytes;

std::string sha256(const uint8_t *p, size_t n)
{
  vesk_test_sha256 s;
  s.update(p, n);
  return s.hex();
}

std::string sha256(const bytes &b) { return sha256(b.data(), b.size()); }

bytes fixture(const std::string &name)
{
  auto v = vesk_filter_file(name);
  return bytes(v.begin(), v.end());
}

// What liblzma makes of a whole .xz file (the oracle).
bytes liblzma_decode(const bytes &in)
{
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_decoder(&s, UINT64_MAX, 0), LZMA_OK);
  bytes out(1 << 20);
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  return out;
}

struct decoded {
  int status;
  bytes out;
};

struct dec_closer {
  void operator()(xz_dec_state *s) const { xz_dec_end(s); }
};
using dec_ptr = std::unique_ptr<xz_dec_state, dec_closer>;

// Multi-call decoding, handing in at most in_step new input bytes and
// out_step bytes of output room at a time, until a status other than 0.
decoded decode(const bytes &in, size_t in_step, size_t out_step)
{
  dec_ptr dec(xz_dec_init(65536));
  EXPECT_TRUE(dec);
  decoded r{0, bytes(1024)};
  xz_dec_buf b{in.data(), 0, 0, r.out.data(), 0, 0};
  for (;;) {
    if (b.input_pos == b.input_size)
      b.input_size = std::min<uint64_t>(in.size(), b.input_size + in_step);
    if (b.output_pos == b.output_size) {
      if (r.out.size() < b.output_pos + out_step)
        r.out.resize(std::max(r.out.size() * 2, b.output_pos + out_step));
      b.output_data = r.out.data();
      b.output_size = b.output_pos + out_step;
    }
    r.status = xz_dec_run(dec.get(), &b);
    if (r.status != xz_status_ok)
      break;
  }
  r.out.resize(b.output_pos);
  return r;
}

void put_crc32(uint8_t *at, const uint8_t *data, size_t len)
{
  vesk_put_le32(at, (uint32_t) crc32(0, data, (uInt) len));
}

// Offsets of an xz file's parts, found by walking it.
struct layout {
  size_t first_block;  // its header size byte
  size_t index;        // the index indicator
  size_t footer;
};

layout layout_of(const bytes &x)
{
  layout l;
  l.first_block = 12;
  l.footer = x.size() - 12;
  l.index = l.footer - (vesk_le32(&x[l.footer + 4]) + 1) * 4;
  return l;
}

// Offset of the first index record's uncompressed size.
size_t first_uncompressed_size(const bytes &x)
{
  size_t at = layout_of(x).index + 2;  // past the indicator and the count
  while (x[at] & 0x80)                 // past the unpadded size
    at++;
  return at + 1;
}

// Makes the index CRC32 match the index again after a change.
void fix_index_crc(bytes &x)
{
  layout l = layout_of(x);
  put_crc32(&x[l.footer - 4], &x[l.index], l.footer - 4 - l.index);
}

class Xz : public memfs::Fixture {
protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    memfs::Fixture::SetUp();
    // "CRC32" and "SHA256" come from the cipher library's registration.
    vesk_gcry_init_all();
  }
};

TEST_F(Xz, EveryFixtureThroughTheFilter)
{
  auto list = vesk_filter_fixtures(".xz");
  auto lzma_files = vesk_filter_fixtures(".lzma");
  list.insert(list.end(), lzma_files.begin(), lzma_files.end());
  ASSERT_GE(list.size(), 20u);
  for (auto &fx : list) {
    SCOPED_TRACE(fx.name);
    bytes packed = fixture(fx.name);
    if (fx.kind == "refused") {
      EXPECT_EQ(open_error(fx.name, packed), fx.message);
      continue;
    }
    vesk_file *f = open_as(fx.name, packed);
    ASSERT_NE(f, nullptr);
    bytes out;
    if (fx.kind == "raw") {
      EXPECT_STREQ(f->fs->name, "testmem");
      EXPECT_EQ(f->offset, 0u);
      EXPECT_EQ(read_at(f, 0, out, packed.size()), (int64_t) packed.size());
      EXPECT_TRUE(out == packed);
    } else if (fx.kind == "fails") {
      EXPECT_STREQ(f->fs->name, "xzio");
      EXPECT_EQ(f->size, fx.size);
      EXPECT_EQ(read_at(f, 0, out, fx.size), -1);
      EXPECT_EQ(vesk_errno, vesk_err_decompress);
      EXPECT_EQ(fx.message, vesk_errmsg);
      vesk_errno = 0;
    } else {
      EXPECT_STREQ(f->fs->name, "xzio");
      EXPECT_EQ(f->size, fx.size);
      EXPECT_EQ(f->slow_seek, 1);
      bytes whole = liblzma_decode(packed);
      EXPECT_EQ(sha256(whole), fx.sha256);
      // In odd pieces from the start.
      bytes all, piece(3001);
      vesk_ssize_t n;
      while ((n = vesk_file_read(f, piece.data(), piece.size())) > 0)
        all.insert(all.end(), piece.begin(), piece.begin() + n);
      EXPECT_EQ(n, 0) << vesk_errmsg;
      EXPECT_TRUE(all == whole);
      // Backwards, and back and forth.
      uint64_t size = whole.size();
      for (uint64_t off = size; off > 0;) {
        uint64_t len = std::min<uint64_t>(off, 9000);
        off -= len;
        ASSERT_EQ(read_at(f, off, out, len), (int64_t) len) << off << ": " << vesk_errmsg;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + (ptrdiff_t) off)) << off;
      }
      if (size > 0) {
        EXPECT_EQ(read_at(f, size - 1, out, 1), 1);
        EXPECT_EQ(out[0], whole.back());
        EXPECT_EQ(read_at(f, 0, out, 1), 1);
        EXPECT_EQ(out[0], whole.front());
      }
    }
    EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
    vesk_file_close(f);
  }
}

TEST_F(Xz, DecoderInOneByteStepsAndAtOnce)
{
  for (auto &fx : vesk_filter_fixtures(".xz")) {
    if (fx.kind != "plain")
      continue;
    SCOPED_TRACE(fx.name);
    bytes packed = fixture(fx.name);
    for (auto [in_step, out_step] : {std::pair<size_t, size_t>{1, 1}, {1, 1 << 20}, {1 << 20, 1}, {7, 4093}}) {
      decoded d = decode(packed, in_step, out_step);
      EXPECT_EQ(d.status, xz_status_end) << in_step << "/" << out_step;
      EXPECT_EQ(sha256(d.out), fx.sha256) << in_step << "/" << out_step;
    }
    // Single-call mode: everything in one call.
    dec_ptr dec(xz_dec_init(0));
    bytes out(fx.size + 1);
    xz_dec_buf b{packed.data(), 0, packed.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(dec.get(), &b), xz_status_end);
    EXPECT_EQ(b.output_pos, fx.size);
    EXPECT_EQ(sha256(out.data(), fx.size), fx.sha256);
  }
}

// One change to a real file, and what decoding it must give. Where the
// change is outside the compressed data, the output produced before the
// failure is a prefix of the real data (damaged compressed data may decode
// to other bytes before the block check catches it, as with any streaming
// decoder).
struct mutation {
  const char *what;
  const char *file;
  std::function<void(bytes &)> change;
  int status;
  bool data_damaged = false;
};

TEST_F(Xz, ChangedStreamsGiveTheirStatus)
{
  const mutation cases[] = {
      {"check id 2", "text-crc64.xz",
       [](bytes &x) {
         x[7] = 2;
         put_crc32(&x[8], &x[6], 2);
         x[x.size() - 3] = 2;
         put_crc32(&x[x.size() - 12], &x[x.size() - 8], 6);
       },
       xz_status_unsupported},
      {"check id 11", "text-crc64.xz", [](bytes &x) { x[7] = 11; put_crc32(&x[8], &x[6], 2); },
       xz_status_unsupported},
      {"stream flags byte 6", "text-crc64.xz", [](bytes &x) { x[6] = 1; put_crc32(&x[8], &x[6], 2); },
       xz_status_unsupported},
      {"header CRC32", "text-crc64.xz", [](bytes &x) { x[8] ^= 1; }, xz_status_corrupt},
      {"magic", "text-crc64.xz", [](bytes &x) { x[1] = 'Z'; }, xz_status_not_xz},
      {"footer check id", "text-crc64.xz",
       [](bytes &x) {
         x[x.size() - 3] = 1;
         put_crc32(&x[x.size() - 12], &x[x.size() - 8], 6);
       },
       xz_status_corrupt},
      {"footer magic", "text-crc64.xz", [](bytes &x) { x[x.size() - 1] = 'X'; }, xz_status_corrupt},
      {"backward size", "text-crc64.xz",
       [](bytes &x) {
         vesk_put_le32(&x[x.size() - 8], vesk_le32(&x[x.size() - 8]) + 1);
         put_crc32(&x[x.size() - 12], &x[x.size() - 8], 6);
       },
       xz_status_corrupt},
      {"block header uncompressed size", "text-multiblock.xz",
       [](bytes &x) {
         // Flags 0xC0: compressed size, then uncompressed size 16384 (two
         // bytes 80 80 01): claim one byte more.
         size_t h = 12, size = (x[h] + 1u) * 4;
         ASSERT_EQ(x[h + 1], 0xC0);
         size_t at = h + 2;
         while (x[at] & 0x80)
           at++;
         at++;
         ASSERT_EQ(x[at], 0x80);
         x[at] = 0x81;
         put_crc32(&x[h + size - 4], &x[h], size - 4);
       },
       xz_status_corrupt},
      {"block header reserved flag", "text-crc64.xz",
       [](bytes &x) {
         size_t size = (x[12] + 1u) * 4;
         x[13] |= 0x04;
         put_crc32(&x[12 + size - 4], &x[12], size - 4);
       },
       xz_status_unsupported},
      {"block header CRC32", "text-crc64.xz", [](bytes &x) { x[12 + (x[12] + 1u) * 4 - 1] ^= 1; },
       xz_status_corrupt},
      {"dictionary byte 40", "text-crc64.xz",
       [](bytes &x) {
         size_t size = (x[12] + 1u) * 4;
         ASSERT_EQ(x[14], 0x21);
         x[16] = 40;
         put_crc32(&x[12 + size - 4], &x[12], size - 4);
       },
       xz_status_unsupported},
      {"unknown filter", "text-crc64.xz",
       [](bytes &x) {
         size_t size = (x[12] + 1u) * 4;
         x[14] = 0x22;
         put_crc32(&x[12 + size - 4], &x[12], size - 4);
       },
       xz_status_unsupported},
      {"unknown branch filter", "code-x86.xz",
       [](bytes &x) {
         size_t size = (x[12] + 1u) * 4;
         ASSERT_EQ(x[14], 0x04);
         x[14] = 0x0C;
         put_crc32(&x[12 + size - 4], &x[12], size - 4);
       },
       xz_status_unsupported},
      {"block check", "text-crc64.xz", [](bytes &x) { x[layout_of(x).index - 1] ^= 0x10; },
       xz_status_corrupt},
      {"block check sha256", "text-sha256.xz", [](bytes &x) { x[layout_of(x).index - 20] ^= 0x10; },
       xz_status_corrupt},
      {"compressed data", "text-crc64.xz", [](bytes &x) { x[5000] ^= 0x55; }, xz_status_corrupt, true},
      {"index record count", "text-multiblock.xz",
       [](bytes &x) {
         x[layout_of(x).index + 1] += 1;
         fix_index_crc(x);
       },
       xz_status_corrupt},
      // With no check the index is still compared with the blocks.
      {"index uncompressed size, no check", "text-none.xz",
       [](bytes &x) {
         x[first_uncompressed_size(x)] ^= 0x01;
         fix_index_crc(x);
       },
       xz_status_corrupt},
      {"index CRC32", "text-crc64.xz", [](bytes &x) { x[layout_of(x).footer - 2] ^= 1; }, xz_status_corrupt},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes x = fixture(c.file);
    c.change(x);
    if (::testing::Test::HasFatalFailure())
      return;
    bytes truth = liblzma_decode(fixture(c.file));
    for (size_t step : {(size_t) 1, (size_t) 1 << 20}) {
      decoded d = decode(x, step, step);
      EXPECT_EQ(d.status, c.status) << step;
      ASSERT_LE(d.out.size(), truth.size());
      if (!c.data_damaged) {
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), truth.begin())) << step;
      }
    }
  }
}

TEST_F(Xz, TruncatedStreamsStall)
{
  bytes x = fixture("text-multiblock.xz");
  bytes truth = liblzma_decode(x);
  for (size_t cut = 0; cut < x.size(); cut += cut < 40 ? 1 : 997) {
    bytes part(x.begin(), x.begin() + (ptrdiff_t) cut);
    decoded d = decode(part, 4096, 4096);
    EXPECT_EQ(d.status, xz_status_stalled) << cut;
    EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), truth.begin())) << cut;
  }
}

TEST_F(Xz, ChecksSkippedWithoutTheirDigest)
{
  // The block check is damaged: with "CRC64" registered that fails, without
  // it the stream decodes.
  bytes x = fixture("text-crc64.xz");
  x[layout_of(x).index - 1] ^= 0x10;
  EXPECT_EQ(decode(x, 1 << 20, 1 << 20).status, xz_status_corrupt);
  vesk_crc64_fini();
  decoded d = decode(x, 1 << 20, 1 << 20);
  vesk_crc64_init();
  EXPECT_EQ(d.status, xz_status_end);
  EXPECT_TRUE(d.out == liblzma_decode(fixture("text-crc64.xz")));
}

TEST_F(Xz, CallingConventions)
{
  bytes x = fixture("small-extreme.xz");
  // Single call with too little output room: stalled, positions kept.
  {
    dec_ptr dec(xz_dec_init(0));
    bytes out(100);
    xz_dec_buf b{x.data(), 0, x.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(dec.get(), &b), xz_status_stalled);
    EXPECT_EQ(b.input_pos, 0u);
    EXPECT_EQ(b.output_pos, 0u);
    // All input, but it ends early: corrupt.
    xz_dec_buf c{x.data(), 0, 100, out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(dec.get(), &c), xz_status_corrupt);
    EXPECT_EQ(c.input_pos, 0u);
  }
  // Multi-call: two calls without progress, then stalled.
  {
    dec_ptr dec(xz_dec_init(65536));
    uint8_t out[1];
    xz_dec_buf b{x.data(), 0, 0, out, 0, 0};
    EXPECT_EQ(xz_dec_run(dec.get(), &b), xz_status_ok);
    EXPECT_EQ(xz_dec_run(dec.get(), &b), xz_status_stalled);
  }
  // After the end, the next 12 bytes are taken as another footer.
  {
    dec_ptr dec(xz_dec_init(65536));
    bytes in = x;
    in.insert(in.end(), x.begin(), x.begin() + 12);
    bytes out(4000);
    xz_dec_buf b{in.data(), 0, x.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(dec.get(), &b), xz_status_end);
    b.input_size = x.size() + 5;
    EXPECT_EQ(xz_dec_run(dec.get(), &b), xz_status_ok);
    b.input_size = in.size();
    EXPECT_EQ(xz_dec_run(dec.get(), &b), xz_status_corrupt);
    // A reset starts a new stream.
    xz_dec_reset(dec.get());
    b = xz_dec_buf{x.data(), 0, x.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(dec.get(), &b), xz_status_end);
    EXPECT_EQ(b.output_pos, 3000u);
  }
  xz_dec_end(nullptr);
}

// The magic makes an xz file: a changed byte of the stream flags or their
// CRC32 (bytes 6-11), or a file cut inside its header, does not open (as
// its compressed bytes or otherwise). Less than the magic, or a raw open,
// is the file as it is.
TEST_F(Xz, HeadersThatFailTheirCheckDoNotOpen)
{
  const std::string bad = "xz file corrupted or unsupported block options";
  bytes x = fixture("text-crc64.xz");
  for (size_t at = 6; at < 12; at++)
    for (uint8_t bit : {0x01, 0x80}) {
      bytes b = x;
      b[at] ^= bit;
      EXPECT_EQ(open_error("flags.xz", b), bad) << at << "^" << (int) bit;
    }
  for (size_t cut = 6; cut < 12; cut++)
    EXPECT_EQ(open_error("cut.xz", bytes(x.begin(), x.begin() + (ptrdiff_t) cut)), bad) << cut;
  // A check id the format reserves, behind a CRC32 that matches.
  bytes reserved = x;
  reserved[7] = 0x02;
  put_crc32(&reserved[8], &reserved[6], 2);
  EXPECT_EQ(open_error("check.xz", reserved), bad);

  for (auto [name, content, type] : {std::tuple<const char *, bytes, unsigned>{"raw.xz", x, vesk_file_raw},
                                     {"five.xz", bytes(x.begin(), x.begin() + 5), 0}}) {
    vesk_file *f = open_as(name, content, type);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_STREQ(f->fs->name, "testmem");
    EXPECT_EQ(f->size, content.size());
    vesk_file_close(f);
  }
}

// A chunk decoded whole into the room its format allows (as SquashFS does,
// running the decoder until it stops): a stream whose data fill the room
// exactly still reaches its end; one with a byte more stalls instead.
TEST_F(Xz, WholeChunksEndWithinTheirRoom)
{
  for (size_t size : {8192u, 65536u}) {
    bytes data(size + 1);
    for (size_t i = 0; i <= size; i++)
      data[i] = (uint8_t) ("metadata block "[i % 15] + i / 4099);
    for (size_t have : {size, size + 1}) {
      SCOPED_TRACE(std::to_string(size) + " in " + std::to_string(have));
      bytes packed(have + 1024);
      size_t packed_size = 0;
      ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, data.data(), have, packed.data(),
                                        &packed_size, packed.size()),
                LZMA_OK);
      dec_ptr dec(xz_dec_init(65536));
      bytes room(size);
      xz_dec_buf b{packed.data(), 0, packed_size, room.data(), 0, room.size()};
      int status;
      while ((status = xz_dec_run(dec.get(), &b)) == xz_status_ok)
        ;
      if (have == size) {
        EXPECT_EQ(status, xz_status_end);
        EXPECT_EQ(b.output_pos, size);
        EXPECT_TRUE(std::equal(room.begin(), room.end(), data.begin()));
      } else {
        EXPECT_EQ(status, xz_status_stalled);
      }
    }
  }
}

// A stream header that decodes makes an xz file: when its footer or index
// is missing or damaged, or describes another stream than the file, the
// open fails naming the part (never the compressed bytes as the contents).
TEST_F(Xz, DamagedFooterOrIndexFailsToOpen)
{
  const std::string footer = "xz stream footer missing or damaged", index = "xz index damaged";
  auto fix_footer_crc = [](bytes &x) { put_crc32(&x[x.size() - 12], &x[x.size() - 8], 6); };
  struct {
    const char *what;
    std::function<void(bytes &)> change;
    std::string message;
  } cases[] = {
      {"last byte missing", [](bytes &x) { x.pop_back(); }, footer},
      {"footer missing", [](bytes &x) { x.resize(x.size() - 12); }, footer},
      {"cut in the middle", [](bytes &x) { x.resize(x.size() / 2); }, footer},
      {"three zero bytes after the footer", [](bytes &x) { x.insert(x.end(), 3, 0); }, footer},
      {"footer magic", [](bytes &x) { x[x.size() - 1] = 'X'; }, footer},
      {"footer CRC32", [](bytes &x) { x[x.size() - 12] ^= 1; }, footer},
      {"footer check id other than the header's",
       [&](bytes &x) {
         x[x.size() - 3] = 1;
         fix_footer_crc(x);
       },
       footer},
      {"backward size past the file",
       [&](bytes &x) {
         vesk_put_le32(&x[x.size() - 8], 0x40000000);
         fix_footer_crc(x);
       },
       footer},
      {"backward size one on",
       [&](bytes &x) {
         vesk_put_le32(&x[x.size() - 8], vesk_le32(&x[x.size() - 8]) + 1);
         fix_footer_crc(x);
       },
       index},
      {"index indicator", [](bytes &x) { x[layout_of(x).index] = 1; }, index},
      {"index CRC32", [](bytes &x) { x[layout_of(x).footer - 2] ^= 1; }, index},
      {"index record count",
       [](bytes &x) {
         x[layout_of(x).index + 1] += 1;
         fix_index_crc(x);
       },
       index},
      {"index unpadded size",
       [](bytes &x) {
         x[layout_of(x).index + 2] += 4;
         fix_index_crc(x);
       },
       index},
      {"index padding",
       [](bytes &x) {
         x[layout_of(x).footer - 5] = 1;
         fix_index_crc(x);
       },
       index},
  };
  for (const char *file : {"text-crc64.xz", "text-multiblock.xz"}) {
    for (auto &c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.what);
      bytes x = fixture(file);
      if (std::string(file) == "text-multiblock.xz" && std::string(c.what) == "index padding")
        continue;  // its records fill the index to four bytes
      c.change(x);
      EXPECT_EQ(open_error("bad.xz", x), c.message);
    }
  }
  // Stream padding (groups of four zero bytes) after the footer is part
  // of the format.
  bytes padded = fixture("text-crc64.xz");
  padded.insert(padded.end(), 8, 0);
  vesk_file *f = open_as("padded.xz", padded);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 64000u);
  bytes out;
  EXPECT_EQ(read_at(f, 0, out, 64000), 64000) << vesk_errmsg;
  EXPECT_TRUE(out == liblzma_decode(fixture("text-crc64.xz")));
  vesk_file_close(f);
}

// The read that reaches the size the index gives decodes on to the end
// of the stream, so that the last block's check, the index and the footer
// are compared: damaged data never read as data. Reads that stop before
// the end cannot check and still work.
TEST_F(Xz, ReadsThatReachTheEndVerifyTheStream)
{
  struct {
    const char *what;
    const char *file;
    std::function<void(bytes &)> change;
  } cases[] = {
      // Stored (uncompressed) LZMA2 chunks: the block check alone sees it.
      {"a byte of stored data", "noise.xz", [](bytes &x) { x[x.size() / 2] ^= 0x20; }},
      {"the block check", "text-crc64.xz", [](bytes &x) { x[layout_of(x).index - 1] ^= 0x10; }},
      {"the index's uncompressed size, one short",
       "text-crc64.xz",
       [](bytes &x) {
         size_t at = first_uncompressed_size(x);
         ASSERT_EQ(x[at], 0x80);  // 64000 = 80 f4 03; 63999 = ff f3 03
         x[at] = 0xFF;
         x[at + 1] = 0xF3;
         fix_index_crc(x);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes x = fixture(c.file);
    bytes truth = liblzma_decode(x);
    c.change(x);
    vesk_file *f = open_as("bad.xz", x);
    ASSERT_NE(f, nullptr);
    ASSERT_STREQ(f->fs->name, "xzio");
    bytes out;
    EXPECT_EQ(read_at(f, 0, out, 1000), 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), truth.begin()));
    EXPECT_EQ(read_at(f, 0, out, f->size), -1);
    EXPECT_STREQ(vesk_errmsg, "xz file corrupted or unsupported block options");
    vesk_errno = 0;
    vesk_file_close(f);
  }
}

TEST_F(Xz, InnerReadFailureIsPassedOn)
{
  bytes x = fixture("text-crc64.xz");
  vesk_file *f = open_as("t.xz", x);
  ASSERT_NE(f, nullptr);
  memfs::current().fail_from = 5000;
  bytes out;
  EXPECT_EQ(read_at(f, 0, out, 60000), -1);
  EXPECT_EQ(vesk_errno, vesk_err_read_failed);
  vesk_errno = 0;
  memfs::current().fail_from = UINT64_MAX;
  EXPECT_EQ(read_at(f, 0, out, 60000), 60000);
  vesk_file_close(f);
}

}  // namespace
