// NTFS directory indexes: the $I30 index of a directory as a listing, the
// lookup of a name through its B+tree, and entry by entry, from where the
// last lookup in the directory found its name, when the tree misses.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "chain_guard.h"
#include "../kern/corrupt.h"
#include "kept.h"
#include "lookup_hint.h"
#include "ntfs_internal.h"
#include "text.h"

#include <cstddef>

namespace vesk::ntfs {

using namespace vesk_fs_internal;

// A directory's names are the entries of its $I30 index: the entries of
// the index root (in its record), and for a larger directory those of the
// index blocks (of its $I30 allocation attribute) that its $I30 bitmap
// marks in use. A listing shows the root's entries, then each block's in
// block order. The entries form a B+tree sorted by upcased name: an
// entry's sub-node holds the names that sort below it (the last entry's,
// those above every name of its node); a lookup descends it.

// Steps through the entries from pos up to the last one, which carries no
// name: visit(entry, length, last) answers 0 to go on, 1 to stop, -1 on a
// failure (error state set); the last entry's length is as stored. Returns
// 1 when visit stopped, 0 after the last entry, -1 on damage or failure.
template <typename Visit>
int index_entries(node *dir, const uint8_t *pos, const uint8_t *end, Visit &&visit)
{
  const uint8_t *start = pos;
  for (;;) {
    size_t left = (size_t) (end - pos);
    if (left < index::min_last) {
      vesk_corrupt("NTFS index of MFT 0x%llx: entry at 0x%x runs past its block",
                   ull(dir->mft_number), (unsigned) (pos - start));
      return -1;
    }
    unsigned len = vesk_le16(pos + index::length);
    if (vesk_le16(pos + index::flags) & index::last_entry)
      return visit(pos, len, true) < 0 ? -1 : 0;
    if (len < index::name || len > left) {
      vesk_corrupt("NTFS index of MFT 0x%llx: entry at 0x%x has length %u, room for %u",
                   ull(dir->mft_number), (unsigned) (pos - start), len, (unsigned) left);
      return -1;
    }
    unsigned name_len = pos[index::name_length];
    if (2u * name_len > len - index::name) {
      vesk_corrupt("NTFS index of MFT 0x%llx: entry at 0x%x holds a name of %u units in %u bytes",
                   ull(dir->mft_number), (unsigned) (pos - start), name_len, len);
      return -1;
    }
    int r = visit(pos, len, false);
    if (r)
      return r;
    pos += len;
  }
}

// Entries a listing shows: named, and not a DOS name (the long name of
// the same file is listed).
bool listed(const uint8_t *e)
{
  return e[index::name_length] != 0 && e[index::name_space] != index::space_dos;
}

int entry_kind(const uint8_t *e)
{
  uint32_t file_flags = vesk_le32(e + index::file_flags);
  int kind = (file_flags & index::file_reparse)     ? vesk_fshelp_kind_symlink
             : (file_flags & index::file_directory) ? vesk_fshelp_kind_dir
                                                    : vesk_fshelp_kind_file;
  // POSIX names compare exactly, the others without regard to case.
  if (e[index::name_space] != index::space_posix)
    kind |= vesk_fshelp_case_blind;
  return kind;
}

node *entry_node(node *dir, const uint8_t *e)
{
  node *n = new_node(dir->vol);
  if (n) {
    n->mft_number = vesk_le64(e + index::reference) & 0xFFFFFFFFFFFFULL;
    n->mtime = vesk_le64(e + index::mtime);
  }
  return n;
}

// Whether the attribute is named $I30, its name at name_at.
bool named_i30(const uint8_t *a, unsigned name_at)
{
  if (a[attr::name_length] != 4 || vesk_le16(a + attr::name_offset) != name_at)
    return false;
  for (unsigned i = 0; i < 4; i++)
    if (vesk_le16(a + name_at + 2 * i) != name_i30[i])
      return false;
  return true;
}

// The directory's $I30 index root (its value indexes file names), or
// null: with "no $INDEX_ROOT", or the error of the attribute walk.
const uint8_t *find_index_root(node *dir)
{
  cursor *c = &dir->attrs;
  cursor_reset(c, dir);
  const uint8_t *a;
  while ((a = ntfs_attr_next(c, type::index_root))) {
    if (!is_resident(a) || !named_i30(a, attr::resident_header))
      continue;
    uint32_t len = resident_length(a);
    const uint8_t *value = resident_value(a);
    if (len >= index::root_header + index::header_size
        && value[index::root_type] == index::indexes_file_names)
      return a;
  }
  if (!vesk_errno)
    vesk_corrupt("no $INDEX_ROOT");
  return nullptr;
}

// Where the entries of the index root's value (of len bytes) begin.
int root_entries(node *dir, const uint8_t *value, size_t len, size_t *first)
{
  *first = index::root_header
           + (vesk_le32(value + index::root_header + index::first_entry) & 0xFFFF);
  if (*first > len)
    return vesk_corrupt("NTFS index root of MFT 0x%llx: first entry at 0x%x past its %u bytes",
                        ull(dir->mft_number), (unsigned) *first, (unsigned) len);
  return vesk_err_success;
}

// The directory's $I30 bitmap, or none (bits 0).
int read_index_bitmap(node *dir, vesk_unique_ptr<uint8_t> &bits, uint64_t *bytes)
{
  cursor *c = &dir->attrs;
  volume *v = dir->vol;
  *bytes = 0;
  cursor_reset(c, dir);
  const uint8_t *a;
  while ((a = ntfs_attr_next(c, type::bitmap)))
    if (named_i30(a, vesk_le16(a + attr::name_offset)))
      break;
  if (!a)
    return vesk_errno;
  if (is_resident(a)) {
    uint32_t len = resident_length(a);
    bits.reset((uint8_t *) vesk_malloc(len ? len : 1));
    if (!bits)
      return vesk_errno;
    vesk_memcpy(bits.get(), resident_value(a), len);
    *bytes = len;
    return vesk_err_success;
  }
  uint64_t allocated = vesk_le64(a + attr::allocated_size);
  uint64_t size = vesk_le64(a + attr::data_size);
  // One bit per index record the volume could hold, rounded to 8 bytes.
  uint64_t most = ((v->total_sectors / v->index_sectors) / 8 + 8) & ~7ULL;
  if (size > allocated || allocated > most)
    return vesk_corrupt(
        "NTFS index bitmap of MFT 0x%llx of %llu bytes (%llu allocated), at most %llu",
        ull(dir->mft_number), ull(size), ull(allocated), ull(most));
  bits.reset((uint8_t *) vesk_malloc(allocated ? (size_t) allocated : 1));
  if (!bits)
    return vesk_errno;
  if (value_read(c, a, bits.get(), 0, allocated, false, nullptr, nullptr))
    return vesk_corrupt("fails to read non-resident $BITMAP");
  *bytes = size;
  return vesk_err_success;
}

bool bit_set(const uint8_t *bits, uint64_t i) { return bits[i / 8] & (1u << (i % 8)); }

// Finds the $I30 allocation attribute and keeps it in the directory's
// cursor for read_index_block. Null when there is none (error clear) or
// on damage (error set).
const uint8_t *find_index_allocation(node *dir)
{
  cursor *c = &dir->attrs;
  const uint8_t *a = ntfs_attr_first(c, dir, type::index_allocation);
  while (a && (is_resident(a) || !named_i30(a, attr::non_resident_header)))
    a = ntfs_attr_next(c, type::index_allocation);
  return a;
}

// A buffer of one index block for one reader (buffer_take), given back
// when the reader is done.
class block_buffer {
 public:
  explicit block_buffer(volume *v)
      : size_(index_bytes(v)), buf_((uint8_t *) buffer_take(size_))
  {
  }
  ~block_buffer() { buffer_give(buf_, size_); }
  block_buffer(const block_buffer &) = delete;
  block_buffer &operator=(const block_buffer &) = delete;
  uint8_t *get() const { return buf_; }

