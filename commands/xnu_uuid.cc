// xnu_uuid [-l] SERIAL [VARNAME]: the name-based UUID (MD5, version 3) under
// which the XNU kernel knows a volume with the given 64-bit serial (the
// Finder words 6 and 7 of an HFS or HFS+ volume header), printed or stored
// in a variable.
#include <vesk/byteorder.h>
#include <vesk/command.h>
#include <vesk/crypto.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

namespace {

// The namespace XNU hashes every serial in.
constexpr uint8_t xnu_namespace[16] = {0xb3, 0xe2, 0x0f, 0x39, 0xf2, 0x92, 0x11, 0xd6,
                                       0x97, 0xa4, 0x00, 0x30, 0x65, 0x43, 0xec, 0xac};

vesk_command *cmd;

int cmd_xnu_uuid(struct vesk_command *, int argc, char **argv)
{
  if (argc < 1)
    return vesk_error(vesk_err_invalid_arg, "UUID required");
  bool lower = false;
  if (argc >= 2 && vesk_strcmp(argv[0], "-l") == 0) {
    lower = true;
    argc--;
    argv++;
  }
  uint8_t serial[8];
  vesk_put_be64(serial, vesk_strtoull(argv[0], nullptr, 16));
  const vesk_md_spec *md = &_gcry_digest_spec_md5;
  vesk_unique_ptr<uint8_t> ctx((uint8_t *) vesk_zalloc(md->contextsize));
  if (!ctx)
    return vesk_errno;
  md->init(ctx.get());
  md->write(ctx.get(), xnu_namespace, sizeof xnu_namespace);
  md->write(ctx.get(), serial, sizeof serial);
  md->final(ctx.get());
  uint8_t d[16];
  vesk_memcpy(d, md->read(ctx.get()), sizeof d);
  d[6] = (uint8_t) ((d[6] & 0x0F) | 0x30);
  d[8] = (uint8_t) ((d[8] & 0x3F) | 0x80);
  char text[37];
  vesk_snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0],
                d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
                d[14], d[15]);
  if (!lower)
    for (char *p = text; *p; p++)
      if (*p >= 'a' && *p <= 'z')
        *p = (char) (*p - 'a' + 'A');
  if (argc == 1)
    vesk_printf("%s\n", text);
  else
    vesk_env_set(argv[1], text);
  return vesk_err_success;
}

}  // namespace

extern "C" VESK_EXPORT void vesk_xnu_uuid_init(void)
{
  cmd = vesk_register_command_prio("xnu_uuid", cmd_xnu_uuid, "[-l] VESKUUID [VARNAME]",
                                   "Transform 64-bit UUID to format suitable for XNU. If -l is "
                                   "given keep it lowercase as done by blkid.",
                                   0);
}

extern "C" VESK_EXPORT void vesk_xnu_uuid_fini(void)
{
  vesk_unregister_command(cmd);
}
