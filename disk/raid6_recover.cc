// RAID6 rebuild hook: a block of a segment's member rebuilt from the rest of
// its row, the members read through the composite-disk layer.
#include <vesk/diskfilter.h>
#include <vesk/raid6.h>

namespace {

int read_member(void *data, int member, uint64_t sector, char *buf, uint64_t size)
{
  auto *segment = static_cast<vesk_diskfilter_segment *>(data);
  return vesk_diskfilter_read_node(&segment->nodes[member], sector,
                                   size >> VESK_DISK_SECTOR_BITS, buf);
}

}  // namespace

extern "C" {

int vesk_raid6_rebuild_block(struct vesk_diskfilter_segment *segment, int index, int p, char *buf,
                             uint64_t sector, uint64_t count)
{
  return vesk_raid6_recover_gen(segment, segment->node_count, index, p, buf, sector,
                                count << VESK_DISK_SECTOR_BITS, segment->layout, read_member);
}

void vesk_raid6rec_init(void)
{
  vesk_raid6_recover_func = vesk_raid6_rebuild_block;
}

void vesk_raid6rec_fini(void)
{
  vesk_raid6_recover_func = nullptr;
}

}
