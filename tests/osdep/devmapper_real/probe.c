/* A C host program linking the devmapper-hostdisk object and the kernel
   core library against the real libdevmapper. Without device-mapper in the
   kernel the support probe must answer 0; where device-mapper works and
   dmsetup can map a loop device, a linear mapping must resolve to it.
   Exit 77 (skipped) when the live part cannot run here, with the reason. */
#include <vesk/devmapper.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int run(const char *cmd)
{
  return system(cmd) == 0;
}

int main(void)
{
  int supported = vesk_device_mapper_supported();
  int kernel_dm = run("dmsetup version >/dev/null 2>&1");
  if (supported != kernel_dm) {
    fprintf(stderr, "support probe says %d, dmsetup says %d\n", supported, kernel_dm);
    return 1;
  }
  if (vesk_device_mapper_supported() != supported)
    return 1;
  if (!supported) {
    printf("device-mapper not supported here (as dmsetup says): live mapping test skipped\n");
    return 77;
  }

  /* A linear mapping over a loop device. */
  char img[] = "/tmp/vesk-dmprobe-XXXXXX";
  int fd = mkstemp(img);
  if (fd < 0)
    return 1;
  char cmd[512], loopdev[64] = "";
  snprintf(cmd, sizeof cmd, "truncate -s 8M %s && losetup -f --show %s", img, img);
  FILE *p = popen(cmd, "r");
  if (!p || !fgets(loopdev, sizeof loopdev, p) || pclose(p) != 0) {
    unlink(img);
    printf("cannot attach a loop device: live mapping test skipped\n");
    return 77;
  }
  loopdev[strcspn(loopdev, "\n")] = 0;
  snprintf(cmd, sizeof cmd, "echo '0 8192 linear %s 2048' | dmsetup create vesk-probe-lin", loopdev);
  int status = 1;
  if (!run(cmd)) {
    printf("dmsetup create failed: live mapping test skipped\n");
    status = 77;
  } else {
    struct stat st, lst;
    uint32_t maj = 0, min = 0;
    uint64_t start = 0;
    if (stat("/dev/mapper/vesk-probe-lin", &st) == 0 && stat(loopdev, &lst) == 0 &&
        vesk_util_device_is_mapped("/dev/mapper/vesk-probe-lin") == 1 &&
        vesk_util_get_dm_node_linear_info(st.st_rdev, &maj, &min, &start) == 1 &&
        maj == major(lst.st_rdev) && min == minor(lst.st_rdev) && start == 2048)
      status = 0;
    else
      fprintf(stderr, "linear mapping resolved to %u:%u at %llu\n", maj, min,
              (unsigned long long) start);
    run("dmsetup remove vesk-probe-lin");
  }
  snprintf(cmd, sizeof cmd, "losetup -d %s", loopdev);
  run(cmd);
  unlink(img);
  return status;
}
