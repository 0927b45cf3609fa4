// The environment block editor, step by step over one 1024-byte block,
// checking the whole buffer after every step.
#include <gtest/gtest.h>

#include <vesk/envblk.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string sig = "# VESK Environment Block\n";

// A block of `size` bytes: signature, the given text, '#' filler.
std::string block(const std::string &text, size_t size = 1024)
{
  std::string b = sig + text;
  b.resize(size, '#');
  return b;
}

struct Handle {
  vesk_envblk_t e = nullptr;
  explicit Handle(const std::string &bytes)
  {
    char *buf = (char *) vesk_malloc(bytes.size());
    memcpy(buf, bytes.data(), bytes.size());
    e = vesk_envblk_open(buf, bytes.size());
    if (!e)
      vesk_free(buf);
  }
  ~Handle() { vesk_envblk_close(e); }
  std::string bytes() const { return std::string(e->buf, e->size); }
};

std::vector<std::pair<std::string, std::string>> entries(vesk_envblk_t e)
{
  std::vector<std::pair<std::string, std::string>> out;
  vesk_envblk_iterate(e, &out, [](const char *n, const char *v, void *d) {
    static_cast<std::vector<std::pair<std::string, std::string>> *>(d)->emplace_back(n, v);
    return 0;
  });
  return out;
}

TEST(EnvBlock, EditsInPlace)
{
  Handle h(block(""));
  ASSERT_NE(h.e, nullptr);
  struct {
    const char *op;  // "set" or "del"
    std::string name, value;
    int result;
    std::string text;  // what follows the signature, before the filler
  } steps[] = {
      {"set", "default", "0", 1, "default=0\n"},
      {"set", "timeout", "5", 1, "default=0\ntimeout=5\n"},
      {"set", "next", "x", 1, "default=0\ntimeout=5\nnext=x\n"},
      // Replace with longer, shorter and equal values.
      {"set", "default", "linux-6.1", 1, "default=linux-6.1\ntimeout=5\nnext=x\n"},
      {"set", "default", "1", 1, "default=1\ntimeout=5\nnext=x\n"},
      {"set", "timeout", "9", 1, "default=1\ntimeout=9\nnext=x\n"},
      // Line feed and backslash are escaped, and read back unescaped.
      {"set", "msg", "a\nb\\c", 1, "default=1\ntimeout=9\nnext=x\nmsg=a\\\nb\\\\c\n"},
      {"set", "timeout", "10", 1, "default=1\ntimeout=10\nnext=x\nmsg=a\\\nb\\\\c\n"},
      // Delete the middle, the last and a missing entry.
      {"del", "next", "", 1, "default=1\ntimeout=10\nmsg=a\\\nb\\\\c\n"},
      {"del", "msg", "", 1, "default=1\ntimeout=10\n"},
      {"del", "nothing", "", 1, "default=1\ntimeout=10\n"},
      // A name that is a prefix of another does not match it.
      {"set", "time", "2", 1, "default=1\ntimeout=10\ntime=2\n"},
      {"del", "time", "", 1, "default=1\ntimeout=10\n"},
  };
  for (auto &s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + s.name);
    if (std::string(s.op) == "set")
      EXPECT_EQ(vesk_envblk_set(h.e, s.name.c_str(), s.value.c_str()), s.result);
    else
      vesk_envblk_delete(h.e, s.name.c_str());
    EXPECT_EQ(h.bytes(), block(s.text));
  }
  auto all = entries(h.e);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], std::make_pair(std::string("default"), std::string("1")));
  EXPECT_EQ(all[1], std::make_pair(std::string("timeout"), std::string("10")));

  Handle m(block("msg=a\\\nb\\\\c\n"));
  auto one = entries(m.e);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].second, "a\nb\\c");
}

TEST(EnvBlock, FullBlocks)
{
  // 64 bytes: 25 of signature, 39 free.
  const size_t size = 64;
  {
    Handle h(block("", size));
    std::string v(39 - 3, 'v');  // "a=" + value + "\n" fills it exactly
    EXPECT_EQ(vesk_envblk_set(h.e, "a", v.c_str()), 1);
    EXPECT_EQ(h.bytes(), sig + "a=" + v + "\n");
    // No room for anything more, nor for a longer value.
    EXPECT_EQ(vesk_envblk_set(h.e, "b", ""), 0);
    EXPECT_EQ(vesk_envblk_set(h.e, "a", (v + "w").c_str()), 0);
    EXPECT_EQ(h.bytes(), sig + "a=" + v + "\n");
    EXPECT_EQ(vesk_envblk_set(h.e, "a", "short"), 1);
    EXPECT_EQ(h.bytes(), block("a=short\n", size));
  }
  {
    Handle h(block("", size));
    std::string v(39 - 2, 'v');  // one byte over
    EXPECT_EQ(vesk_envblk_set(h.e, "a", v.c_str()), 0);
    EXPECT_EQ(h.bytes(), block("", size));
    // Escapes count: 18 line feeds take 36 bytes, which just fit.
    EXPECT_EQ(vesk_envblk_set(h.e, "a", std::string(19, '\n').c_str()), 0);
    EXPECT_EQ(vesk_envblk_set(h.e, "a", std::string(18, '\n').c_str()), 1);
  }
}

TEST(EnvBlock, DamagedAndRefused)
{
  // The filler must follow a line feed.
  Handle h(block("a=1", 64));
  EXPECT_EQ(vesk_envblk_set(h.e, "b", "2"), 0);
  EXPECT_EQ(h.bytes(), block("a=1", 64));
  // An existing value that runs to the end of the block unterminated.
  std::string open_line = sig + "a=" + std::string(64 - 27, 'x');
  Handle g(open_line);
  EXPECT_EQ(vesk_envblk_set(g.e, "a", "1"), 0);
  vesk_envblk_delete(g.e, "a");
  EXPECT_EQ(g.bytes(), open_line);

  // Names that would write another entry are refused.
  Handle n(block(""));
  for (const char *bad : {"a=b", "a\nb=c", "\n"}) {
    vesk_errno = 0;
    EXPECT_EQ(vesk_envblk_set(n.e, bad, "x"), 0) << bad;
    EXPECT_EQ(vesk_errno, vesk_err_invalid_arg);
  }
  EXPECT_EQ(n.bytes(), block(""));
  vesk_errno = 0;

  // Open: too short, or any byte of the signature wrong.
  for (std::string bad : {sig, std::string("# VESK Environment Blocc\n#"),
                          std::string("# vesk Environment Block\n#")}) {
    vesk_errno = 0;
    char *buf = (char *) vesk_malloc(bad.size());
    memcpy(buf, bad.data(), bad.size());
    EXPECT_EQ(vesk_envblk_open(buf, bad.size()), nullptr);
    EXPECT_EQ(vesk_errno, vesk_err_wrong_type);
    EXPECT_STREQ(vesk_errmsg, "invalid environment block");
    vesk_free(buf);
  }
  vesk_errno = 0;
}

TEST(EnvBlock, IterationSkipsCommentsAndStops)
{
  Handle h(block("# comment\na=1\nnoequals\nb=2\nc=3\n"));
  auto all = entries(h.e);
  // A line without '=' runs on into the next one.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "a");
  EXPECT_EQ(all[1].first, "noequals\nb");
  EXPECT_EQ(all[1].second, "2");
  EXPECT_EQ(all[2].first, "c");

  int calls = 0;
  vesk_envblk_iterate(h.e, &calls, [](const char *, const char *, void *d) {
    return ++*static_cast<int *>(d) == 2 ? 1 : 0;
  });
  EXPECT_EQ(calls, 2);
}

}  // namespace
