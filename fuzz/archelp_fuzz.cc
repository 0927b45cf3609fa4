// Entry names and link targets come straight from an archive. The walker
// must stay inside its buffers, end every walk (link loops included) and
// never hand out a child name that is empty or holds a '/'.
//
// Input: the wanted path on the first line, then one entry per line: a kind
// letter (f file, d directory, l link, h hard link, n file without time,
// anything else a raw mode of 0), the name, and for links a tab and the
// target ("!" makes reading the target fail).
#include <vesk/archelp.h>
#include <vesk/err.h>
#include <vesk/str.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name, target;
  uint32_t mode;
};

struct Cursor {
  std::vector<Entry> entries;
  size_t pos = 0;
};

Cursor &cursor(vesk_archelp_data *d)
{
  return *reinterpret_cast<Cursor *>(d);
}

int find_file(vesk_archelp_data *d, char **name, int32_t *mtime, uint32_t *mode)
{
  Cursor &c = cursor(d);
  if (c.pos == c.entries.size()) {
    *mode = VESK_ARCHELP_ATTR_END;
    return 0;
  }
  const Entry &e = c.entries[c.pos++];
  *name = vesk_strdup(e.name.c_str());
  *mtime = 0;
  *mode = e.mode;
  return *name ? 0 : vesk_errno;
}

char *resolve_link(vesk_archelp_data *d)
{
  Cursor &c = cursor(d);
  if (c.pos == 0)
    abort();  // the walker asks only about an entry it was given
  const Entry &e = c.entries[c.pos - 1];
  if (e.target == "!") {
    vesk_error(vesk_err_read_failed, "bad link");
    return nullptr;
  }
  return vesk_strdup(e.target.c_str());
}

int rewind_stream(vesk_archelp_data *d)
{
  cursor(d).pos = 0;
  return 0;
}

vesk_archelp_ops ops = {find_file, resolve_link, rewind_stream};

int check_child(const char *name, const vesk_dir_entry_info *, void *data)
{
  if (!name[0] || vesk_strchr(name, '/'))
    abort();
  return ++*static_cast<int *>(data) > 10000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos)
      nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Names are C texts: cut at the first NUL.
  for (std::string &l : lines)
    l = l.c_str();

  Cursor c;
  for (size_t i = 1; i < lines.size() && i < 200; i++) {
    const std::string &l = lines[i];
    if (l.empty())
      continue;
    Entry e;
    switch (l[0]) {
    case 'f': e.mode = VESK_ARCHELP_ATTR_FILE; break;
    case 'd': e.mode = VESK_ARCHELP_ATTR_DIR; break;
    case 'l': e.mode = VESK_ARCHELP_ATTR_LNK; break;
    case 'h': e.mode = VESK_ARCHELP_ATTR_LNK | VESK_ARCHELP_ATTR_HARDLINK; break;
    case 'n': e.mode = VESK_ARCHELP_ATTR_FILE | VESK_ARCHELP_ATTR_NOTIME; break;
    default: e.mode = 0; break;
    }
    std::string rest = l.substr(1);
    size_t tab = rest.find('\t');
    e.name = rest.substr(0, tab);
    if (tab != std::string::npos)
      e.target = rest.substr(tab + 1);
    c.entries.push_back(e);
  }
  const std::string &path = lines[0];
  auto *d = reinterpret_cast<vesk_archelp_data *>(&c);

  vesk_errno = 0;
  int count = 0;
  vesk_archelp_dir(d, &ops, path.c_str(), check_child, &count);
  vesk_errno = 0;
  c.pos = 0;
  if (vesk_archelp_open(d, &ops, path.c_str()) == 0 && c.pos == 0)
    abort();  // success leaves the stream on an entry
  vesk_errno = 0;
  return 0;
}
