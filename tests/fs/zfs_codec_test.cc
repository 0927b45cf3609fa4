// The pool format's checksums and block decoders against references
// (tests/fixtures/zfs/make_vectors.py: Python ports of the published
// algorithms, LZ4 blocks from the lz4 tool), zlib-made gzip blocks, the
// edge cases of each decoder, and the name-value list reader on lists
// built here pair by pair.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vesk/byteorder.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/zfs.h>

#include "../../fs/zfs/zfs.h"
#include "../fixtures/fixture.h"
#include "../fixtures/image.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using namespace vesk::zfs;

bytes unhex(const std::string &s)
{
  bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back((uint8_t) std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

struct vectors {
  std::map<std::string, bytes> buffers;
  std::vector<std::vector<std::string>> cksums;
  std::map<std::string, std::map<std::string, bytes>> coded;  // format -> name -> data
};

const vectors &load_vectors()
{
  // The lambda runs once, on the first call, and every test then shares the parsed vectors; a
  // function-local static is initialised only once even if tests run on several threads.
  static vectors v = [] {
    vectors v;
    std::istringstream in(vesk_fixture_text("zfs/vectors.txt"));
    std::string line;
    while (std::getline(in, line)) {
      // Blank lines and lines starting with '#' are skipped before splitting, so they need no
      // fields.
      if (line.empty() || line[0] == '#')
        continue;
      auto f = vesk_split_tabs(line);
      // Lines whose first field is neither buffer nor cksum are coded blocks, so the first field
      // names the format that the decoder test looks up.
      if (f[0] == "buffer")
        v.buffers[f[1]] = unhex(f[2]);
      else if (f[0] == "cksum")
        v.cksums.push_back(f);
      else
        v.coded[f[0]][f[1]] = unhex(f[2]);
    }
    return v;
  }();
  return v;
}

TEST(ZfsChecksum, AgreesWithReferences)
{
  const vectors &v = load_vectors();
  // A floor on the row count makes an empty or cut-short fixture fail here instead of passing with
  // no checks at all.
  ASSERT_GE(v.cksums.size(), 50u);
  for (auto &f : v.cksums) {
    SCOPED_TRACE(f[1] + " " + f[2] + " " + f[3]);
    const bytes &buf = v.buffers.at(f[1]);
    // Only the exact field "le" selects little-endian; any other value runs the big-endian form.
    int little = f[3] == "le";
    vesk_zfs_cksum_t out;
    // Any algorithm name other than fletcher2 or fletcher4 runs SHA-256.
    if (f[2] == "fletcher2")
      fletcher_2(buf.data(), buf.size(), little, &out);
    else if (f[2] == "fletcher4")
      fletcher_4(buf.data(), buf.size(), little, &out);
    else
      zio_checksum_SHA256(buf.data(), buf.size(), little, &out);
    // Each of the four result words is read back in the byte order it was stored in, then compared
    // with the reference hex in fields 4 to 7.
    for (int k = 0; k < 4; k++)
      EXPECT_EQ(get64(&out.word[k], little), std::stoull(f[4 + k], nullptr, 16)) << k;
  }
}

TEST(ZfsChecksum, ByteOrderOfInputAndOutput)
{
  const uint8_t one[4] = {1, 0, 0, 0};
  vesk_zfs_cksum_t out;
  // Read little-endian, the input is the single word 1, and one Fletcher-4 step adds it into all
  // four running sums, so each word is 1.
  fletcher_4(one, 4, 1, &out);
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(vesk_le64(&out.word[k]), 1u);
  // Read big-endian, the same bytes are the word 0x01000000, so each sum holds that value, now
  // stored big-endian.
  fletcher_4(one, 4, 0, &out);
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(vesk_be64(&out.word[k]), 0x01000000u);
  // Big-endian storage of SHA-256 is the digest itself; little-endian
  // reverses each 8-byte group.
  const bytes digest = unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  zio_checksum_SHA256("abc", 3, 0, &out);
  // The raw 32 bytes of the result are compared, not words read through a byte order.
  EXPECT_EQ(bytes((uint8_t *) &out, (uint8_t *) &out + 32), digest);
  zio_checksum_SHA256("abc", 3, 1, &out);
  bytes le((uint8_t *) &out, (uint8_t *) &out + 32);
  // Reversing the whole buffer and taking positions 8*(3-k) to 8*(4-k) gives le's bytes 8k to 8k+7
  // backwards, which must equal digest group k.
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(bytes(le.rbegin() + 8 * (3 - k), le.rbegin() + 8 * (4 - k)),
              bytes(digest.begin() + 8 * k, digest.begin() + 8 * (k + 1)));
}

// Each format's coded forms decode to their buffers.
TEST(ZfsDecompress, AgreesWithReferences)
{
  const vectors &v = load_vectors();
  using decoder = int (*)(void *, void *, size_t, size_t);
  const std::pair<const char *, decoder> formats[] = {
    {"lz4", lz4_decompress}, {"lzjb", lzjb_decompress}, {"zle", zle_decompress}};
  for (auto &[format, fn] : formats) {
    for (auto &[name, coded] : v.coded.at(format)) {
      SCOPED_TRACE(std::string(format) + " " + name);
      const bytes &want = v.buffers.at(name);
      // A copy is passed because the decoders take a non-const input pointer.
      bytes in = coded;
      // One extra 0xEE byte follows the room the decoder is told about; it must survive, or the
      // decoder wrote past its limit.
      bytes out(want.size() + 1, 0xEE);
      // Cleared so that a failure message belongs to this call.
      vesk_errno = 0;
      ASSERT_EQ(fn(in.data(), out.data(), in.size(), want.size()), 0) << vesk_errmsg;
      EXPECT_EQ(bytes(out.begin(), out.end() - 1), want);
      EXPECT_EQ(out.back(), 0xEE) << "wrote past the output";
    }
  }
}

TEST(ZfsDecompress, GzipBlocksMadeByZlib)
{
  const vectors &v = load_vectors();
  for (auto &[name, data] : v.buffers) {
    // Empty buffers are skipped.
    if (data.empty())
      continue;
    SCOPED_TRACE(name);
    for (int level : {1, 9}) {
      // compressBound gives the worst-case size; compress2 then lowers len to the real length, and
      // the resize trims the spare bytes.
      uLongf len = compressBound(data.size());
      bytes z(len);
      ASSERT_EQ(compress2(z.data(), &len, data.data(), data.size(), level), Z_OK);
      z.resize(len);
      bytes out(data.size());
      ASSERT_EQ(gzip_decompress(z.data(), out.data(), z.size(), out.size()), 0) << vesk_errmsg;
      EXPECT_EQ(out, data);
      // A block that ends early is refused.
      bytes more(data.size() + 1);
      vesk_errno = 0;
      EXPECT_NE(gzip_decompress(z.data(), more.data(), z.size(), more.size()), 0);
      EXPECT_EQ(vesk_errno, vesk_err_decompress);
      EXPECT_STREQ(vesk_errmsg, "premature end of compressed");
    }
  }
}

// One decoder input with its output room and the expected result; want is compared only over its
// own length, so it can be shorter than out_size.
struct decode_case {
  const char *what;
  bytes in;
  size_t out_size;
  bool ok;
  bytes want;  // the output's first bytes when ok
};

// Each failing case must give vesk_err_fs_invalid with message as the error text; passing cases
// are checked only against their want bytes.
void run_cases(int (*fn)(void *, void *, size_t, size_t), const char *message,
               const std::vector<decode_case> &cases)
{
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes in = c.in;
    // Room for exactly the output, so a sanitizer sees any write past it.
    auto *out = (uint8_t *) vesk_malloc(c.out_size ? c.out_size : 1);
    vesk_errno = 0;
    int err = fn(in.data(), out, in.size(), c.out_size);
    if (c.ok) {
      EXPECT_EQ(err, 0) << vesk_errmsg;
      EXPECT_EQ(bytes(out, out + c.want.size()), c.want);
    } else {
      EXPECT_EQ(err, vesk_err_fs_invalid);
      EXPECT_STREQ(vesk_errmsg, message);
    }
    vesk_free(out);
    // Cleared so the next case and later tests start without a leftover error.
    vesk_errno = 0;
  }
}

// Joins the parts in order into one buffer.
bytes cat(std::initializer_list<bytes> parts)
{
  bytes out;
  for (auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A 4-byte big-endian count of the LZ4 bytes after it; the cases that set it larger than those
// bytes, or to all ones, must be refused.
bytes prefix(size_t n)
{
  bytes p(4);
  vesk_put_be32(p.data(), (uint32_t) n);
  return p;
}

TEST(ZfsDecompress, Lz4Cases)
{
  const bytes five = {'a', 'b', 'c', 'd', 'e'};
  // Token 0x50: high nibble 5 literals, low nibble 0 match, then the five bytes, 6 bytes in all.
  const bytes lits = cat({{0x50}, five});
  // Token 0x16 gives one literal 'X', then offset 1 and match length 6+4=10, so 11 'X' bytes, then
  // the five literals: 16 bytes of output from 10 bytes of input.
  const bytes rep = cat({{0x16, 'X', 0x01, 0x00, 0x50}, five});
  bytes x11(11, 'X');
  // In the two match-before-start cases, token 0x1F writes one 'X' and the match needs 15 plus an
  // extension byte; offset 5 reaches before the output start, and offset 0 is refused.
  const std::vector<decode_case> cases = {
    {"one literal run", cat({prefix(6), lits}), 5, true, five},
    {"shorter output than room", cat({prefix(6), lits}), 64, true, five},
    {"match repeating one literal", cat({prefix(rep.size()), rep}), 16, true, cat({x11, five})},
    {"prefix longer than input", cat({prefix(7), lits}), 5, false, {}},
    {"prefix of all ones", cat({{0xFF, 0xFF, 0xFF, 0xFF}, lits}), 5, false, {}},
    {"input shorter than a prefix", {0, 0, 6}, 5, false, {}},
    {"literals past the output", cat({prefix(6), lits}), 4, false, {}},
    {"last literals short of the input end", cat({prefix(7), lits, {0}}), 5, false, {}},
    {"match before the output start", cat({prefix(14), {0x1F, 'X', 0x05, 0x00, 0x00}, {0x50}, five,
                                           {0, 0, 0}}),
     64, false, {}},
    {"offset 0", cat({prefix(14), {0x1F, 'X', 0x00, 0x00, 0x00}, {0x50}, five, {0, 0, 0}}), 64,
     false, {}},
    {"match past the output", cat({prefix(rep.size()), rep}), 12, false, {}},
    {"literal length running off the input", cat({prefix(3), {0xF0, 0xFF, 0xFF}}), 1000, false, {}},
  };
  run_cases(lz4_decompress, "lz4 decompression failed.", cases);
}

TEST(ZfsDecompress, LzjbCases)
{
  // In the map byte each bit, lowest first, marks the next item as a literal (0) or a two-byte
  // match (1); 0x02 makes 'a' a literal and the following pair a match.
  const std::vector<decode_case> cases = {
    // Map 0: eight literals; the output fills after three.
    {"output full with input left", {0x00, 'a', 'b', 'c', 'd'}, 3, true, {'a', 'b', 'c'}},
    {"input one byte short", {0x00, 'a', 'b'}, 3, false, {}},
    {"no map byte", {}, 1, false, {}},
    // 'a' then a match of 3 at offset 1.
    {"overlapping match", {0x02, 'a', 0x00, 0x01}, 4, true, {'a', 'a', 'a', 'a'}},
    {"match cut at the output end", {0x02, 'a', 0xFC, 0x01}, 5, true, {'a', 'a', 'a', 'a', 'a'}},
    {"match before the output start", {0x02, 'a', 0x00, 0x02}, 4, false, {}},
    {"offset 0", {0x02, 'a', 0x00, 0x00}, 4, false, {}},
    {"match missing its second byte", {0x02, 'a', 0x00}, 4, false, {}},
  };
  run_cases(lzjb_decompress, "lzjb decompression failed", cases);
}

TEST(ZfsDecompress, ZleCases)
{
  // In these cases the control byte 0x02 gives three literals and 0x41 two zero bytes; a run
  // longer than the output room is cut to that room.
  const std::vector<decode_case> cases = {
    {"two zero bytes", {0x41}, 2, true, {0, 0}},
    {"three literals", {0x02, 0x61, 0x62, 0x63}, 3, true, {0x61, 0x62, 0x63}},
    {"short input leaves zeros", {0x02, 0x61}, 4, true, {0x61, 0, 0, 0}},
    {"long zero run cut to the output", {0xFF, 0x00, 0x7A}, 5, true, {0, 0, 0, 0, 0}},
    {"literals cut to the output", {0x03, 1, 2, 3, 4}, 2, true, {1, 2}},
  };
  // Every ZLE case here expects success, so the empty message is never compared.
  run_cases(zle_decompress, "", cases);
}

// Lists built pair by pair, as the labels store them.
class nvlist_builder {
 public:
  // A list begins with the byte pair (encoding 1, byte order 1), two zero bytes, then a version
  // word and a flags word, all written here.
  nvlist_builder()
  {
    buf = {1, 1, 0, 0};  // encoding, byte order, reserved
    put32(0);  // version
    put32(0);  // flags
  }
  // A value stored under type 8: eight big-endian bytes, with nelm written as given, so a count of
  // 0 still stores the value.
  nvlist_builder &u64(const std::string &name, uint64_t v, int nelm = 1)
  {
    bytes val(8);
    vesk_put_be64(val.data(), v);
    return pair(name, 8, nelm, val);
  }
  // Type 9: a big-endian length word, the bytes, then zero padding to a multiple of 4.
  nvlist_builder &str(const std::string &name, const std::string &s)
  {
    bytes val(4);
    vesk_put_be32(val.data(), (uint32_t) s.size());
    val.insert(val.end(), s.begin(), s.end());
    while (val.size() % 4)
      val.push_back(0);
    return pair(name, 9, 1, val);
  }
  // Type 19: the inner list's body inlined as the value.
  nvlist_builder &list(const std::string &name, const nvlist_builder &inner)
  {
    return pair(name, 19, 1, inner.body());
  }
  // Type 20: the bodies of all items back to back, with the item count as nelm.
  nvlist_builder &array(const std::string &name, const std::vector<nvlist_builder> &items)
  {
    bytes val;
    for (auto &i : items) {
      bytes b = i.body();
      val.insert(val.end(), b.begin(), b.end());
    }
    return pair(name, 20, (int) items.size(), val);
  }
  // A pair as stored: the name's length field as given (it may count a
  // NUL), the encoded size as computed unless overridden.
  nvlist_builder &pair(const std::string &name, uint32_t type, int nelm, const bytes &val,
                       int name_len = -1, int encoded = -1)
  {
    // The first 12 bytes are the encoded size, the decoded size and the name length; the two sizes
    // are filled in once the pair is complete.
    bytes p(12);
    std::string n = name;
    uint32_t nl = name_len < 0 ? (uint32_t) n.size() + 1 : (uint32_t) name_len;
    vesk_put_be32(p.data() + 8, nl);
    bytes nb(n.begin(), n.end());
    // The name is padded with zeros, or cut, to the stored length rounded up to 4; for "s" the
    // length 2 gives 4 bytes.
    nb.resize((nl + 3) & ~3u, 0);
    p.insert(p.end(), nb.begin(), nb.end());
    bytes tail(8);
    vesk_put_be32(tail.data(), type);
    vesk_put_be32(tail.data() + 4, (uint32_t) nelm);
    p.insert(p.end(), tail.begin(), tail.end());
    p.insert(p.end(), val.begin(), val.end());
    // The decoded size is always the real length, so an overridden encoded size is the only field
    // that lies.
    vesk_put_be32(p.data(), encoded < 0 ? (uint32_t) p.size() : (uint32_t) encoded);
    vesk_put_be32(p.data() + 4, (uint32_t) p.size());
    buf.insert(buf.end(), p.begin(), p.end());
    return *this;
  }
  // As a nested list stores it: without the first four bytes.
  bytes body() const
  {
    // The body keeps the version and flags words but drops the first four bytes, then adds eight
    // zero bytes as the end mark.
    bytes b(buf.begin() + 4, buf.end());
    b.insert(b.end(), 8, 0);
    return b;
  }
  bytes whole(size_t pad = 64) const
  {
    bytes b = buf;
    // The same eight-byte end mark, then pad zero bytes after it; whole(0) followed by cutting 8
    // bytes gives a list with no end mark.
    b.insert(b.end(), 8, 0);
    b.resize(b.size() + pad, 0);
    return b;
  }

 private:
  void put32(uint32_t v)
  {
    bytes w(4);
    vesk_put_be32(w.data(), v);
    buf.insert(buf.end(), w.begin(), w.end());
  }
  bytes buf;
};

TEST(ZfsNvlist, LookupsOnBuiltLists)
{
  nvlist_builder child0, child1;
  child0.str("type", "disk").u64("id", 0);
  child1.str("type", "file").u64("id", 1);
  nvlist_builder tree;
  // The mirror tree holds a two-element array of child lists, each with its own id.
  tree.str("type", "mirror").array("children", {child0, child1});
  nvlist_builder l;
  // "guid" appears first as a string, so a lookup for 77 must skip a pair whose name matches but
  // whose type differs.
  l.u64("version", 23)
      .str("guid", "not a number")  // right name, other type
      .u64("guid", 77)
      .pair("txgx", 8, 1, bytes(8, 0), 4)  // stored without NUL: "txgx"
      .u64("txg", 5)
      .str("name", "tank")
      .list("vdev_tree", tree);
  bytes b = l.whole();
  const char *list = (const char *) b.data();
  const size_t size = b.size();
  uint64_t v = 0;
  // Lookups return 1 when found and 0 when not, and a missing name leaves vesk_errno at 0.
  EXPECT_EQ(nvlist_lookup_uint64(list, size, "guid", &v), 1);
  EXPECT_EQ(v, 77u);
  // "txg" must not match the earlier pair "txgx", which is stored with length 4 and no NUL, so the
  // later pair's 5 is found.
  EXPECT_EQ(nvlist_lookup_uint64(list, size, "txg", &v), 1);
  EXPECT_EQ(v, 5u);
  vesk_errno = 0;
  EXPECT_EQ(nvlist_lookup_uint64(list, size, "missing", &v), 0);
  EXPECT_EQ(vesk_errno, 0);
  // The returned string is a copy the caller owns, released here through vesk_unique_ptr.
  vesk_unique_ptr<char> name(nvlist_lookup_string(list, size, "name"));
  EXPECT_STREQ(name.get(), "tank");
  vesk_unique_ptr<char> t(nvlist_lookup_nvlist(list, size, "vdev_tree"));
  ASSERT_TRUE(t);
  // The copies serve the exported lookups, which know their extent.
  vesk_unique_ptr<char> type(vesk_zfs_nvlist_lookup_string(t.get(), "type"));
  EXPECT_STREQ(type.get(), "mirror");
  // The element count of a missing array is -1, not 0.
  EXPECT_EQ(vesk_zfs_nvlist_lookup_nvlist_array_get_nelm(t.get(), "children"), 2);
  EXPECT_EQ(vesk_zfs_nvlist_lookup_nvlist_array_get_nelm(t.get(), "nothing"), -1);
  for (size_t i = 0; i < 2; i++) {
    vesk_unique_ptr<char> c(vesk_zfs_nvlist_lookup_nvlist_array(t.get(), "children", i));
    ASSERT_TRUE(c);
    EXPECT_EQ(vesk_zfs_nvlist_lookup_uint64(c.get(), "id", &v), 1);
    EXPECT_EQ(v, i);
  }
  vesk_errno = 0;
  // Index 2 is one past the two children, so the lookup returns null with vesk_err_range.
  EXPECT_EQ(vesk_zfs_nvlist_lookup_nvlist_array(t.get(), "children", 2), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "trying to lookup past nvlist array");
  vesk_errno = 0;
}

TEST(ZfsNvlist, NamesMatchWholeOrWithTheirNul)
{
  nvlist_builder l;
  // The stored lengths are 2 for "ab" (no NUL), 4 for "abc" (with NUL) and 3 for "abd", so a name
  // matches with or without its NUL, but never by a prefix.
  l.pair("ab", 8, 1, bytes(8, 1), 2)     // "ab" stored without NUL
      .pair("abc", 8, 1, bytes(8, 2), 4)  // "abc" with NUL
      .pair("abd", 8, 1, bytes(8, 3), 3);
  bytes b = l.whole();
  uint64_t v;
  EXPECT_EQ(nvlist_lookup_uint64((const char *) b.data(), b.size(), "ab", &v), 1);
  EXPECT_EQ(v, 0x0101010101010101u);
  EXPECT_EQ(nvlist_lookup_uint64((const char *) b.data(), b.size(), "abc", &v), 1);
  EXPECT_EQ(v, 0x0202020202020202u);
  // "a" is only the beginning of each stored name.
  EXPECT_EQ(nvlist_lookup_uint64((const char *) b.data(), b.size(), "a", &v), 0);
}

struct bad_list {
  const char *what;
  bytes list;
  int code;
  const char *message;
};

TEST(ZfsNvlist, MalformedListsFindNothing)
{
  bytes good = nvlist_builder().u64("x", 1).whole();
  bytes enc = good;
  enc[0] = 2;
  bytes order = good;
  order[1] = 2;
  // A pair with encoded size 0 between real pairs must make the lookup fail rather than end the
  // list quietly before "x".
  bytes zero_size = nvlist_builder().u64("a", 1).pair("b", 8, 1, bytes(8), -1, 0).u64("x", 1).whole();
  bytes huge = nvlist_builder().pair("x", 8, 1, bytes(8), -1, 0x7FFFFFF0).whole();
  bytes long_name = nvlist_builder().u64("x", 1).whole();
  // Offset 12 is the first pair's start, after the four header bytes and the version and flags
  // words; 8 further on is its name length.
  vesk_put_be32(long_name.data() + 12 + 8, 0x7FFFFFFF);  // the pair's name length
  bytes empty = nvlist_builder().u64("x", 1, 0).whole();
  // An encoded size of 4 is too short to hold the 8-byte value, which gives "invalid uint64".
  bytes short_u64 = nvlist_builder().pair("x", 8, 1, bytes(8), -1, 4).whole();
  bytes unterminated = nvlist_builder().u64("a", 1).whole(0);
  unterminated.resize(unterminated.size() - 8);
  const bad_list cases[] = {
    {"encoding 2", enc, vesk_err_fs_invalid, "incorrect nvlist"},
    {"byte order 2", order, vesk_err_fs_invalid, "incorrect nvlist"},
    {"pair of size 0 inside the list", zero_size, vesk_err_fs_invalid, "incorrect nvlist"},
    {"pair past the buffer", huge, vesk_err_fs_invalid, "incorrect nvlist"},
    {"name past the buffer", long_name, vesk_err_fs_invalid, "incorrect nvlist"},
    {"no elements", empty, vesk_err_fs_invalid, "empty nvpair"},
    {"64-bit pair of 4 bytes", short_u64, vesk_err_fs_invalid, "invalid uint64"},
    {"no end mark", unterminated, vesk_err_fs_invalid, "incorrect nvlist"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vesk_errno = 0;
    uint64_t v = 0;
    EXPECT_EQ(nvlist_lookup_uint64((const char *) c.list.data(), c.list.size(), "x", &v), 0);
    EXPECT_EQ(vesk_errno, c.code);
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
  vesk_errno = 0;
}

TEST(ZfsNvlist, StringCutToItsPair)
{
  bytes val(4);
  vesk_put_be32(val.data(), 1000);
  val.insert(val.end(), 40, 'a');
  // Name "s" takes 4 bytes, so the value starts 24 bytes into the pair: an
  // encoded size of 30 leaves 26 bytes after the length word.
  bytes b = nvlist_builder().pair("s", 9, 1, val, -1, 30).whole();
  // The length word claims 1000 bytes and only 40 follow, but 26 are returned, so the copy is
  // bounded by the pair's encoded size, not by the length word.
  vesk_unique_ptr<char> s(nvlist_lookup_string((const char *) b.data(), b.size(), "s"));
  ASSERT_TRUE(s);
  EXPECT_EQ(std::string(s.get()), std::string(26, 'a'));
}

TEST(ZfsNvlist, ArrayElementWithoutEndIsRefused)
{
  nvlist_builder a, c;
  a.u64("id", 1);
  c.u64("id", 2);
  bytes arr = a.body();
  // Removing element 0's end mark means that finding element 1 must walk past element 0, and the
  // scan runs into the end of the pair.
  arr.resize(arr.size() - 8);  // element 0 runs into the end of the pair
  // The pair is the last thing in the buffer: no end mark follows.
  bytes b = nvlist_builder().pair("children", 20, 2, arr).whole(0);
  // Cutting the outer end mark too leaves nothing after the array pair that could be mistaken for
  // element 0's end.
  b.resize(b.size() - 8);
  vesk_errno = 0;
  vesk_unique_ptr<char> got(nvlist_lookup_nvlist_array((const char *) b.data(), b.size(), "children", 1));
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "incorrect nvlist array");
  vesk_errno = 0;
}

}  // namespace
