// Internal hook of the allocators. Not installed, not exported.
#ifndef VESK_KERN_MM_INTERNAL_H
#define VESK_KERN_MM_INTERNAL_H 1

// Called with every non-null block just before vesk_free releases it, when
// set. The crypto layer (lib/gcry.cc, observe_release) uses it to close (and
// wipe) the libgcrypt state that belongs to a cipher handle, which its owners
// release with vesk_free. It runs on every release: it must take constant
// time and must not read the block.
extern "C" __attribute__((visibility("hidden"))) void (*vesk_mm_release_observer)(void *block);

#endif
