// A scripted stand-in for libdevmapper, linked into the test program so the
// device-mapper lookups can be tested on machines whose kernel has no
// device-mapper. The test program's definitions of the dm_* functions take
// precedence over the library's for every caller in the process.
#ifndef VESK_TESTS_FAKE_DEVMAPPER_H
#define VESK_TESTS_FAKE_DEVMAPPER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fake_dm {

struct node {
  std::string uuid;
  std::string target_type;  // first target of the table; empty: no target
  std::string params;
  std::vector<std::pair<uint32_t, uint32_t>> children;
};

struct world {
  std::set<uint32_t> dm_majors;
  std::map<std::pair<uint32_t, uint32_t>, node> nodes;
  bool version_task_works = true;
  bool tree_create_works = true;
  // Calls, for the tests that count them.
  int task_creates = 0;
  int version_tasks = 0;
  int lib_releases = 0;
  int trees_created = 0;
  int trees_freed = 0;
  int tasks_destroyed = 0;
};

// The world the fake answers from; reset() empties it.
world &state();
void reset();

}  // namespace fake_dm

#endif
