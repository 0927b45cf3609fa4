// Hexadecimal dump of a memory buffer for diagnostics.
#include <vesk/datetime.h>
#include <vesk/print.h>
#include <vesk/str.h>

extern "C" void hexdump(unsigned long base, const char *buf, int len)
{
  while (len > 0) {
    char line[80];
    // Each output row covers up to 16 bytes; a short last row pads its missing hex columns with
    // spaces so the text column stays aligned.
    int n = len < 16 ? len : 16;
    int pos = vesk_snprintf(line, sizeof line, "%08lx  ", base);
    for (int i = 0; i < 16; i++) {
      if (i < n)
        pos += vesk_snprintf(line + pos, sizeof line - pos, "%02x ", (unsigned char) buf[i]);
      else
        pos += vesk_snprintf(line + pos, sizeof line - pos, "   ");
      // An extra space after the 8th and 16th byte splits the hex columns into two groups.
      if (i == 7 || i == 15)
        line[pos++] = ' ';
    }
    line[pos++] = '|';
    for (int i = 0; i < n; i++) {
      unsigned char c = (unsigned char) buf[i];
      line[pos++] = c >= 32 && c <= 126 ? (char) c : '.';
    }
    line[pos++] = '|';
    line[pos] = '\0';
    vesk_printf("%s\n", line);

    // Fold a run of lines equal to this one.
    if (len >= 64 && vesk_memcmp(buf, buf + 16, 16) == 0 && vesk_memcmp(buf, buf + 32, 16) == 0
        && vesk_memcmp(buf, buf + 48, 16) == 0) {
      vesk_printf("*\n");
      // Skips rows while the row two ahead still equals this one: with rows 0 to 3 equal and row 4
      // different, output is row 0, a star, row 3, row 4.
      while (len >= 48 && vesk_memcmp(buf, buf + 32, 16) == 0) {
        base += 16;
        buf += 16;
        len -= 16;
      }
    }
    base += 16;
    buf += 16;
    len -= n;
  }
}
