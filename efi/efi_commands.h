// The firmware commands lssal, lsefi and fwsetup, each a module of its own,
// declared for the modules' files and for the tests.
#ifndef VESK_EFI_EFI_COMMANDS_H
#define VESK_EFI_EFI_COMMANDS_H 1

#include <vesk/command.h>
#include <vesk/fwkern.h>

extern "C" {

struct vesk_dl;

int lssal_cmd(struct vesk_command *cmd, int argc, char **argv);
void vesk_lssal_init(struct vesk_dl *mod);
void vesk_lssal_fini(void);

int lsefi_cmd(struct vesk_command *cmd, int argc, char **argv);
void vesk_lsefi_init(struct vesk_dl *mod);
void vesk_lsefi_fini(void);

int fwsetup_cmd(struct vesk_command *cmd, int argc, char **argv);
void vesk_fwsetup_init(struct vesk_dl *mod);
void vesk_fwsetup_fini(void);
}

#endif