 private:
  size_t size_;
  uint8_t *buf_;
};

// The bytes of index block i as stored (after find_index_allocation).
int fetch_index_block(node *dir, uint64_t i, uint8_t *buf)
{
  const size_t block = index_bytes(dir->vol);
  return ntfs_attr_fetch(&dir->attrs, buf, i * block, block, false, nullptr, nullptr);
}

// Checks the update sequence of index block i as fetched and finds where
// its entries begin.
int finish_index_block(node *dir, uint64_t i, uint8_t *buf, size_t *first)
{
  volume *v = dir->vol;
  const size_t block = index_bytes(v);
  if (ntfs_record_fixup(buf, v->index_sectors, "INDX"))
    return vesk_errno;
  *first = index::block_header
           + (vesk_le32(buf + index::block_header + index::first_entry) & 0xFFFF);
  if (*first > block)
    return vesk_corrupt(
        "NTFS index record %llu of MFT 0x%llx: first entry at 0x%x past its %u bytes", ull(i),
        ull(dir->mft_number), (unsigned) *first, (unsigned) block);
  return vesk_err_success;
}

// Reads index block i (after find_index_allocation) and finds where its
// entries begin.
int read_index_block(node *dir, uint64_t i, uint8_t *buf, size_t *first)
{
  if (fetch_index_block(dir, i, buf))
    return vesk_errno;
  return finish_index_block(dir, i, buf, first);
}

// ---------------------------------------------------------------------
// Index blocks surveyed

// What a lookup works out from an index block before it trusts a binary
// search of it, kept across mounts for the bytes the block was stored as
// (fs/kept.h), so the blocks every lookup passes through are surveyed
// once: where each entry lies (all of them inside the block, up to the
// last), and whether the entries' names hold ASCII units alone and never
// go down, upcased. Only then does the first entry not below a name lie
// where a binary search finds it, as a search entry by entry would; any
// other block is searched entry by entry.
//
// The words of a survey: in order (1) or not (0), the count n of entries
// before the last, their n offsets in the block, the last entry's offset.
namespace survey {
constexpr size_t in_order = 0;
constexpr size_t count = 1;
constexpr size_t offsets = 2;
constexpr size_t head = 2;
}  // namespace survey

kept_results<256> surveyed_blocks(4u << 20);

void forget_index_blocks() { surveyed_blocks.clear(); }

struct survey_key {
  uint64_t volume;
  uint64_t dir;
  uint64_t block;
};

// Words of the survey of a block of `block` bytes: entries take at least
// index::min_last bytes each.
size_t survey_room(size_t block) { return survey::head + block / index::min_last + 1; }

// Whether every unit of an entry's name is ASCII.
bool ascii_name(const uint8_t *e)
{
  const unsigned n = e[index::name_length];
  for (unsigned i = 0; i < n; i++)
    if (vesk_le16(e + index::name + 2 * i) >= 0x80)
      return false;
  return true;
}

inline uint16_t ascii_upper(uint16_t u) { return u >= 'a' && u <= 'z' ? u - ('a' - 'A') : u; }

// Whether a's name, upcased, sorts after b's (both ASCII).
bool sorts_after(const uint8_t *a, const uint8_t *b)
{
  const unsigned na = a[index::name_length], nb = b[index::name_length];
  for (unsigned i = 0; i < na && i < nb; i++) {
    uint16_t ua = ascii_upper(vesk_le16(a + index::name + 2 * i));
    uint16_t ub = ascii_upper(vesk_le16(b + index::name + 2 * i));
    if (ua != ub)
      return ua > ub;
  }
  return na > nb;
}

// Surveys a block fixed up, its entries from `first`, into words (room
// for survey_room words). False when an entry does not lie inside the
// block (the error cleared: the search that follows meets it, if it gets
// that far).
bool survey_block(node *dir, const uint8_t *buf, size_t first, size_t block, uint16_t *words)
{
  size_t n = 0;
  bool in_order = true;
  const uint8_t *previous = nullptr;
  int r = index_entries(dir, buf + first, buf + block,
                        [&](const uint8_t *e, unsigned, bool last) {
                          words[survey::offsets + n] = (uint16_t) (e - buf);
                          if (last)
                            return 0;
                          n++;
                          if (in_order
                              && (!ascii_name(e) || (previous && sorts_after(previous, e))))
                            in_order = false;
                          previous = e;
                          return 0;
                        });
  if (r < 0) {
    vesk_errno = vesk_err_success;
    return false;
  }
  words[survey::in_order] = in_order;
  words[survey::count] = (uint16_t) n;
  return true;
}

// The named entries of a directory in listing order, from block `from`
// on (0: the root's entries, then every block; b: index block b - 1 and
// the ones after it): visit(entry, length, block, offset) with the block
// (0 for the root, i + 1 for index block i) and the entry's offset in it,
// answering as for index_entries. Returns 1 when visit stopped, 0 at the
// end, -1 on damage or failure (error state set).
template <typename Visit>
int walk_index(node *dir, uint64_t from, Visit &&visit)
{
  if (!dir->loaded && ntfs_node_load(dir, dir->mft_number))
    return -1;
  if (from == 0) {
    const uint8_t *a = find_index_root(dir);
    size_t first = 0;
    if (!a || root_entries(dir, resident_value(a), resident_length(a), &first))
      return -1;
    const uint8_t *value = resident_value(a);
    int r = index_entries(dir, value + first, value + resident_length(a),
                          [&](const uint8_t *e, unsigned len, bool last) {
                            return last ? 0 : visit(e, len, 0, (size_t) (e - value));
                          });
    if (r)
      return r;
  }
  vesk_unique_ptr<uint8_t> bits;
  uint64_t bitmap_bytes = 0;
  if (read_index_bitmap(dir, bits, &bitmap_bytes))
    return -1;
  if (!find_index_allocation(dir)) {
    if (bits && !vesk_errno)
      vesk_corrupt("$BITMAP without $INDEX_ALLOCATION");
    return vesk_errno ? -1 : 0;
  }
  const size_t block = index_bytes(dir->vol);
  block_buffer buf(dir->vol);
  if (!buf.get())
    return -1;
  for (uint64_t i = from ? from - 1 : 0; i < bitmap_bytes * 8; i++) {
    size_t first = 0;
    if (!bit_set(bits.get(), i))
      continue;
    if (read_index_block(dir, i, buf.get(), &first))
      return -1;
    int r = index_entries(dir, buf.get() + first, buf.get() + block,
                          [&](const uint8_t *e, unsigned len, bool last) {
                            return last ? 0 : visit(e, len, i + 1, (size_t) (e - buf.get()));
                          });
    if (r)
      return r;
  }
  return 0;
}

// The iterate callback of the path walk (and of listings). The
// directory's cursor buffers are released before it returns: the walk
// may free the node.
int ntfs_index_walk(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  int r = walk_index(dir, 0, [&](const uint8_t *e, unsigned, uint64_t, size_t) {
    if (!listed(e))
      return 0;
    node *n = entry_node(dir, e);
    char *name = n ? ntfs_name_utf8(e + index::name, e[index::name_length]) : nullptr;
    if (!name) {
      free_node(n);
      return -1;
    }
    int stop = hook(name, entry_kind(e), (vesk_fshelp_node_t) n, hook_data);
    vesk_free(name);
    return stop ? 1 : 0;
  });
  cursor_release(&dir->attrs);
  return r > 0 ? 1 : 0;
}

// Looks a name up entry by entry in listing order, from where the last
// lookup in the directory found its name. A position is the start of the
// block holding the entry (a resumed scan reads that block's entries as
// they stand now), the block number in the upper bits.
int scan_index(node *dir, const char *want, node **found, int *kind)
{
  volume *v = dir->vol;
  auto key = hint_dir_of("ntfs", v->disk, v->serial, dir->mft_number);
  return hinted_scan(key, [&](uint64_t from, uint64_t, hint_search &search) {
    int r = walk_index(dir, from >> 16, [&](const uint8_t *e, unsigned len, uint64_t block,
                                            size_t offset) {
      hint_entry at{block << 16, (block << 16) + offset + len, fingerprint(e, len), 0};
      return search.visit(at, [&] {
        if (!listed(e))
          return 0;
        vesk_unique_ptr<char> name(ntfs_name_utf8(e + index::name, e[index::name_length]));
        if (!name)
          return -1;
        if (!listing_name_matches(want, name.get(), entry_kind(e)))
          return 0;
        *found = entry_node(dir, e);
        *kind = entry_kind(e);
        return *found ? 1 : -1;
      }) ? 1 : 0;
    });
    return r < 0 ? vesk_errno : vesk_err_success;
  });
}

// Index blocks a lookup reads at most: a B+tree of names is a few levels
// deep, and a run of names equal but for case spans a few nodes more.
constexpr uint64_t max_search_blocks = 64;

// One lookup through a directory's B+tree. The tree is searched for every
// entry whose upcased name equals the upcased name sought: a listing's
// search takes, of those the path walk's name rule accepts, the one it
// meets first, and so does this one.
class index_search {
 public:
  index_search(node *dir, const char *name) : dir_(dir), v_(dir->vol), name_(name) {}

