# The program of bench/small_reads.sh, which adds this file to the build of
# an earlier commit too. Twice: at this grain, where the linker puts the
# program's PLT stubs (through which every read enters the libraries, and
# the disk core calls the range check) moves the time of a read by 15% and
# more, as the stubs of two calls on the path share a slot of the
# processor's branch target buffer or not. The second is linked with its
# stubs in another section (-z ibtplt), so that one layout's luck shows.
vesk_host_program(small-reads bench/small_reads.cc)
vesk_host_program(small-reads-ibtplt bench/small_reads.cc)
target_link_options(small-reads-ibtplt PRIVATE -Wl,-z,ibtplt)
