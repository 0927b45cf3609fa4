// Volumes whose own log (journal) still holds changes not written in
// place: an image of a running or crashed machine. No driver replays a
// log, so such a volume reads as its blocks stand, which may be older than
// what its files last held; the user is told so once per volume and run,
// and the volume reads on as before (a warning, not an error).
//
// A driver calls check_volume_log once its mount has succeeded, naming the
// volume by the bytes it recognised it by (its superblock) and giving a
// look that says what the log holds. The look runs the first time the
// volume is met in a run (the same driver, disk, partition start and
// bytes), with the error state kept aside: whatever it cannot read it
// cannot tell, and it says nothing. Every later mount of the volume (an
// `ls -l` mounts once per entry) costs a comparison of those bytes.
#ifndef VESK_FS_VOLUME_LOG_H
#define VESK_FS_VOLUME_LOG_H 1

#include <vesk/disk.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#pragma GCC visibility push(hidden)

namespace vesk_fs_internal {

// What a volume's log says, as far as its driver can tell.
enum class log_state : uint8_t {
  clean,      // nothing waits to be written in place, or it cannot be told
  pending,    // the log holds changes not written in place
  elsewhere,  // the volume was left in use, and its log lies on another device
};

// A mounted volume as a log check knows it.
struct log_volume {
  const char *driver;    // the driver's name (its debug class too)
  const char *log_name;  // what the format calls its log ("journal", "log tree")
  struct vesk_disk *disk;
  // The bytes the volume was recognised by, of which the first
  // max_volume_id tell it from another on the same disk and partition.
  const void *id;
  size_t id_len;
  // The stamp of those bytes (vesk_disk_read_stamped), or 0: bytes read
  // with the stamp they were remembered with need no comparison.
  uint64_t stamp = 0;
};
constexpr size_t max_volume_id = 1024;

using log_look_fn = log_state (*)(void *data);

void check_volume_log(const log_volume &volume, log_look_fn look, void *data);

// look: a callable giving the log_state.
template <class F> void check_volume_log(const log_volume &volume, F &&look)
{
  check_volume_log(
      volume, [](void *data) { return (*(std::remove_reference_t<F> *) data)(); },
      (void *) &look);
}

// How many such warnings this run has printed.
unsigned volume_log_warnings();

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