  // 1: found (*found, *kind); 0: the index holds no such name (or, when
  // searched() is false, the directory's entries all stand in its index
  // root: there is no tree to search); -1: the index cannot be searched
  // (the error state says why).
  int run(node **found, int *kind)
  {
    const uint8_t *a = find_index_root(dir_);
    if (!a)
      return -1;
    const uint32_t len = resident_length(a);
    const uint8_t *value = resident_value(a);
    if (vesk_le32(value + index::root_collation) != index::collation_file_name
        || !(value[index::root_header + index::header_flags] & index::has_children))
      return 0;
    searched_ = true;
    size_t first = 0;
    if (root_entries(dir_, value, len, &first))
      return -1;
    // The cursor goes on to other attributes: keep the root's value.
    vesk_unique_ptr<uint8_t> root((uint8_t *) vesk_malloc(len));
    if (!root)
      return -1;
    vesk_memcpy(root.get(), value, len);
    upcase_table *t = nullptr;
    if (read_index_bitmap(dir_, bits_, &bitmap_bytes_) || upcase_open(v_, &t))
      return -1;
    up_ = t;
    if (!find_index_allocation(dir_)) {
      if (!vesk_errno)
        vesk_corrupt("sub-nodes without $INDEX_ALLOCATION");
      return -1;
    }
    want_len_ = utf8_to_utf16(want_, max_name, name_);
    if (want_len_ > max_name)
      return 0;
    for (size_t i = 0; i < want_len_; i++) {
      if (want_[i] < 0x80)
        want_[i] = ascii_upper(want_[i]);
      else if (upcase_unit(up_, want_[i], &want_[i]))
        return -1;
    }
    if (search(root.get() + first, root.get() + len, 0, root.get()) < 0)
      return -1;
    if (!best_)
      return 0;
    *found = entry_node(dir_, best_entry_);
    *kind = entry_kind(best_entry_);
    return *found ? 1 : -1;
  }

