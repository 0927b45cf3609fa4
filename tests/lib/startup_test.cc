// The start-up list: registries end up in the order that ascending module
// names give, and a stop and a new start give the same order again.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/fs.h>
#include <vesk/partition.h>
#include <vesk/startup.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Module of each file system whose name differs from its module's.
std::string fs_module(const std::string &fs)
{
  static const std::map<std::string, std::string> renamed = {
    {"cpiofs", "cpio"}, {"cpiofs_be", "cpio_be"}, {"tarfs", "tar"}};
  auto it = renamed.find(fs);
  return it == renamed.end() ? fs : it->second;
}

std::vector<std::string> fs_modules()
{
  std::vector<std::string> out;
  for (vesk_fs *fs = vesk_fs_list; fs; fs = fs->next)
    out.push_back(fs_module(fs->name));
  return out;
}

std::vector<std::string> map_modules()
{
  // The bsd module registers three maps ("bsd", "netbsd", "openbsd").
  std::vector<std::string> out;
  for (vesk_partition_map *m = vesk_partition_map_list; m; m = m->next) {
    std::string n = m->name;
    std::string mod = n == "netbsd" || n == "openbsd" ? "part_bsd" : "part_" + n;
    if (out.empty() || out.back() != mod)
      out.push_back(mod);
  }
  return out;
}

// Pushed at the head in ascending module order: the list runs descending.
void expect_descending(const std::vector<std::string> &mods)
{
  for (size_t i = 1; i < mods.size(); i++)
    EXPECT_GT(mods[i - 1], mods[i]) << "position " << i;
}

TEST(Startup, RegistryOrders)
{
  vesk_init_all();
  std::vector<std::string> fs = fs_modules(), maps = map_modules();
  ASSERT_FALSE(fs.empty());
  EXPECT_TRUE(std::count(fs.begin(), fs.end(), "ext2"));
  expect_descending(fs);
  EXPECT_TRUE(std::count(maps.begin(), maps.end(), "part_msdos"));
  EXPECT_TRUE(std::count(maps.begin(), maps.end(), "part_bsd"));
  expect_descending(maps);
  EXPECT_NE(vesk_command_find("ls"), nullptr);

  vesk_fini_all();
  EXPECT_EQ(vesk_fs_list, nullptr);
  EXPECT_EQ(vesk_partition_map_list, nullptr);
  EXPECT_EQ(vesk_command_find("ls"), nullptr);

  vesk_init_all();
  EXPECT_EQ(fs_modules(), fs);
  EXPECT_EQ(map_modules(), maps);
  vesk_fini_all();
}

// README.md tells a driver author where a new name is asked: the sentence
// must name the ends of the lists as the start-up list builds them.
TEST(Startup, ReadmeNamesTheProbeOrder)
{
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = std::regex_replace(text.str(), std::regex("\\s+"), " ");
  std::smatch fs_words, map_words;
  ASSERT_TRUE(std::regex_search(readme, fs_words,
                                std::regex("file systems from `([a-z0-9_]+)` down to `([a-z0-9_]+)`")));
  ASSERT_TRUE(std::regex_search(readme, map_words,
                                std::regex("partition maps from `([a-z0-9_]+)` down to `([a-z0-9_]+)`")));
  vesk_init_all();
  std::vector<std::string> fs = fs_modules(), maps = map_modules();
  vesk_fini_all();
  ASSERT_FALSE(fs.empty());
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(fs_words[1], fs.front());
  EXPECT_EQ(fs_words[2], fs.back());
  EXPECT_EQ(map_words[1], maps.front());
  EXPECT_EQ(map_words[2], maps.back());
}

}  // namespace
