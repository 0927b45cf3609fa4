// RAID4/5 rebuild: a missing member's block is the XOR of the same block on
// every other member of the row (data and parity alike).
#include <vesk/crypto.h>
#include <vesk/diskfilter.h>
#include <vesk/mm.h>
#include <vesk/str.h>

extern "C" {

int vesk_raid5_recover(struct vesk_diskfilter_segment *segment, int index, char *buf,
                       uint64_t sector, uint64_t count)
{
  uint64_t size = count << VESK_DISK_SECTOR_BITS;
  vesk_unique_ptr<char> scratch(static_cast<char *>(vesk_malloc(size)));
  if (!scratch)
    return vesk_errno;
  vesk_memset(buf, 0, size);
  for (uint32_t i = 0; i < segment->node_count; i++) {
    if ((int) i == index)
      continue;
    if (int err = vesk_diskfilter_read_node(&segment->nodes[i], sector, count, scratch.get()))
      return err;
    vesk_crypto_xor(buf, buf, scratch.get(), size);
  }
  return 0;
}

void vesk_raid5rec_init(void)
{
  vesk_raid5_recover_func = vesk_raid5_recover;
}

void vesk_raid5rec_fini(void)
{
  vesk_raid5_recover_func = nullptr;
}

}