  bool searched() const { return searched_; }

 private:
  static constexpr size_t max_name = 255;

  // Compares the name sought with an entry's, both upcased. An ASCII unit
  // (here and in the name sought) is upcased without the table:
  // upcase_open found that it maps ASCII so.
  int compare(const uint8_t *e, int *order)
  {
    const unsigned n = e[index::name_length];
    const uint8_t *units = e + index::name;
    for (size_t i = 0; i < n && i < want_len_; i++) {
      uint16_t u = vesk_le16(units + 2 * i);
      if (u < 0x80) {
        u = ascii_upper(u);
      } else if (int err = upcase_unit(up_, u, &u)) {
        return err;
      }
      if (want_[i] != u) {
        *order = want_[i] < u ? -1 : 1;
        return vesk_err_success;
      }
    }
    *order = want_len_ < n ? -1 : want_len_ > n ? 1 : 0;
    return vesk_err_success;
  }

  // An entry whose upcased name is the one sought: taken when the path
  // walk's rule accepts its name and no other accepted entry comes before
  // it in listing order.
  int consider(const uint8_t *e, uint64_t position)
  {
    if (!listed(e) || (best_ && position >= best_position_))
      return vesk_err_success;
    vesk_unique_ptr<char> name(ntfs_name_utf8(e + index::name, e[index::name_length]));
    if (!name)
      return vesk_errno;
    if (listing_name_matches(name_, name.get(), entry_kind(e))) {
      vesk_memcpy(best_buf_, e, index::name);
      best_entry_ = best_buf_;
      best_ = true;
      best_position_ = position;
    }
    return vesk_err_success;
  }

  // One entry of a node (block 0: the root; i + 1: index block i), the
  // last one's length as stored: each entry's sub-node holds names below
  // it, so the search goes down every sub-node that may hold the name and
  // stops at the first entry above it. 0 to go on, 1 to stop, -1 on a
  // failure.
  int step(const uint8_t *e, unsigned len, bool last, const uint8_t *end, uint64_t block,
           const uint8_t *base)
  {
    int order = -1;
    if (!last && compare(e, &order))
      return -1;
    if (order <= 0 && (vesk_le16(e + index::flags) & index::sub_node)) {
      if (len < index::min_last + 8 || len > (size_t) (end - e))
        return vesk_corrupt("NTFS index of MFT 0x%llx: entry at 0x%x of %u bytes has no "
                            "room for its sub-node",
                            ull(dir_->mft_number), (unsigned) (e - base), len),
               -1;
      if (descend(vesk_le64(e + len - 8)))
        return -1;
    }
    if (order == 0 && consider(e, (block << 16) + (size_t) (e - base)))
      return -1;
    return order < 0 ? 1 : 0;
  }

  // The entries of one node, one after another.
  int search(const uint8_t *pos, const uint8_t *end, uint64_t block, const uint8_t *base)
  {
    return index_entries(dir_, pos, end, [&](const uint8_t *e, unsigned len, bool last) {
      return step(e, len, last, end, block, base);
    }) < 0 ? -1 : 0;
  }

  // The entries of a block whose survey found them in order: those below
  // the name are passed over by a binary search (compare cannot fail on
  // ASCII names), the others met one after another as above.
  int search_in_order(const uint8_t *base, const uint8_t *end, uint64_t block,
                      const uint16_t *words)
  {
    const size_t n = words[survey::count];
    const uint16_t *at = words + survey::offsets;
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      int order;
      if (compare(base + at[mid], &order))
        return -1;
      if (order > 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    for (size_t k = lo; k <= n; k++) {
      const uint8_t *e = base + at[k];
      int r = step(e, vesk_le16(e + index::length), k == n, end, block, base);
      if (r)
        return r < 0 ? -1 : 0;
    }
    return 0;
  }

  // Reads the index block a sub-node link names and searches it. The
  // block must be one a listing reads (in use in the bitmap) and say it is
  // the block linked.
  int descend(uint64_t vcn)
  {
    const size_t block = index_bytes(v_);
    const unsigned unit_bits = block >= ((size_t) 1 << cluster_bits(v_)) ? cluster_bits(v_)
                                                                          : v_->sector_bits;
    const uint64_t limit = bitmap_bytes_ * 8;
    const uint64_t i = vcn < (limit * block) >> unit_bits ? (vcn << unit_bits) / block : limit;
    if (i >= limit || ((vcn << unit_bits) % block) || !bit_set(bits_.get(), i))
      return vesk_corrupt("NTFS index of MFT 0x%llx: sub-node at VCN 0x%llx is no index block "
                          "in use",
                          ull(dir_->mft_number), ull(vcn));
    if (!guard_.next(i))
      return guard_.over_cap()
                 ? vesk_corrupt_value("blocks", guard_.taken, max_search_blocks,
                                      "NTFS index of MFT 0x%llx: search for `%s'",
                                      ull(dir_->mft_number), name_)
                 : vesk_corrupt("NTFS index of MFT 0x%llx: sub-node links loop at VCN 0x%llx",
                                ull(dir_->mft_number), ull(vcn));
    block_buffer buf(v_);
    if (!buf.get() || fetch_index_block(dir_, i, buf.get()))
      return vesk_errno;
    const survey_key key{v_->serial, dir_->mft_number, i};
    const int kept = surveyed_blocks.find(&key, sizeof key, buf.get(), block);
    // A block surveyed before: its bytes as stored are those surveyed.
    if (kept >= 0) {
      size_t first = 0, len;
      if (finish_index_block(dir_, i, buf.get(), &first) || check_vcn(buf.get(), vcn))
        return vesk_errno;
      const auto *words = (const uint16_t *) surveyed_blocks.result(kept, &len);
      if (!words[survey::in_order])
        return search(buf.get() + first, buf.get() + block, i + 1, buf.get()) < 0
                   ? vesk_errno
                   : vesk_err_success;
      // Held while the search goes down below it.
      surveyed_blocks.pin(kept);
      int r = search_in_order(buf.get(), buf.get() + block, i + 1, words);
      surveyed_blocks.unpin(kept);
      return r < 0 ? vesk_errno : vesk_err_success;
    }
    // The bytes as stored, for the survey kept.
    block_buffer stored(v_);
    if (!stored.get())
      return vesk_errno;
    vesk_memcpy(stored.get(), buf.get(), block);
    size_t first = 0;
    if (finish_index_block(dir_, i, buf.get(), &first) || check_vcn(buf.get(), vcn))
      return vesk_errno;
    {
      vesk_unique_ptr<uint16_t> words(
          (uint16_t *) vesk_malloc(survey_room(block) * sizeof(uint16_t)));
      if (!words)
        return vesk_errno;
      if (survey_block(dir_, buf.get(), first, block, words.get())) {
        const size_t used = survey::head + words.get()[survey::count] + 1;
        surveyed_blocks.keep(&key, sizeof key, stored.get(), block, (const uint8_t *) words.get(),
                             used * sizeof(uint16_t));
      }
    }
    return search(buf.get() + first, buf.get() + block, i + 1, buf.get()) < 0 ? vesk_errno
                                                                           : vesk_err_success;
  }

  // An index block must say it is the block linked.
  int check_vcn(const uint8_t *buf, uint64_t vcn)
  {
    if (vesk_le64(buf + index::block_vcn) != vcn)
      return vesk_corrupt("NTFS index of MFT 0x%llx: block at VCN 0x%llx says it is at 0x%llx",
                          ull(dir_->mft_number), ull(vcn), ull(vesk_le64(buf + index::block_vcn)));
    return vesk_err_success;
  }

  node *dir_;
  volume *v_;
  const char *name_;
  bool searched_ = false;
  upcase_table *up_ = nullptr;
  vesk_unique_ptr<uint8_t> bits_;
  uint64_t bitmap_bytes_ = 0;
  uint16_t want_[max_name + 1];
  size_t want_len_ = 0;
  chain_guard guard_{max_search_blocks};
  bool best_ = false;
  uint64_t best_position_ = 0;
  const uint8_t *best_entry_ = nullptr;
  uint8_t best_buf_[index::name];
};

// The path walk's lookup: through the directory's B+tree, and when that
// does not lead to the name (or cannot be searched), entry by entry, so a
// damaged index hides nothing a listing shows.
int lookup_name(node *dir, const char *name, node **found, int *kind)
{
  if (!dir->loaded && ntfs_node_load(dir, dir->mft_number))
    return vesk_errno;
  index_search search(dir, name);
  int r = search.run(found, kind);
  if (r > 0)
    return vesk_err_success;
  if (r < 0) {
    vesk_dprintf("ntfs", "index of MFT 0x%llx does not lead to `%s' (%s); reading it whole\n",
                 ull(dir->mft_number), name, vesk_errmsg);
    vesk_errno = vesk_err_success;
  } else if (search.searched()) {
    vesk_dprintf("ntfs", "index of MFT 0x%llx has no `%s'; reading it whole\n",
                 ull(dir->mft_number), name);
  }
  return scan_index(dir, name, found, kind);
}

int ntfs_lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  node *n = nullptr;
  int err = lookup_name(dir, name, &n, kind);
  cursor_release(&dir->attrs);
  *found = (vesk_fshelp_node_t) n;
  return err;
}

}  // namespace vesk::ntfs
